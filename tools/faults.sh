#!/usr/bin/env bash
# The fault sweep (tests/host/faults): every firmware call of every entry
# point failing in turn, built with the sanitizers so that a failure path
# that touches freed or foreign memory is caught too. Arguments go to the
# sweep (-k TEXT, -v, -s). FAULTS_ARCH=X64 runs it at 64 bits instead, on
# the X64 build (build/host64, without the sanitizers: their build is 32-bit).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ "${FAULTS_ARCH:-IA32}" = X64 ]; then
  # shellcheck source=tools/host_configure.sh
  . "$ROOT/tools/host_configure.sh"
  host_configure X64 "$ROOT/build/host64"
  cmake --build "$ROOT/build/host64" --target fault_sweep
  exec "$ROOT/build/host64/fault_sweep" -j "$(nproc)" "$@"
fi
"$ROOT/tools/sanitized_build.sh" fault_sweep
"$ROOT/build/sanitized/fault_sweep" -j "$(nproc)" "$@"
