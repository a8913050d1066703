#!/usr/bin/env bash
# The end-to-end scenarios: the product and the test-only images built, then
# booted under OVMF IA32 and X64, AAVMF and U-Boot in QEMU (tests/e2e/run.py; arguments
# go to it).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/build.sh"
"$ROOT/tools/build_test_images.sh"
python3 "$ROOT/tests/e2e/run.py" "$@"
