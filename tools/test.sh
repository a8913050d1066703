#!/usr/bin/env bash
# The whole test run: set-up, the set-up's source-list step over fake apt
# folders, the product build, the end-to-end scenarios on
# real firmware, the images rebuilt from a copy and compared, the image
# rules of the Microsoft UEFI CA on the images and the signed images, the host tests
# with the sanitizers, the short fault sweep at 32 bits and at 64 (make
# faults runs the whole one), a short run of each fuzz target, the bench's
# quick form (its figures printed, none judged by time), then the host
# tests, whose summary closes the run, followed by the time of each step.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
times=()
step() {  # NAME COMMAND...: runs it and notes how long it took
  local name=$1 start=$SECONDS
  shift
  "$@"
  times+=("$(printf '%-22s %5d s' "$name" $((SECONDS - start)))")
}
# A few power cuts per operation here, two on fewer than 4 cores; make e2e
# runs the long series.
cuts=$(( $(nproc) >= 4 ? 3 : 2 ))
step "apt source lists" "$ROOT/tests/setup/apt_deb_src_test.sh"
step e2e env VYR_E2E_CUTS="${VYR_E2E_CUTS:-$cuts}" "$ROOT/tools/e2e.sh"
step reproducible "$ROOT/tools/reproducible.sh"
step "image rules" "$ROOT/tools/check_images.sh"
step sanitizers "$ROOT/tools/sanitizers.sh"
step "fault sweep, IA32" "$ROOT/tools/faults.sh" --short
step "fault sweep, X64" env FAULTS_ARCH=X64 "$ROOT/tools/faults.sh" --short
step fuzz env FUZZ_SECONDS="${FUZZ_SECONDS:-20}" "$ROOT/tools/fuzz.sh"
step bench "$ROOT/tools/bench.sh" --quick
step "host tests" "$ROOT/tools/host_tests.sh"
echo "test: the time of each step on $(nproc) cores"
printf '  %s\n' "${times[@]}"
