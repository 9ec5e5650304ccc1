#!/usr/bin/env bash
# The archive spread over two nodes, set up locally: three throwaway PostgreSQL 15 clusters on
# Unix sockets (a coordinator and two nodes), one scree per node, and the coordinator's
# metric_archive reading both nodes' archives.
#
#   scripts/nodes_demo.sh        set it all up (an earlier run's clusters are stopped and
#                                removed first), load sample files and show queries over both
#                                nodes; the clusters and both scree processes keep running
#   scripts/nodes_demo.sh stop   stop both scree processes and the three clusters (the files
#                                stay for a look; the next run removes them)
#
# The steps are those of a real set-up, in its order:
#   1. each node runs scree as on a single server; its first pass creates the node's
#      metric_archive (here scree load --once on an empty folder);
#   2. each node gets the role the coordinator reads it as (archive_reader): SELECT on
#      metric_archive (scree makes the view scree_node_identity readable by every role);
#   3. coordinator/setup_coordinator.sh sets up the coordinator from a nodes file: node1 holds
#      instances 1 to 99, node2 100 to 199;
#   4. each node's scree configuration gets its coordinator section, and scree starts again;
#   5. files are written into both watched folders, and one file into the wrong node's folder,
#      which that node's scree refuses (it lands in scree_error).
#
# Everything lives under SCREE_NODES_DIR (default /tmp/scree-nodes; keep it short, the socket
# paths must stay under 100 bytes). BUILD_DIR as in scripts/build.sh.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

DEMO=${SCREE_NODES_DIR:-/tmp/scree-nodes}
NODES=(node1 node2)
RUN_AS=postgres

# Stops the scree of a node: its whole process group (runuser and scree), then waits for it.
stop_scree() {
  local pidfile=$DEMO/$1/scree.pid pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  if kill -TERM -- "-$pid" 2>/dev/null; then
    for _ in $(seq 1 60); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
  fi
  rm -f "$pidfile"
}

stop_all() {
  local node
  for node in "${NODES[@]}"; do stop_scree "$node"; done
  for node in "${NODES[@]}" coord; do
    if [ -d "$DEMO/$node/data" ]; then standin/marl-standin.sh stop "$DEMO/$node" || true; fi
  done
}

case "${1:-}" in
  stop)
    stop_all
    echo "stopped: scree on ${NODES[*]} and the clusters under $DEMO"
    exit 0
    ;;
  "") ;;
  *) echo "usage: $0 [stop]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
# Only the executable is needed here; BUILD_DIR as in scripts/build.sh.
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target scree

# A fresh set-up every time.
stop_all
rm -rf "$DEMO"
mkdir -p "$DEMO/bin"
chmod 755 "$DEMO"

# A run that fails part-way leaves nothing running; one that gets through leaves it all up.
done_ok=0
trap '[ "$done_ok" = 1 ] || { echo "== failed; stopping what was started" >&2; stop_all; }' EXIT

declare -A CONN DATA
for node in coord "${NODES[@]}"; do
  info=$(standin/marl-standin.sh start "$DEMO/$node")
  CONN[$node]=$(sed -n 's/^connection: //p' <<<"$info")
  DATA[$node]=$(sed -n 's/^data: //p' <<<"$info")
done
psql_on() {
  local node=$1
  shift
  psql "${CONN[$node]}" -X -q -P pager=off -v ON_ERROR_STOP=1 "$@"
}

cp "$BUILD_DIR/tool/scree" "$DEMO/bin/scree"
chmod 755 "$DEMO/bin" "$DEMO/bin/scree"

# write_config NODE [coordinator]: the node's tool configuration, with the coordinator section when
# asked for.
write_config() {
  local node=$1 dir=$DEMO/$1
  cat >"$dir/config.yml" <<CONF
max_rotation_age: 1
csv_directory: $dir/incoming
marl_connection: ${CONN[$node]}
tarn_conf: $dir/tarn.yml
marl_data: ${DATA[$node]}
CONF
  if [ "${2:-}" = coordinator ]; then
    cat >>"$dir/config.yml" <<CONF
coordinator:
  connection: "${CONN[coord]}"
  server: $node
CONF
  fi
}

# Runs a command as the clusters' OS user (from /, which that user can always read).
as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u "$RUN_AS" -- "$@")
  else
    "$@"
  fi
}

echo "== 1. each node's scree creates the node's metric_archive (scree load --once, empty folder)"
for node in "${NODES[@]}"; do
  dir=$DEMO/$node
  mkdir -p "$dir/incoming"
  write_config "$node"
  cp scripts/sample_tarn.yml "$dir/tarn.yml"
  if [ "$(id -u)" -eq 0 ]; then chown -R "$RUN_AS": "$dir/incoming" "$dir"/*.yml; fi
  as_server_user "$DEMO/bin/scree" load --once -c "$dir/config.yml" 2>"$dir/scree-once.log" || {
    cat "$dir/scree-once.log" >&2; exit 1; }
  echo "$node: $(psql_on "$node" -At -c "SELECT 'metric_archive ' || pg_get_partkeydef('metric_archive'::regclass)")"
done

echo "== 2. the role the coordinator reads each node as"
for node in "${NODES[@]}"; do
  psql_on "$node" <<'SQL'
CREATE ROLE archive_reader LOGIN;
GRANT SELECT ON metric_archive TO archive_reader;
SQL
done
echo "archive_reader on ${NODES[*]}: SELECT on metric_archive (scree_node_identity, made by scree, every role may read)"

echo "== 3. the coordinator: coordinator/setup_coordinator.sh -d '${CONN[coord]}' -f $DEMO/nodes.conf"
cat >"$DEMO/nodes.conf" <<CONF
# name  from  to   how the coordinator reaches the node
node1   1     100  host=$DEMO/node1/sock port=5432 dbname=postgres user=archive_reader
node2   100   200  host=$DEMO/node2/sock port=5432 dbname=postgres user=archive_reader
CONF
cat "$DEMO/nodes.conf"
coordinator/setup_coordinator.sh -d "${CONN[coord]}" -f "$DEMO/nodes.conf"
echo "-- and once more, which changes nothing:"
coordinator/setup_coordinator.sh -d "${CONN[coord]}" -f "$DEMO/nodes.conf"

echo "== 4. each node's scree starts with its coordinator section"
for node in "${NODES[@]}"; do
  dir=$DEMO/$node
  write_config "$node" coordinator
  if [ "$(id -u)" -eq 0 ]; then chown "$RUN_AS": "$dir/config.yml"; fi
  # In a session of its own, so that stopping it reaches runuser and scree alike.
  if [ "$(id -u)" -eq 0 ]; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    setsid bash -c 'cd / && exec runuser -u "$0" -- "$@"' "$RUN_AS" \
      "$DEMO/bin/scree" load -c "$dir/config.yml" </dev/null >/dev/null 2>"$dir/scree.log" &
  else
    setsid "$DEMO/bin/scree" load -c "$dir/config.yml" </dev/null >/dev/null 2>"$dir/scree.log" &
  fi
  echo $! >"$dir/scree.pid"
done
for node in "${NODES[@]}"; do
  dir=$DEMO/$node
  for _ in $(seq 1 60); do
    grep -q 'Started scree' "$dir/scree.log" && break
    kill -0 "$(cat "$dir/scree.pid")" 2>/dev/null || { echo "scree on $node ended:" >&2; cat "$dir/scree.log" >&2; exit 1; }
    sleep 0.5
  done
  grep -q 'Started scree' "$dir/scree.log" || { echo "scree on $node did not start:" >&2; cat "$dir/scree.log" >&2; exit 1; }
  echo "$node: $(grep -m1 'Started scree' "$dir/scree.log")"
  grep -m1 'Coordinator: this node is' "$dir/scree.log" || true
done
echo "-- the nodes' system identifiers, read on each node and through the coordinator:"
for node in "${NODES[@]}"; do
  own=$(psql_on "$node" -At -c "SELECT system_identifier FROM pg_control_system()")
  through=$(psql_on coord -At -v table="scree_node_identity_$node" <<<'SELECT system_identifier FROM :"table"')
  echo "$node: $own, through the coordinator $through"
done

echo "== 5. files: instances 7, 42, 99 into node1's folder, 100, 150, 199 into node2's, 150 into node1's"
# Written under a dot name (never loaded) and renamed into place: a renamed file loads at once.
drop_file() {
  local node=$1 instance=$2 rows=$3 dir=$DEMO/$1/incoming
  local name
  name=$(printf 'host-%04d.csv' "$instance")
  python3 scripts/sample_metrics.py "$dir/.$name" "$instance" "$rows"
  if [ "$(id -u)" -eq 0 ]; then chown "$RUN_AS": "$dir/.$name"; fi
  mv "$dir/.$name" "$dir/$name"
}
drop_file node1 7 20000
drop_file node1 42 20000
drop_file node1 99 20000
drop_file node2 100 20000
drop_file node2 150 20000
drop_file node2 199 20000
drop_file node1 150 5000
for _ in $(seq 1 120); do
  left=$(find "$DEMO/node1/incoming" "$DEMO/node2/incoming" -maxdepth 1 -type f -name '*.csv' | wc -l)
  [ "$left" -eq 0 ] && break
  sleep 0.5
done
for node in "${NODES[@]}"; do
  echo "-- $node: files"
  (cd "$DEMO/$node/incoming" && find . -type f | sort)
  echo "-- $node: partitions of its metric_archive"
  psql_on "$node" -c "SELECT c.relname AS partition, pg_get_expr(c.relpartbound, c.oid) AS bounds
                        FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
                       WHERE i.inhparent = 'metric_archive'::regclass ORDER BY c.oid"
done
echo "-- node1's scree about host-0150.csv (instance 150 belongs to node2):"
grep -F 'host-0150.csv' "$DEMO/node1/scree.log" || echo "(nothing)"
if [ ! -f "$DEMO/node1/incoming/scree_error/host-0150.csv" ]; then
  echo "node1's scree did not refuse instance 150, which belongs to node2" >&2
  exit 1
fi

echo "== queries on the coordinator, over both nodes"
psql_on coord <<'SQL'
\echo '-- rows per instance'
SELECT instance_id, count(*) AS rows, min(metric_dt), max(metric_dt)
  FROM metric_archive GROUP BY instance_id ORDER BY instance_id;
\echo '-- hourly averages of cpu.user, the first three hours of an instance of each node'
SELECT instance_id, hour, rows, avg
  FROM (SELECT instance_id, date_bin('1 hour', metric_dt, '2000-01-01') AS hour, count(*) AS rows,
               round(avg(metric_value)::numeric, 1) AS avg,
               row_number() OVER (PARTITION BY instance_id ORDER BY date_bin('1 hour', metric_dt, '2000-01-01')) AS n
          FROM metric_archive
         WHERE instance_id IN (42, 150) AND metric_name = 'cpu.user'
         GROUP BY instance_id, hour) AS hours
 WHERE n <= 3 ORDER BY instance_id, hour;
\echo '-- the hourly aggregate over everything: each node aggregates its own rows, both at once'
EXPLAIN (VERBOSE, COSTS OFF)
SELECT instance_id, date_bin('1 hour', metric_dt, '2000-01-01') AS hour, avg(metric_value)
  FROM metric_archive GROUP BY instance_id, hour;
SQL

done_ok=1
cat <<EOF
== running: the coordinator, ${NODES[*]} and a scree on each node
   psql '${CONN[coord]}'      the coordinator (metric_archive over both nodes)
   psql '${CONN[node1]}'      node1;  its scree watches $DEMO/node1/incoming (log $DEMO/node1/scree.log)
   psql '${CONN[node2]}'      node2;  its scree watches $DEMO/node2/incoming (log $DEMO/node2/scree.log)
   scripts/nodes_demo.sh stop     stops it all
EOF
