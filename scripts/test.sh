#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test (the unit tests and the tests that start their
# own throwaway server stand-in). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
