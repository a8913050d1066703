#!/usr/bin/env bash
# Builds and runs the host tests against the product's EDK II build.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
EDK2=$(cat "${VYR_CACHE:-$ROOT/.cache}/edk2-path")
TARGET=${VYR_BUILD_TARGET:-RELEASE}
BUILD=$ROOT/build/host

cmake -S "$ROOT/tests/host" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DEDK2_DIR="$EDK2" -DEDK2_BUILD="$ROOT/build/edk2/${TARGET}_GCC5/IA32" >/dev/null
cmake --build "$BUILD"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" "$@"
