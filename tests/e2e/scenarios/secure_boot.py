"""Secure Boot enforced: the test keys enrolled, every image that must run
signed with the db key. The product's roads work as without Secure Boot,
and the firmware refuses what is not signed, or was altered after signing,
before any of it runs. Each story is told on an IA32 PC and on an X64 PC
(OVMF X64's Secure Boot build), with the images of its architecture."""
import re

import disk_images
import load_options as lo
from scenario import BOOT_TIMEOUT, WINDOWS_ENTRY, Drive, check, scenario
from stories import (ADVANCED_PROMPT, BANNER, BOOTMGFW, BOOTM_BK, MAIN_PROMPT, MEDIUM_CONFIG, PAUSE,
                     PRODUCT_ENTRY_STARTS, RESTORE_QUESTION, SERVICE_PROMPT, UNLOCK_PROMPT,
                     check_files, check_started_through_entry, choose, enter, expected_files,
                     install_from_the_stick, pause_passes, reboot_from_main_menu, state, unlock,
                     windows_started)

SECURE_BOOT_ON = "Secureboot:             enabled"
# OVMF's boot manager, when an image of a boot entry fails its check.
REFUSED = re.compile(r'BdsDxe: failed to (?:load|start) (Boot[0-9A-F]{4}) "([^"]*)"[^\n]*'
                     r'Access Denied\n')
OURS = ["Korvane", "Enter password", "Error:", "error:"]


def _preboot_road_to_windows(env):
    env.enforce_secure_boot()
    disk, windows, _ = env.installed_machine(state().text())
    with env.boot([Drive(disk.path, "sata")]) as machine:
        machine.expect(BANNER, BOOT_TIMEOUT)
        machine.expect(UNLOCK_PROMPT)
        machine.press("esc")
        machine.expect(SERVICE_PROMPT)
        choose(machine, 4)
        report = machine.expect(PAUSE).split("\n")
        check(SECURE_BOOT_ON in report, "the system information does not say enabled: %s" % report)
        machine.press("enter")
        machine.expect(SERVICE_PROMPT)
        machine.press("esc")
        unlock(machine)
        check_started_through_entry(windows_started(machine), windows, BOOTM_BK)
    check("Access Denied" not in machine.text(),
          "the firmware refused an image on the way:\n" + machine.text())


@scenario
def secure_boot_preboot_road_to_windows(env):
    _preboot_road_to_windows(env)


@scenario(arch="x64")
def x64_secure_boot_preboot_road_to_windows(env):
    _preboot_road_to_windows(env)


def altered_after_signing(signed):
    """The signed image with one character of its version resource changed:
    the signature no longer matches, the image would still run."""
    with open(signed, "rb") as f:
        data = bytearray(f.read())
    text = "Korvane pre-boot".encode("utf-16-le")
    at = data.find(text)
    check(at > 0, "no description in the signed image")
    data[at] = ord("k")
    return bytes(data)


def _firmware_refuses_altered_and_unsigned_loaders(env):
    env.enforce_secure_boot()
    altered = "\\EFI\\Tarvex\\Boot\\vyrldr.efi"
    unsigned = "\\EFI\\Tarvex\\Unsigned\\vyrldr.efi"
    disk = disk_images.windows_disk(env.path("disk.img"), env.images["winboot"], extra_files={
        altered: altered_after_signing(env.images["product"]),
        unsigned: disk_images.ARCHES[env.arch].product}, arch=env.arch)
    windows = lo.windows_boot_manager_option(disk)
    partition = lo.hard_drive_node(1, disk.esp_start_lba, disk.esp_sectors, disk.esp_guid)
    entries = {0x11: lo.load_option(lo.PRODUCT_DESCRIPTION,
                                    partition + lo.file_node(altered) + lo.end_node()),
               0x12: lo.load_option("Tarvex loader, unsigned",
                                    partition + lo.file_node(unsigned) + lo.end_node()),
               WINDOWS_ENTRY: windows}
    env.seed_boot_entries(entries, first=[0x11, 0x12, WINDOWS_ENTRY],
                          other_drives=[Drive(disk.path, "sata")])
    with env.boot([Drive(disk.path, "sata")]) as machine:
        # Both are refused, in boot order; the boot manager goes on to the
        # next entry, and the (signed) Windows boot manager starts.
        first = machine.expect_re(REFUSED.pattern, BOOT_TIMEOUT)
        second = machine.expect_re(REFUSED.pattern)
        report = windows_started(machine)
    check((first.group(1), second.group(1)) == ("Boot0011", "Boot0012"),
          "not the two loaders refused in order: %s, %s" % (first.group(0), second.group(0)))
    check(report.group("file") == BOOTMGFW, "Windows was started from " + report.group("file"))
    console = machine.text()
    env.log("the firmware refused:\n%s%s" % (first.group(0), second.group(0)))
    check(not any(text in console for text in OURS),
          "something of the product ran:\n" + console)


@scenario
def secure_boot_firmware_refuses_altered_and_unsigned_loaders(env):
    _firmware_refuses_altered_and_unsigned_loaders(env)


@scenario(arch="x64")
def x64_secure_boot_firmware_refuses_altered_and_unsigned_loaders(env):
    _firmware_refuses_altered_and_unsigned_loaders(env)


def _unsigned_driver_stops_the_preboot_road(env):
    env.enforce_secure_boot()
    disk, _, _ = env.installed_machine(state().text(), extra_files={
        disk_images.PRODUCT_DIR + "vyrdrv.efi": disk_images.test_image("vyrdrv.efi", env.arch)})
    with env.boot([Drive(disk.path, "sata")]) as machine:
        machine.expect(BANNER, BOOT_TIMEOUT)
        # The status is LoadImage's: the firmware denies the unsigned driver.
        machine.expect("error: LoadImage failed 0x8000000F\n"
                       "Error: cannot load block driver 0x8000000F\n")
        later = pause_passes(machine)
    check(later == "", "the program went on after the refused driver: %r" % later)
    check(UNLOCK_PROMPT not in machine.text(), "the password was asked without the driver")


@scenario
def secure_boot_unsigned_driver_stops_the_preboot_road(env):
    _unsigned_driver_stops_the_preboot_road(env)


@scenario(arch="x64")
def x64_secure_boot_unsigned_driver_stops_the_preboot_road(env):
    _unsigned_driver_stops_the_preboot_road(env)


def _rescue_stick_installs_a_bootloader_that_boots(env):
    env.enforce_secure_boot()
    config = state().text()
    disk, windows = env.windows_machine()
    stick = env.rescue_stick(extra_files={MEDIUM_CONFIG: config})
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "install") as machine:
        output = install_from_the_stick(machine)
        check("Warning" not in output and "Error" not in output,
              "the installation warned or failed:\n" + output)
        machine.expect(PAUSE)
        machine.press("enter")
        machine.expect(ADVANCED_PROMPT)
        machine.press("esc")
        reboot_from_main_menu(machine)
    # The signed files of the PC's own set, as the stick gave them.
    check_files(disk.esp, expected_files(disk_images.installed_esp_files(
        env.images["winboot"], config, env.images["product"], env.images["components"],
        arch=env.arch)), "after the installation")

    with env.boot([Drive(stick), Drive(disk.path, "sata")], "first-boot") as machine:
        machine.expect_re(PRODUCT_ENTRY_STARTS.pattern, BOOT_TIMEOUT)
        unlock(machine)
        check_started_through_entry(windows_started(machine), windows, BOOTM_BK)
    check("Access Denied" not in machine.text(),
          "the firmware refused an image on the way:\n" + machine.text())


@scenario
def secure_boot_rescue_stick_installs_a_bootloader_that_boots(env):
    _rescue_stick_installs_a_bootloader_that_boots(env)


# The stick carries both sets; the X64 PC starts bootx64.efi and installs
# the X64 set, signed.
@scenario(arch="x64")
def x64_secure_boot_rescue_stick_installs_a_bootloader_that_boots(env):
    _rescue_stick_installs_a_bootloader_that_boots(env)
