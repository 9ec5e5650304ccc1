#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers, each in its own build folder:
#
#   address  ASan + UBSan (leak checking on): every test program, the server tests included.
#   thread   TSan: the programs of the parallel load pipeline (channels, record buffer pool,
#            writer, pipeline) and the tool's end-to-end server tests, with the scree binary
#            they start. Only these targets are built.
#
# Usage: scripts/sanitize.sh [address] [thread]        (no argument: both, in that order)
#
# Settings (environment):
#   ASAN_BUILD_DIR   (default build-asan)     TSAN_BUILD_DIR   (default build-tsan)
#   SANITIZE_JOBS    parallel builds and test programs (default: number of cores)
#   CI               "true": warnings fail the build (SCREE_WERROR)
#
# A sanitizer report fails the test program that made it (UBSan and ASan abort at the first
# report; TSan exits with status 66 after reporting), and with it this script.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
TSAN_BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}
SANITIZE_JOBS=${SANITIZE_JOBS:-$(nproc)}
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi

# -O1 with line tables only: half the compile time of -O2 -g, still symbolised reports with
# file and line, and the sanitizers' usual optimisation level.
configure() {
  local dir=$1 sanitizer=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCREE_SANITIZE="$sanitizer" -DSCREE_WERROR="$werror" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DSCREE_BUILD_BENCH=OFF >/dev/null
}

run_address() {
  echo "== sanitize: ASan + UBSan, all tests ($ASAN_BUILD_DIR)"
  configure "$ASAN_BUILD_DIR" address
  cmake --build "$ASAN_BUILD_DIR" -j "$SANITIZE_JOBS"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$ASAN_BUILD_DIR" --output-on-failure -j "$SANITIZE_JOBS"
}

# The test programs run under TSan: those whose threads meet through channels and shared
# state, and the tool's end-to-end tests, which run a whole load in the scree binary.
tsan_tests() {
  local src
  for src in tarn/tests/pipeline*_test.cc tarn/tests/parallel_validation*_test.cc tarn/tests/writer*_test.cc \
             tarn/tests/channel*_test.cc tarn/tests/record_manager*_test.cc tool/tests/*_server_test.cc; do
    [ -e "$src" ] && basename "$src" .cc
  done
  return 0
}

# TSan maps its shadow memory at fixed addresses; with the high mmap randomisation of recent
# kernels (vm.mmap_rnd_bits above 28) a program can die at start with "unexpected memory
# mapping". Address-space randomisation switched off for the test run (setarch -R, inherited
# by every program ctest starts) avoids that; where setarch is not allowed the tests run as
# they are, which works on kernels with the older setting.
no_aslr() {
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    setarch "$(uname -m)" -R "$@"
  else
    "$@"
  fi
}

run_thread() {
  local tests
  mapfile -t tests < <(tsan_tests)
  echo "== sanitize: TSan, ${#tests[@]} test programs ($TSAN_BUILD_DIR)"
  configure "$TSAN_BUILD_DIR" thread
  local targets=("${tests[@]}")
  # The tool's tests start the scree binary of the build folder.
  if compgen -G 'tool/tests/*_server_test.cc' >/dev/null; then targets+=(scree); fi
  cmake --build "$TSAN_BUILD_DIR" -j "$SANITIZE_JOBS" --target "${targets[@]}"
  local pattern
  pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
  TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:history_size=4} \
    no_aslr ctest --test-dir "$TSAN_BUILD_DIR" --output-on-failure -j "$SANITIZE_JOBS" -R "$pattern"
}

kinds=("$@")
if [ ${#kinds[@]} -eq 0 ]; then kinds=(address thread); fi
for kind in "${kinds[@]}"; do
  case "$kind" in
    address) run_address ;;
    thread) run_thread ;;
    *) echo "usage: $0 [address] [thread]" >&2; exit 1 ;;
  esac
done
