#!/usr/bin/env bash
# The fault sweep (tests/host/faults): every firmware call of every entry
# point failing in turn, built with the sanitizers so that a failure path
# that touches freed or foreign memory is caught too. Arguments go to the
# sweep (tests/host/faults/README.md): -k TEXT picks scenarios, -f fat or
# -f fake a file system, -v lists every run, -s shows the screens of the
# runs with a violation, -c runs only the clean runs, -p prints a line as
# each part ends, --short takes the samples of make test (FAULTS_OFFSET=N
# repeats them). FAULTS_ARCH=X64 runs it at 64 bits instead, on
# the X64 build (build/host64, without the sanitizers: their build is 32-bit).
# The whole sweep (without --short) then runs the cut-and-repair story of
# the FAT bed on three seeds (the host tests run it on one).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
short=false
for arg in "$@"; do
  if [ "$arg" = --short ]; then
    short=true
  fi
done
if [ "${FAULTS_ARCH:-IA32}" = X64 ]; then
  # shellcheck source=tools/host_configure.sh
  . "$ROOT/tools/host_configure.sh"
  host_configure X64 "$ROOT/build/host64"
  BUILD=$ROOT/build/host64
  targets=(fault_sweep)
  $short || targets+=(host_tests)
  cmake --build "$BUILD" --target "${targets[@]}"
else
  BUILD=$ROOT/build/sanitized
  if $short; then
    "$ROOT/tools/sanitized_build.sh" fault_sweep
  else
    "$ROOT/tools/sanitized_build.sh" fault_sweep host_tests
  fi
fi
status=0
"$BUILD/fault_sweep" -j "$(nproc)" "$@" || status=$?
if ! $short; then
  echo "the cut-and-repair story, three seeds:"
  VYR_CUT_CYCLE_SEEDS=3 "$BUILD/host_tests" \
    --gtest_filter=PowerCuts.RepeatedCutAndRepairCycles || status=1
fi
exit $status
