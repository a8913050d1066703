#!/usr/bin/env bash
# The host tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# (build/sanitized); arguments go to ctest.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/sanitized_build.sh" host_tests
ctest --test-dir "$ROOT/build/sanitized" --output-on-failure -j"$(nproc)" "$@"
