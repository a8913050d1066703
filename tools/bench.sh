#!/usr/bin/env bash
# make bench: builds what the figures need (the product, the test-only
# images, the floor image of bench/firmware/ and the host bench program of
# bench/host/), then measures each figure beside its reference and prints
# the table (bench/report.py). Fails when the image is over its budget.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/build.sh"
"$ROOT/tools/build_test_images.sh"
EDK2=$(cat "${VYR_CACHE:-$ROOT/.cache}/edk2-path")
TARGET=${VYR_BUILD_TARGET:-RELEASE}

# The floor image: EDK II's build, as for the product, but apart from it.
(
  export WORKSPACE=$ROOT
  export PACKAGES_PATH=$EDK2
  export EDK_TOOLS_PATH=$EDK2/BaseTools
  export CONF_PATH=$ROOT/build/Conf
  set +u
  # shellcheck disable=SC1091
  . "$EDK2/edksetup.sh" >/dev/null
  set -u
  # From a folder without an INF, so that build takes the platform's components.
  cd "$CONF_PATH" && build -p bench/firmware/BenchImages.dsc -a IA32 -t GCC5 -b "$TARGET" \
    -n "$(nproc)" -q
)
mkdir -p "$ROOT/build/bench"
cp "$ROOT/build/bench-edk2/${TARGET}_GCC5/IA32/floor.efi" "$ROOT/build/bench/floor.efi"

# The host bench program, in the host tests' build folder.
BUILD=$ROOT/build/host
cmake -S "$ROOT/tests/host" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DEDK2_DIR="$EDK2" -DEDK2_BUILD="$ROOT/build/edk2/${TARGET}_GCC5/IA32" >/dev/null
cmake --build "$BUILD" --target host_bench

python3 "$ROOT/bench/report.py" "$ROOT/build/bench/floor.efi" "$BUILD/host_bench"
