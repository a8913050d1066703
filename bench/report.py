#!/usr/bin/env python3
"""make bench: measures each figure beside its reference in this one run and
prints the table; exits 1 when the image is over its budget.

    bench/report.py FLOOR_IMAGE HOST_BENCH

Expects tools/bench.sh to have built the product, the test-only images,
the floor image and the host bench program."""
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import decrypt_loop  # noqa: E402

PRODUCT_IMAGE = os.path.join(ROOT, "build", "vyr_rescue.efi")
IMAGE_BUDGET = 64 * 1024
IMAGE_AIM = 48 * 1024
STEADY_BUDGET = 1.10
POOL_BUDGET = 1.05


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
              ("LibraryClasses", "BuildOptions"))]
    for product, floor, names in pairs:
        if sections(product, names) != sections(floor, names):
            sys.exit("bench: %s no longer has the [%s] of %s" % (
                os.path.relpath(floor, ROOT), "], [".join(names), os.path.relpath(product, ROOT)))


def host_figures(host_bench):
    """The host bench's lines as {(kind, name): {key: value}}."""
    out = subprocess.run([host_bench], check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in out.splitlines():
        kind, *fields = line.split()
        values = dict(f.split("=", 1) for f in fields)
        name = values.pop("state", None) or values.pop("operation")
        figures[(kind, name)] = {k: (int(v) if v.isdigit() else v) for k, v in values.items()}
    return figures


def moved(cost):
    return cost["read"] + cost["loaded"] + cost["written"]


def verdict(ratio, budget):
    return "<= %.2f %s" % (budget, "ok" if ratio <= budget else "OVER")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    floor_image, host_bench = sys.argv[1:]
    check_floor_build()

    rows, notes = [], []

    # 1. Image size, against the one-line application of the same build.
    size, floor = os.path.getsize(PRODUCT_IMAGE), os.path.getsize(floor_image)
    over = size > IMAGE_BUDGET
    rows.append(("1 image size (bytes)", size, "%d floor" % floor, size / floor,
                 "<= %d (aim %d) %s" % (IMAGE_BUDGET, IMAGE_AIM,
                                        "OVER" if over else
                                        "ok" if size <= IMAGE_AIM else "over aim")))

    # 2 and 3. The host test bed.
    host = host_figures(host_bench)
    floor_cost = host[("boot", "floor")]
    for name, label, budget in (("steady", "steady state", STEADY_BUDGET),
                                ("windows_update", "Windows update", None)):
        cost = host[("boot", name)]
        ratio = moved(cost) / moved(floor_cost)
        rows.append(("2 boot path, %s: bytes" % label, moved(cost),
                     "%d floor" % moved(floor_cost), ratio,
                     verdict(ratio, budget) if budget else "-"))
        rows.append(("2 boot path, %s: calls" % label, cost["calls"],
                     "%d floor" % floor_cost["calls"], cost["calls"] / floor_cost["calls"], "-"))
        notes.append("boot path, %s: read %d, loaded by LoadImage %d, written %d bytes; "
                     "%d driver call(s); calls %s" % (label, cost["read"], cost["loaded"],
                                                      cost["written"], cost["driver_calls"],
                                                      cost["by_call"].replace(",", " ")))
    for name, label in (("recovery", "bootloader recovery"), ("removal", "bootloader removal")):
        use = host[("pool", name)]
        ratio = use["peak"] / use["largest_file"]
        left = use["left_bytes"] != 0 or use["left_blocks"] != 0
        rows.append(("3 pool peak, %s" % label, use["peak"], "%d file" % use["largest_file"],
                     ratio, verdict(ratio, POOL_BUDGET) + (", LEAK" if left else "")))
        notes.append("%s: %d bytes in %d block(s) left allocated afterwards" % (
            label, use["left_bytes"], use["left_blocks"]))

    # 4. Real firmware.
    loop = decrypt_loop.measure()
    rows.append(("4 decryption loop (steps/s)", "%.0f" % (1 / loop["app_s"]),
                 "%.0f bare loop" % (1 / loop["bare_s"]), loop["bare_s"] / loop["app_s"], "-"))
    notes.append("decryption loop: %d steps; %.1f us per step through decrypt_volume, %.1f us "
                 "in the bare loop (%.1f times as long): the application adds %.1f us per step"
                 % (loop["steps"], loop["app_s"] * 1e6, loop["bare_s"] * 1e6,
                    loop["app_s"] / loop["bare_s"], (loop["app_s"] - loop["bare_s"]) * 1e6))

    widths = [max(len(str(r[0])) for r in rows), 10, 18, 7]
    header = ("figure", "measured", "reference", "ratio", "budget")
    print("%-*s  %*s  %*s  %*s  %s" % (widths[0], header[0], widths[1], header[1], widths[2],
                                       header[2], widths[3], header[3], header[4]))
    for name, measured, reference, ratio, budget in rows:
        print("%-*s  %*s  %*s  %*.3f  %s" % (widths[0], name, widths[1], measured, widths[2],
                                             reference, widths[3], ratio, budget))
    print()
    for note in notes:
        print("  " + note)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
