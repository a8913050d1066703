"""Story 1, installation: a Windows PC fresh from setup, the rescue stick's
configuration recovery and bootloader recovery with windows-loader
overwrite, then the first boot from the disk through the product."""
import time

import disk_images
import drv_state
import load_options as lo
from scenario import BOOT_TIMEOUT, WINDOWS_ENTRY, Drive, check, scenario
from stories import (ADVANCED_PROMPT, BANNER, BOOTIA32, BOOTMGFW, BOOTM_BK, CONFIG,
                     MAIN_PROMPT, MEDIUM_CONFIG, PASSWORD, PAUSE, PRODUCT_ENTRY_STARTS,
                     RESTORE_QUESTION, UNLOCK_PROMPT, check_files, check_started_through_entry,
                     choose, enter, expected_files, files_of, lines_in_order, reboot_from_main_menu,
                     state, windows_started)


@scenario
def install_from_the_stick_then_boot_windows(env):
    config = state().text()
    disk, windows = env.windows_machine()
    fresh = files_of(disk.esp)
    stick = env.rescue_stick(extra_files={MEDIUM_CONFIG: config})
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "install") as machine:
        machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
        choose(machine, 6)
        machine.expect(ADVANCED_PROMPT)
        # The configuration first: the ESP has none, so no question, no backup.
        choose(machine, 2)
        check(machine.expect(PAUSE) == "2\nConfiguration recovery has completed successfully.\n",
              "the configuration recovery onto a fresh ESP said more than its success")
        machine.press("enter")
        machine.expect(ADVANCED_PROMPT)
        choose(machine, 4)
        machine.expect(RESTORE_QUESTION)
        enter(machine, "y")
        output = machine.expect("Bootloader recovery has completed successfully.\n")
        lines_in_order(output, [
            "Starting Bootloader recovery (with windows-loader overwrite).. ",
            "restore \\EFI\\Tarvex\\Boot\\vyrldr.efi ...",
            "restore \\EFI\\Tarvex\\Boot\\vyrgui.efi ...",
            "restore \\EFI\\Tarvex\\Boot\\vyrdrv.efi ...",
            "restore \\EFI\\Tarvex\\Boot\\vyrldr.sig ...",
            "restore \\EFI\\Tarvex\\Boot\\vyrgui.sig ...",
            "restore \\EFI\\Tarvex\\Boot\\vyrdrv.sig ...",
            "Booloader entry in BootMenu created successfully.",
            "backup %s ..." % BOOTMGFW, "overwrite %s ..." % BOOTMGFW,
            "backup %s ..." % BOOTIA32, "overwrite %s ..." % BOOTIA32])
        check("Warning" not in output and "Error" not in output,
              "the installation warned or failed:\n" + output)
        machine.expect(PAUSE)
        machine.press("enter")
        machine.expect(ADVANCED_PROMPT)
        machine.press("esc")
        reboot_from_main_menu(machine)

    # The ESP is laid out as the product's layout, Windows' files kept aside.
    expected = expected_files(disk_images.installed_esp_files(
        disk_images.test_image("winboot.efi"), config))
    check_files(disk.esp, expected, "after the installation")
    check(fresh[BOOTMGFW] == expected[BOOTM_BK], "bootm_bk.efi is not Windows' boot manager")

    # First boot from the disk: the firmware starts the product's entry, the
    # password is asked and accepted, the five seconds pass, and Windows'
    # boot manager is started from its backup name with its whole entry.
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "first-boot") as machine:
        started = machine.expect_re(PRODUCT_ENTRY_STARTS.pattern, BOOT_TIMEOUT)
        machine.expect(BANNER)
        machine.expect(UNLOCK_PROMPT)
        enter(machine, PASSWORD)
        machine.expect("*" * len(PASSWORD) + "\nWait 5 seconds...\n")
        waited_from = time.monotonic()
        report = windows_started(machine)
        waited = time.monotonic() - waited_from
    # The wait counts whole seconds of the real-time clock: four to five.
    check(3.8 <= waited <= 15, "the five-second wait took %.1f s" % waited)
    check_started_through_entry(report, windows, BOOTM_BK)
    check("HD(1,GPT,%s" % str(disk.esp_guid).upper() in report.group("device"),
          "Windows was not started from the disk's ESP: " + report.group("device"))
    saved = drv_state.parse(disk.esp.read(CONFIG))
    check(saved["notify_os_boot_count"] == "1", "the driver was not told of the hand-off")

    # The product's entry is first, built from the Windows entry, which is
    # unchanged (the hand-off renames the path in memory only).
    entries = env.read_boot_entries()
    own = int(started.group(1), 16)
    check(entries.order()[0] == own, "the product's entry is not first: %s" % entries.order())
    check(entries.entry(own) == (lo.NV_BS_RT, lo.product_boot_option(windows)),
          "the product's entry is not the Windows entry's partition with vyrldr.efi")
    check(entries.entry(WINDOWS_ENTRY) == (lo.NV_BS_RT, windows), "the Windows entry changed")
    check(WINDOWS_ENTRY in entries.order(), "the Windows entry left BootOrder")
