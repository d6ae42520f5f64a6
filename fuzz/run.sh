#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for the given seconds each, over a scratch copy of its seed corpus (the
# committed corpus is never written). Fails on the first crash, leak, time-out or sanitizer report; the input that
# did it is kept under $FUZZ_ARTIFACTS (default: a temporary directory, printed).
# Usage: fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
fuzzers=("$build"/fuzz/*_fuzzer)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "fuzz: no fuzzers in $build/fuzz" >&2
  exit 1
fi
if [ -n "${FUZZ_ARTIFACTS:-}" ]; then
  artifacts=$FUZZ_ARTIFACTS
  mkdir -p "$artifacts"
  made=""
else
  artifacts=$(mktemp -d /tmp/vorsel-fuzz-artifacts.XXXXXX)
  made=$artifacts
fi
work=$(mktemp -d /tmp/vorsel-fuzz-corpus.XXXXXX)
# The scratch corpus always goes; a temporary artifacts folder goes when nothing was kept in it.
trap 'rm -rf "$work"; [ -z "$made" ] || rmdir "$made" 2>/dev/null || true' EXIT
status=0
for bin in "${fuzzers[@]}"; do
  name=$(basename "$bin" _fuzzer)
  mkdir -p "$work/$name"
  seeds="$here/corpus/$name"
  log="$work/$name.log"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "$work/$name" ${seeds:+$( [ -d "$seeds" ] && echo "$seeds")} \
      >"$log" 2>&1; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo 0)
    echo "fuzz $name: ${execs} runs in ${seconds}s ($((execs / seconds))/s), coverage ${cov} edges"
  else
    echo "fuzz $name: FAILED (input kept in $artifacts)"
    tail -40 "$log"
    status=1
  fi
done
exit $status
