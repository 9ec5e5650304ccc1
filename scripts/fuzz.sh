#!/usr/bin/env bash
# Builds the libFuzzer programs of fuzz/ with clang (coverage feedback, ASan, UBSan) and runs
# each one for a bounded time on a copy of its seed corpus, fuzz/corpus/<program>/. Fails when
# any program finds a crash, a hang, a leak, an out-of-memory input, a sanitizer report or a
# broken invariant; the input is kept under $BUILD_DIR/fuzz-artifacts/<program>/ and the log
# names it. Replay one with: $BUILD_DIR/fuzz/<program>_fuzz <input file>
#
# Settings (environment):
#   BUILD_DIR      build folder                                    (default build-fuzz)
#   FUZZ_SECONDS   fuzzing time per program                        (default 30)
#   FUZZ_TIMEOUT   seconds one input may take before it is a hang  (default 10)
#   FUZZ_RSS_MB    memory limit per program                        (default 2048)
#   FUZZ_JOBS      programs run at the same time                   (default: number of cores)
#   FUZZ_PROGRAMS  space-separated names to run, e.g. "csv_reader numeric" (default: all)
#   CI             "true": warnings fail the build (SCREE_WERROR), clang's thread-safety
#                  analysis among them
#
# The corpus each run grows stays in $BUILD_DIR/fuzz-corpus/, so local runs build on earlier
# ones; CI starts from the seeds.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD_DIR=${BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-10}
FUZZ_RSS_MB=${FUZZ_RSS_MB:-2048}
FUZZ_JOBS=${FUZZ_JOBS:-$(nproc)}
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi

if [ -n "${FUZZ_PROGRAMS:-}" ]; then
  read -r -a programs <<<"$FUZZ_PROGRAMS"
else
  programs=()
  for src in fuzz/*_fuzz.cc; do
    name=$(basename "$src" .cc)
    programs+=("${name%_fuzz}")
  done
fi

echo "== fuzz: building ${#programs[@]} programs in $BUILD_DIR"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSCREE_BUILD_FUZZ=ON -DSCREE_BUILD_TESTS=OFF -DSCREE_BUILD_BENCH=OFF -DSCREE_WERROR="$werror" >/dev/null
targets=()
for p in "${programs[@]}"; do targets+=("${p}_fuzz"); done
# The tool's library too, which no program fuzzes: this is CI's clang build, and clang checks
# the locking annotations only in the code it compiles.
targets+=(scree_lib)
cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

results=$BUILD_DIR/fuzz-results
rm -rf "$results"
mkdir -p "$results"

# Runs one program; its log and exit status go to $results.
run_one() {
  local p=$1
  local corpus=$BUILD_DIR/fuzz-corpus/$p
  local artifacts=$BUILD_DIR/fuzz-artifacts/$p
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  local status=0
  # New inputs go into the first folder; the seeds are read, never written.
  "$BUILD_DIR/fuzz/${p}_fuzz" "$corpus" "fuzz/corpus/$p" \
    -max_total_time="$FUZZ_SECONDS" -timeout="$FUZZ_TIMEOUT" -rss_limit_mb="$FUZZ_RSS_MB" \
    -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    >"$results/$p.log" 2>&1 || status=$?
  echo "$status" >"$results/$p.status"
}

echo "== fuzz: ${FUZZ_SECONDS}s per program, $FUZZ_JOBS at a time"
for p in "${programs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$FUZZ_JOBS" ]; do wait -n || true; done
  run_one "$p" &
done
wait

failed=0
for p in "${programs[@]}"; do
  status=$(cat "$results/$p.status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$results/$p.log")
  if [ "$status" -eq 0 ]; then
    printf '  %-14s ok, %s inputs\n' "$p" "${runs:-?}"
  else
    failed=1
    printf '  %-14s FAILED (exit status %s), log %s\n' "$p" "$status" "$results/$p.log"
    grep -E 'invariant broken|ERROR: |runtime error|SUMMARY|Test unit written' "$results/$p.log" | head -n 20 | sed 's/^/    /'
  fi
done
exit "$failed"
