#!/usr/bin/env bash
# Builds and runs the host tests against the product's EDK II builds: at
# 32 bits on the IA32 build (build/host), then at 64 bits on the X64 build
# (build/host64), where UINTN and pointers are 8 bytes. Arguments go to
# ctest, for both.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
EDK2=$(cat "${VYR_CACHE:-$ROOT/.cache}/edk2-path")
TARGET=${VYR_BUILD_TARGET:-RELEASE}

run() {  # architecture build-folder
  cmake -S "$ROOT/tests/host" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVYR_ARCH="$1" \
    -DEDK2_DIR="$EDK2" -DEDK2_BUILD="$ROOT/build/edk2/${TARGET}_GCC5/$1" >/dev/null
  cmake --build "$2"
  echo "host tests, $1:"
  ctest --test-dir "$2" --output-on-failure -j"$(nproc)" "${@:3}"
}
run X64 "$ROOT/build/host64" "$@"
# The 32-bit run last: its summary closes make test.
run IA32 "$ROOT/build/host" "$@"
