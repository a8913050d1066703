"""Story 6, removal of the product's bootloader from the stick: the PC then
starts the Windows boot manager through the Windows Boot Manager's entry,
first again, and the product's files and entries are gone."""
import disk_images
import load_options as lo
from scenario import (BOOT_TIMEOUT, PRODUCT_ENTRY, WINDOWS_ENTRY, Drive, check, scenario)
from stories import (BOOTIA32, BOOTMGFW, CONFIG, MAIN_PROMPT, PAUSE, REMOVE_QUESTION,
                     check_files, choose, enter, expected_files, lines_in_order,
                     product_entries, reboot_from_main_menu, state, windows_started)


@scenario
def bootloader_removal_gives_windows_back(env):
    config = state().text()
    disk, windows, _ = env.installed_machine(config, then_stick=True)
    stick = env.rescue_stick()
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "rescue") as machine:
        machine.expect(MAIN_PROMPT, BOOT_TIMEOUT)
        choose(machine, 5)
        machine.expect(REMOVE_QUESTION)
        enter(machine, "y")
        output = machine.expect("Bootloader removed successfully.\n")
        lines_in_order(output, [
            "Starting Bootloader removal.. ",
            # Microsoft's files back first, and the files no start needs
            # go, while the product's entry still leads to its loader; then
            # the entry goes, then the loader and the driver.
            "restore %s ..." % BOOTMGFW, "restore %s ..." % BOOTIA32,
            "delete \\EFI\\Tarvex\\Boot\\vyrgui.efi ...",
            "delete \\EFI\\Tarvex\\Boot\\vyrldr.sig ...",
            "delete \\EFI\\Tarvex\\Boot\\vyrdrv.sig ...",
            "delete \\EFI\\Tarvex\\Boot\\vyrgui.sig ...",
            "Bootloader entry removed from BootMenu successfully",
            "delete \\EFI\\Tarvex\\Boot\\vyrldr.efi ...",
            "delete \\EFI\\Tarvex\\Boot\\vyrdrv.efi ..."])
        check("Warning" not in output and "Error" not in output,
              "the removal warned or failed:\n" + output)
        machine.expect(PAUSE)
        machine.press("enter")
        reboot_from_main_menu(machine)

    # Windows as it was, and the configuration, which the removal keeps.
    expected = disk_images.windows_esp_files(disk_images.test_image("winboot.efi"))
    expected[CONFIG] = config
    check_files(disk.esp, expected_files(expected), "after the removal")
    check(disk.esp.exists("\\EFI\\Tarvex\\Boot"), "the product's folders went too")

    # The stick is still in, but the firmware starts the Windows entry first,
    # and gives the boot manager the entry's optional data, as it does.
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "windows") as machine:
        machine.expect('BdsDxe: starting Boot%04X "Windows Boot Manager"' % WINDOWS_ENTRY,
                       BOOT_TIMEOUT)
        report = windows_started(machine)
    check(report.group("file") == BOOTMGFW and
          int(report.group("size")) == len(lo.WINDOWS_OPTIONAL_DATA),
          "Windows was not started by the firmware through its entry: " + report.group(0))

    entries = env.read_boot_entries()
    check(entries.order()[0] == WINDOWS_ENTRY,
          "the Windows entry is not first: %s" % entries.order())
    check(PRODUCT_ENTRY not in entries.order() and entries.entry(PRODUCT_ENTRY) is None,
          "the product's entry is still there")
    check(not product_entries(entries), "product's entries are left: %s" % product_entries(entries))
    check(entries.entry(WINDOWS_ENTRY) == (lo.NV_BS_RT, windows), "the Windows entry changed")
