#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer),
# replays the saved crash inputs, then runs each fuzz target for a bounded time from its seeds.
# Fails on any finding (crash, sanitizer report, broken property, leak, hang). A crash input
# found is kept in tests/fuzz/regressions/<target>/, and every run replays it.
# Usage: scripts/fuzz.sh [seconds per target, default 60; 0 only replays seeds and regressions]
# The targets in `share` run for that percentage of the seconds (CI gives 60: 30 s each), so
# that the whole step stays within about nine minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target]" >&2
  exit 2
fi
targets=(config pipe number lines smtp_text uidl state capa sasl words logline unstuff)
# Longest input each target is given; lines and capa expand their payload further (long lines).
declare -A max_len=([config]=1024 [pipe]=600 [number]=64 [lines]=8192 [smtp_text]=4096 [uidl]=8192 [state]=4096
  [capa]=8192 [sasl]=2048 [words]=1024 [logline]=2048 [unstuff]=8192)
# Percent of the seconds per target; 100 for any target not listed.
declare -A share=([uidl]=50 [state]=50 [capa]=50 [sasl]=50 [words]=50 [logline]=50 [unstuff]=50 [smtp_text]=50)

seconds_of() {  # the time target $1 is given: never 0, which libFuzzer takes for no limit
  local s=$(( seconds * ${share[$1]:-100} / 100 ))
  echo $(( s > 0 ? s : 1 ))
}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

bin=build-fuzz/fuzz
# Inputs found by earlier runs stay in the build tree and make later local runs start further.
corpus=build-fuzz/fuzz-corpus
findings=build-fuzz/fuzz-findings
rm -rf "$findings"
mkdir -p "$findings"

inputs_of() {  # the files of a directory, if it exists
  [ -d "$1" ] && find "$1" -type f ! -name '.*' | sort
  return 0
}

replay() {
  local t=$1
  mapfile -t files < <(inputs_of "tests/fuzz/regressions/$t"; inputs_of "tests/fuzz/corpus/$t")
  [ ${#files[@]} -eq 0 ] && return 0
  "$bin/fuzz_$t" "${files[@]}" >"$findings/$t-replay.log" 2>&1
}

run() {
  local t=$1
  mkdir -p "$corpus/$t"
  "$bin/fuzz_$t" -max_total_time="$(seconds_of "$t")" -max_len="${max_len[$t]}" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$findings/$t-" \
    "$corpus/$t" "tests/fuzz/corpus/$t" >"$findings/$t.log" 2>&1
}

summary() {
  local t=$1 log=$findings/$t.log
  local execs cov
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  printf '  %-8s %4ss %12s executions   %s\n' "$t" "$(seconds_of "$t")" "${execs:-?}" \
    "${cov:-cov: ? ft: ?}"
}

failed=()
for t in "${targets[@]}"; do
  echo "== fuzz_$t: replaying regressions and seeds"
  if ! replay "$t"; then
    tail -n 40 "$findings/$t-replay.log"
    failed+=("$t (replay)")
    continue
  fi
  [ "$seconds" -eq 0 ] && continue
  echo "== fuzz_$t: fuzzing for $(seconds_of "$t")s"
  if ! run "$t"; then
    tail -n 40 "$findings/$t.log"
    failed+=("$t")
  fi
done

if [ "$seconds" -gt 0 ]; then
  echo "Fuzzing:"
  for t in "${targets[@]}"; do
    [ -f "$findings/$t.log" ] && summary "$t"
  done
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "FINDINGS in: ${failed[*]}" >&2
  echo "Inputs and logs are in $findings/; keep each crash input in tests/fuzz/regressions/<target>/." >&2
  exit 1
fi
echo "No findings."
