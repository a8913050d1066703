#!/usr/bin/env python3
"""The demo machine: a PC whose Windows disk has the product installed, and
a rescue stick, booted under OVMF IA32 (or, with --arch x64, as an X64 PC
under OVMF X64, or with --arch aa64 as an AArch64 PC under AAVMF) in QEMU
with the serial console in this terminal.

    tools/demo.py [--mode rescue|preboot] [--arch ia32|x64|aa64] [--secure-boot] [--dir build/demo] [--fresh]

rescue (the default) starts the rescue stick first, preboot the disk. With
--secure-boot (its own machine, in build/demo-secure-boot, or
build/demo-x64-secure-boot on OVMF X64's Secure Boot build, or
build/demo-aa64-secure-boot on AAVMF) test keys are
enrolled, so that the firmware enforces Secure Boot, and every image on the
disk and the stick is signed with them. The machine is kept in its folder
between runs, so that what is done in one run (a password changed, the
bootloader removed) is there in the next (the X64 and AArch64 PCs are
machines of their own, in build/demo-x64 and build/demo-aa64 by default);
it is made afresh when the images it was made from have changed, or with
--fresh.
It is built by the same code as the end-to-end tests (tests/e2e/).
"""
import argparse
import hashlib
import json
import os
import shutil
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import disk_images  # noqa: E402
import drv_state  # noqa: E402
import scenario  # noqa: E402
import secure_boot  # noqa: E402
import vm  # noqa: E402
from vm import Drive  # noqa: E402

# The demo's secrets, as README.md gives them.
PASSWORD = "demo-pass"
RECOVERY_CODE = "Korvane0Demo0Recovery0Code0For0The0Stick0AB"
RECOVERY_PASSWORD = "demo-recovery"
assert len(RECOVERY_CODE) == 43

MEGABYTE = 1024 * 1024


def demo_state():
    return drv_state.DriverState(
        password=PASSWORD, recovery_code=RECOVERY_CODE, recovery_password=RECOVERY_PASSWORD,
        object_id="DEMO-0001", decrypt_delay_ms=150, volumes=[
            drv_state.Volume(bytes.fromhex("1a2b") + bytes(range(14)), offset=MEGABYTE,
                             size=48 * MEGABYTE, letter="C", system=True),
            drv_state.Volume(bytes.fromhex("1a2b") + bytes(range(14, 28)),
                             offset=2048 * MEGABYTE, size=32 * MEGABYTE, letter="D",
                             algorithm=2, progress=2500, decrypted=8 * MEGABYTE),
            drv_state.Volume(bytes.fromhex("3c4d") + bytes(range(28, 42)), offset=MEGABYTE,
                             size=16 * MEGABYTE, found=False),
        ])


def sources():
    """The files the machine is made from, with their digests."""
    paths = [disk_images.ARCHES[arch].product for arch in disk_images.ARCHES] + [
        disk_images.test_image(n, arch) for n in ("vyrdrv.efi", "winboot.efi", "fwtool.efi",
                                                  "vyrgui.efi") for arch in disk_images.ARCHES]
    paths += [os.path.join(disk_images.TEST_COMPONENTS, n)
              for n in sorted(os.listdir(disk_images.TEST_COMPONENTS))]
    result = {}
    for path in paths:
        with open(path, "rb") as f:
            result[os.path.relpath(path, ROOT)] = hashlib.sha256(f.read()).hexdigest()
    return result


def say(text):
    print("demo: " + text, flush=True)


def keys_of(folder):
    """The machine's own test keys, and the images signed with them."""
    return secure_boot.TestKeys(os.path.join(folder, "keys"))


def create(folder, arch, enforce_secure_boot):
    say("making the demo machine (%s) in %s" % (arch.upper(), os.path.relpath(folder, ROOT)))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    config = demo_state().text()
    env = scenario.Scenario("demo", folder, lambda text: None, arch=arch)
    if enforce_secure_boot:
        say("enrolling test keys; every image is signed with them")
        env.enforce_secure_boot(keys_of(folder))
    env.installed_machine(config)
    env.rescue_stick(extra_files={"\\EFI\\Tarvex\\vyr.cfg": config})
    with open(os.path.join(folder, "machine.json"), "w") as f:
        json.dump({"sources": sources(), "arch": arch}, f, indent=1)
    tidy(folder)


def tidy(folder):
    """Drops what the test tool's boots leave: their sticks and logs."""
    for name in os.listdir(folder):
        if name.endswith((".serial.log", ".serial.log.stalled", ".qemu.log", ".qmp")) or (
                name.endswith(".img") and name not in ("disk.img", "stick.img")):
            os.remove(os.path.join(folder, name))


def up_to_date(folder, arch, enforce_secure_boot):
    try:
        with open(os.path.join(folder, "machine.json")) as f:
            made = json.load(f)
    except (OSError, ValueError):
        return False
    # The enrolled keys must be the ones the images are signed with.
    needed = ["disk.img", "stick.img", "vars.fd"] + (
        [os.path.join("keys", "db.key")] if enforce_secure_boot else [])
    return made.get("sources") == sources() and made.get("arch", "ia32") == arch and all(
        os.path.exists(os.path.join(folder, n)) for n in needed)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mode", choices=("rescue", "preboot"), default="rescue")
    parser.add_argument("--arch", type=str.lower, choices=tuple(disk_images.ARCHES),
                        default="ia32")
    parser.add_argument("--secure-boot", action="store_true",
                        help="the machine with Secure Boot enforced")
    parser.add_argument("--dir", help="the machine's folder (build/demo, build/demo-x64, "
                                      "build/demo-aa64, build/demo-secure-boot, "
                                      "build/demo-x64-secure-boot, build/demo-aa64-secure-boot)")
    parser.add_argument("--fresh", action="store_true", help="make the machine afresh")
    args = parser.parse_args(argv)
    name = "demo" + ("" if args.arch == "ia32" else "-" + args.arch) + (
        "-secure-boot" if args.secure_boot else "")
    folder = os.path.abspath(args.dir or os.path.join(ROOT, "build", name))

    if args.fresh or not up_to_date(folder, args.arch, args.secure_boot):
        create(folder, args.arch, args.secure_boot)
    env = scenario.Scenario("demo", folder, lambda text: None, fresh_vars=False, arch=args.arch,
                            secure_boot=args.secure_boot)
    if args.secure_boot:
        env.use_signed_images(keys_of(folder))
    disk = Drive(os.path.join(folder, "disk.img"), "sata")
    if args.mode == "rescue":
        # A boot of the test tool alone sets BootNext to the first USB
        # port's entry: the firmware's boot order stays as the machine has it.
        # (Not QEMU's bootindex: with it OVMF drops the entries whose paths
        # begin with a partition, Windows' and the product's.)
        say("setting the next boot to start from the rescue stick")
        env.next_boot_from_stick()
        tidy(folder)
        drives = [Drive(os.path.join(folder, "stick.img")), disk]
    else:
        drives = [disk]
    say("booting the %s; quit QEMU with Ctrl-A then X" % (
        "rescue stick (the disk is attached too)" if args.mode == "rescue" else "disk"))
    # No -no-reboot: Reboot in the rescue menu restarts the machine, which
    # then boots by its boot order, from the disk.
    qemu = vm.qemu_machine_args(env.vars, drives, args.arch, args.secure_boot) + [
        "-nodefaults", "-vga", "none", "-nographic", "-serial", "mon:stdio"]
    sys.stdout.flush()
    os.execvp(qemu[0], qemu)


if __name__ == "__main__":
    sys.exit(main())
