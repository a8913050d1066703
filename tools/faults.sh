#!/usr/bin/env bash
# The fault sweep (tests/host/faults): every firmware call of every entry
# point failing in turn, built with the sanitizers so that a failure path
# that touches freed or foreign memory is caught too. Arguments go to the
# sweep (-k TEXT, -v, -s).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/sanitized_build.sh" fault_sweep
"$ROOT/build/sanitized/fault_sweep" -j "$(nproc)" "$@"
