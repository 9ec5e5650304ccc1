#!/usr/bin/env bash
# Load throughput, side by side: a 5-million-row metrics CSV file (integer instance id,
# timestamp, double precision, 12-30 character text) through
#
#   cat             the file read once (page cache), the floor of any reader
#   validate        the validation pass as the tool runs it (reads and hashes the file, parses
#                   every field, on the calling thread)
#   insert_values   the direct load with 2 workers into a fresh table of a stand-in server,
#                   every segment synced (fdatasync) before it returns; "insert_values, 1st" is
#                   the run's first load (at wal_level replica, before any COPY), the row
#                   "insert_values" the median of the loads that alternate with COPY FREEZE
#   + takeover      a load as insert_values, then marl_attach_tarn_data: at wal_level replica
#                   every page WAL-logged for standbys (the row "takeover (replica)" is the
#                   takeover alone)
#   COPY            COPY into an empty table (wal_level replica, the server's default); the
#                   CHECKPOINT that then writes COPY's pages from shared buffers is shown too
#   COPY FREEZE     COPY FREEZE into a table created in the same transaction, wal_level minimal
#   ... minimal     insert_values and the takeover at wal_level minimal (the files synced)
#
#   whole path      the real scree binary watching a folder (as the postgres user), at wal_level
#                   replica (every page WAL-logged by the takeover) and at minimal: from the copy
#                   of the file into the folder until it is in scree_swap, validation, load,
#                   takeover and ATTACH included
#   COPY FREEZE + ATTACH  the same file by COPY FREEZE into a table created in the same
#                   transaction, then attached to an archive of the same shape (the ATTACH
#                   checks every row), at the same wal_level
#
# and prints MB/s, rows/s and the ratios against COPY FREEZE. COPY FREEZE, insert_values and
# ... minimal run INSERT_RUNS times each (default 3), the whole path and COPY FREEZE + ATTACH
# WHOLE_RUNS times each (default 3), alternating, each after SETTLE_SECONDS (default 5) of quiet,
# and the medians are printed with every run's figure. The server runs with fsync on, so that COPY pays for making its rows durable as the
# direct load does.
#
# A second, TOAST-heavy file (integer, timestamp and two texts of 3 to 8 KB each) is loaded with
# insert_values and with COPY, both at wal_level replica, and printed in a table of its own. The
# loader moves values to TOAST only when a row does not fit a page, which most of these rows do
# not (the server moves every value of a row above 2 KB, after trying to compress it).
#
#   bash bench/load_bench.sh [BUILD_DIR] [ROWS] [TOAST_ROWS]
#
# CHUNK_SIZE (environment, default 80, the loader's default) sets general.chunk_size: records
# handed to a worker at a time. Each hand-over may wake a thread, so larger chunks load faster.
#
# BUILD_DIR (default: build) must hold bench/load_driver. Everything else lives in a temporary
# folder that is removed at the end, the stand-in server included.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source bench/metrics_csv.sh

BUILD=${1:-build}
ROWS=${2:-5000000}
TOAST_ROWS=${3:-40000}
CHUNK_SIZE=${CHUNK_SIZE:-80}
DRIVER=$BUILD/bench/load_driver
[ -x "$DRIVER" ] || { echo "no $DRIVER: build the target load_driver first" >&2; exit 1; }
SCREE=$(realpath "$BUILD/tool/scree")
[ -x "$SCREE" ] || { echo "no $SCREE: build the target scree first" >&2; exit 1; }
WHOLE_RUNS=${WHOLE_RUNS:-3}

WORK=$(mktemp -d /tmp/lb.XXXXXX)
chmod 755 "$WORK"
STANDIN="$WORK/s"
SCREE_PID=
cleanup() {
  if [ -n "$SCREE_PID" ]; then kill "$SCREE_PID" 2>/dev/null || true; wait "$SCREE_PID" 2>/dev/null || true; fi
  bash standin/marl-standin.sh stop "$STANDIN" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# This virtual machine pays for the first touch of each page of memory that the host has not
# backed yet (all of it after boot, and what its kernel has freed and reported back since: free
# page reporting): about 13 us per 4 KiB page, over a second for the 389 MB of page cache that a
# load or a COPY writes. Whichever contender first took such pages would pay for them, so the
# free memory is touched once before anything is timed (WARM_MEMORY=0 skips it). Memory freed
# during the run goes cold again.
if [ "${WARM_MEMORY:-1}" != 0 ]; then
  free_mb=$(awk '/^MemFree:/ { print int($2 / 1024) }' /proc/meminfo)
  if [ "$free_mb" -gt 4096 ]; then
    echo "touching $((free_mb - 2048)) MB of free memory once..."
    python3 - "$((free_mb - 2048))" <<'PY'
import mmap
import sys
size = int(sys.argv[1]) << 20
block = 1 << 20
memory = mmap.mmap(-1, size)
for offset in range(0, size, block):
    memory[offset:offset + block:4096] = b"\x01" * (block // 4096)
memory.close()
PY
  fi
fi

CSV="$WORK/metrics.csv"
echo "generating $ROWS rows..."
write_metrics_csv "$ROWS" "$CSV"
# Written out before anything is timed: the kernel would otherwise flush the new file's pages in
# the middle of whichever contender runs when they come of age.
sync
chmod 644 "$CSV"
BYTES=$(stat -c %s "$CSV")
MB=$(awk -v b="$BYTES" 'BEGIN { printf "%.1f", b / 1048576 }')
echo "file: $MB MB"

write_metrics_tarn_yml "$WORK/tarn.yml" "$CHUNK_SIZE"
TABLE_SQL="(instance_id integer, metric_dt timestamp, value double precision, label text)"

now() { date +%s.%N; }
declare -A SECONDS_OF

# The file is read once before timing, so every contender starts from the page cache.
cat "$CSV" > /dev/null
t0=$(now); cat "$CSV" > /dev/null; t1=$(now)
SECONDS_OF[cat]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')

SECONDS_OF[validate]=$("$DRIVER" validate "$WORK/tarn.yml" "$CSV" 0 2>/dev/null | awk '/^seconds:/ { print $2 }')

MARL_STANDIN_FSYNC=on bash standin/marl-standin.sh start "$STANDIN" > "$WORK/standin.out"
HOST=$(awk '/^connection:/ { for (i = 2; i <= NF; i++) if ($i ~ /^host=/) print substr($i, 6) }' "$WORK/standin.out")
DATA=$(awk '/^data:/ { print $2 }' "$WORK/standin.out")
psql_() { psql -h "$HOST" -U postgres -d postgres -X -q -At -v ON_ERROR_STOP=1 "$@"; }

psql_ -c "CREATE TABLE direct $TABLE_SQL"
REL=$(psql_ -c "SELECT pg_relation_filepath('direct')")
out=$("$DRIVER" load "$WORK/tarn.yml" "$CSV" "$DATA/$(dirname "$REL")" "$(basename "$REL")" 2)
replica_load=$(awk '/^seconds:/ { print $2 }' <<<"$out")
SECONDS_OF[insert_values, 1st]=$replica_load
chown postgres: "$DATA/$REL"*
t0=$(now); psql_ -c "SELECT marl_attach_tarn_data('direct')" >/dev/null; t1=$(now)
SECONDS_OF[takeover (replica)]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
SECONDS_OF[+ takeover]=$(awk -v a="$replica_load" -v b="${SECONDS_OF[takeover (replica)]}" 'BEGIN { print a + b }')
LOADED=$(psql_ -c "SELECT count(*) FROM direct")
[ "$LOADED" = "$ROWS" ] || { echo "direct load holds $LOADED rows, expected $ROWS" >&2; exit 1; }

psql_ -c "CREATE TABLE copied $TABLE_SQL"
t0=$(now); psql_ -c "COPY copied FROM '$CSV' WITH (FORMAT csv, HEADER true)"; t1=$(now)
SECONDS_OF[COPY]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
# COPY leaves its pages in shared buffers: the checkpoint that writes them is part of its cost.
t0=$(now); psql_ -c "CHECKPOINT"; t1=$(now)
SECONDS_OF[checkpoint after COPY]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
SECONDS_OF[COPY + checkpoint]=$(awk -v a="${SECONDS_OF[COPY]}" -v b="${SECONDS_OF[checkpoint after COPY]}" 'BEGIN { print a + b }')

# --- The TOAST-heavy file -------------------------------------------------------------------
TOAST_CSV="$WORK/documents.csv"
echo "generating $TOAST_ROWS rows of two 3-8 KB texts..."
awk -v rows="$TOAST_ROWS" 'BEGIN {
  srand(7)
  letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"
  pool = ""
  for (i = 0; i < 16384; i++) pool = pool substr(letters, int(rand() * 63) + 1, 1)
  print "instance_id,metric_dt,body,note"
  for (i = 0; i < rows; i++) {
    printf "%d,%s,%s,%s\n", i, strftime("%Y-%m-%d %H:%M:%S", 1706695200 + i, 1),
           substr(pool, int(rand() * 8000) + 1, 3072 + int(rand() * 5121)),
           substr(pool, int(rand() * 8000) + 1, 3072 + int(rand() * 5121))
  }
}' > "$TOAST_CSV"
chmod 644 "$TOAST_CSV"
sync
TOAST_MB=$(awk -v b="$(stat -c %s "$TOAST_CSV")" 'BEGIN { printf "%.1f", b / 1048576 }')
echo "file: $TOAST_MB MB"
TOAST_TABLE_SQL="(instance_id integer, metric_dt timestamp, body text, note text)"
psql_ -c "CREATE TABLE direct_toast $TOAST_TABLE_SQL"
REL=$(psql_ -c "SELECT pg_relation_filepath('direct_toast')")
TOAST_REL=$(psql_ -c "SELECT pg_relation_filepath(reltoastrelid) FROM pg_class WHERE oid = 'direct_toast'::regclass")
TOAST_NAME=$(psql_ -c "SELECT reltoastrelid::regclass FROM pg_class WHERE oid = 'direct_toast'::regclass")
cat > "$WORK/toast.yml" <<YAML
general:
  threads: 2
  chunk_size: $CHUNK_SIZE
  checksum: true
output:
  oid: 1
  toast_oid: $(basename "$TOAST_REL")
table:
  name: direct_toast
  fields:
    instance_id: integer
    metric_dt: timestamp
    body: text
    note: text
data_source:
  csv:
    delimiter: ","
YAML
out=$("$DRIVER" load "$WORK/toast.yml" "$TOAST_CSV" "$DATA/$(dirname "$REL")" "$(basename "$REL")" 2)
declare -A TOAST_SECONDS_OF
TOAST_SECONDS_OF[insert_values]=$(awk '/^seconds:/ { print $2 }' <<<"$out")
chown postgres: "$DATA/$REL"* "$DATA/$TOAST_REL"*
psql_ -c "SELECT marl_attach_tarn_data('direct_toast')" >/dev/null
psql_ -c "CREATE TABLE copied_toast $TOAST_TABLE_SQL"
t0=$(now); psql_ -c "COPY copied_toast FROM '$TOAST_CSV' WITH (FORMAT csv, HEADER true)"; t1=$(now)
TOAST_SECONDS_OF[COPY]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
SAME=$(psql_ -c "SELECT count(*) FROM direct_toast d JOIN copied_toast c USING (instance_id) \
  WHERE d.body = c.body AND d.note = c.note")
[ "$SAME" = "$TOAST_ROWS" ] || { echo "direct TOAST load: $SAME of $TOAST_ROWS rows equal COPY's" >&2; exit 1; }
TOASTED=$(psql_ -c "SELECT count(DISTINCT chunk_id) FROM $TOAST_NAME")

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Before each timed contender of the alternating rounds: everything written out, then a pause.
# This machine's disk takes its time to recover from the last contender's writes (a load right
# after 400 MB written and synced took up to twice as long as one a few seconds later), and each
# contender should meet it as the other did.
SETTLE_SECONDS=${SETTLE_SECONDS:-5}
settle() { sync; sleep "$SETTLE_SECONDS"; }
# --- The whole path: scree against COPY FREEZE + ATTACH, at the server's wal_level ------------
# whole_path LEVEL: WHOLE_RUNS alternating rounds of the real scree (watching a folder, the
# file copied in until it is in scree_swap) and COPY FREEZE into a table created in the same
# transaction + ATTACH, at the wal_level the server runs with now (LEVEL names it).
ARCHIVE_SQL="$TABLE_SQL PARTITION BY RANGE (instance_id, metric_dt)"
WATCHED="$WORK/watched"
mkdir -p "$WATCHED"
chown postgres: "$WATCHED"
sed -e 's/^  name: metrics$/  name: metric_archive/' "$WORK/tarn.yml" > "$WORK/scree-tarn.yml"
cat >> "$WORK/scree-tarn.yml" <<YAML
input:
  delimiter: ","
YAML
cat > "$WORK/scree.yml" <<YAML
max_rotation_age: 0
csv_directory: $WATCHED
marl_connection: 'host=$HOST user=postgres dbname=postgres'
tarn_conf: $WORK/scree-tarn.yml
marl_data: $DATA
YAML
chmod 644 "$WORK/scree.yml" "$WORK/scree-tarn.yml"
declare -A WHOLE_OF FROZEN_OF COPIES_OF
whole_path() {
  local level=$1 run t0 t1
  psql_ -c "CREATE TABLE frozen_archive_$level $ARCHIVE_SQL"
  # scree refuses root and must run as the owner of the data directory; the first pass (over
  # the empty folder) ends before the watching starts.
  (cd / && exec runuser -u postgres -- "$SCREE" load -c "$WORK/scree.yml" -v) 2> "$WORK/scree-$level.log" &
  SCREE_PID=$!
  for _ in $(seq 1 500); do grep -q "Pass over" "$WORK/scree-$level.log" && break; sleep 0.02; done
  sleep 1
  local whole=() copies=() frozen=()
  for run in $(seq 1 "$WHOLE_RUNS"); do
    settle
    t0=$(now)
    cp "$CSV" "$WATCHED/metrics-$level-$run.csv"
    copies+=("$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')")
    until [ -e "$WATCHED/scree_swap/metrics-$level-$run.csv" ]; do
      [ -e "$WATCHED/scree_error/metrics-$level-$run.csv" ] && { cat "$WORK/scree-$level.log" >&2; exit 1; }
      sleep 0.005
    done
    t1=$(now)
    whole+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    LOADED=$(psql_ -c "SELECT count(*) FROM metric_archive")
    [ "$LOADED" = "$ROWS" ] || { echo "scree attached $LOADED rows, expected $ROWS" >&2; exit 1; }
    # The same content again is "loaded already": forget this load before the next run, and
    # detach its table (the next one has the same bounds). Nothing is dropped or removed until
    # the end: with online discard, freed blocks slow the writes that follow.
    psql_ -c "DO \$\$ DECLARE t text; BEGIN
      FOR t IN SELECT table_name FROM scree_load_history LOOP
        EXECUTE format('ALTER TABLE metric_archive DETACH PARTITION %I', t);
      END LOOP;
      DELETE FROM scree_load_history; END \$\$"

    settle
    t0=$(now)
    psql_ -c "BEGIN" -c "CREATE TABLE frozen_part_${level}_$run $TABLE_SQL" \
      -c "COPY frozen_part_${level}_$run FROM '$CSV' WITH (FORMAT csv, HEADER true, FREEZE true)" -c "COMMIT" \
      -c "ALTER TABLE frozen_archive_$level ATTACH PARTITION frozen_part_${level}_$run FOR VALUES FROM (42, '2024-01-01') TO (42, '2025-01-01')"
    t1=$(now)
    frozen+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    psql_ -c "ALTER TABLE frozen_archive_$level DETACH PARTITION frozen_part_${level}_$run"
  done
  kill "$SCREE_PID"; wait "$SCREE_PID" 2>/dev/null || true; SCREE_PID=
  SECONDS_OF[whole path ($level)]=$(printf "%s\n" "${whole[@]}" | median)
  SECONDS_OF[COPY FREEZE + ATTACH ($level)]=$(printf "%s\n" "${frozen[@]}" | median)
  WHOLE_OF[$level]="${whole[*]}"
  FROZEN_OF[$level]="${frozen[*]}"
  COPIES_OF[$level]="${copies[*]}"
}
whole_path replica

psql_ -c "ALTER SYSTEM SET wal_level = minimal" -c "ALTER SYSTEM SET max_wal_senders = 0"
bash standin/marl-standin.sh stop "$STANDIN" >/dev/null
bash standin/marl-standin.sh start "$STANDIN" >/dev/null
# COPY FREEZE and insert_values (with its takeover) alternate, INSERT_RUNS rounds (default 3):
# the medians are printed, and every round's figures below them.
INSERT_RUNS=${INSERT_RUNS:-3}
FREEZES=()
LOADS=()
MINIMALS=()
# The tables stay until the end: a dropped table's files are unlinked, and on a file system
# mounted with online discard the freed blocks then slow the writes that follow for seconds.
for run in $(seq 1 "$INSERT_RUNS"); do
  settle
  t0=$(now)
  psql_ -c "BEGIN" -c "CREATE TABLE frozen_$run $TABLE_SQL" \
    -c "COPY frozen_$run FROM '$CSV' WITH (FORMAT csv, HEADER true, FREEZE true)" -c "COMMIT"
  t1=$(now)
  FREEZES+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")

  psql_ -c "CREATE TABLE direct_minimal_$run $TABLE_SQL"
  REL=$(psql_ -c "SELECT pg_relation_filepath('direct_minimal_$run')")
  settle
  out=$("$DRIVER" load "$WORK/tarn.yml" "$CSV" "$DATA/$(dirname "$REL")" "$(basename "$REL")" 2)
  load=$(awk '/^seconds:/ { print $2 }' <<<"$out")
  LOADS+=("$load")
  chown postgres: "$DATA/$REL"*
  t0=$(now); psql_ -c "SELECT marl_attach_tarn_data('direct_minimal_$run')" >/dev/null; t1=$(now)
  MINIMALS+=("$(awk -v a="$load" -v b="$t0" -v c="$t1" 'BEGIN { print a + c - b }')")
done
SECONDS_OF[COPY FREEZE]=$(printf "%s\n" "${FREEZES[@]}" | median)
SECONDS_OF[insert_values]=$(printf "%s\n" "${LOADS[@]}" | median)
SECONDS_OF[... minimal]=$(printf "%s\n" "${MINIMALS[@]}" | median)

whole_path minimal

echo
printf "%-20s %9s %10s %12s %14s\n" "" "seconds" "MB/s" "rows/s" "vs COPY FREEZE"
for name in cat validate "insert_values, 1st" insert_values "+ takeover" "takeover (replica)" COPY "COPY FREEZE" \
  "... minimal"; do
  s=${SECONDS_OF[$name]}
  awk -v n="$name" -v s="$s" -v mb="$MB" -v rows="$ROWS" -v f="${SECONDS_OF[COPY FREEZE]}" \
    'BEGIN { printf "%-20s %9.3f %10.1f %12.0f %13.2fx\n", n, s, mb / s, rows / s, f / s }'
done
echo "insert_values, COPY FREEZE and ... minimal: medians of $INSERT_RUNS alternating runs" \
  "(insert_values: ${LOADS[*]}; COPY FREEZE: ${FREEZES[*]}; ... minimal: ${MINIMALS[*]})"
echo
echo "the whole path, medians of $WHOLE_RUNS alternating runs at each wal_level; scree's time includes the copy"
echo "of the file into the folder"
for level in replica minimal; do
  echo "  $level: scree ${WHOLE_OF[$level]}; COPY FREEZE + ATTACH ${FROZEN_OF[$level]}; copies ${COPIES_OF[$level]} s"
done
printf "%-32s %9s %10s %12s %22s\n" "" "seconds" "MB/s" "rows/s" "vs COPY FREEZE + ATTACH"
for level in replica minimal; do
  for name in "whole path ($level)" "COPY FREEZE + ATTACH ($level)"; do
    s=${SECONDS_OF[$name]}
    awk -v n="$name" -v s="$s" -v mb="$MB" -v rows="$ROWS" -v f="${SECONDS_OF[COPY FREEZE + ATTACH ($level)]}" \
      'BEGIN { printf "%-32s %9.3f %10.1f %12.0f %21.2fx\n", n, s, mb / s, rows / s, f / s }'
  done
done
for name in COPY "checkpoint after COPY" "COPY + checkpoint"; do
  s=${SECONDS_OF[$name]}
  awk -v n="$name (replica)" -v s="$s" -v mb="$MB" -v rows="$ROWS" -v f="${SECONDS_OF[COPY FREEZE + ATTACH (replica)]}" \
    'BEGIN { printf "%-32s %9.3f %10.1f %12.0f %21.2fx\n", n, s, mb / s, rows / s, f / s }'
done

echo
echo "TOAST-heavy file: $TOAST_ROWS rows, $TOAST_MB MB; insert_values moved $TOASTED values to TOAST"
printf "%-15s %9s %10s %12s %14s\n" "" "seconds" "MB/s" "rows/s" "vs COPY"
for name in insert_values COPY; do
  s=${TOAST_SECONDS_OF[$name]}
  awk -v n="$name" -v s="$s" -v mb="$TOAST_MB" -v rows="$TOAST_ROWS" -v f="${TOAST_SECONDS_OF[COPY]}" \
    'BEGIN { printf "%-15s %9.3f %10.1f %12.0f %13.2fx\n", n, s, mb / s, rows / s, f / s }'
done
