#!/usr/bin/env python3
"""A disk image laid out as the rescue medium, ready to be written to a USB
stick with dd: an MBR with one FAT partition holding, for IA32 PCs,

    \\EFI\\Boot\\bootia32.efi       the product image (build/vyr_rescue.efi, or --loader)
    \\EFI\\Tarvex\\vyrldr_x86.efi   the same image
    \\EFI\\Tarvex\\*_x86.*          the other components, from a folder

for X64 PCs

    \\EFI\\Boot\\bootx64.efi        the X64 product image (build/vyr_rescue_x64.efi)
    \\EFI\\Tarvex\\vyrldr_x64.efi   the same image
    \\EFI\\Tarvex\\*_x64.*          the other components, from the folder

for AArch64 PCs

    \\EFI\\Boot\\bootaa64.efi       the AArch64 product image (build/vyr_rescue_aa64.efi)
    \\EFI\\Tarvex\\vyrldr_aa64.efi  the same image
    \\EFI\\Tarvex\\*_aa64.*         the other components, from the folder

and \\EFI\\Tarvex\\vyr.cfg, a configuration to restore, if the folder has one.

usage: tools/rescue_image.py COMPONENTS_DIR OUTPUT [--allow-test-components] [--loader IMAGE]
                             [--loader-x64 IMAGE] [--loader-aa64 IMAGE]

Each set the folder holds goes on the stick, and the tool says which. A set
is vyrdrv_x86.efi and vyrgui_x86.efi (or vyrdrv_x64.efi and vyrgui_x64.efi,
or vyrdrv_aa64.efi and vyrgui_aa64.efi: the bootloader recovery stops
without them), with vyrldr_x86.sig,
vyrdrv_x86.sig and vyrgui_x86.sig optional. The test stand-ins of build/test-images/ are
refused unless --allow-test-components is given: on a real PC the driver
simulator in place of the encryption driver would leave Windows unbootable.
--loader puts another build of the IA32 product on the stick in its two
places, such as the signed one of make sign, --loader-x64 one of the X64
product and --loader-aa64 one of the AArch64 product; the components are
taken as they are.
"""
import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import disk_images  # noqa: E402

# The sets: the architecture, its components' suffix and its product image.
SETS = [("ia32", "x86", "IA32", disk_images.PRODUCT_IMAGE),
        ("x64", "x64", "X64", disk_images.PRODUCT_IMAGE_X64),
        ("aa64", "aa64", "AArch64", disk_images.PRODUCT_IMAGE_AA64)]


def required(suffix):
    return ["vyrdrv_%s.efi" % suffix, "vyrgui_%s.efi" % suffix]


def optional(suffix):
    return ["%s_%s.sig" % (name, suffix) for name in ("vyrldr", "vyrdrv", "vyrgui")]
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
    parser.add_argument("--loader-x64", default=disk_images.PRODUCT_IMAGE_X64)
    parser.add_argument("--loader-aa64", default=disk_images.PRODUCT_IMAGE_AA64)
    args = parser.parse_args(argv)

    if not os.path.isdir(args.components):
        fail("no folder %s" % args.components)
    names = sorted(os.listdir(args.components))
    held = []
    for arch, suffix, title, product in SETS:
        product = {"ia32": args.loader, "x64": args.loader_x64, "aa64": args.loader_aa64}[arch]
        missing = [n for n in required(suffix) if n not in names]
        if len(missing) == len(required(suffix)):
            continue
        if missing:
            fail("%s lacks %s for the %s set" % (args.components, ", ".join(missing), title))
        if not os.path.isfile(product):
            fail("%s is missing (make)" % product)
        held.append(arch)
        for name in optional(suffix):
            if name not in names:
                print("rescue-image: note: no %s; the bootloader recovery warns and goes on"
                      % name)
    if not held:
        fail("%s lacks %s (or the X64 set, %s, or the AArch64 set, %s)" % (
            args.components, ", ".join(required("x86")), ", ".join(required("x64")),
            ", ".join(required("aa64"))))
    print("rescue-image: sets: %s" % ", ".join(
        "%s (*_%s.*)" % (title, suffix) for arch, suffix, title, _ in SETS if arch in held))

    files = disk_images.rescue_stick_files(product=args.loader, product_x64=args.loader_x64,
                                           product_aa64=args.loader_aa64,
                                           components_dir=args.components, arches=held)
    if "vyr.cfg" in names:
        files["\\EFI\\Tarvex\\vyr.cfg"] = os.path.join(args.components, "vyr.cfg")
    taken = {os.path.basename(p) for p in files.values() if isinstance(p, str)}
    for name in names:
        if name not in taken:
            print("rescue-image: note: %s is not a rescue-medium file; left out" % name)
    for target, source in sorted(files.items()):
        if source in (args.loader, args.loader_x64, args.loader_aa64):
            continue
        with open(source, "rb") as f:
            data = f.read()
            if any(m in data for m in TEST_MARKS) and not args.allow_test_components:
                fail("%s is a test stand-in, not the product's component; it would leave "
                     "a real PC unbootable (TEST_COMPONENTS=1 to make a test stick)" % source)

    total = sum(os.path.getsize(p) for p in files.values())
    size_mib = max(32, (2 * total + 8 * MIB) // MIB)
    disk_images.rescue_stick(args.output, components_dir=None, extra_files=files, arches=(),
                             size_mib=size_mib)
    for target, source in sorted(files.items()):
        print("rescue-image: %-30s <- %s" % (target, os.path.relpath(source, ROOT)))
    print("rescue-image: wrote %s (%d MiB)" % (args.output, size_mib))
    return 0


if __name__ == "__main__":
    sys.exit(main())
