#!/usr/bin/env bash
# The tree's habits, checked (the test command runs this first; it takes seconds):
#   * every C++ file is in the layout of .clang-format (the takeover extension's C, in
#     PostgreSQL's layout, is left alone): `clang-format -i FILE` mends one;
#   * the tool includes only the loader's public headers (tarn/include) and support/, never
#     tarn/src/ or csv/: what it needs from them is a type of tarn's;
#   * where the tool library's `duplicates` command is installed, the repeated lines that the
#     uncommitted change adds are listed (for a look; they fail nothing).
# Exits 1 when a check fails, naming the files.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

status=0
mapfile -t sources < <(git ls-files '*.cc' '*.h' | grep -v '^standin/marl_takeover/')
unformatted=()
for file in "${sources[@]}"; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if [ ${#unformatted[@]} -ne 0 ]; then
  echo "not in the layout of .clang-format (clang-format -i FILE mends it):"
  printf '  %s\n' "${unformatted[@]}"
  status=1
fi

if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(csv|tarn/src)/' tool/; then
  echo "the tool includes the lines above from tarn/src/ or csv/: use tarn's public headers (tarn/include)"
  status=1
fi

if command -v duplicates >/dev/null 2>&1 && [ -n "$(git status --porcelain)" ]; then
  duplicates --change || true
fi
exit "$status"
