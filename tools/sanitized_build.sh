#!/usr/bin/env bash
# Configures and builds build/sanitized: the host tests, the fault sweep and
# the fuzz targets, all with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, 32-bit). Arguments are the targets to build; none builds all.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/sanitized
# shellcheck source=tools/host_configure.sh
. "$ROOT/tools/host_configure.sh"

CC=clang CXX=clang++ host_configure IA32 "$BUILD" -DVYR_SANITIZE=ON -DVYR_FUZZ=ON
if [ $# -gt 0 ]; then
  cmake --build "$BUILD" --target "$@"
else
  cmake --build "$BUILD"
fi
