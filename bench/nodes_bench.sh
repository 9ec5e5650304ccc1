#!/usr/bin/env bash
# An hourly aggregate over every row, on a coordinator over two nodes against one server that
# holds all the rows. Run by hand:
#
#   bash bench/nodes_bench.sh [BUILD_DIR] [ROWS_PER_NODE]
#
# Four throwaway stand-in clusters on this machine: node1 and node2, a coordinator set up by
# coordinator/setup_coordinator.sh (node1 holds instances 1 to 99, node2 100 to 199), and
# "single". Each node gets ROWS_PER_NODE rows (default 2 000 000) in FILES_PER_NODE files
# (default 20, one instance each) of the demo's shape (scripts/sample_metrics.py: instance,
# timestamp one row a second, metric name, double precision); the single server gets the files
# of both nodes. Every file is loaded by the real scree (scree load --once, as the clusters'
# OS user), so each node's archive is what scree makes of such files: one partition a file.
# Then ANALYZE on the nodes and the single server (never on the coordinator: it would fetch
# every row).
#
# The query, GROUP BY instance and hour over all rows:
#
#   SELECT instance_id, date_bin('1 hour', metric_dt, '2000-01-01') AS hour,
#          count(*), avg(metric_value), min(metric_value), max(metric_value)
#     FROM metric_archive GROUP BY instance_id, hour
#
# runs on
#   single                  the single server (parallel query as configured by default: two
#                           workers a gather; enable_partitionwise_aggregate on as on the
#                           coordinator)
#   coordinator             the coordinator as the script sets it up: each node aggregates its
#                           own rows, both at the same time (partitionwise aggregate, async append)
#   coordinator, no async   the same with enable_async_append off: one node after the other
#   coordinator, no pushdown  enable_partitionwise_aggregate off: every row crosses postgres_fdw
#                           and the coordinator aggregates
#
# Each contender runs in one session: one run to warm the caches and the node connections,
# then RUNS timed runs (default 3; psql's \timing, the rows sent to /dev/null); the median is
# printed with every run's figure and the ratio to the single server. The answers of the
# coordinator and the single server are compared before timing (md5 of the sorted rows, the
# averages rounded to three decimals: the order of the additions differs).
#
# EXPLAIN=1 prints the plans of the single server and the coordinator (EXPLAIN ANALYZE) first.
#
# BUILD_DIR (default: build) must hold tool/scree. Everything lives in a temporary folder that
# is removed at the end, the clusters included.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD=${1:-build}
ROWS=${2:-2000000}
FILES=${FILES_PER_NODE:-20}
RUNS=${RUNS:-3}
SCREE_BIN=$BUILD/tool/scree
[ -x "$SCREE_BIN" ] || { echo "no $SCREE_BIN: build the target scree first" >&2; exit 1; }
RUN_AS=postgres
CLUSTERS=(node1 node2 coord single)

WORK=$(mktemp -d /tmp/nb.XXXXXX)
chmod 755 "$WORK"
cleanup() {
  local c
  for c in "${CLUSTERS[@]}"; do
    if [ -d "$WORK/$c/data" ]; then standin/marl-standin.sh stop "$WORK/$c" >/dev/null 2>&1 || true; fi
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u "$RUN_AS" -- "$@")
  else
    "$@"
  fi
}

declare -A CONN DATA
for c in "${CLUSTERS[@]}"; do
  info=$(standin/marl-standin.sh start "$WORK/$c")
  CONN[$c]=$(sed -n 's/^connection: //p' <<<"$info")
  DATA[$c]=$(sed -n 's/^data: //p' <<<"$info")
done
psql_on() {
  local c=$1
  shift
  psql "${CONN[$c]}" -X -q -P pager=off -v ON_ERROR_STOP=1 "$@"
}

mkdir -p "$WORK/bin" "$WORK/files"
cp "$SCREE_BIN" "$WORK/bin/scree"
chmod 755 "$WORK/bin" "$WORK/bin/scree"

# The instances of each node: node1 from 1, node2 from 100.
declare -A FIRST=([node1]=1 [node2]=100)
per_file=$((ROWS / FILES))
echo "writing $FILES files of $per_file rows for each node..."
start=$SECONDS
for node in node1 node2; do
  (
    for i in $(seq 0 $((FILES - 1))); do
      instance=$((FIRST[$node] + i))
      python3 scripts/sample_metrics.py "$WORK/files/$(printf 'host-%04d.csv' "$instance")" "$instance" "$per_file"
    done
  ) &
done
wait
echo "  $((SECONDS - start)) s, $(du -sm "$WORK/files" | cut -f1) MB"

# load CLUSTER INSTANCE...: the files of those instances into the cluster, by scree load --once.
load() {
  local c=$1 dir=$WORK/$1
  shift
  mkdir -p "$dir/incoming"
  local instance
  for instance in "$@"; do
    cp "$WORK/files/$(printf 'host-%04d.csv' "$instance")" "$dir/incoming/"
  done
  cat >"$dir/config.yml" <<CONF
max_rotation_age: 0
csv_directory: $dir/incoming
marl_connection: ${CONN[$c]}
tarn_conf: $dir/tarn.yml
marl_data: ${DATA[$c]}
CONF
  cp scripts/sample_tarn.yml "$dir/tarn.yml"
  if [ "$(id -u)" -eq 0 ]; then chown -R "$RUN_AS": "$dir/incoming" "$dir"/*.yml; fi
  as_server_user "$WORK/bin/scree" load --once -c "$dir/config.yml" 2>"$dir/scree.log" || {
    tail -20 "$dir/scree.log" >&2; exit 1; }
  psql_on "$c" -c "ANALYZE" -c "CHECKPOINT"
}
echo "loading with scree..."
start=$SECONDS
node1_instances=$(seq "${FIRST[node1]}" $((FIRST[node1] + FILES - 1)))
node2_instances=$(seq "${FIRST[node2]}" $((FIRST[node2] + FILES - 1)))
# shellcheck disable=SC2086 # one argument an instance
load node1 $node1_instances
# shellcheck disable=SC2086
load node2 $node2_instances
# shellcheck disable=SC2086
load single $node1_instances $node2_instances
echo "  $((SECONDS - start)) s"
for c in node1 node2 single; do
  echo "  $c: $(psql_on "$c" -At -c "SELECT count(*) || ' rows in ' ||
      (SELECT count(*) FROM pg_inherits WHERE inhparent = 'metric_archive'::regclass) || ' partitions, ' ||
      pg_size_pretty((SELECT sum(pg_total_relation_size(inhrelid)) FROM pg_inherits
                       WHERE inhparent = 'metric_archive'::regclass)::bigint) FROM metric_archive")"
done

cat >"$WORK/nodes.conf" <<CONF
node1  1    100  host=$WORK/node1/sock port=5432 dbname=postgres user=postgres
node2  100  200  host=$WORK/node2/sock port=5432 dbname=postgres user=postgres
CONF
coordinator/setup_coordinator.sh -d "${CONN[coord]}" -f "$WORK/nodes.conf" >/dev/null
psql_on single -c "ALTER DATABASE postgres SET enable_partitionwise_aggregate = on"

QUERY="SELECT instance_id, date_bin('1 hour', metric_dt, '2000-01-01') AS hour,
       count(*), avg(metric_value), min(metric_value), max(metric_value)
  FROM metric_archive GROUP BY instance_id, hour"
answer() {
  psql_on "$1" -At -c "SELECT count(*) || ' groups, md5 ' ||
      md5(string_agg(format('%s %s %s %s %s %s', instance_id, hour, count, round(avg::numeric, 3), min, max), ','
                     ORDER BY instance_id, hour))
      FROM ($QUERY) AS q"
}
single_answer=$(answer single)
coord_answer=$(answer coord)
echo "answers: single $single_answer; coordinator $coord_answer"
[ "$single_answer" = "$coord_answer" ] || { echo "the coordinator's answer differs from the single server's" >&2; exit 1; }

if [ "${EXPLAIN:-0}" = 1 ]; then
  for c in single coord; do
    echo "-- $c"
    psql_on "$c" -c "EXPLAIN (ANALYZE, COSTS OFF) $QUERY"
  done
fi

# time CLUSTER SETTING: the timed runs' milliseconds, one a line.
time_runs() {
  local c=$1 setting=$2
  {
    echo "$setting"
    printf '%s\n' '\o /dev/null' "$QUERY;" '\timing on'
    for _ in $(seq 1 "$RUNS"); do echo "$QUERY;"; done
  } | psql_on "$c" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -a NAMES=("single" "coordinator" "coordinator, no async" "coordinator, no pushdown")
declare -A WHERE=([single]=single [coordinator]=coord ["coordinator, no async"]=coord ["coordinator, no pushdown"]=coord)
declare -A SETTING=([single]="" [coordinator]="" ["coordinator, no async"]="SET enable_async_append = off;"
                    ["coordinator, no pushdown"]="SET enable_partitionwise_aggregate = off;")
declare -A MEDIAN RUNS_OF
for name in "${NAMES[@]}"; do
  runs=$(time_runs "${WHERE[$name]}" "${SETTING[$name]}")
  MEDIAN[$name]=$(median <<<"$runs")
  RUNS_OF[$name]=$(tr '\n' ' ' <<<"$runs")
done

echo
echo "$(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)), $(awk '/^MemTotal:/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo),"\
     "$(psql_on single -At -c 'SHOW server_version'); $ROWS rows a node, $FILES files a node; median of $RUNS runs"
printf '%-26s %10s %8s   %s\n' "" "median ms" "x single" "runs (ms)"
for name in "${NAMES[@]}"; do
  printf '%-26s %10.0f %8.2f   %s\n' "$name" "${MEDIAN[$name]}" \
    "$(awk -v a="${MEDIAN[$name]}" -v b="${MEDIAN[single]}" 'BEGIN { print a / b }')" "${RUNS_OF[$name]}"
done
