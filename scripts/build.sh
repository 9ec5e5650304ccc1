#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build), Release with debug information.
# Extra arguments go to cmake's configure step (for example -DSCREE_SANITIZE=address).
# Warnings fail the build when CI=true (SCREE_WERROR; CI runs `CI=true bash .ci/run`).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BUILD_DIR=${BUILD_DIR:-build}
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCREE_WERROR="$werror" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
