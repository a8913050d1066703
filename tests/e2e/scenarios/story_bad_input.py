"""Story 7, bad input and nothing lost: boot files that are not whole PE
images, boot entries that are odd but got past the firmware's checks, and
an ESP on a write-protected drive. Each time the screen says what is wrong
and the disk's files stay as they were."""
import disk_images
import load_options as lo
from scenario import (BOOT_TIMEOUT, PRODUCT_ENTRY, WINDOWS_ENTRY, Drive, check, scenario)
from stories import (recovery_with_overwrite, ADVANCED_PROMPT, BOOTIA32, BOOTMGFW, BOOTM_BK, MAIN_PROMPT, PAUSE,
                     RESTORE_QUESTION, TITLE, check_files, check_line_feeds_with_cr, choose, contents, enter,
                     expected_files, files_of, lines_in_order, pause_passes, product_entries, state, unlock,
                     windows_started)

THIRD_PARTY = ("\nFile %s is a third party bootloader\nand it will be overwritten. "
               "Are you sure you want to continue? [y/n]: ")


@scenario
def boot_files_that_are_not_pe_images_are_kept(env):
    # bootmgfw.efi cut short inside its resources (an interrupted copy),
    # bootia32.efi not an image at all: neither is Microsoft's or the maker's.
    truncated = contents(disk_images.test_image("winboot.efi"))[:16384]
    not_pe = b"MZ, but not an image: a text file in the wrong place\n"
    disk, _ = env.windows_machine(extra_files={BOOTMGFW: truncated, BOOTIA32: not_pe})
    before = files_of(disk.esp)
    stick = env.rescue_stick()
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "rescue") as machine:
        recovery_with_overwrite(machine)
        machine.expect("Booloader entry in BootMenu created successfully.\n")
        check(machine.expect(THIRD_PARTY % BOOTMGFW) == "",
              "something came before the question about bootmgfw.efi")
        enter(machine, "n")
        check(machine.expect(THIRD_PARTY % BOOTIA32) == "n\n",
              "something came before the question about bootia32.efi")
        enter(machine, "n")
        check(machine.expect(PAUSE) == "n\nBootloader recovery has completed successfully.\n",
              "declining both did not end the recovery")
        check_line_feeds_with_cr(machine, TITLE)
    after = files_of(disk.esp)
    for path in (BOOTMGFW, BOOTIA32):
        check(after[path] == before[path], "%s changed although the answer was no" % path)
    check(not disk.esp.exists("\\EFI\\Microsoft\\Boot\\bootm_bk.efi") and
          not disk.esp.exists("\\EFI\\Boot\\boot_bk.efi"), "a backup was made of a foreign file")


# Entries that OVMF lets through (it checks only that a record holds
# together) but that are no Windows Boot Manager entry for the application:
# the right description without a partition, the path with forward slashes,
# a path longer than the application's work buffers that begins like the
# Windows Boot Manager's. (OVMF refuses a path node without its terminator,
# and drops from BootOrder at every boot a number without a variable.)
def odd_entries(disk):
    partition = lo.hard_drive_node(1, disk.esp_start_lba, disk.esp_sectors, disk.esp_guid)
    long_path = lo.file_node(BOOTMGFW + "\\" + "A" * 400)
    return {
        WINDOWS_ENTRY: lo.load_option("Windows Boot Manager", lo.file_node(BOOTMGFW) +
                                      lo.end_node(), lo.WINDOWS_OPTIONAL_DATA),
        0x0012: lo.load_option("Windows Boot Manager", partition +
                               lo.file_node(BOOTMGFW.replace("\\", "/")) + lo.end_node()),
        0x0013: lo.load_option("Windows Boot Manager", partition + long_path + lo.end_node()),
    }


def check_entries_unchanged(env, seeded):
    entries = env.read_boot_entries()
    for number, record in seeded.items():
        check(entries.entry(number) == (lo.NV_BS_RT, record), "Boot%04X changed" % number)
    check(entries.order()[:len(seeded)] == list(seeded),
          "BootOrder changed: %s" % entries.order())
    return entries


@scenario
def odd_boot_entries_stop_the_installation(env):
    disk = disk_images.windows_disk(env.path("disk.img"))
    seeded = odd_entries(disk)
    env.seed_boot_entries(seeded, first=list(seeded),
                          other_drives=[Drive(disk.path, "sata")], then_stick=True)
    stick = env.rescue_stick()
    with env.boot([Drive(stick), Drive(disk.path, "sata")], "rescue") as machine:
        recovery_with_overwrite(machine)
        output = machine.expect(PAUSE)
    lines_in_order(output, [
        "restore \\EFI\\Tarvex\\Boot\\vyrdrv.sig ...",
        "Error: HwVarGetLoaderVariable() %s not found 0x8000000E" % BOOTMGFW,
        "Error: 8000000E"])
    check(not any(line.startswith(("overwrite ", "backup ")) for line in output.split("\n")),
          "the Windows boot files were touched:\n" + output)
    # The product's files were copied before the entry failed; Windows' are
    # as they were.
    fresh = expected_files(disk_images.windows_esp_files(disk_images.test_image("winboot.efi")))
    after = files_of(disk.esp)
    changed = [path for path in fresh if after.get(path) != fresh[path]]
    check(not changed, "Windows' files changed: %s" % changed)
    entries = check_entries_unchanged(env, seeded)
    check(not product_entries(entries), "a product's entry was made")


@scenario
def odd_boot_entries_leave_windows_started_by_its_path(env):
    # None of them is the Windows entry: the hand-off starts Microsoft's boot
    # manager by its path, without load options, and says why.
    disk = disk_images.installed_windows_disk(env.path("disk.img"), state().text())
    seeded = odd_entries(disk)
    product = lo.product_boot_option(lo.windows_boot_manager_option(disk))
    seeded = dict([(PRODUCT_ENTRY, product)] + list(seeded.items()))
    env.seed_boot_entries(seeded, first=list(seeded),
                          other_drives=[Drive(disk.path, "sata")])
    before = files_of(disk.esp)
    with env.boot([Drive(disk.path, "sata")], "preboot") as machine:
        unlock(machine)
        check(machine.expect("Warning: the Windows Boot Manager's boot entry is missing, "
                             "starting %s\n" % BOOTM_BK) == "",
              "something came before the hand-off's warning")
        report = windows_started(machine)
    check(report.group("file").lower() == BOOTM_BK.lower(),
          "the hand-off started %s, not bootm_bk.efi" % report.group("file"))
    check(report.group("size") == "0", "the boot manager was given load options")
    config = disk_images.PRODUCT_DIR + "vyr.cfg"
    after = files_of(disk.esp)
    check({p: h for p, h in after.items() if p != config} ==
          {p: h for p, h in before.items() if p != config},
          "the boot files changed at a start that needed no change")
    check_entries_unchanged(env, seeded)


@scenario
def write_protected_esp_is_left_alone(env):
    disk, windows = env.windows_machine()
    before = files_of(disk.esp)
    stick = env.rescue_stick()
    # The disk as a read-only USB drive, the firmware's own write protection.
    with env.boot([Drive(stick), Drive(disk.path, "usb", read_only=True)], "rescue") as machine:
        recovery_with_overwrite(machine)
        check(machine.expect(PAUSE) == "y\nStarting Bootloader recovery "
              "(with windows-loader overwrite).. \n"
              "Directory \\EFI\\Tarvex create error 0x80000008\nError: 80000008\n",
              "the write protection was not reported")
    check_files(disk.esp, before, "after the recovery on a write-protected ESP")
    entries = env.read_boot_entries()
    check(entries.order()[0] == WINDOWS_ENTRY and
          entries.entry(WINDOWS_ENTRY) == (lo.NV_BS_RT, windows),
          "the boot entries changed: %s" % entries.order())
    check(not product_entries(entries), "a product's entry was made")
