"""The AArch64 PC: AAVMF on QEMU's virt machine with the AArch64 image,
whose fallback boot file is bootaa64.efi and whose components on the stick
are the *_aa64.* files. Few boots, each doing much: what the AArch64 build
changes (statuses in their 32-bit form, the volume records and the cells
formatted from them, the driver's calls, the architecture shown) shows on
the way of the stories; and the pre-boot road with Secure Boot enforced,
which AAVMF's build does once the test keys are enrolled."""

import disk_images
import drv_state
import load_options as lo
from scenario import (BOOT_TIMEOUT, PRODUCT_ENTRY, WINDOWS_ENTRY, Drive, check, scenario)
from scenarios.secure_boot import REFUSED, SECURE_BOOT_ON
from stories import (ADVANCED_PROMPT, BANNER, BOOTM_BK, CONFIG, GONE, MAIN_PROMPT, MEDIUM_CONFIG,
                     PASSWORD, PAUSE, PRODUCT_ENTRY_STARTS, SERVICE_PROMPT, UNLOCK_PROMPT,
                     VOLUME_C, check_files, check_started_through_entry, choose, enter,
                     expected_files, install_from_the_stick, lines_in_order, product_version,
                     reboot_from_main_menu, removal_gives_windows_back, state, unlock,
                     volume_prompt, volume_table, windows_started)

BOOTAA64 = "\\EFI\\Boot\\bootaa64.efi"
COMPONENT_VERSION = "6.0.1"     # tools/build_test_images.sh
ARCHITECTURE = "Architecture:           arm"


@scenario(arch="aa64")
def aa64_rescue_menu_recovery_information_and_removal(env):
    config = state(volumes=[VOLUME_C, GONE]).text()
    disk, windows = env.windows_machine()
    fresh = disk.esp.tree()
    stick = env.rescue_stick(extra_files={MEDIUM_CONFIG: config})
    title = "Decrypt volume menu"
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "install") as machine:
        # No driver on the ESP yet: the failure's status in its 32-bit form,
        # as on IA32, although EFI_STATUS is 64 bits wide here.
        machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
        choose(machine, 1)
        failed = machine.expect(PAUSE)
        check(failed == "1\nError: LoadImage \\EFI\\Tarvex\\Boot\\vyrdrv.efi failed 0x8000000E\n"
              "Error: 8000000E\n", "the missing driver is not told so: %r" % failed)
        machine.press("enter")
        output = install_from_the_stick(machine)
        lines_in_order(output, ["backup %s ..." % BOOTAA64, "overwrite %s ..." % BOOTAA64])
        check("bootia32" not in output and "bootx64" not in output and "Warning" not in output
              and "Error" not in output,
              "the AArch64 recovery touched another set, warned or failed:\n" + output)
        machine.expect(PAUSE)
        machine.press("enter")
        # The report: the processor family, and the AArch64 set's versions.
        machine.expect(ADVANCED_PROMPT)
        choose(machine, 5)
        report = machine.expect(PAUSE)
        lines_in_order(report, [ARCHITECTURE, "Secureboot:             disabled",
                                "vyr_rescue.efi version: " + product_version(),
                                "vyrldr.efi version:     " + product_version(),
                                "vyrdrv.efi version:     " + COMPONENT_VERSION])
        machine.press("enter")
        machine.expect(ADVANCED_PROMPT)
        machine.press("esc")
        # The driver's 40-byte records as the table shows them, and a
        # decryption to the end through the driver's calls.
        machine.expect(MAIN_PROMPT)
        choose(machine, 3)
        table = machine.expect(volume_prompt(2))
        check(table.split("\n") == ["3"] + volume_table(title, [VOLUME_C, GONE]) + [""],
              "the volume list is not as expected:\n" + table)
        choose(machine, 1)
        machine.expect("Enter password (ESC - exit, F5 - unhide): ")
        enter(machine, PASSWORD)
        machine.expect("\nDecryption completed successfully.\n", 60)
        table = machine.expect(volume_prompt(2))
        done = drv_state.Volume(**dict(vars(VOLUME_C), progress=10000))
        check(volume_table(title, [done])[3] in table.split("\n"),
              "the list after the decryption is not as expected:\n" + table)
        machine.press("esc")
        reboot_from_main_menu(machine)
    expected = disk_images.installed_esp_files(disk_images.test_image("winboot.efi", "aa64"),
                                               disk.esp.read(CONFIG), arch="aa64")
    check_files(disk.esp, expected_files(expected), "after the AArch64 installation")
    check(fresh[BOOTAA64] == expected_files(expected)["\\EFI\\Boot\\boot_bk.efi"],
          "boot_bk.efi is not Windows' bootaa64.efi")
    saved = drv_state.parse(disk.esp.read(CONFIG))["volumes"][0]
    check(saved["progress"] == "10000" and saved["decrypted"] == str(VOLUME_C.size),
          "vyr.cfg does not hold the volume decrypted: %s" % saved)

    # The disk's first boot: the pre-boot road through the product's entry.
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "first-boot") as machine:
        machine.expect_re(PRODUCT_ENTRY_STARTS.pattern, BOOT_TIMEOUT)
        machine.expect(BANNER)
        unlock(machine)
        check_started_through_entry(windows_started(machine), windows, BOOTM_BK)
    check(drv_state.parse(disk.esp.read(CONFIG))["notify_os_boot_count"] == "1",
          "the driver was not told of the hand-off")

    # Removal from the stick gives Windows its bootaa64.efi back.
    removal_gives_windows_back(env, disk, stick, "AArch64")


@scenario(arch="aa64")
def aa64_secure_boot_preboot_road_past_an_unsigned_loader(env):
    unsigned = dict(env.images)
    env.enforce_secure_boot()
    # An entry of an unsigned copy of the loader comes first: the firmware
    # refuses it and goes on to the product's entry, whose files are signed.
    unsigned_loader = "\\EFI\\Tarvex\\Unsigned\\vyrldr.efi"
    disk = disk_images.installed_windows_disk(
        env.path("disk.img"), state().text(), env.images["winboot"], env.images["product"],
        env.images["components"], extra_files={unsigned_loader: unsigned["product"]},
        arch="aa64")
    windows = lo.windows_boot_manager_option(disk)
    partition = lo.hard_drive_node(1, disk.esp_start_lba, disk.esp_sectors, disk.esp_guid)
    entries = {0x12: lo.load_option("Tarvex loader, unsigned",
                                    partition + lo.file_node(unsigned_loader) + lo.end_node()),
               PRODUCT_ENTRY: lo.product_boot_option(windows), WINDOWS_ENTRY: windows}
    env.seed_boot_entries(entries, first=[0x12, PRODUCT_ENTRY, WINDOWS_ENTRY],
                          other_drives=[Drive(disk.path, "sata")])
    with env.boot([Drive(disk.path, "sata")], "preboot") as machine:
        refused = machine.expect_re(REFUSED.pattern, BOOT_TIMEOUT)
        machine.expect_re(PRODUCT_ENTRY_STARTS.pattern)
        machine.expect(BANNER)
        machine.expect(UNLOCK_PROMPT)
        machine.press("esc")
        machine.expect(SERVICE_PROMPT)
        choose(machine, 4)
        report = machine.expect(PAUSE).split("\n")
        check(SECURE_BOOT_ON in report and ARCHITECTURE in report,
              "the system information does not say enabled on arm: %s" % report)
        machine.press("enter")
        machine.expect(SERVICE_PROMPT)
        machine.press("esc")
        unlock(machine)
        check_started_through_entry(windows_started(machine), windows, BOOTM_BK)
    check(refused.group(1) == "Boot0012", "not the unsigned loader refused: " + refused.group(0))
    check(machine.text().count("Access Denied") == 1,
          "the firmware refused another image on the way:\n" + machine.text())
