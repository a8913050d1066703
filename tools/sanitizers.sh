#!/usr/bin/env bash
# The host tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# (build/sanitized); arguments go to ctest.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/sanitized_build.sh" host_tests
# The power-cut tests judge every cut at which a window opens; elsewhere a
# sparser sample than the plain runs', at the sanitizers' cost. On fewer
# than 8 cores that sample thins in step, and the exhaustive failure loops
# (every failing call, every amount of room) take one step in 8/cores, from
# an offset that changes from run to run; the plain runs take every step.
cores=$(nproc)
thin=$(( cores >= 8 ? 1 : 8 / cores ))
export VYR_POWER_CUT_STRIDE=${VYR_POWER_CUT_STRIDE:-$((23 * thin))}
export VYR_SAMPLE_STRIDE=${VYR_SAMPLE_STRIDE:-$thin}
export VYR_SAMPLE_OFFSET=${VYR_SAMPLE_OFFSET:-$(( $(date +%s) % VYR_SAMPLE_STRIDE ))}
echo "sanitized host tests: one power cut in $VYR_POWER_CUT_STRIDE besides the windows'; one step" \
  "in $VYR_SAMPLE_STRIDE of the failure loops (VYR_SAMPLE_OFFSET=$VYR_SAMPLE_OFFSET repeats them)"
ctest --test-dir "$ROOT/build/sanitized" --output-on-failure -j"$cores" "$@"
