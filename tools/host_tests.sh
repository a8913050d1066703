#!/usr/bin/env bash
# Builds and runs the host tests against the product's EDK II builds: at
# 32 bits on the IA32 build (build/host), then at 64 bits on the X64 build
# (build/host64), where UINTN and pointers are 8 bytes. Arguments go to
# ctest, for both.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/host_configure.sh
. "$ROOT/tools/host_configure.sh"

run() {  # architecture build-folder
  host_configure "$1" "$2"
  cmake --build "$2"
  echo "host tests, $1:"
  ctest --test-dir "$2" --output-on-failure -j"$(nproc)" "${@:3}"
}
run X64 "$ROOT/build/host64" "$@"
# The 32-bit run last: its summary closes make test.
run IA32 "$ROOT/build/host" "$@"
