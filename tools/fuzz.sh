#!/usr/bin/env bash
# Runs each fuzz target (tests/host/fuzz) for FUZZ_SECONDS (default 180),
# all at once, seeded from the PE fixtures and the tests' builders; the
# corpora grow in build/fuzz/corpus, findings land in build/fuzz/findings.
# Prints the executions of each target; exits 1 on any finding.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_EACH=${FUZZ_SECONDS:-180}
BUILD=$ROOT/build/sanitized
OUT=$ROOT/build/fuzz
TARGETS=(pe_version load_option select_volume line_editors boot_entries backup_name
         replacement_record)

"$ROOT/tools/sanitized_build.sh" fuzz_seeds "${TARGETS[@]/#/fuzz_}"
rm -rf "$OUT/seeds" "$OUT/logs"
mkdir -p "$OUT/logs"
"$BUILD/fuzz_seeds" "$OUT/seeds"
mkdir -p "$OUT/seeds/pe_version"
cp "$BUILD"/fixtures/pe/*.efi "$OUT/seeds/pe_version/"

declare -A max_len=([pe_version]=65536 [load_option]=4096 [select_volume]=45000 [line_editors]=4096
                   [boot_entries]=8192 [backup_name]=327 [replacement_record]=128)
pids=()
for t in "${TARGETS[@]}"; do
  mkdir -p "$OUT/corpus/$t" "$OUT/findings/$t"
  "$BUILD/fuzz_$t" -max_total_time="$SECONDS_EACH" -max_len="${max_len[$t]}" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$OUT/findings/$t/" \
    "$OUT/corpus/$t" "$OUT/seeds/$t" >"$OUT/logs/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!TARGETS[@]}"; do
  wait "${pids[$i]}" || failed=1
done

status=0
for t in "${TARGETS[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/logs/$t.log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$OUT/logs/$t.log" | tail -n 1)
  corpus=$(find "$OUT/corpus/$t" -type f | wc -l)
  findings=$(find "$OUT/findings/$t" -type f | wc -l)
  printf 'fuzz %-14s %10s executions (%s/s), corpus %s, findings %s\n' \
    "$t" "${runs:-?}" "${rate:-?}" "$corpus" "$findings"
  if [ "$findings" -ne 0 ] || [ -z "$runs" ]; then
    status=1
    grep -a -m 5 -E "finding:|ERROR:|runtime error" "$OUT/logs/$t.log" || tail -n 20 "$OUT/logs/$t.log"
  fi
done
[ "$failed" -eq 0 ] || status=1
exit "$status"
