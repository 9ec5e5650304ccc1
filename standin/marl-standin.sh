#!/usr/bin/env bash
# The MARL stand-in: a throwaway PostgreSQL 15 cluster with data checksums on, reachable only
# through a Unix socket in its own folder.
#
#   marl-standin.sh start DIR   create (first time) and start the cluster in DIR; prints
#                               "connection: <libpq connection string>" and "data: <data dir>"
#   marl-standin.sh stop DIR    stop it (fast shutdown); a stopped cluster is not an error
#   marl-standin.sh status DIR  exit 0 when it runs
#
# PostgreSQL refuses to run as root: called by root, the script runs the server as the
# `postgres` OS user, which then owns DIR. Keep DIR short: the socket path must stay below
# 100 bytes.
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PG_USER=${MARL_STANDIN_USER:-postgres}

usage() { echo "usage: $0 start|stop|status DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd=$1
dir=$(realpath -m "$2")
data="$dir/data"
sock="$dir/sock"

# Runs a command as the server's OS user; from root through runuser (from / so that the
# postgres user can always read its working directory).
as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u "$PG_USER" -- env TZ=UTC LC_ALL=C.UTF-8 "$@")
  else
    env TZ=UTC LC_ALL=C.UTF-8 "$@"
  fi
}

if [ ${#sock} -gt 90 ]; then
  echo "socket folder path too long (${#sock} bytes): $sock" >&2
  exit 1
fi

case "$cmd" in
  start)
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown "$PG_USER": "$dir"; fi
    if [ ! -f "$data/PG_VERSION" ]; then
      as_server_user mkdir -p "$sock"
      as_server_user "$PG_BIN/initdb" -D "$data" --data-checksums --auth=trust \
        --locale=C.UTF-8 --encoding=UTF8 --username="$PG_USER" >"$dir/initdb.log" 2>&1 || {
        cat "$dir/initdb.log" >&2; exit 1; }
      cat >>"$data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$sock'
unix_socket_permissions = 0700
timezone = 'UTC'
log_timezone = 'UTC'
fsync = off
synchronous_commit = off
full_page_writes = on
CONF
    fi
    as_server_user "$PG_BIN/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 start >/dev/null || {
      cat "$dir/server.log" >&2; exit 1; }
    as_server_user "$PG_BIN/psql" -h "$sock" -U "$PG_USER" -d postgres -X -q -v ON_ERROR_STOP=1 \
      -f "$HERE/marl_standin.sql" >/dev/null
    echo "connection: host=$sock port=5432 user=$PG_USER dbname=postgres"
    echo "data: $data"
    ;;
  stop)
    if [ -f "$data/postmaster.pid" ]; then
      as_server_user "$PG_BIN/pg_ctl" -D "$data" -m fast -w -t 60 stop >/dev/null
    fi
    ;;
  status)
    as_server_user "$PG_BIN/pg_ctl" -D "$data" status >/dev/null
    ;;
  *) usage ;;
esac
