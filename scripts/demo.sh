#!/usr/bin/env bash
# The main job on this machine: installs what is missing, builds, starts a local server
# stand-in, writes sample metrics files into a watched folder, runs scree on them and shows what
# was loaded (partitions of metric_archive, row counts, where the files went).
#
# From a terminal it then keeps scree watching (drop more files into the folder it names) until
# Ctrl-C, which stops scree and the stand-in. Without a terminal it stops after the report.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)

bash scripts/setup.sh
# Only the executable is needed here; BUILD_DIR as in scripts/build.sh.
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target scree

DEMO=${SCREE_DEMO_DIR:-/tmp/scree-demo}
RUN_AS=postgres
SCREE_PID=
TAIL_PID=

# A fresh demo every time: the stand-in of an earlier run is stopped and removed.
if [ -d "$DEMO/server" ]; then standin/marl-standin.sh stop "$DEMO/server" || true; fi
rm -rf "$DEMO"
mkdir -p "$DEMO/incoming" "$DEMO/bin"

# Stops what this script started: scree's whole process group (runuser and scree), the log
# follower and the stand-in. Safe to call more than once.
stop_all() {
  if [ -n "$SCREE_PID" ]; then
    kill -TERM -- "-$SCREE_PID" 2>/dev/null || true
    wait "$SCREE_PID" 2>/dev/null || true
    SCREE_PID=
  fi
  if [ -n "$TAIL_PID" ]; then
    kill "$TAIL_PID" 2>/dev/null || true
    wait "$TAIL_PID" 2>/dev/null || true
    TAIL_PID=
  fi
  standin/marl-standin.sh stop "$DEMO/server" || true
}
trap stop_all EXIT
trap 'echo; echo "== stopping"; exit 0' INT TERM

info=$(standin/marl-standin.sh start "$DEMO/server")
CONN=$(sed -n 's/^connection: //p' <<<"$info")
DATA=$(sed -n 's/^data: //p' <<<"$info")
PSQL=(psql "$CONN" -X -q -P pager=off -v ON_ERROR_STOP=1)

cp "$BUILD_DIR/tool/scree" "$DEMO/bin/scree"
cat >"$DEMO/config.yml" <<CONF
max_rotation_age: 1
csv_directory: $DEMO/incoming
marl_connection: $CONN
tarn_conf: $DEMO/tarn.yml
marl_data: $DATA
CONF
cp scripts/sample_tarn.yml "$DEMO/tarn.yml"

# sample FILE INSTANCE ROWS: one instance's metrics, one row per second from a start time.
sample() {
  python3 scripts/sample_metrics.py "$@"
}

# Two files that have waited long enough for the first directory scan, and one broken file.
sample "$DEMO/incoming/host-0001.csv" 1 50000
sample "$DEMO/incoming/host-0002.csv" 2 50000
printf 'instance_id,metric_dt,metric_name,metric_value\n3,not a time,x,1\n' >"$DEMO/incoming/broken.csv"
touch -d '10 minutes ago' "$DEMO/incoming"/*.csv
chown -R "$RUN_AS": "$DEMO/incoming" "$DEMO/bin" "$DEMO"/*.yml 2>/dev/null || true

echo "== scree watches $DEMO/incoming (log: $DEMO/scree.log)"
# In a session of its own, so that stopping it reaches runuser and scree alike. Run by root it
# runs as the server's OS user, who owns the data directory it writes into.
if [ "$(id -u)" -eq 0 ]; then
  setsid bash -c 'cd / && exec runuser -u "$0" -- "$@"' "$RUN_AS" \
    "$DEMO/bin/scree" load -c "$DEMO/config.yml" 2>"$DEMO/scree.log" &
else
  setsid "$DEMO/bin/scree" load -c "$DEMO/config.yml" 2>"$DEMO/scree.log" &
fi
SCREE_PID=$!

# A file written while scree watches is loaded at once (its close after writing is the event).
sleep 2
sample "$DEMO/incoming/host-0003.csv" 3 20000

report() {
  echo "== partitions of metric_archive"
  "${PSQL[@]}" -c "SELECT c.relname AS partition, pg_get_expr(c.relpartbound, c.oid) AS bounds
                    FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
                   WHERE i.inhparent = 'metric_archive'::regclass ORDER BY 1" 2>/dev/null || true
  echo "== rows per instance"
  "${PSQL[@]}" -c "SELECT instance_id, count(*) AS rows, min(metric_dt), max(metric_dt)
                    FROM metric_archive GROUP BY 1 ORDER BY 1" 2>/dev/null || true
  echo "== files"
  (cd "$DEMO/incoming" && find . -type f | sort)
  echo "== scree log"
  cat "$DEMO/scree.log"
}

for _ in $(seq 1 30); do
  [ -f "$DEMO/incoming/scree_swap/host-0003.csv" ] && break
  kill -0 "$SCREE_PID" 2>/dev/null || break
  sleep 1
done
report

if [ -t 0 ] && kill -0 "$SCREE_PID" 2>/dev/null; then
  echo "== scree keeps watching $DEMO/incoming; press Ctrl-C to stop it and the stand-in"
  tail -n 0 -f "$DEMO/scree.log" &
  TAIL_PID=$!
  wait "$SCREE_PID" || true
fi
