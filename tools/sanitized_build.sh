#!/usr/bin/env bash
# Configures and builds build/sanitized: the host tests, the fault sweep and
# the fuzz targets, all with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, 32-bit). Arguments are the targets to build; none builds all.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
EDK2=$(cat "${VYR_CACHE:-$ROOT/.cache}/edk2-path")
TARGET=${VYR_BUILD_TARGET:-RELEASE}
BUILD=$ROOT/build/sanitized

CC=clang CXX=clang++ cmake -S "$ROOT/tests/host" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DEDK2_DIR="$EDK2" -DEDK2_BUILD="$ROOT/build/edk2/${TARGET}_GCC5/IA32" \
  -DVYR_SANITIZE=ON -DVYR_FUZZ=ON >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$BUILD" --target "$@"
else
  cmake --build "$BUILD"
fi
