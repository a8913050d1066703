#!/usr/bin/env bash
# The whole test run: set-up, the product build, the end-to-end scenarios on
# real firmware, then the host tests, whose summary closes the run.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/e2e.sh"
"$ROOT/tools/host_tests.sh"
