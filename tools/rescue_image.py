#!/usr/bin/env python3
"""A disk image laid out as the rescue medium, ready to be written to a USB
stick with dd: an MBR with one FAT partition holding

    \\EFI\\Boot\\bootia32.efi       the product image (build/vyr_rescue.efi, or --loader)
    \\EFI\\Tarvex\\vyrldr_x86.efi   the same image
    \\EFI\\Tarvex\\*_x86.*          the other components, from a folder
    \\EFI\\Tarvex\\vyr.cfg          a configuration to restore, if the folder has one

usage: tools/rescue_image.py COMPONENTS_DIR OUTPUT [--allow-test-components] [--loader IMAGE]

The folder must hold vyrdrv_x86.efi and vyrgui_x86.efi (the bootloader
recovery stops without them); vyrldr_x86.sig, vyrdrv_x86.sig and
vyrgui_x86.sig are optional. The test stand-ins of build/test-images/ are
refused unless --allow-test-components is given: on a real PC the driver
simulator in place of the encryption driver would leave Windows unbootable.
--loader puts another build of the product on the stick in its two places,
such as the signed one of make sign; the components are taken as they are.
"""
import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import disk_images  # noqa: E402

REQUIRED = ["vyrdrv_x86.efi", "vyrgui_x86.efi"]
OPTIONAL = ["vyrldr_x86.sig", "vyrdrv_x86.sig", "vyrgui_x86.sig"]
# The mark of the test-only files: in the images' version resources
# (tests/firmware/*.rc, UTF-16LE there) and in the signature placeholders.
TEST_MARKS = ["Test stand-in; never ships.".encode(e) for e in ("utf-16-le", "ascii")]
MIB = 1024 * 1024


def fail(text):
    sys.exit("rescue-image: " + text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("components")
    parser.add_argument("output")
    parser.add_argument("--allow-test-components", action="store_true")
    parser.add_argument("--loader", default=disk_images.PRODUCT_IMAGE)
    args = parser.parse_args(argv)

    if not os.path.isfile(args.loader):
        fail("%s is missing (make)" % args.loader)
    if not os.path.isdir(args.components):
        fail("no folder %s" % args.components)
    names = sorted(os.listdir(args.components))
    missing = [n for n in REQUIRED if n not in names]
    if missing:
        fail("%s lacks %s" % (args.components, ", ".join(missing)))
    for name in OPTIONAL:
        if name not in names:
            print("rescue-image: note: no %s; the bootloader recovery warns and goes on" % name)

    files = disk_images.rescue_stick_files(product=args.loader, components_dir=args.components)
    if "vyr.cfg" in names:
        files["\\EFI\\Tarvex\\vyr.cfg"] = os.path.join(args.components, "vyr.cfg")
    taken = {os.path.basename(p) for p in files.values() if isinstance(p, str)}
    for name in names:
        if name not in taken:
            print("rescue-image: note: %s is not a rescue-medium file; left out" % name)
    for target, source in sorted(files.items()):
        if source == args.loader:
            continue
        with open(source, "rb") as f:
            data = f.read()
            if any(m in data for m in TEST_MARKS) and not args.allow_test_components:
                fail("%s is a test stand-in, not the product's component; it would leave "
                     "a real PC unbootable (TEST_COMPONENTS=1 to make a test stick)" % source)

    total = sum(os.path.getsize(p) for p in files.values())
    size_mib = max(32, (2 * total + 8 * MIB) // MIB)
    disk_images.rescue_stick(args.output, components_dir=None, extra_files=files,
                             size_mib=size_mib)
    for target, source in sorted(files.items()):
        print("rescue-image: %-30s <- %s" % (target, os.path.relpath(source, ROOT)))
    print("rescue-image: wrote %s (%d MiB)" % (args.output, size_mib))
    return 0


if __name__ == "__main__":
    sys.exit(main())
