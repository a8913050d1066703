"""Story 3, the rescue stick on a PC with the product installed: password
change and reset, each proved by the next boot from the disk; decryption of
a volume with its progress, interrupted and resumed to the end; removal of
the record of a volume that is gone."""
import re

import drv_state
from scenario import BOOT_TIMEOUT, Drive, check, scenario
from stories import (ADVANCED_PROMPT, CONFIG, GONE, MAIN_PROMPT, PASSWORD, PAUSE, RECOVERY_CODE,
                     RECOVERY_PASSWORD, UNLOCK_PROMPT, VOLUME_C, choose, enter,
                     reboot_from_main_menu, state, unlock, volume_prompt, volume_table,
                     windows_started)

CHANGE_CURRENT = "Enter current password (ESC - exit, F5 - unhide): "
NEW = "Enter new password (ESC - exit, F5 - unhide): "
NEW_AGAIN = "Enter new password again (ESC - exit, F5 - unhide): "


def boot_disk_with_the_new_password(env, disk, old, new):
    """The next boot from the disk: the old password is refused, the new one
    starts Windows."""
    with env.boot([Drive(disk.path, "sata")], "proof") as machine:
        machine.expect(UNLOCK_PROMPT, BOOT_TIMEOUT)
        enter(machine, old)
        machine.expect("Invalid password\n")
        unlock(machine, new)
        windows_started(machine)
    check(drv_state.password_matches(drv_state.parse(disk.esp.read(CONFIG)), new),
          "vyr.cfg does not hold the new password")


@scenario
def password_change_on_the_stick(env):
    disk, _, _ = env.installed_machine(state().text(), then_stick=True)
    stick = env.rescue_stick()
    new = "changed-pass3"
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "rescue") as machine:
        machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
        # A wrong current password is refused by the driver.
        choose(machine, 1)
        for prompt, text in ((CHANGE_CURRENT, "not-it"), (NEW, new), (NEW_AGAIN, new)):
            machine.expect(prompt)
            enter(machine, text)
        check(machine.expect(PAUSE) == "*" * len(new) + "\nInvalid password\n",
              "the wrong password was not refused")
        machine.press("enter")
        machine.expect(MAIN_PROMPT)
        choose(machine, 1)
        for prompt, text in ((CHANGE_CURRENT, PASSWORD), (NEW, new), (NEW_AGAIN, new)):
            machine.expect(prompt)
            enter(machine, text)
        check(machine.expect(PAUSE) == "*" * len(new) + "\nPassword changed successfully.\n",
              "the change did not succeed")
        machine.press("enter")
        reboot_from_main_menu(machine)
    boot_disk_with_the_new_password(env, disk, PASSWORD, new)


@scenario
def password_reset_with_the_recovery_code(env):
    disk, _, _ = env.installed_machine(state().text(), then_stick=True)
    stick = env.rescue_stick()
    new = "reset-pass4"
    code_prompt = "Object ID: OBJ-4711\nEnter the recovery code (ESC - exit): "
    code_password = "Enter password for recovery code (ESC - exit, F5 - hide): "
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "rescue") as machine:
        machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
        # One character short: refused, and kept for the next try.
        choose(machine, 2)
        machine.expect(code_prompt)
        enter(machine, RECOVERY_CODE[:-1])
        machine.expect(RECOVERY_CODE[:-1] + "\nError: invalid recovery code length\n" + PAUSE)
        machine.press("enter")
        machine.expect(MAIN_PROMPT)
        choose(machine, 2)
        machine.expect(code_prompt + RECOVERY_CODE[:-1])
        enter(machine, RECOVERY_CODE[-1])
        # A wrong password for the code: refused, not counted.
        machine.expect(code_password)
        enter(machine, "not-it")
        check(machine.expect(PAUSE) == "not-it\nError: invalid recovery code or password.\n",
              "the recovery password was not shown as typed, or not refused")
        machine.press("enter")
        machine.expect(MAIN_PROMPT)
        choose(machine, 2)
        machine.expect(code_prompt + RECOVERY_CODE)
        machine.press("enter")
        machine.expect(code_password)
        enter(machine, RECOVERY_PASSWORD)
        machine.expect(RECOVERY_PASSWORD + "\nRecovery code checked successfully.\n")
        for prompt in (NEW, NEW_AGAIN):
            machine.expect(prompt)
            enter(machine, new)
        check(machine.expect(PAUSE) == "*" * len(new) + "\nPassword reset successfully.\n",
              "the reset did not succeed")
        machine.press("enter")
        reboot_from_main_menu(machine)
    boot_disk_with_the_new_password(env, disk, PASSWORD, new)
    saved = disk.esp.read(CONFIG)
    for secret in (new, PASSWORD, RECOVERY_CODE, RECOVERY_PASSWORD):
        check(secret.encode() not in saved, "a secret is in the clear in vyr.cfg")


PROGRESS = re.compile(r"\x08{7} (\d{2,3})\.(\d{2})%")


def progress_shown(text):
    return [int(a) * 100 + int(b) for a, b in PROGRESS.findall(text)]


@scenario
def volume_decryption_interrupted_and_resumed(env):
    # Slow steps, so that ESC lands in the middle of the volume.
    steps = VOLUME_C.size // (1024 * 1024)
    disk, _, _ = env.installed_machine(
        state(volumes=[VOLUME_C, GONE], decrypt_delay_ms=700).text(), then_stick=True)
    stick = env.rescue_stick()
    title = "Decrypt volume menu"
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "rescue") as machine:
        machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
        choose(machine, 3)
        table = machine.expect(volume_prompt(2))
        check(table.split("\n") == ["3"] + volume_table(title, [VOLUME_C, GONE]) + [""],
              "the volume list is not as expected:\n" + table)
        # The volume that is gone cannot be decrypted.
        choose(machine, 2)
        machine.expect("Can't decrypt volume: record about volume exists in vyr.cfg,\n"
                       "but volume doesn't physically exists.\n"
                       "You can remove volume record from vyr.cfg with rescue-loader via \n"
                       "\"Main menu\\Advanced settings\\Remove encrypted volume\"\n" + PAUSE)
        machine.press("enter")
        machine.expect(volume_prompt(2))
        choose(machine, 1)
        machine.expect("Enter password (ESC - exit, F5 - unhide): ")
        enter(machine, "not-it")
        machine.expect("Invalid password.\nEnter password (ESC - exit, F5 - unhide): ")
        enter(machine, PASSWORD)
        start = "Starting decryption (press ESC to stop)...        "
        machine.expect(start)
        at = machine.cursor
        machine.expect_re(PROGRESS.pattern)
        machine.press("esc")
        machine.expect("\nInterrupted\n")
        done_before = progress_shown(machine.text()[at:machine.cursor])
        table = machine.expect(volume_prompt(2))
        interrupted = drv_state.parse(disk.esp.read(CONFIG))["volumes"][0]
        # Resumed: the password is not asked again, the steps go on from there.
        choose(machine, 1)
        check(machine.expect(start) == "1\n", "something came between the choice and the start")
        second = machine.expect("\nDecryption completed successfully.\n", 60)
        table_after = machine.expect(volume_prompt(2))
        machine.press("esc")
        machine.expect(MAIN_PROMPT)

    check(0 < len(done_before) < steps, "ESC did not stop the decryption midway: %s" % done_before)
    expected = [(i + 1) * 10000 // steps for i in range(steps)]
    check(done_before + progress_shown(second) == expected,
          "the progress shown is not one step after the other: %s then %s" % (
              done_before, progress_shown(second)))
    stopped = done_before[-1]
    check(interrupted["progress"] == str(stopped),
          "the driver's progress at the interruption is %s, not %d" % (
              interrupted["progress"], stopped))
    row = volume_table(title, [drv_state.Volume(**dict(vars(VOLUME_C), progress=stopped))])[3]
    check(row in table.split("\n"), "the list after the interruption lacks %r:\n%s" % (row, table))
    row = volume_table(title, [drv_state.Volume(**dict(vars(VOLUME_C), progress=10000))])[3]
    check(row in table_after.split("\n"), "the list after the end lacks %r" % row)
    saved = drv_state.parse(disk.esp.read(CONFIG))["volumes"][0]
    check(saved["progress"] == "10000" and saved["decrypted"] == str(VOLUME_C.size),
          "vyr.cfg does not hold the volume decrypted: %s" % saved)


@scenario
def record_of_a_gone_volume_removed(env):
    disk, _, _ = env.installed_machine(state(volumes=[VOLUME_C, GONE]).text(), then_stick=True)
    stick = env.rescue_stick()
    title = "Remove volume menu "
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "rescue") as machine:
        machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
        choose(machine, 6)
        machine.expect(ADVANCED_PROMPT)
        choose(machine, 1)
        table = machine.expect(volume_prompt(2))
        check(table.split("\n") == ["1"] + volume_table(title, [VOLUME_C, GONE]) + [""],
              "the volume list is not as expected:\n" + table)
        choose(machine, 2)
        question = ("Are you sure you want to remove encrypted volume from configuration? "
                    "[y/n]: ")
        check(machine.expect(question) == "2\n", "a warning came for a volume that is gone")
        enter(machine, "y")
        # The list again, with the one volume left.
        table = machine.expect(volume_prompt(1))
        check(table.split("\n") == ["y"] + volume_table(title, [VOLUME_C]) + [""],
              "the list after the removal is not as expected:\n" + table)
        machine.press("esc")
        machine.expect(ADVANCED_PROMPT)
    saved = drv_state.parse(disk.esp.read(CONFIG))
    check([v["volume_id"] for v in saved["volumes"]] == [VOLUME_C.volume_id.hex()],
          "vyr.cfg does not hold only the volume that is there: %s" % saved["volumes"])
