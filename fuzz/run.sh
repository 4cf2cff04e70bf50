#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (one per <name>_fuzz.cpp) with clang
# 14 (AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for
# FUZZ_SECONDS, FUZZ_JOBS at a time, each in a temporary folder of its own (in
# /dev/shm when it exists, as the harnesses write each input to a file); fails
# when any harness crashes, leaks, hangs or runs out of memory. `make fuzz`
# runs it, after installing clang-14 and libclang-rt-14-dev when they are
# missing.
#
# Settings (environment): FUZZ_BUILD (build folder, default build-fuzz),
# FUZZ_SECONDS (60), FUZZ_JOBS (harnesses at a time, 8), FUZZ_TIMEOUT (seconds
# one input may take, 30), FUZZ_ONLY (space-separated harness names), JOBS
# (compile jobs), PY (the Python that makes the seeds, /usr/bin/python3).
#
# Under the build folder: corpus/<harness>/ (kept from run to run),
# seeds/<harness>/ and testpki/ (made afresh by fuzz/seeds.py),
# artifacts/<harness>/ (inputs that failed, of the last run) and
# logs/<harness>.log. An artifact replays with
#   KELVORA_TESTPKI=<build>/testpki <build>/fuzz_<harness> <artifact>
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
B=$(mkdir -p "${FUZZ_BUILD:-build-fuzz}" && cd "${FUZZ_BUILD:-build-fuzz}" && pwd)
SECONDS_EACH=${FUZZ_SECONDS:-60}
PARALLEL=${FUZZ_JOBS:-8}
TIMEOUT=${FUZZ_TIMEOUT:-30}
PY=${PY:-/usr/bin/python3}
# Every <name>_fuzz.cpp of fuzz/ is a harness (CMakeLists.txt builds the same files).
HARNESSES=()
for f in "$SRC"/fuzz/*_fuzz.cpp; do
  f=${f##*/}
  HARNESSES+=("${f%_fuzz.cpp}")
done
[ -n "${FUZZ_ONLY:-}" ] && read -r -a HARNESSES <<<"$FUZZ_ONLY"

# The fuzz preset (fuzz/CMakePresets.json) in the folder given.
cmake -S "$SRC/fuzz" --preset fuzz -B "$B" >/dev/null
cmake --build "$B" -j "${JOBS:-8}"
"$PY" "$SRC/fuzz/seeds.py" --pki "$B/testpki" --out "$B/seeds"

# The harnesses write their inputs to files: a memory file system where there is one.
base=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
RUN=$(mktemp -d "$base/kelvora-fuzz-run.XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$RUN"' EXIT
mkdir -p "$B/logs"

run_one() {
  local h=$1 dir="$RUN/$1"
  mkdir -p "$dir" "$B/corpus/$h" "$B/seeds/$h"
  rm -rf "$B/artifacts/$h" && mkdir -p "$B/artifacts/$h"
  local rc=0
  (cd "$dir" && TMPDIR="$dir" KELVORA_TESTPKI="$B/testpki" \
     UBSAN_OPTIONS=print_stacktrace=1 \
     "$B/fuzz_$h" -max_total_time="$SECONDS_EACH" -timeout="$TIMEOUT" -print_final_stats=1 \
       -artifact_prefix="$B/artifacts/$h/" "$B/corpus/$h" "$B/seeds/$h") >"$B/logs/$h.log" 2>&1 || rc=$?
  echo "$rc" >"$B/logs/$h.rc"
}

echo "fuzzing ${#HARNESSES[@]} harnesses for ${SECONDS_EACH}s each, $PARALLEL at a time"
running=0
for h in "${HARNESSES[@]}"; do
  [ -x "$B/fuzz_$h" ] || { echo "no harness fuzz_$h" >&2; exit 2; }
  if [ "$running" -ge "$PARALLEL" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_one "$h" &
  running=$((running + 1))
done
wait

failed=0
printf '%-14s %14s %8s  %s\n' harness executions corpus result
for h in "${HARNESSES[@]}"; do
  log="$B/logs/$h.log"
  rc=$(cat "$B/logs/$h.rc")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -1)
  corpus=$(find "$B/corpus/$h" -type f | wc -l)
  found=$(find "$B/artifacts/$h" -type f ! -name 'slow-unit-*' | wc -l)
  result="ok, no crash"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    result="FAILED (exit $rc): $(grep -m1 -oE 'ERROR: [A-Za-z]+: [^ ]+( [^ ]+)*|SUMMARY: .*' "$log" || echo 'see log')"
  fi
  printf '%-14s %14s %8s  %s\n' "$h" "${runs:-0}" "$corpus" "$result"
done

if [ "$failed" -ne 0 ]; then
  for h in "${HARNESSES[@]}"; do
    if [ "$(cat "$B/logs/$h.rc")" -ne 0 ] || [ -n "$(find "$B/artifacts/$h" -type f ! -name 'slow-unit-*')" ]; then
      echo
      echo "== $h: $B/logs/$h.log"
      grep -v -E '^#[0-9]+|^\s+NEW_FUNC' "$B/logs/$h.log" | tail -40
      find "$B/artifacts/$h" -type f ! -name 'slow-unit-*' -printf 'artifact: %p\n'
    fi
  done
  exit 1
fi
