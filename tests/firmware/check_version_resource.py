#!/usr/bin/python3
"""Reads an image's version resource with pefile and checks its fields, so
that a stand-in is known to carry the name that the application looks for.

usage: check_version_resource.py IMAGE FIELD=VALUE...
"""
import sys

import pefile


def string_fields(path):
    pe = pefile.PE(path)
    if not pe.verify_checksum():
        sys.exit("check_version_resource: %s: bad PE checksum" % path)
    fields = {}
    for info in getattr(pe, "FileInfo", None) or []:
        for block in info:
            if block.Key == b"StringFileInfo":
                for table in block.StringTable:
                    fields.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return fields


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    fields = string_fields(argv[1])
    for wanted in argv[2:]:
        key, _, value = wanted.partition("=")
        if fields.get(key) != value:
            sys.exit("check_version_resource: %s: %s is %r, not %r" % (
                argv[1], key, fields.get(key), value))


if __name__ == "__main__":
    main(sys.argv)
