#!/usr/bin/env bash
# Peak resident memory of whole loads, for narrow and for wide rows at two chunk sizes:
#
#   narrow   the load benchmark's metrics rows (integer, timestamp, double, 12-30 character text)
#   wide     rows of an integer, a timestamp and a 20 KB text (each row moves its text to TOAST)
#
# Each file is loaded by bench/load_driver with 2 workers into relation files in a scratch
# folder (no server is needed to measure memory) under /usr/bin/time -v, at chunk_size 80 (the
# default) and 400, and the maximum resident set size is printed. The record pool keeps storage
# only for the chunks that can be in flight, so the figures depend on chunk_size, the worker
# count and the row width, never on the file's size.
#
#   bash bench/memory_bench.sh [BUILD_DIR] [NARROW_ROWS] [WIDE_MB]
#
# Defaults: build, 5000000 narrow rows (about 300 MB), a 250 MB wide file.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD=${1:-build}
NARROW_ROWS=${2:-5000000}
WIDE_MB=${3:-250}
DRIVER=$BUILD/bench/load_driver
[ -x "$DRIVER" ] || { echo "no $DRIVER: build the target load_driver first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "no /usr/bin/time (Debian package time)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/mb.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

echo "generating $NARROW_ROWS narrow rows..."
awk -v rows="$NARROW_ROWS" 'BEGIN {
  srand(42)
  letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"
  pool = ""
  for (i = 0; i < 4096; i++) pool = pool substr(letters, int(rand() * 63) + 1, 1)
  print "instance_id,metric_dt,value,label"
  for (i = 0; i < rows; i++) {
    printf "%d,%s,%.6f,%s\n", 42, strftime("%Y-%m-%d %H:%M:%S", 1706695200 + int(i / 10), 1),
           rand() * 2000 - 1000, substr(pool, int(rand() * 4000) + 1, 12 + int(rand() * 19))
  }
}' > "$WORK/narrow.csv"

WIDE_ROWS=$(( WIDE_MB * 1048576 / 20512 ))
echo "generating $WIDE_ROWS rows of 20 KB..."
awk -v rows="$WIDE_ROWS" 'BEGIN {
  srand(7)
  letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"
  pool = ""
  for (i = 0; i < 24576; i++) pool = pool substr(letters, int(rand() * 63) + 1, 1)
  print "instance_id,metric_dt,body"
  for (i = 0; i < rows; i++) {
    printf "%d,%s,%s\n", i, strftime("%Y-%m-%d %H:%M:%S", 1706695200 + i, 1),
           substr(pool, int(rand() * 4000) + 1, 20480)
  }
}' > "$WORK/wide.csv"

config() {  # config FILE CHUNK_SIZE FIELDS
  cat > "$1" <<YAML
general:
  threads: 2
  chunk_size: $2
output:
  oid: 16384
  toast_oid: 16385
table:
  name: measured
  fields:
$3
data_source:
  csv:
    delimiter: ","
YAML
}
NARROW_FIELDS="    instance_id: integer
    metric_dt: timestamp
    value: double precision
    label: text"
WIDE_FIELDS="    instance_id: integer
    metric_dt: timestamp
    body: text"

mkdir "$WORK/rel"
printf "%-8s %8s %10s %14s %9s\n" "rows" "file MB" "chunk_size" "peak RSS (MB)" "seconds"
for kind in narrow wide; do
  fields=$NARROW_FIELDS
  [ "$kind" = wide ] && fields=$WIDE_FIELDS
  mb=$(awk -v b="$(stat -c %s "$WORK/$kind.csv")" 'BEGIN { printf "%.0f", b / 1048576 }')
  for chunk in 80 400; do
    config "$WORK/$kind.yml" "$chunk" "$fields"
    # The empty segment 0 files the server would have made with the table and its TOAST relation.
    : > "$WORK/rel/16384"
    : > "$WORK/rel/16385"
    /usr/bin/time -v "$DRIVER" load "$WORK/$kind.yml" "$WORK/$kind.csv" "$WORK/rel" 16384 2 \
      > "$WORK/out" 2> "$WORK/time"
    peak_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$WORK/time")
    seconds=$(awk '/^seconds:/ { print $2 }' "$WORK/out")
    printf "%-8s %8s %10s %14.1f %9s\n" "$kind" "$mb" "$chunk" "$(awk -v k="$peak_kb" 'BEGIN { print k / 1024 }')" \
      "$seconds"
    rm -f "$WORK"/rel/*
  done
done
