"""Story 4, the configuration: the stick's copy restored over the ESP's
vyr.cfg, then the ESP's removed, each after a backup named by the clock;
the driver then finds no configuration and the PC boots without a prompt."""
import re
import time

from scenario import BOOT_TIMEOUT, Drive, check, scenario
from stories import (ADVANCED_PROMPT, BANNER, CONFIG, MAIN_PROMPT, MEDIUM_CONFIG, PAUSE,
                     check_files, choose, enter, files_of, reboot_from_main_menu, sha256, state,
                     windows_started)

QUESTION = "Data may be lost. Are you sure? [y/n]: "
UNSPECIFIED_ZONE_SECONDS = 3 * 3600
BACKUP = re.compile(r"Backup existing config to (\\EFI\\Tarvex\\Boot\\([0-9A-F]{8})\.cfg)\n")


@scenario
def configuration_recovery_and_removal(env):
    on_disk = state(object_id="OBJ-DISK").text()
    on_stick = state(object_id="OBJ-STICK", password="stick-pass").text()
    disk, _, _ = env.installed_machine(on_disk, then_stick=True)
    before = files_of(disk.esp)
    stick = env.rescue_stick(extra_files={MEDIUM_CONFIG: on_stick})
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "rescue") as machine:
        machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
        started = time.time()
        choose(machine, 6)
        machine.expect(ADVANCED_PROMPT)
        # Declined: nothing is written, and the menu says so.
        choose(machine, 2)
        machine.expect("Existing VYR-config will be overwritten.\n" + QUESTION)
        enter(machine, "n")
        check(machine.expect(ADVANCED_PROMPT).startswith("n\nCanceled\n"),
              "declining the recovery was not reported as cancelled")
        check_files(disk.esp, before, "after the declined recovery")
        choose(machine, 2)
        machine.expect("Existing VYR-config will be overwritten.\n" + QUESTION)
        enter(machine, "y")
        first = machine.expect_re(BACKUP.pattern)
        machine.expect("Configuration recovery has completed successfully.\n" + PAUSE)
        recovered = disk.esp.read(CONFIG)
        first_backup = disk.esp.read(first.group(1))
        machine.press("enter")
        machine.expect(ADVANCED_PROMPT)
        choose(machine, 3)
        machine.expect("Existing VYR-config will be removed.\n" + QUESTION)
        enter(machine, "y")
        second = machine.expect_re(BACKUP.pattern)
        machine.expect("delete \\EFI\\Tarvex\\Boot\\vyr.cfg ...\n"
                       "Configuration removed successfully.\n" + PAUSE)
        machine.press("enter")
        # Nothing left to remove.
        machine.expect(ADVANCED_PROMPT)
        choose(machine, 3)
        check(machine.expect(PAUSE) == "3\nVYR-config not found.\n",
              "a second removal did not find the configuration gone")
        machine.press("enter")
        machine.expect(ADVANCED_PROMPT)
        machine.press("esc")
        reboot_from_main_menu(machine)
        ended = time.time()

    check(recovered == on_stick, "vyr.cfg is not the stick's copy, byte for byte")
    check(first_backup == on_disk, "the first backup is not the ESP's old vyr.cfg")
    # The names are the clock's seconds since 1970, in hexadecimal. QEMU's
    # clock runs on UTC and OVMF gives no time zone, which the application
    # takes as 180 minutes west: three hours less.
    for match in (first, second):
        stamp = int(match.group(2), 16) + UNSPECIFIED_ZONE_SECONDS
        check(started - 120 <= stamp <= ended + 120,
              "backup name %s is not the time of the boot" % match.group(1))
    expected = {p: h for p, h in before.items() if p != CONFIG}
    expected[second.group(1)] = sha256(on_stick)
    if first.group(1) != second.group(1):     # within one second they share the name
        expected[first.group(1)] = sha256(on_disk)
    check_files(disk.esp, expected, "after the removal")

    # Without a configuration the driver asks for no password.
    with env.boot([Drive(disk.path, "sata")], "no-config") as machine:
        check("Enter password" not in machine.expect("Wait 5 seconds...\n", BOOT_TIMEOUT),
              "a password was asked without a configuration")
        machine.press("enter")
        windows_started(machine)
    check(BANNER.strip() in machine.text(), "the disk did not boot through the product")
