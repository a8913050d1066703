#!/usr/bin/env bash
# The host tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# (build/sanitized); arguments go to ctest.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/sanitized_build.sh" host_tests
# ASan's own note on the stacks the secret scans switch to is not a finding.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
ctest --test-dir "$ROOT/build/sanitized" --output-on-failure -j"$(nproc)" "$@" \
  | grep -v "^ASan doesn't fully support makecontext"
