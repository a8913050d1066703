"""Story 2, the pre-boot prompt on a PC with the product installed: the
attempt limit, a password change the driver demands, the service menu, and
a driver of the wrong revision."""
import drv_state
from scenario import BOOT_TIMEOUT, Drive, check, scenario
from stories import (BANNER, BOOTM_BK, CONFIG, MAX_ATTEMPTS, PASSWORD, PAUSE, SERVICE_PROMPT,
                     UNLOCK_PROMPT, check_files, check_line_feeds_with_cr, check_started_through_entry, choose, enter,
                     files_of, pause_passes, product_version, state, unlock, windows_started)

SEPARATOR = "-" * 68


@scenario
def five_wrong_passwords_stop_the_boot(env):
    disk, _, _ = env.installed_machine(state().text())
    before = files_of(disk.esp)
    with env.boot([Drive(disk.path, "sata")]) as machine:
        machine.expect(BANNER, BOOT_TIMEOUT)
        for attempt in range(5):
            machine.expect(UNLOCK_PROMPT)
            enter(machine, "wrong-%d" % attempt)
            check(machine.expect("Invalid password\n") == "*" * 7 + "\n",
                  "attempt %d was not refused as typed" % (attempt + 1))
        check(machine.expect(MAX_ATTEMPTS) == "",
              "something came between the fifth refusal and the attempt limit")
        check_line_feeds_with_cr(machine, BANNER)
        # The program halts there: no sixth prompt, whatever is typed.
        enter(machine, PASSWORD)
        later = pause_passes(machine)
    check(later == "", "the program went on after the attempt limit: %r" % later)
    check_files(disk.esp, before, "after the attempt limit")


@scenario
def forced_password_change_before_windows(env):
    disk, windows, _ = env.installed_machine(state(change_password_required=True).text())
    new = "fresh-pass2"
    with env.boot([Drive(disk.path, "sata")]) as machine:
        machine.expect(UNLOCK_PROMPT, BOOT_TIMEOUT)
        enter(machine, PASSWORD)
        first = "Enter new password (F5 - unhide): "
        again = "Enter new password again (F5 - unhide): "
        machine.expect(first)
        enter(machine, new)
        machine.expect(again)
        enter(machine, new + "x")
        machine.expect("Error: new passwords do not match\n")
        # The current password is refused as the new one.
        machine.expect(first)
        enter(machine, PASSWORD)
        machine.expect(again)
        enter(machine, PASSWORD)
        machine.expect("Error: old and new passwords must be different\n")
        # ESC only starts the change again; it cannot be skipped.
        machine.expect(first)
        machine.type("abc")
        machine.press("esc")
        check(machine.expect(first) == "***\n", "ESC did not restart the change")
        # F5 shows what was typed in place of the stars, F5 again hides it.
        machine.type(new)
        machine.press("f5")
        machine.expect("*" * len(new) + "\b" * len(new) + new)
        machine.press("f5")
        machine.expect("\b" * len(new) + "*" * len(new))
        machine.press("enter")
        machine.expect(again)
        enter(machine, new)
        machine.expect("Password changed successfully\n")
        machine.expect("Wait 5 seconds...\n")
        machine.press("enter")
        check_started_through_entry(windows_started(machine), windows, BOOTM_BK)
    saved = drv_state.parse(disk.esp.read(CONFIG))
    check(drv_state.password_matches(saved, new), "the new password was not given to the driver")
    check(saved["change_password_required"] == "0", "the driver still demands a change")

    # The next boot asks for the new password and demands no change.
    with env.boot([Drive(disk.path, "sata")]) as machine:
        machine.expect(UNLOCK_PROMPT, BOOT_TIMEOUT)
        enter(machine, PASSWORD)
        machine.expect("Invalid password\n")
        unlock(machine, new)
        windows_started(machine)


@scenario
def service_menu_system_information_and_back(env):
    disk, windows, _ = env.installed_machine(state().text())
    with env.boot([Drive(disk.path, "sata")]) as machine:
        machine.expect(UNLOCK_PROMPT, BOOT_TIMEOUT)
        machine.press("esc")
        menu = machine.expect(SERVICE_PROMPT)
        check(menu.split("\n") == ["", "", SEPARATOR, "[1] Change password",
                                   "[2] Reset password with recovery-code",
                                   "[3] Volume decryption", "[4] System information",
                                   "[5] Reboot", SEPARATOR, ""],
              "the service menu is not as expected:\n" + menu)
        choose(machine, 4)
        report = machine.expect(PAUSE)
        # OVMF's own figures; started from the ESP there is no line for the
        # rescue image, and the two components name their versions.
        check(report.split("\n") == [
            "4", "", "EFI version:            2.70", "Architecture:           x86",
            "Secureboot:             disabled", "FirmwareVendor:         EDK II",
            "FirmwareRevision:       0x10000",
            "vyrldr.efi version:     %s" % product_version(),
            "vyrdrv.efi version:     6.0.1", "", ""],
              "the system information is not as expected:\n" + report)
        machine.press("enter")
        machine.expect(SERVICE_PROMPT)
        machine.press("esc")
        # Back at the prompt, which asks again; no attempt was used up.
        unlock(machine)
        check_started_through_entry(windows_started(machine), windows, BOOTM_BK)


@scenario
def wrong_driver_revision_stops_the_boot(env):
    disk, _, _ = env.installed_machine(state(revision=5).text())
    before = files_of(disk.esp)
    with env.boot([Drive(disk.path, "sata")]) as machine:
        machine.expect(BANNER, BOOT_TIMEOUT)
        check(machine.expect("Error: wrong vyrdrv.efi revision (5). Expected 6\n") == "",
              "something came before the revision error")
        later = pause_passes(machine)
    check(later == "", "the program went on after the wrong revision: %r" % later)
    check_files(disk.esp, before, "after the wrong revision")
