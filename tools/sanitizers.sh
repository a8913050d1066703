#!/usr/bin/env bash
# The host tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# (build/sanitized); arguments go to ctest.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/sanitized_build.sh" host_tests
# The power-cut tests judge every cut at which a window opens; elsewhere a
# sparser sample than the plain runs', at the sanitizers' cost.
VYR_POWER_CUT_STRIDE=${VYR_POWER_CUT_STRIDE:-23} ctest --test-dir "$ROOT/build/sanitized" --output-on-failure -j"$(nproc)" "$@"
