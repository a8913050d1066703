#!/usr/bin/env python3
"""Gives a PE image that has no resources a .rsrc section built from a
compiled resource file (.res, as llvm-rc writes it): a standard resource
directory (type, name, language) with the data after it. The section goes
after the last one; NumberOfSections, SizeOfImage, SizeOfInitializedData,
the resource data directory and the checksum are set to match.

The header's TimeDateStamp becomes a hash of the image's bytes, as
deterministic linkers make it: it tells builds apart by what they hold,
never by when or where they were made, so that a rebuild of the same
sources gives the same bytes.

usage: pe_add_resources.py IMAGE RES OUTPUT
"""
import hashlib
import struct
import sys

RSRC_CHARACTERISTICS = 0x40000040  # initialised data, readable
SECTION_HEADER_SIZE = 40
DIRECTORY_RESOURCE = 2
DIRECTORY_SECURITY = 4


class Fault(Exception):
    pass


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def read_res(data):
    """The resources of a .res file: {(type, name, language): bytes}."""
    resources = {}
    pos = 0
    while pos < len(data):
        if len(data) - pos < 8:
            raise Fault("resource file: truncated entry header")
        data_size, header_size = struct.unpack_from("<II", data, pos)
        if header_size < 8 or header_size > len(data) - pos \
                or data_size > len(data) - pos - header_size:
            raise Fault("resource file: entry runs past the end")
        header = data[pos + 8:pos + header_size]
        type_id, at = read_ordinal(header, 0)
        name_id, at = read_ordinal(header, at)
        at = align(at, 4)
        # DataVersion, MemoryFlags, LanguageId, Version, Characteristics
        if len(header) < at + 16:
            raise Fault("resource file: short entry header")
        language = struct.unpack_from("<H", header, at + 6)[0]
        body = data[pos + header_size:pos + header_size + data_size]
        # Every .res file begins with an empty entry of type and name 0.
        if (type_id, name_id, data_size) != (0, 0, 0):
            if (type_id, name_id, language) in resources:
                raise Fault(f"resource file: resource {type_id}/{name_id}/{language} twice")
            resources[(type_id, name_id, language)] = body
        pos = align(pos + header_size + data_size, 4)
    if not resources:
        raise Fault("resource file: no resources")
    return resources


def read_ordinal(header, at):
    if len(header) < at + 4 or struct.unpack_from("<H", header, at)[0] != 0xFFFF:
        raise Fault("resource file: named types and resources are not supported; use numbers")
    return struct.unpack_from("<H", header, at + 2)[0], at + 4


def build_resource_section(resources, rva):
    """Resource directory tables, then the data entries, then the data."""
    tree = {}
    for (type_id, name_id, language), body in resources.items():
        tree.setdefault(type_id, {}).setdefault(name_id, {})[language] = body

    def table_size(entries):
        return 16 + 8 * entries

    offset = table_size(len(tree))
    type_tables, name_tables, data_entries, data_offsets = {}, {}, {}, {}
    for t in sorted(tree):
        type_tables[t] = offset
        offset += table_size(len(tree[t]))
    for t in sorted(tree):
        for n in sorted(tree[t]):
            name_tables[(t, n)] = offset
            offset += table_size(len(tree[t][n]))
    for t in sorted(tree):
        for n in sorted(tree[t]):
            for lang in sorted(tree[t][n]):
                data_entries[(t, n, lang)] = offset
                offset += 16
    for key in sorted(data_entries):
        offset = align(offset, 8)
        data_offsets[key] = offset
        offset += len(resources[key])

    section = bytearray(offset)

    def put_table(at, children):
        # Characteristics, TimeDateStamp (0: reproducible), versions, counts
        struct.pack_into("<IIHHHH", section, at, 0, 0, 0, 0, 0, len(children))
        for index, (ident, child, is_table) in enumerate(children):
            struct.pack_into("<II", section, at + 16 + 8 * index, ident,
                             child | (0x80000000 if is_table else 0))

    put_table(0, [(t, type_tables[t], True) for t in sorted(tree)])
    for t in sorted(tree):
        put_table(type_tables[t], [(n, name_tables[(t, n)], True) for n in sorted(tree[t])])
        for n in sorted(tree[t]):
            put_table(name_tables[(t, n)],
                      [(lang, data_entries[(t, n, lang)], False) for lang in sorted(tree[t][n])])
    for key, at in data_entries.items():
        body = resources[key]
        struct.pack_into("<IIII", section, at, rva + data_offsets[key], len(body), 0, 0)
        section[data_offsets[key]:data_offsets[key] + len(body)] = body
    return bytes(section)


def pe_checksum(image, field):
    """The PE checksum: 16-bit one's-complement sum without the field, plus the length."""
    data = bytearray(image)
    data[field:field + 4] = b"\0\0\0\0"
    if len(data) % 2:
        data.append(0)
    total = sum(struct.unpack(f"<{len(data) // 2}H", data))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def add_resources(image, resources):
    image = bytearray(image)
    u16 = lambda at: struct.unpack_from("<H", image, at)[0]
    u32 = lambda at: struct.unpack_from("<I", image, at)[0]
    if len(image) < 0x40 or image[:2] != b"MZ":
        raise Fault("not a PE image (no MZ header)")
    nt = u32(0x3C)
    if nt > len(image) - 24 or image[nt:nt + 4] != b"PE\0\0":
        raise Fault("not a PE image (no PE signature)")
    file_header = nt + 4
    section_count = u16(file_header + 2)
    optional = file_header + 20
    table = optional + u16(file_header + 16)
    magic = u16(optional)
    if magic == 0x10B:
        directories = optional + 96
    elif magic == 0x20B:
        directories = optional + 112
    else:
        raise Fault(f"unknown optional header magic {magic:#x}")
    if u32(directories - 4) <= DIRECTORY_SECURITY:
        raise Fault("too few data directories")
    section_alignment, file_alignment = u32(optional + 32), u32(optional + 36)
    size_of_headers = u32(optional + 60)
    checksum_field = optional + 64

    sections = [struct.unpack_from("<8sIIII", image, table + SECTION_HEADER_SIZE * i)
                for i in range(section_count)]
    if any(name.rstrip(b"\0") == b".rsrc" for name, *_ in sections):
        raise Fault("the image has a .rsrc section already")
    if any(struct.unpack_from("<II", image, directories + 8 * DIRECTORY_RESOURCE)):
        raise Fault("the image has a resource directory already")
    if any(struct.unpack_from("<II", image, directories + 8 * DIRECTORY_SECURITY)):
        raise Fault("the image is signed; a new section would break the signature")
    new_header = table + SECTION_HEADER_SIZE * section_count
    first_raw = min([raw for _, _, _, size, raw in sections if size] + [size_of_headers])
    if new_header + SECTION_HEADER_SIZE > first_raw \
            or any(image[new_header:new_header + SECTION_HEADER_SIZE]):
        raise Fault("no free room for another section header")

    rva = align(max(va + max(vsize, size) for _, vsize, va, size, _ in sections),
                section_alignment)
    data = build_resource_section(resources, rva)
    raw_offset = align(len(image), file_alignment)
    raw_size = align(len(data), file_alignment)
    image += bytes(raw_offset - len(image)) + data + bytes(raw_size - len(data))

    struct.pack_into("<8sIIIIIIHHI", image, new_header, b".rsrc", len(data), rva, raw_size,
                     raw_offset, 0, 0, 0, 0, RSRC_CHARACTERISTICS)
    struct.pack_into("<H", image, file_header + 2, section_count + 1)
    struct.pack_into("<I", image, optional + 8, u32(optional + 8) + raw_size)
    struct.pack_into("<I", image, optional + 56, align(rva + len(data), section_alignment))
    struct.pack_into("<II", image, directories + 8 * DIRECTORY_RESOURCE, rva, len(data))
    stamp_field = file_header + 4
    struct.pack_into("<I", image, stamp_field, 0)
    struct.pack_into("<I", image, checksum_field, 0)
    struct.pack_into("<I", image, stamp_field,
                     int.from_bytes(hashlib.sha256(image).digest()[:4], "little"))
    struct.pack_into("<I", image, checksum_field, pe_checksum(image, checksum_field))
    return bytes(image)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    try:
        with open(argv[1], "rb") as f:
            image = f.read()
        with open(argv[2], "rb") as f:
            resources = read_res(f.read())
        output = add_resources(image, resources)
    except (Fault, struct.error) as error:
        sys.exit(f"pe_add_resources: {argv[1]}: {error}")
    with open(argv[3], "wb") as f:
        f.write(output)


if __name__ == "__main__":
    main(sys.argv)
