"""The X64 PC: the same stories on OVMF X64 with the X64 image, whose
fallback boot file is bootx64.efi and whose components on the stick are the
*_x64.* files; and one stick, carrying all three sets, started on an IA32
PC, an X64 PC and an AArch64 PC, each installing its own set."""
import os
import time

import disk_images
import drv_state
from scenario import BOOT_TIMEOUT, Drive, Scenario, check, scenario
from stories import (ADVANCED_PROMPT, BANNER, BOOTMGFW, BOOTM_BK, BOOT_BK, CONFIG, MEDIUM_CONFIG,
                     PASSWORD, PAUSE, PRODUCT_ENTRY_STARTS, UNLOCK_PROMPT, check_files,
                     check_started_through_entry, choose, enter, expected_files,
                     install_from_the_stick, lines_in_order, product_version,
                     reboot_from_main_menu, recovery_with_overwrite, removal_gives_windows_back,
                     state, windows_started)

BOOTX64 = "\\EFI\\Boot\\bootx64.efi"
COMPONENT_VERSION = "6.0.1"     # tools/build_test_images.sh


def recover_with_overwrite(env, disk, stick, name):
    """From the stick's advanced settings: bootloader recovery with
    windows-loader overwrite onto a fresh Windows ESP; returns its lines."""
    fallback = disk_images.fallback_boot(env.arch)
    with env.boot([Drive(stick), Drive(disk.path, "sata")], name) as machine:
        recovery_with_overwrite(machine)
        output = machine.expect("Bootloader recovery has completed successfully.\n")
        lines_in_order(output, [
            "restore \\EFI\\Tarvex\\Boot\\vyrldr.efi ...",
            "restore \\EFI\\Tarvex\\Boot\\vyrdrv.sig ...",
            "backup %s ..." % BOOTMGFW, "overwrite %s ..." % BOOTMGFW,
            "backup %s ..." % fallback, "overwrite %s ..." % fallback])
        check("Warning" not in output and "Error" not in output,
              "%s: the recovery warned or failed:\n%s" % (name, output))
        machine.expect(PAUSE)
        machine.press("enter")
        machine.expect(ADVANCED_PROMPT)
        machine.press("esc")
        reboot_from_main_menu(machine)
    return output


def check_own_set_installed(env, disk, what):
    """The ESP holds the product's layout with the architecture's image and
    components, Windows' files kept aside."""
    expected = disk_images.installed_esp_files(disk_images.test_image("winboot.efi", env.arch),
                                               b"", arch=env.arch)
    del expected[CONFIG]
    check_files(disk.esp, expected_files(expected), what)


@scenario(arch="x64")
def x64_preboot_road_to_the_windows_boot_manager(env):
    disk, windows, _ = env.installed_machine(state().text())
    with env.boot([Drive(disk.path, "sata")], "preboot") as machine:
        machine.expect_re(PRODUCT_ENTRY_STARTS.pattern, BOOT_TIMEOUT)
        machine.expect(BANNER)
        machine.expect(UNLOCK_PROMPT)
        enter(machine, PASSWORD)
        machine.expect("*" * len(PASSWORD) + "\nWait 5 seconds...\n")
        machine.press("enter")
        report = windows_started(machine)
    check_started_through_entry(report, windows, BOOTM_BK)
    saved = drv_state.parse(disk.esp.read(CONFIG))
    check(saved["notify_os_boot_count"] == "1", "the driver was not told of the hand-off")


@scenario(arch="x64")
def x64_rescue_menu_recovery_information_and_removal(env):
    config = state().text()
    disk, windows = env.windows_machine()
    fresh = disk.esp.tree()
    stick = env.rescue_stick(extra_files={MEDIUM_CONFIG: config})
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "install") as machine:
        output = install_from_the_stick(machine)
        lines_in_order(output, ["backup %s ..." % BOOTX64, "overwrite %s ..." % BOOTX64])
        check("bootia32" not in output and "Warning" not in output and "Error" not in output,
              "the X64 recovery touched another set, warned or failed:\n" + output)
        machine.expect(PAUSE)
        machine.press("enter")
        # The report shows the X64 image's version (its bootx64.efi on the
        # stick) and the X64 set's versions on the ESP.
        machine.expect(ADVANCED_PROMPT)
        choose(machine, 5)
        report = machine.expect(PAUSE)
        lines_in_order(report, ["vyr_rescue.efi version: " + product_version(),
                                "vyrldr.efi version:     " + product_version(),
                                "vyrdrv.efi version:     " + COMPONENT_VERSION])
        machine.press("enter")
        machine.expect(ADVANCED_PROMPT)
        machine.press("esc")
        reboot_from_main_menu(machine)
    expected = expected_files(disk_images.installed_esp_files(
        disk_images.test_image("winboot.efi", "x64"), config, arch="x64"))
    check_files(disk.esp, expected, "after the X64 installation")
    check(fresh[BOOTX64] == expected[BOOT_BK], "boot_bk.efi is not Windows' bootx64.efi")

    # The disk's first boot: the product's entry, the password, Windows.
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "first-boot") as machine:
        machine.expect_re(PRODUCT_ENTRY_STARTS.pattern, BOOT_TIMEOUT)
        machine.expect(UNLOCK_PROMPT)
        enter(machine, PASSWORD)
        machine.expect("*" * len(PASSWORD) + "\nWait 5 seconds...\n")
        machine.press("enter")
        check_started_through_entry(windows_started(machine), windows, BOOTM_BK)

    # Removal from the stick gives Windows its bootx64.efi back.
    removal_gives_windows_back(env, disk, stick, "X64")


@scenario
def one_stick_on_an_ia32_an_x64_and_an_aa64_pc(env):
    stick = env.rescue_stick()
    pcs = [env]
    for arch in ("x64", "aa64"):
        folder = env.path(arch)
        os.mkdir(folder)
        pcs.append(Scenario(env.name + "-" + arch, folder, env.log, arch=arch))
    for pc in pcs:
        disk, _ = pc.windows_machine()
        # The same stick, unchanged, on both.
        copy = pc.path("stick-%s.img" % pc.arch)
        with open(stick, "rb") as f, open(copy, "wb") as out:
            out.write(f.read())
        started = time.monotonic()
        recover_with_overwrite(pc, disk, copy, "recover-" + pc.arch)
        pc.log("%s recovery took %.0f s" % (pc.arch, time.monotonic() - started))
        check_own_set_installed(pc, disk, "the %s PC after the recovery" % pc.arch)
