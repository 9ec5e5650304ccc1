#!/usr/bin/env bash
# Sets up the machine, checks the tree's habits (scripts/lint.sh), builds, and runs every test
# (the unit tests and the tests that start their own throwaway server stand-in), every benchmark
# program briefly (scripts/bench_smoke.sh), the systemd unit's and the Debian package's checks
# (scripts/check_service.sh); then the same tests under the sanitizers (scripts/sanitize.sh)
# and every fuzz program for a bounded time (scripts/fuzz.sh). Exits non-zero when anything
# fails. Each stage prints its wall-clock time.
#
# FUZZ_SECONDS sets the fuzzing time per program (default 30); SCREE_QUICK=1 stops after the
# plain tests.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

stage() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

stage setup bash scripts/setup.sh
stage lint bash scripts/lint.sh
stage build bash scripts/build.sh
stage tests ctest --test-dir build --output-on-failure -j "$(nproc)"
stage "benchmarks (smoke)" bash scripts/bench_smoke.sh
stage "service and package" bash scripts/check_service.sh
if [ "${SCREE_QUICK:-0}" = 1 ]; then exit 0; fi
stage "sanitizers (ASan+UBSan)" bash scripts/sanitize.sh address
stage "sanitizers (TSan)" bash scripts/sanitize.sh thread
stage fuzzing bash scripts/fuzz.sh
echo "== total: $SECONDS s"
