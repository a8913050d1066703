#!/usr/bin/env bash
# make bench: builds what the figures need (the product, the test-only
# images, the floor image of bench/firmware/ and the host bench program of
# bench/host/), then measures each figure beside its reference and prints
# the table (bench/report.py). Fails when the image is over its budget.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/build.sh"
"$ROOT/tools/build_test_images.sh"
# shellcheck source=tools/edk2_env.sh
. "$ROOT/tools/edk2_env.sh"

# The floor image: EDK II's build, as for the product but apart from it,
# from a folder without an INF so that build takes the platform's components.
(cd "$CONF_PATH" && build -p bench/firmware/BenchImages.dsc -a IA32 -t GCC5 -b "$TARGET" \
  -n "$(nproc)" -q)
mkdir -p "$ROOT/build/bench"
cp "$ROOT/build/bench-edk2/${TARGET}_GCC5/IA32/floor.efi" "$ROOT/build/bench/floor.efi"

# The host bench program, in the host tests' build folder.
BUILD=$ROOT/build/host
cmake -S "$ROOT/tests/host" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DEDK2_DIR="$EDK2" -DEDK2_BUILD="$ROOT/build/edk2/${TARGET}_GCC5/IA32" >/dev/null
cmake --build "$BUILD" --target host_bench

status=0
python3 "$ROOT/bench/report.py" "$ROOT/build/bench/floor.efi" "$BUILD/host_bench" || status=$?
# The AArch64 image beside the IA32 one; its budget is 56 KiB.
awk -v aa64="$(stat -c %s "$ROOT/build/vyr_rescue_aa64.efi")" \
  -v ia32="$(stat -c %s "$ROOT/build/vyr_rescue.efi")" -v budget=$((56 * 1024)) 'BEGIN {
  printf "AArch64 image size (bytes) %d, IA32 image %d: ratio %.3f, budget <= %d %s\n",
    aa64, ia32, aa64 / ia32, budget, aa64 <= budget ? "ok" : "OVER"; exit aa64 > budget }' || status=1
exit $status
