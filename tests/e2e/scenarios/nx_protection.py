"""Firmware that protects page-aligned images: AAVMF maps one with its code
read-only and its data non-executable (Debian's build sets
PcdImageProtectionPolicy 0x3 and PcdDxeNxMemoryProtectionPolicy), so a
test image that writes into its own code section faults there, while the
product, page-aligned too, runs every AArch64 scenario under the same
firmware. Debian's OVMF X64 protects no image loaded from a disk: the same
probe's write goes through there, which shows the fault comes from the
protection and not from the probe."""

import disk_images
from scenario import BOOT_TIMEOUT, Drive, check, scenario

WRITING = "nxprobe: writing into its code section at "
WENT_THROUGH = "nxprobe: the write into its code section went through"
# AAVMF's words for the fault, and OVMF's (built with the same protection).
FAULT = r"Synchronous Exception at 0x([0-9A-Fa-f]+)|#PF - Page-Fault.*\n.*\nRIP  - ([0-9A-Fa-f]+)"


def run_probe(env):
    """The probe started by the test tool: (its entry point's address, the
    address of the fault or None where the write went through)."""
    stick = env.tool_stick("tool", ["start nxprobe.efi"], extra_files={
        "\\nxprobe.efi": disk_images.test_image("nxprobe.efi", env.arch)})
    with env.boot([Drive(stick)]) as machine:
        machine.expect("fwtool: start\n", BOOT_TIMEOUT)
        machine.expect(WRITING, BOOT_TIMEOUT)
        entry = int(machine.expect_re(r"([0-9A-Fa-f]+)\n", BOOT_TIMEOUT).group(1), 16)
        found = machine.expect_re(FAULT + "|" + WENT_THROUGH, BOOT_TIMEOUT)
        env.log("  probe at %#x: %s" % (entry, found.group(0)))
    fault = found.group(1) or found.group(2)
    return entry, int(fault, 16) if fault else None


@scenario(arch="aa64")
def aa64_firmware_faults_a_write_into_an_images_code(env):
    entry, fault = run_probe(env)
    check(fault is not None, "AAVMF let a page-aligned image write into its code section")
    # The store itself, a few instructions into the entry point.
    check(0 <= fault - entry < 0x100, "the fault at %#x is not the probe's store (entry %#x)" % (
        fault, entry))


@scenario(arch="x64")
def x64_firmware_lets_the_probe_write_into_its_code(env):
    entry, fault = run_probe(env)
    check(fault is None, "OVMF X64 stopped the probe at %#x" % (fault or 0))
