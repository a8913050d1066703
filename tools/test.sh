#!/usr/bin/env bash
# The whole test run: set-up, the product build, the boot on real firmware,
# then the host tests, whose summary closes the run.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/build.sh"
"$ROOT/tests/e2e/boot_smoke.sh"
"$ROOT/tools/host_tests.sh"
