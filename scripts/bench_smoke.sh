#!/usr/bin/env bash
# Runs every Google Benchmark program of a build briefly, so that a benchmark that no longer
# runs (a crash, a failed check, a changed interface) fails the test command instead of rotting
# until someone measures. The figures of such short runs mean nothing; docs/performance.md has
# the real ones. BUILD_DIR as in scripts/build.sh.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BUILD_DIR=${BUILD_DIR:-build}

status=0
for program in "$BUILD_DIR"/bench/*_bench; do
  [ -x "$program" ] || continue
  start=$SECONDS
  if ! timeout 120 "$program" --benchmark_min_time=0.01 >/dev/null 2>"$BUILD_DIR/bench/smoke.err"; then
    echo "$(basename "$program") failed:"
    cat "$BUILD_DIR/bench/smoke.err"
    status=1
  else
    echo "$(basename "$program"): ran in $((SECONDS - start)) s"
  fi
done
exit "$status"
