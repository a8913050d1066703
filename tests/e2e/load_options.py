"""EFI_LOAD_OPTION records (the data of Boot#### variables) and the device
path nodes they hold, built and parsed on the host."""
import struct
import uuid

LOAD_OPTION_ACTIVE = 0x00000001
NV_BS_RT = 0x7   # non-volatile, boot service and runtime access

HW_HARDDRIVE = (4, 1)
MEDIA_FILEPATH = (4, 4)
END_ENTIRE = (0x7F, 0xFF)


def node(kind, payload):
    return struct.pack("<BBH", kind[0], kind[1], 4 + len(payload)) + payload


def hard_drive_node(partition, start_lba, sectors, partition_guid):
    """HD(partition, GPT, guid, start, size), as firmware and Windows write it."""
    payload = struct.pack("<IQQ", partition, start_lba, sectors)
    payload += uuid.UUID(str(partition_guid)).bytes_le
    payload += struct.pack("<BB", 0x02, 0x02)   # GPT partition table, GUID signature
    return node(HW_HARDDRIVE, payload)


def file_node(path):
    return node(MEDIA_FILEPATH, (path + "\0").encode("utf-16-le"))


def end_node():
    return node(END_ENTIRE, b"")


def load_option(description, device_path, optional_data=b"", attributes=LOAD_OPTION_ACTIVE):
    return (struct.pack("<IH", attributes, len(device_path)) +
            (description + "\0").encode("utf-16-le") + device_path + optional_data)


# Windows puts "WINDOWS", a small header and the BCD object of the boot
# manager in its entry's optional data.
WINDOWS_OPTIONAL_DATA = (b"WINDOWS\0" + struct.pack("<II", 1, 0x88) +
                         "{9dea862c-5cdd-4e70-acc1-f32b344d4795}\0".encode("utf-16-le"))


def windows_boot_manager_option(disk, path="\\EFI\\Microsoft\\Boot\\bootmgfw.efi"):
    """The entry Windows setup adds for the Windows Boot Manager on disk's ESP."""
    device_path = (hard_drive_node(1, disk.esp_start_lba, disk.esp_sectors, disk.esp_guid) +
                   file_node(path) + end_node())
    return load_option("Windows Boot Manager", device_path, WINDOWS_OPTIONAL_DATA)


PRODUCT_LOADER = "\\EFI\\Tarvex\\Boot\\vyrldr.efi"
PRODUCT_DESCRIPTION = "Tarvex Disk Encryption loader"


def product_boot_option(windows_option):
    """The entry that the product's installation builds from the Windows Boot
    Manager's: the same attributes and partition, its own loader and
    description, no optional data."""
    attributes, _, nodes, _ = parse_load_option(windows_option)
    device_path = node(nodes[0][:2], nodes[0][2]) + file_node(PRODUCT_LOADER) + end_node()
    return load_option(PRODUCT_DESCRIPTION, device_path, attributes=attributes)


def parse_load_option(data):
    """(attributes, description, [(type, subtype, payload)], optional data);
    raises ValueError for a record that does not hold together."""
    if len(data) < 8:
        raise ValueError("load option shorter than its header")
    attributes, list_length = struct.unpack_from("<IH", data)
    end = 6
    while True:
        if end + 2 > len(data):
            raise ValueError("description not terminated")
        if data[end:end + 2] == b"\0\0":
            break
        end += 2
    description = data[6:end].decode("utf-16-le")
    at = end + 2
    if list_length > len(data) - at:
        raise ValueError("file path list runs past the record")
    nodes = []
    limit = at + list_length
    while at < limit:
        if limit - at < 4:
            raise ValueError("device path node header cut off")
        kind, subtype, length = struct.unpack_from("<BBH", data, at)
        if length < 4 or length > limit - at:
            raise ValueError("device path node length %d out of bounds" % length)
        nodes.append((kind, subtype, data[at + 4:at + length]))
        at += length
    return attributes, description, nodes, data[limit:]


def file_path_of(nodes):
    """The text of the first file path node, or None."""
    for kind, subtype, payload in nodes:
        if (kind, subtype) == MEDIA_FILEPATH:
            return payload.decode("utf-16-le").rstrip("\0")
    return None


def boot_order(data):
    return [struct.unpack_from("<H", data, i)[0] for i in range(0, len(data) - 1, 2)]


def boot_order_data(numbers):
    return b"".join(struct.pack("<H", n) for n in numbers)
