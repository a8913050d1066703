#!/usr/bin/env bash
# make bench: builds what the figures need (the product, the test-only
# images, the floor images of bench/firmware/ and the host bench program of
# bench/host/, each at IA32 and at X64, and the AArch64 floor), then measures each figure beside
# its reference and prints the table (bench/report.py). Fails when an image
# is over its budget.
#
# --quick, the form make test runs once it has built the product and the
# test images: those are taken as built, and the decryption loop runs
# fewer steps. The same table; no figure is judged by its time.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUICK=
if [ "${1:-}" = --quick ]; then
  QUICK=1
elif [ $# -gt 0 ]; then
  echo "usage: tools/bench.sh [--quick]" >&2
  exit 2
fi
set --  # edksetup.sh, sourced below, reads the arguments as its own
if [ -z "$QUICK" ]; then
  "$ROOT/tools/build.sh"
  "$ROOT/tools/build_test_images.sh"
else
  for f in build/vyr_rescue.efi build/vyr_rescue_x64.efi build/vyr_rescue_aa64.efi build/test-images/vyrdrv.efi; do
    [ -f "$ROOT/$f" ] || { echo "bench --quick: $f is not built (make build test-images)" >&2; exit 1; }
  done
fi
# shellcheck source=tools/edk2_env.sh
. "$ROOT/tools/edk2_env.sh"
# shellcheck source=tools/host_configure.sh
. "$ROOT/tools/host_configure.sh"

mkdir -p "$ROOT/build/bench"
for arch in IA32 X64 AARCH64; do
  # The floor image: EDK II's build, as for the product but apart from it,
  # from a folder without an INF so that build takes the platform's components.
  (cd "$CONF_PATH" && build -p bench/firmware/BenchImages.dsc -a $arch -t GCC5 -b "$TARGET" \
    -n "$(nproc)" -q)
  # The host bench runs on the x86 host only.
  [ $arch = AARCH64 ] && continue
  # The host bench program, in the host tests' build folder of that width,
  # configured as tools/host_tests.sh configures it.
  [ $arch = IA32 ] && host=$ROOT/build/host || host=$ROOT/build/host64
  host_configure $arch "$host"
  cmake --build "$host" --target host_bench
done
cp "$ROOT/build/bench-edk2/${TARGET}_GCC5/IA32/floor.efi" "$ROOT/build/bench/floor.efi"
cp "$ROOT/build/bench-edk2/${TARGET}_GCC5/X64/floor.efi" "$ROOT/build/bench/floor_x64.efi"
cp "$ROOT/build/bench-edk2/${TARGET}_GCC5/AARCH64/floor.efi" "$ROOT/build/bench/floor_aa64.efi"

python3 "$ROOT/bench/report.py" ${QUICK:+--quick}
