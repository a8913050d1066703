#!/usr/bin/env bash
# The fault sweep (tests/host/faults): every firmware call of every entry
# point failing in turn. Arguments go to the sweep (-k TEXT, -v, -s).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
EDK2=$(cat "${VYR_CACHE:-$ROOT/.cache}/edk2-path")
TARGET=${VYR_BUILD_TARGET:-RELEASE}
BUILD=$ROOT/build/host

cmake -S "$ROOT/tests/host" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DEDK2_DIR="$EDK2" -DEDK2_BUILD="$ROOT/build/edk2/${TARGET}_GCC5/IA32" >/dev/null
cmake --build "$BUILD" --target fault_sweep
"$BUILD/fault_sweep" "$@"
