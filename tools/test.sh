#!/usr/bin/env bash
# The whole test run: set-up, the product build, the end-to-end scenarios on
# real firmware, the images rebuilt from a copy and compared, the host tests
# with the sanitizers, the short fault sweep at 32 bits and at 64 (make
# faults runs the whole one), a short run of each fuzz target, the bench's
# quick form (its figures printed, none judged by time), then the host
# tests, whose summary closes the run.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# A few power cuts per operation here; make e2e runs the long series.
VYR_E2E_CUTS=${VYR_E2E_CUTS:-3} "$ROOT/tools/e2e.sh"
"$ROOT/tools/reproducible.sh"
"$ROOT/tools/sanitizers.sh"
"$ROOT/tools/faults.sh" --short
FAULTS_ARCH=X64 "$ROOT/tools/faults.sh" --short
FUZZ_SECONDS=${FUZZ_SECONDS:-20} "$ROOT/tools/fuzz.sh"
"$ROOT/tools/bench.sh" --quick
"$ROOT/tools/host_tests.sh"
