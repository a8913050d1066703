#!/usr/bin/env python3
"""Gives a PE image that has no resources a .rsrc section built from a
compiled resource file (.res, as llvm-rc writes it): a standard resource
directory (type, name, language) with the data after it. The section goes
after the last one; NumberOfSections, SizeOfImage, SizeOfInitializedData,
the resource data directory and the checksum are set to match.

--section NAME=FILE (repeatable) adds a read-only data section holding the
file's bytes after .rsrc (the product's .sbat and .sbom). --file-alignment N
lays the sections out again in the file at N bytes (GenFw aligns them in the
file as in memory, which makes a page-aligned image some 12 KiB larger; the
image in memory stays the same). --nx-compat sets NX_COMPAT in
DllCharacteristics: the image writes no code and runs no data.

The header's TimeDateStamp becomes a hash of the image's bytes, as
deterministic linkers make it: it tells builds apart by what they hold,
never by when or where they were made, so that a rebuild of the same
sources gives the same bytes.

usage: pe_add_resources.py IMAGE RES OUTPUT [--section NAME=FILE]...
                           [--file-alignment N] [--nx-compat]
"""
import argparse
import hashlib
import struct
import sys

RSRC_CHARACTERISTICS = 0x40000040  # initialised data, readable
DATA_CHARACTERISTICS = 0x40000040
CODE = 0x20
INITIALIZED_DATA = 0x40
SECTION_HEADER_SIZE = 40
DIRECTORY_RESOURCE = 2
DIRECTORY_SECURITY = 4
DIRECTORY_DEBUG = 6
DEBUG_ENTRY_SIZE = 28
NX_COMPAT = 0x0100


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


class Headers:
    """The offsets of the fields this step reads and writes."""

    def __init__(self, image):
        if len(image) < 0x40 or image[:2] != b"MZ":
            raise Fault("not a PE image (no MZ header)")
        nt = u32(image, 0x3C)
        if nt > len(image) - 24 or image[nt:nt + 4] != b"PE\0\0":
            raise Fault("not a PE image (no PE signature)")
        self.file_header = nt + 4
        self.optional = self.file_header + 20
        self.table = self.optional + u16(image, self.file_header + 16)
        magic = u16(image, self.optional)
        if magic == 0x10B:
            self.directories = self.optional + 96
        elif magic == 0x20B:
            self.directories = self.optional + 112
        else:
            raise Fault(f"unknown optional header magic {magic:#x}")
        if u32(image, self.directories - 4) <= DIRECTORY_DEBUG:
            raise Fault("too few data directories")
        self.checksum = self.optional + 64

    def sections(self, image):
        """[name, VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData, Characteristics]"""
        count = u16(image, self.file_header + 2)
        return [list(struct.unpack_from("<8sIIII12xI", image, self.table + SECTION_HEADER_SIZE * i))
                for i in range(count)]

    def directory(self, image, index):
        return struct.unpack_from("<II", image, self.directories + 8 * index)


def u16(image, at):
    return struct.unpack_from("<H", image, at)[0]


def u32(image, at):
    return struct.unpack_from("<I", image, at)[0]


def relayout(image, headers, file_alignment, room):
    """The image with its sections packed at file_alignment in the file, and
    room for `room` more section headers; the trailing zeros of each section
    are left to the loader, which fills a section up to its VirtualSize."""
    section_alignment = u32(image, headers.optional + 32)
    if file_alignment < 0x200 or file_alignment & (file_alignment - 1) \
            or file_alignment > section_alignment:
        raise Fault(f"file alignment {file_alignment:#x}: a power of two from 0x200 to SectionAlignment")
    sections = headers.sections(image)
    # GenFw puts the PE headers at the end of the first page; they move up to
    # the DOS header's (and its stub's, if any) end.
    nt = headers.file_header - 4
    stub = bytes(image[0x40:nt]).rstrip(b"\0")
    new_nt = align(0x40 + len(stub), 8)
    table_end = headers.table + SECTION_HEADER_SIZE * len(sections)
    moved_headers = image[nt:table_end]
    table_end += new_nt - nt + SECTION_HEADER_SIZE * room
    if table_end > min(va for _, _, va, _, _, _ in sections):
        raise Fault("no room in the first page for more section headers")
    size_of_headers = align(table_end, file_alignment)
    out = bytearray(size_of_headers)
    out[:0x40 + len(stub)] = image[:0x40 + len(stub)]
    out[new_nt:new_nt + len(moved_headers)] = moved_headers
    struct.pack_into("<I", out, 0x3C, new_nt)
    headers.__init__(out)
    for index, (name, vsize, va, size, raw, flags) in enumerate(sections):
        body = bytes(image[raw:raw + min(size, vsize or size)]).rstrip(b"\0")
        offset = len(out) if body else 0
        out += body + bytes(align(len(body), file_alignment) - len(body))
        struct.pack_into("<II", out, headers.table + SECTION_HEADER_SIZE * index + 16,
                         align(len(body), file_alignment), offset)
    struct.pack_into("<I", out, headers.optional + 36, file_alignment)
    struct.pack_into("<I", out, headers.optional + 60, size_of_headers)
    # The debug directory's entries give their data's file offset too.
    rva, size = headers.directory(out, DIRECTORY_DEBUG)
    if rva:
        at = file_offset(out, headers, rva)
        for entry in range(at, at + size, DEBUG_ENTRY_SIZE):
            data_rva, data_raw = struct.unpack_from("<II", out, entry + 20)
            if data_raw:
                struct.pack_into("<I", out, entry + 24, file_offset(out, headers, data_rva))
    return out


def file_offset(image, headers, rva):
    for _, vsize, va, size, raw, _ in headers.sections(image):
        if va <= rva < va + size:
            return raw + rva - va
    raise Fault(f"RVA {rva:#x} lies in no section's data in the file")


def add_section(image, headers, name, data, characteristics):
    """Appends a section of data; gives its RVA."""
    sections = headers.sections(image)
    section_alignment, file_alignment = u32(image, headers.optional + 32), u32(image, headers.optional + 36)
    size_of_headers = u32(image, headers.optional + 60)
    if any(n.rstrip(b"\0") == name for n, *_ in sections):
        raise Fault(f"the image has a {name.decode()} section already")
    new_header = headers.table + SECTION_HEADER_SIZE * len(sections)
    first_raw = min([raw for _, _, _, size, raw, _ in sections if size] + [size_of_headers])
    if new_header + SECTION_HEADER_SIZE > first_raw \
            or any(image[new_header:new_header + SECTION_HEADER_SIZE]):
        raise Fault("no free room for another section header")
    rva = align(max(va + max(vsize, size) for _, vsize, va, size, _, _ in sections),
                section_alignment)
    if callable(data):
        data = data(rva)
    raw_offset = align(len(image), file_alignment)
    raw_size = align(len(data), file_alignment)
    image += bytes(raw_offset - len(image)) + data + bytes(raw_size - len(data))
    struct.pack_into("<8sIIIIIIHHI", image, new_header, name, len(data), rva, raw_size,
                     raw_offset, 0, 0, 0, 0, characteristics)
    struct.pack_into("<H", image, headers.file_header + 2, len(sections) + 1)
    struct.pack_into("<I", image, headers.optional + 56, align(rva + len(data), section_alignment))
    return rva, len(data)


def add_resources(image, resources, extra_sections=(), file_alignment=None, nx_compat=False):
    image = bytearray(image)
    headers = Headers(image)
    if any(headers.directory(image, DIRECTORY_RESOURCE)):
        raise Fault("the image has a resource directory already")
    if any(headers.directory(image, DIRECTORY_SECURITY)):
        raise Fault("the image is signed; a new section would break the signature")
    if file_alignment:
        image = relayout(image, headers, file_alignment, 1 + len(extra_sections))

    rva, size = add_section(image, headers, b".rsrc",
                            lambda rva: build_resource_section(resources, rva), RSRC_CHARACTERISTICS)
    struct.pack_into("<II", image, headers.directories + 8 * DIRECTORY_RESOURCE, rva, size)
    for name, data in extra_sections:
        if not 1 < len(name) <= 8 or not name.startswith(b"."):
            raise Fault(f"section name {name!r}: a dot and at most 7 characters")
        add_section(image, headers, name, data, DATA_CHARACTERISTICS)

    # SizeOfCode and SizeOfInitializedData: the sums of the sections' sizes in the file.
    sections = headers.sections(image)
    struct.pack_into("<II", image, headers.optional + 4,
                     sum(size for _, _, _, size, _, flags in sections if flags & CODE),
                     sum(size for _, _, _, size, _, flags in sections if flags & INITIALIZED_DATA))
    if nx_compat:
        at = headers.optional + 70
        struct.pack_into("<H", image, at, u16(image, at) | NX_COMPAT)
    stamp_field = headers.file_header + 4
    checksum_field = headers.checksum
    struct.pack_into("<I", image, stamp_field, 0)
    struct.pack_into("<I", image, checksum_field, 0)
    struct.pack_into("<I", image, stamp_field,
                     int.from_bytes(hashlib.sha256(image).digest()[:4], "little"))
    struct.pack_into("<I", image, checksum_field, pe_checksum(image, checksum_field))
    return bytes(image)


def section_argument(text):
    name, sep, path = text.partition("=")
    if not sep or not path:
        raise argparse.ArgumentTypeError("NAME=FILE")
    return name.encode(), path


def main(argv):
    parser = argparse.ArgumentParser(prog="pe_add_resources.py", usage=__doc__.rsplit("usage: ", 1)[1])
    parser.add_argument("image")
    parser.add_argument("res")
    parser.add_argument("output")
    parser.add_argument("--section", action="append", default=[], type=section_argument)
    parser.add_argument("--file-alignment", type=lambda text: int(text, 0))
    parser.add_argument("--nx-compat", action="store_true")
    args = parser.parse_args(argv[1:])
    try:
        with open(args.image, "rb") as f:
            image = f.read()
        with open(args.res, "rb") as f:
            resources = read_res(f.read())
        extra = []
        for name, path in args.section:
            with open(path, "rb") as f:
                extra.append((name, f.read()))
        output = add_resources(image, resources, extra, args.file_alignment, args.nx_compat)
    except (Fault, struct.error) as error:
        sys.exit(f"pe_add_resources: {args.image}: {error}")
    with open(args.output, "wb") as f:
        f.write(output)


if __name__ == "__main__":
    main(sys.argv)
