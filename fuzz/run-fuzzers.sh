#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, two at a time, each on a scratch
# copy of its committed seed corpus, so a run never writes into the source tree.
#
#   fuzz/run-fuzzers.sh BUILD_DIR [SECONDS_PER_TARGET]     (default 20 s)
#
# Scratch corpora, logs and crash inputs go to BUILD_DIR/fuzz-runs/<target>/. Any crash,
# sanitizer report, broken property, leak or time-out fails the run; the crash input is named
# in the output and becomes a regression test in the normal suite.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?usage: $0 BUILD_DIR [SECONDS_PER_TARGET]}"
seconds="${2:-20}"
build="$(cd "$build" && pwd)"
runs="$build/fuzz-runs"

targets=()
for dir in "$root"/fuzz/corpus/*/; do
  targets+=("$(basename "$dir")")
done

run_one() {
  local t="$1" exe="$build/fuzz/$1" work="$runs/$1"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$root/fuzz/corpus/$t/"* "$work/corpus/"
  if [ ! -x "$exe" ]; then
    echo "FAIL $t: $exe not built"
    return 1
  fi
  # -timeout: one input may take at most 10 s; -rss_limit_mb bounds memory per process.
  if ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}" \
     UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
     timeout --kill-after=10 $((seconds + 60)) \
       "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1; then
    echo "ok   $t: $(grep -m1 -o 'Done [0-9]* runs in [0-9]* second' "$work/log" || echo 'done')"
  else
    echo "FAIL $t: see $work/log"
    grep -E 'ERROR|property broken|SUMMARY|Test unit written' "$work/log" | head -20 || true
    return 1
  fi
}

# Two at a time on a 2-core machine: each target is single-threaded.
failed=0
pids=()
names=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge 2 ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for p in "${pids[@]}"; do
  wait "$p" || failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found faults (inputs under $runs/*/artifacts/)"
  exit 1
fi
echo "all ${#targets[@]} fuzz targets ran ${seconds} s each without a fault"
