"""The PC under U-Boot's UEFI (Debian's u-boot-qemu), the second firmware,
which shares no code with EDK II: its own FAT driver, boot manager and
variable store (a file on the ESP). An IA32 and an AArch64 PC, each with
virtio disks; the boot entries are seeded with U-Boot's `setenv -e` and
started with `bootefi bootmgr`, the stick with `bootefi` on its fallback
boot file (scenario.py).

U-Boot 2023.01 refuses every rename (its SetInfo answers EFI_ACCESS_DENIED):
the product's writes then put the bytes under the name, and the put-right
at start-up must do without a rename too."""
import time

import disk_images
import drv_state
import load_options as lo
import vm
from scenario import BOOT_TIMEOUT, WINDOWS_ENTRY, Drive, check, scenario
from stories import (ADVANCED_PROMPT, BANNER, BOOTM_BK, BOOTMGFW, CONFIG, MAIN_PROMPT,
                     MEDIUM_CONFIG, PAUSE, TITLE, check_files,
                     check_started_through_entry, choose, contents, expected_files, files_of,
                     install_from_the_stick, product_entries, product_version,
                     reboot_from_main_menu, removal_gives_windows_back, sha256, state, unlock,
                     windows_started)

# U-Boot's boot manager names the entry it starts by its description.
PRODUCT_STARTS = "Booting: %s\n" % lo.PRODUCT_DESCRIPTION
WINDOWS_STARTS = "Booting: Windows Boot Manager\n"
RULE = "-" * 68
MAIN_MENU = [TITLE.rstrip("\n"), "",
             "---------------------------- Main menu -----------------------------",
             "[1] Password change", "[2] Password reset with recovery-code",
             "[3] Volume decryption", "[4] Bootloader recovery", "[5] Bootloader remove",
             "[6] Advanced settings", "[7] Reboot", RULE, ""]
ARCHITECTURE = {"ia32": "x86", "aa64": "arm"}
COMPONENT_VERSION = "6.0.1"     # tools/build_test_images.sh
DRIVER = disk_images.PRODUCT_DIR + "vyrdrv.efi"
PUT_BACK = "File %s put back after an interrupted replacement\n"
RENAME_REFUSED = " rename error 0x8000000F"


def _recovery_said_only(output, fallback):
    """The recovery's lines in order; besides them only U-Boot's refusal to
    rename a temporary into place (the bytes then go under the name)."""
    steps = ["y", "Starting Bootloader recovery (with windows-loader overwrite).. "]
    for name in disk_images.COMPONENT_FILES:
        steps.append("restore %s%s ..." % (disk_images.PRODUCT_DIR, name))
    steps.append("Booloader entry in BootMenu created successfully.")
    for path in (BOOTMGFW, fallback):
        steps += ["backup %s ..." % path, "overwrite %s ..." % path]
    lines = [line for line in output.split("\n") if line]
    said = [line for line in lines if not (line.startswith("File ") and
                                           line.endswith(".tmp" + RENAME_REFUSED))]
    check(said == steps, "the recovery under U-Boot did not go as expected:\n" + output)


def on_both_pcs(story):
    """Registers the story as a scenario of each U-Boot PC: uboot_ia32_NAME
    and uboot_aa64_NAME."""
    for arch in ("ia32", "aa64"):
        def run(env):
            story(env)
        run.__name__ = "uboot_%s_%s" % (arch, story.__name__)
        scenario(run, arch=arch, firmware="uboot")
    return story


@on_both_pcs
def stick_recovery_preboot_and_removal(env):
    arch = env.arch
    fallback = disk_images.fallback_boot(arch)
    config = state().text()
    disk, windows = env.windows_machine()
    fresh = files_of(disk.esp)
    stick = env.rescue_stick(extra_files={MEDIUM_CONFIG: config})
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "install") as machine:
        menu = machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
        check(menu.split("\n")[-len(MAIN_MENU):] == MAIN_MENU,
              "the main menu is not as expected:\n" + menu)
        # ESC as a terminal sends it: back from the advanced settings.
        choose(machine, 6)
        machine.expect(ADVANCED_PROMPT)
        machine.press("esc")
        output = install_from_the_stick(machine)
        _recovery_said_only(output, fallback)
        machine.expect(PAUSE)
        machine.press("enter")
        # U-Boot's own figures, and the versions read through its FAT driver.
        machine.expect(ADVANCED_PROMPT)
        choose(machine, 5)
        report = machine.expect(PAUSE)
        check(report.split("\n") == [
            "5", "", "EFI version:            2.100",
            "Architecture:           %s" % ARCHITECTURE[arch],
            "Secureboot:             disabled", "FirmwareVendor:         Das U-Boot",
            "FirmwareRevision:       0x20230100",
            "vyr_rescue.efi version: %s" % product_version(),
            "vyrldr.efi version:     %s" % product_version(),
            "vyrdrv.efi version:     %s" % COMPONENT_VERSION, "", ""],
              "the system information under U-Boot is not as expected:\n" + report)
        machine.press("enter")
        machine.expect(ADVANCED_PROMPT)
        machine.press("esc")
        reboot_from_main_menu(machine)

    # The ESP ends as the installed layout, byte for byte, beside U-Boot's
    # variable file; the product's entry first, built from Windows'.
    expected = disk_images.installed_esp_files(disk_images.test_image("winboot.efi", arch),
                                               config, arch=arch)
    expected.update(env.firmware_files(disk.esp))
    check_files(disk.esp, expected_files(expected), "after the recovery under U-Boot")
    check(fresh[BOOTMGFW] == sha256(contents(expected[BOOTM_BK])),
          "bootm_bk.efi is not Windows' boot manager")
    entries = env.read_boot_entries(esp=disk.esp)
    own = product_entries(entries)
    check(len(own) == 1 and entries.order()[:2] == [int(own[0][4:], 16), WINDOWS_ENTRY],
          "the product's entry is not alone and first: %s %s" % (own, entries.order()))
    check(entries.variables[own[0]] == (lo.NV_BS_RT, lo.product_boot_option(windows)),
          "the product's entry is not the Windows entry's partition with vyrldr.efi")

    # The disk alone: U-Boot's boot manager starts the product's entry; the
    # driver is loaded and bound, the password taken, the five seconds
    # counted on U-Boot's clock, and Windows started with its whole entry.
    with env.boot([Drive(disk.path, "sata")], "preboot") as machine:
        machine.expect(PRODUCT_STARTS, BOOT_TIMEOUT)
        machine.expect(BANNER)
        unlock(machine, skip_wait=False)
        waited_from = time.monotonic()
        report = windows_started(machine)
        waited = time.monotonic() - waited_from
    check(3.8 <= waited <= 15, "the five-second wait took %.1f s" % waited)
    check_started_through_entry(report, windows, BOOTM_BK)
    check(drv_state.parse(disk.esp.read(CONFIG))["notify_os_boot_count"] == "1",
          "the driver was not told of the hand-off")

    # Removal from the stick; then U-Boot starts Windows' own entry first,
    # with the entry's optional data as load options.
    removal_gives_windows_back(env, disk, stick, "U-Boot " + arch)
    with env.boot([Drive(disk.path, "sata")], "windows") as machine:
        machine.expect(WINDOWS_STARTS, BOOT_TIMEOUT)
        report = windows_started(machine)
    check(report.group("file") == BOOTMGFW and
          int(report.group("size")) == len(lo.WINDOWS_OPTIONAL_DATA),
          "Windows was not started through its entry: " + report.group(0))
    entries = env.read_boot_entries(esp=disk.esp)
    check(entries.order() == [WINDOWS_ENTRY] and not product_entries(entries) and
          entries.entry(WINDOWS_ENTRY) == (lo.NV_BS_RT, windows),
          "the entries after the removal are not Windows' alone: %s" % entries.variables)


@on_both_pcs
def driver_put_back_from_its_temporary(env):
    # A replacement of the driver cut short after the old file went: the
    # new one waits whole under its temporary name, and no record says so.
    driver = contents(disk_images.test_image("vyrdrv.efi", env.arch))
    disk, windows, _ = env.installed_machine(state().text(), extra_files={DRIVER + ".tmp": driver})
    disk.esp.delete(DRIVER)
    before = files_of(disk.esp)
    with env.boot([Drive(disk.path, "sata")], "preboot") as machine:
        machine.expect(PRODUCT_STARTS, BOOT_TIMEOUT)
        said = machine.expect(BANNER)
        if not said.endswith(PUT_BACK % DRIVER):
            time.sleep(2)       # what the start says next, for the report
        check(said.endswith(PUT_BACK % DRIVER),
              "the driver was not put back before the banner:\n%s\nthen:\n%s" % (
                  said, machine.text()[machine.cursor:]))
        unlock(machine)
        check_started_through_entry(windows_started(machine), windows, BOOTM_BK)
    expected = dict(before)
    del expected[DRIVER + ".tmp"]
    expected[DRIVER] = sha256(driver)
    got = files_of(disk.esp)
    for changed in (CONFIG, vm.UBOOT_VARS_FILE):
        expected.pop(changed, None)
        got.pop(changed, None)
    check(got == expected, "the ESP after the put-right: %s" % sorted(
        p for p in set(got) | set(expected) if got.get(p) != expected.get(p)))
