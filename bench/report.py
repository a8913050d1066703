#!/usr/bin/env python3
"""make bench: measures each figure beside its reference in this one run and
prints the table, at IA32 and at X64 (and the AArch64 image's size); exits 1
when an image is over its budget.

    bench/report.py [--quick]

Expects tools/bench.sh to have built the products, the test-only images,
the floor images and the host bench programs. --quick: the decryption loop
runs QUICK_STEPS steps."""
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build")
sys.path.insert(0, HERE)

import decrypt_loop  # noqa: E402

# Per width: the product image, its floor and the host bench program.
WIDTHS = (("IA32", "vyr_rescue.efi", "bench/floor.efi", "host/host_bench"),
          ("X64", "vyr_rescue_x64.efi", "bench/floor_x64.efi", "host64/host_bench"))
# Every width alike: sections on 4 KiB pages, packed at 512 bytes in the
# file, with the version resource, .sbat and .sbom.
IMAGE_BUDGET = 72 * 1024
# The AArch64 image, beside its own floor; the host bench runs on x86 only.
AA64_IMAGE = ("AA64", "vyr_rescue_aa64.efi", "bench/floor_aa64.efi")
IMAGE_AIM = 64 * 1024
STEADY_BUDGET = 1.10
POOL_BUDGET = 1.05
QUICK_STEPS = 100


def sections(path, names):
    """The named [sections] of an INF or DSC, comments and blank lines dropped."""
    found, current = {}, None
    with open(path) as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if line.startswith("["):
                current = line.strip("[]")
                continue
            if line and current in names:
                found.setdefault(current, []).append(line)
    return {name: found.get(name, []) for name in names}


def check_floor_build():
    """The floor must be built as the product is, or its size means nothing."""
    pairs = [(os.path.join(ROOT, "vyr_rescue.inf"),
              os.path.join(HERE, "firmware", "floor.inf"),
              ("Packages", "LibraryClasses", "BuildOptions")),
             (os.path.join(ROOT, "VyrRescuePkg.dsc"),
              os.path.join(HERE, "firmware", "BenchImages.dsc"),
              ("LibraryClasses", "LibraryClasses.AARCH64", "BuildOptions"))]
    for product, floor, names in pairs:
        if sections(product, names) != sections(floor, names):
            sys.exit("bench: %s no longer has the [%s] of %s" % (
                os.path.relpath(floor, ROOT), "], [".join(names), os.path.relpath(product, ROOT)))


def host_figures(host_bench):
    """The host bench's lines as {(kind, name): {key: value}}."""
    out = subprocess.run([host_bench], check=True, stdout=subprocess.PIPE, text=True).stdout
    figures = {}
    for line in out.splitlines():
        kind, *fields = line.split()
        values = dict(f.split("=", 1) for f in fields)
        name = values.pop("state", None) or values.pop("operation")
        figures[(kind, name)] = {k: (int(v) if v.isdigit() else v) for k, v in values.items()}
    return figures


def built(path):
    path = os.path.join(BUILD, path)
    if not os.path.exists(path):
        sys.exit("bench: %s is not built (tools/bench.sh builds it)" % os.path.relpath(path, ROOT))
    return path


def moved(cost):
    return cost["read"] + cost["loaded"] + cost["written"]


def verdict(ratio, budget):
    return "<= %.2f %s" % (budget, "ok" if ratio <= budget else "OVER")


def main():
    if sys.argv[1:] not in ([], ["--quick"]):
        sys.exit(__doc__)
    steps = QUICK_STEPS if sys.argv[1:] else decrypt_loop.STEPS
    check_floor_build()

    rows, notes, over = [], [], False
    widths = [(arch, built(image), built(floor), host_figures(built(host_bench)))
              for arch, image, floor, host_bench in WIDTHS]

    # 1. Image size, against the one-line application of the same build.
    images = [(arch, image, floor_image, IMAGE_BUDGET) for arch, image, floor_image, _ in widths]
    aa64, aa64_image, aa64_floor = AA64_IMAGE
    images.append((aa64, built(aa64_image), built(aa64_floor), IMAGE_BUDGET))
    for arch, image, floor_image, budget in images:
        size, floor = os.path.getsize(image), os.path.getsize(floor_image)
        over = over or size > budget
        rows.append(("1 image size (bytes)", arch, size, "%d floor" % floor, size / floor,
                     "<= %d (aim %d) %s" % (budget, IMAGE_AIM,
                                            "OVER" if size > budget else
                                            "ok" if size <= IMAGE_AIM else "over aim")))

    # 2 and 3. The host test bed.
    for name, label, budget in (("steady", "steady state", STEADY_BUDGET),
                                ("windows_update", "Windows update", None)):
        for what in ("bytes", "calls"):
            for arch, _, _, host in widths:
                floor_cost, cost = host[("boot", "floor")], host[("boot", name)]
                if what == "bytes":
                    ratio = moved(cost) / moved(floor_cost)
                    rows.append(("2 boot path, %s: bytes" % label, arch, moved(cost),
                                 "%d floor" % moved(floor_cost), ratio,
                                 verdict(ratio, budget) if budget else "-"))
                else:
                    rows.append(("2 boot path, %s: calls" % label, arch, cost["calls"],
                                 "%d floor" % floor_cost["calls"],
                                 cost["calls"] / floor_cost["calls"], "-"))
        for arch, _, _, host in widths:
            cost = host[("boot", name)]
            notes.append("%s boot path, %s: read %d, loaded by LoadImage %d, written %d bytes; "
                         "%d driver call(s); calls %s" % (
                             arch, label, cost["read"], cost["loaded"], cost["written"],
                             cost["driver_calls"], cost["by_call"].replace(",", " ")))
    for name, label in (("recovery", "bootloader recovery"), ("removal", "bootloader removal")):
        for arch, _, _, host in widths:
            use = host[("pool", name)]
            ratio = use["peak"] / use["largest_file"]
            left = use["left_bytes"] != 0 or use["left_blocks"] != 0
            rows.append(("3 pool peak, %s" % label, arch, use["peak"],
                         "%d file" % use["largest_file"], ratio,
                         verdict(ratio, POOL_BUDGET) + (", LEAK" if left else "")))
            notes.append("%s %s: %d bytes in %d block(s) left allocated afterwards" % (
                arch, label, use["left_bytes"], use["left_blocks"]))

    # 4. Real firmware: OVMF IA32.
    loop = decrypt_loop.measure(steps)
    rows.append(("4 decryption loop (steps/s)", "IA32", "%.0f" % (1 / loop["app_s"]),
                 "%.0f bare loop" % (1 / loop["bare_s"]), loop["bare_s"] / loop["app_s"], "-"))
    notes.append("IA32 decryption loop: %d steps; %.1f us per step through decrypt_volume, "
                 "%.1f us in the bare loop (%.1f times as long): the application adds %.1f us "
                 "per step" % (loop["steps"], loop["app_s"] * 1e6, loop["bare_s"] * 1e6,
                               loop["app_s"] / loop["bare_s"],
                               (loop["app_s"] - loop["bare_s"]) * 1e6))

    header = ("figure", "width", "measured", "reference", "ratio", "budget")
    w = [max(len(r[0]) for r in rows), 5, 10, 18, 7]
    print("%-*s  %-*s  %*s  %*s  %*s  %s" % (w[0], header[0], w[1], header[1], w[2], header[2],
                                             w[3], header[3], w[4], header[4], header[5]))
    for name, arch, measured, reference, ratio, budget in rows:
        print("%-*s  %-*s  %*s  %*s  %*.3f  %s" % (w[0], name, w[1], arch, w[2], measured,
                                                   w[3], reference, w[4], ratio, budget))
    print()
    for note in notes:
        print("  " + note)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
