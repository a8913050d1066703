"""The test tool seeds the firmware's boot entries in one boot and reads
them back, unchanged, in the next: NVRAM persists within a scenario."""
import disk_images
import load_options as lo
from scenario import BOOT_TIMEOUT, Drive, check, scenario


@scenario
def boot_entries_survive_a_reboot(env):
    disk = disk_images.windows_disk(env.path("disk.img"))
    windows = lo.windows_boot_manager_option(disk)
    other = lo.load_option(
        "Tarvex Disk Encryption loader",
        lo.hard_drive_node(1, disk.esp_start_lba, disk.esp_sectors, disk.esp_guid) +
        lo.file_node("\\EFI\\Tarvex\\Boot\\vyrldr.efi") + lo.end_node())
    env.seed_boot_entries({0x0010: windows, 0x0011: other}, first=(0x0011, 0x0010),
                          other_drives=[Drive(disk.path, "sata")])

    # Read without the disk, so that the seeded entries cannot start anything;
    # the firmware passes over them to the stick.
    entries = env.read_boot_entries()
    check(entries.order()[:2] == [0x0011, 0x0010],
          "BootOrder does not start with the seeded entries: %s" % entries.order())
    check(entries.entry(0x0010) == (lo.NV_BS_RT, windows), "Boot0010 came back changed")
    check(entries.entry(0x0011) == (lo.NV_BS_RT, other), "Boot0011 came back changed")
    attributes, description, nodes, optional = lo.parse_load_option(entries.entry(0x0010)[1])
    check(description == "Windows Boot Manager" and
          lo.file_path_of(nodes) == "\\EFI\\Microsoft\\Boot\\bootmgfw.efi" and
          optional == lo.WINDOWS_OPTIONAL_DATA, "Boot0010 does not parse back")
    # The firmware's own entry for the stick that booted the tool is still there.
    current = entries.current()
    check(current is not None and current in entries.order(), "no BootCurrent in BootOrder")

    # BootNext brings the stick up first once, although the disk is back and
    # its Windows entry comes before the stick's in BootOrder.
    env.next_boot_from_stick()
    disk_drive = Drive(disk.path, "sata")
    again = env.read_boot_entries([disk_drive])
    check(again.current() == current, "BootNext did not start the stick's entry")
    check("BootNext" in again.missing, "the firmware left BootNext in place")

    # Without it the firmware walks BootOrder: vyrldr.efi is not on the disk,
    # so Boot0011 fails and Boot0010 starts the stand-in from the ESP. The
    # firmware's boot manager gives an image only the optional data of its
    # entry as load options (the application is to give the whole record).
    stick = env.tool_stick("last", ["dump"])
    with env.boot([Drive(stick), disk_drive]) as machine:
        machine.expect('BdsDxe: failed to load Boot0011 "Tarvex Disk Encryption loader"',
                       BOOT_TIMEOUT)
        machine.expect('BdsDxe: starting Boot0010 "Windows Boot Manager"', BOOT_TIMEOUT)
        report = machine.expect_line("Windows Boot Manager stand-in: ", BOOT_TIMEOUT)
        check(machine.wait_exit(30) == "shutdown", "the stand-in did not power off")
    check("file=\\EFI\\Microsoft\\Boot\\bootmgfw.efi options_size=%d " % len(
        lo.WINDOWS_OPTIONAL_DATA) in report,
          "the stand-in was not started through its entry: " + report)


@scenario
def firmware_refuses_malformed_boot_entries(env):
    # OVMF checks what is written to Boot#### and BootOrder: a record that
    # does not hold together never reaches NVRAM, so a test of the
    # application's parser can only plant records that are well-formed but
    # odd, such as an entry without a hard-drive node.
    good = lo.load_option("Good", lo.file_node("\\x.efi") + lo.end_node())
    overrun = bytearray(good)
    overrun[4] = 0xFF                                   # file path list length past the end
    cases = [
        ("Boot0020", lo.NV_BS_RT, good, "0x0"),
        ("Boot0021", lo.NV_BS_RT, lo.load_option(
            "Windows Boot Manager", lo.file_node("\\EFI\\Microsoft\\Boot\\bootmgfw.efi") +
            lo.end_node()), "0x0"),                     # no hard-drive node: accepted
        ("Boot0022", lo.NV_BS_RT, bytes.fromhex("deadbeef"), "0x80000002"),
        ("Boot0023", lo.NV_BS_RT, lo.load_option("NoEnd", lo.file_node("\\x.efi")), "0x80000002"),
        ("Boot0024", lo.NV_BS_RT, bytes(overrun), "0x80000002"),
        ("Boot0025", lo.NV_BS_RT, lo.load_option("Short", bytes([4, 1, 2, 0]) + lo.end_node()),
         "0x80000002"),
        ("Boot0026", lo.NV_BS_RT, b"\x01\0\0\0\x04\0" + "abc".encode("utf-16-le"), "0x80000002"),
        ("Boot0027", 0x3, good, "0x80000002"),           # without runtime access
        ("BootOrder", lo.NV_BS_RT, b"\x01\x00\x02", "0x80000002"),   # odd size
    ]
    lines = env.run_tool(["set %s 0x%X %s" % (name, attributes, data.hex())
                          for name, attributes, data, _ in cases])
    check(len(lines) == len(cases), "one result per case expected:\n" + "\n".join(lines))
    for (name, _, _, status), line in zip(cases, lines):
        check(line == "fwtool: set %s status=%s" % (name, status),
              "%s: expected status %s, got %r" % (name, status, line))
