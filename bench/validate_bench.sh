#!/usr/bin/env bash
# Validation pass throughput on the metrics file of bench/load_bench.sh (5 million rows by
# default), in paired runs of one binary: each round runs the pass on the calling thread alone
# (0 workers) and with 1 and 2 workers, one after the other, so that every setting meets the
# machine in the same state; the medians over the rounds are printed with MB/s and rows/s.
# The pass runs as the tool runs it: the bytes hashed (SHA-256), the partition key followed.
#
#   bash bench/validate_bench.sh [BUILD_DIR] [ROWS] [ROUNDS]
#
# BUILD_DIR (default: build) must hold bench/load_driver; the file lives in a temporary folder
# that is removed at the end.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source bench/metrics_csv.sh

BUILD=${1:-build}
ROWS=${2:-5000000}
ROUNDS=${3:-5}
DRIVER=$BUILD/bench/load_driver
[ -x "$DRIVER" ] || { echo "no $DRIVER: build the target load_driver first" >&2; exit 1; }

WORK=$(mktemp -d /tmp/vb.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
CSV="$WORK/metrics.csv"
echo "generating $ROWS rows..."
write_metrics_csv "$ROWS" "$CSV"
BYTES=$(stat -c %s "$CSV")
MB=$(awk -v b="$BYTES" 'BEGIN { printf "%.1f", b / 1048576 }')
echo "file: $MB MB, $ROUNDS rounds"
write_metrics_tarn_yml "$WORK/tarn.yml"
cat "$CSV" > /dev/null  # every run starts from the page cache

declare -A RUNS
for ((round = 1; round <= ROUNDS; round++)); do
  for workers in 0 1 2; do
    s=$("$DRIVER" validate "$WORK/tarn.yml" "$CSV" "$workers" | awk '/^seconds:/ { print $2 }')
    RUNS[$workers]+="$s "
  done
done

printf '%-10s %9s %10s %14s   %s\n' workers median MB/s "rows/s" runs
for workers in 0 1 2; do
  echo "${RUNS[$workers]}" | tr ' ' '\n' | grep . | sort -g | awk -v w="$workers" -v mb="$MB" -v rows="$ROWS" \
    -v runs="${RUNS[$workers]}" '{ v[NR] = $1 } END {
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-10s %8.3fs %10.0f %14.0f   %s\n", w, m, mb / m, rows / m, runs }'
done
