#!/usr/bin/env bash
# The MARL stand-in: a throwaway PostgreSQL 15 cluster with data checksums on, reachable only
# through a Unix socket in its own folder.
#
#   marl-standin.sh start DIR           create (first time) and start the cluster in DIR; prints
#                                       "connection: <libpq connection string>" and "data: <data dir>"
#   marl-standin.sh standby PRIMARY DIR create (first time) a streaming hot standby of the running
#                                       stand-in in PRIMARY and start it in DIR; prints the same
#   marl-standin.sh stop DIR            stop it (fast shutdown); a stopped cluster is not an error
#   marl-standin.sh crash DIR           stop it as a crash would (immediate shutdown: the next
#                                       start runs crash recovery)
#   marl-standin.sh status DIR          exit 0 when it runs
#
# Settings read when a cluster is created (not when it is started again):
#   MARL_STANDIN_VERIFY=on       marl.takeover_verify = on: the takeover checks every table with
#                                amcheck first (the tests run with it; off by default)
#   MARL_STANDIN_FSYNC=on        fsync and synchronous_commit on (benchmarks); off by default,
#                                which only a crash of the machine, not of the server, can hurt
#   MARL_STANDIN_WAL_LEVEL=LEVEL wal_level minimal, replica (the server's default) or logical
#
# Before starting, the server's takeover function (standin/marl_takeover, a C extension) is
# built with the server's PGXS and installed when it is missing or its source changed: not into
# the machine's PostgreSQL, which a test must leave as it found it, but into a private copy of
# that installation (hard links where the file system allows, MARL_STANDIN_ROOT, default
# ${TMPDIR:-/tmp}/marl-standin-root), from which the server then runs; the server finds its
# share and library folders relative to its binaries. With MARL_STANDIN_TAKEOVER=installed the
# server runs from PG_BIN itself and uses the extension its installation has already, as a
# package put it there, and nothing is built.
#
# PostgreSQL refuses to run as root: called by root, the script runs the server as the
# `postgres` OS user, which then owns DIR. Keep DIR short: the socket path must stay below
# 100 bytes.
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PG_CONFIG=${PG_CONFIG:-$PG_BIN/pg_config}
# The binaries the server runs from: PG_BIN's, or those of the private copy that holds the
# extension built here (see above).
SERVER_BIN=$PG_BIN
PRIVATE_ROOT=
if [ "${MARL_STANDIN_TAKEOVER:-build}" = build ]; then
  PRIVATE_ROOT=${MARL_STANDIN_ROOT:-${TMPDIR:-/tmp}/marl-standin-root}
  SERVER_BIN=$PRIVATE_ROOT$PG_BIN
fi
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PG_USER=${MARL_STANDIN_USER:-postgres}

usage() { echo "usage: $0 start|stop|crash|status DIR | standby PRIMARY_DIR DIR" >&2; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1
if [ "$cmd" = standby ]; then
  [ $# -eq 3 ] || usage
  primary_sock="$(realpath -m "$2")/sock"
  dir=$(realpath -m "$3")
else
  [ $# -eq 2 ] || usage
  dir=$(realpath -m "$2")
fi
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

# Builds and installs the takeover extension when the installed one is missing or was built
# from other sources (compared by content, so that checkouts of different ages do not fight
# over modification times). The build runs in a scratch folder; a lock keeps test programs
# starting clusters at the same time from installing over each other.
install_takeover_extension() {
  case "${MARL_STANDIN_TAKEOVER:-build}" in
    build) ;;
    installed) return 0 ;;
    *) echo "MARL_STANDIN_TAKEOVER must be build or installed" >&2; exit 1 ;;
  esac
  local src="$HERE/marl_takeover"
  local sharedir pkglibdir stamp want
  # The installation's folders as pg_config names them, inside the private copy.
  sharedir=$PRIVATE_ROOT$("$PG_CONFIG" --sharedir)
  pkglibdir=$PRIVATE_ROOT$("$PG_CONFIG" --pkglibdir)
  stamp="$sharedir/extension/marl_takeover.source-sha256"
  want=$(cd "$src" && cat Makefile ./*.control ./*.sql ./*.h ./*.c | sha256sum | cut -d' ' -f1)
  if [ -x "$SERVER_BIN/postgres" ] && [ -f "$pkglibdir/marl_takeover.so" ] &&
     [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
    return 0
  fi
  if [ ! -f "$("$PG_CONFIG" --includedir-server)/postgres.h" ]; then
    echo "the server headers are missing: install postgresql-server-dev-15 (scripts/setup.sh)" >&2
    exit 1
  fi
  (
    flock 9
    if [ -x "$SERVER_BIN/postgres" ] && [ -f "$pkglibdir/marl_takeover.so" ] &&
       [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
      exit 0
    fi
    # A fresh copy of the installation each time the extension changes: hard links (a file
    # replaced later is unlinked first, never written through the link), else a real copy.
    local system_lib system_share
    system_lib=$(dirname "$("$PG_CONFIG" --pkglibdir)")
    system_share=$("$PG_CONFIG" --sharedir)
    rm -rf "$PRIVATE_ROOT"
    mkdir -p "$PRIVATE_ROOT$(dirname "$system_lib")" "$PRIVATE_ROOT$(dirname "$system_share")"
    chmod 755 "$PRIVATE_ROOT"
    for folder in "$system_lib" "$system_share"; do
      cp -al "$folder" "$PRIVATE_ROOT$(dirname "$folder")/" 2>/dev/null ||
        cp -a "$folder" "$PRIVATE_ROOT$(dirname "$folder")/"
    done
    rm -f "$pkglibdir/marl_takeover.so" "$sharedir/extension/"marl_takeover*
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    if ! make -C "$scratch" -f "$src/Makefile" PG_CONFIG="$PG_CONFIG" >"$scratch/build.log" 2>&1 ||
       ! make -C "$scratch" -f "$src/Makefile" PG_CONFIG="$PG_CONFIG" DESTDIR="$PRIVATE_ROOT" install \
         >>"$scratch/build.log" 2>&1; then
      cat "$scratch/build.log" >&2
      exit 1
    fi
    echo "$want" >"$stamp"
  ) 9>"${TMPDIR:-/tmp}/marl-takeover-install.lock"
}

# Appends the settings chosen by the environment to a new cluster's postgresql.conf.
write_settings() {
  local conf="$data/postgresql.conf"
  case "${MARL_STANDIN_FSYNC:-off}" in
    on) printf 'fsync = on\nsynchronous_commit = on\n' >>"$conf" ;;
    off) printf 'fsync = off\nsynchronous_commit = off\n' >>"$conf" ;;
    *) echo "MARL_STANDIN_FSYNC must be on or off" >&2; exit 1 ;;
  esac
  case "${MARL_STANDIN_VERIFY:-off}" in
    on|off) echo "marl.takeover_verify = ${MARL_STANDIN_VERIFY:-off}" >>"$conf" ;;
    *) echo "MARL_STANDIN_VERIFY must be on or off" >&2; exit 1 ;;
  esac
  case "${MARL_STANDIN_WAL_LEVEL:-}" in
    "") ;;
    # Without WAL for standbys there can be no WAL senders.
    minimal) printf 'wal_level = minimal\nmax_wal_senders = 0\n' >>"$conf" ;;
    replica|logical) echo "wal_level = $MARL_STANDIN_WAL_LEVEL" >>"$conf" ;;
    *) echo "MARL_STANDIN_WAL_LEVEL must be minimal, replica or logical" >&2; exit 1 ;;
  esac
}

start_server() {
  as_server_user "$SERVER_BIN/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 start >/dev/null || {
    cat "$dir/server.log" >&2; exit 1; }
}

print_connection() {
  echo "connection: host=$sock port=5432 user=$PG_USER dbname=postgres"
  echo "data: $data"
}

make_dir() {
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown "$PG_USER": "$dir"; fi
  as_server_user mkdir -p "$sock"
}

case "$cmd" in
  start)
    install_takeover_extension
    make_dir
    if [ ! -f "$data/PG_VERSION" ]; then
      as_server_user "$SERVER_BIN/initdb" -D "$data" --data-checksums --auth=trust \
        --locale=C.UTF-8 --encoding=UTF8 --username="$PG_USER" >"$dir/initdb.log" 2>&1 || {
        cat "$dir/initdb.log" >&2; exit 1; }
      cat >>"$data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$sock'
unix_socket_permissions = 0700
timezone = 'UTC'
log_timezone = 'UTC'
full_page_writes = on
CONF
      write_settings
    fi
    start_server
    # A standby is read-only and gets everything from its primary.
    if [ ! -f "$data/standby.signal" ]; then
      as_server_user "$PG_BIN/psql" -h "$sock" -U "$PG_USER" -d postgres -X -q -v ON_ERROR_STOP=1 \
        -f "$HERE/marl_standin.sql" >/dev/null
    fi
    print_connection
    ;;
  standby)
    install_takeover_extension
    make_dir
    if [ ! -f "$data/PG_VERSION" ]; then
      # -R writes standby.signal and the connection to the primary; -X stream copies the WAL
      # written during the copy, so the standby starts consistent.
      as_server_user "$SERVER_BIN/pg_basebackup" -h "$primary_sock" -U "$PG_USER" -D "$data" \
        -R -X stream -c fast >"$dir/basebackup.log" 2>&1 || {
        cat "$dir/basebackup.log" >&2; exit 1; }
      # The copied postgresql.conf names the primary's socket folder; the later line wins.
      echo "unix_socket_directories = '$sock'" >>"$data/postgresql.conf"
    fi
    start_server
    print_connection
    ;;
  stop|crash)
    mode=fast
    if [ "$cmd" = crash ]; then mode=immediate; fi
    if [ -f "$data/postmaster.pid" ]; then
      as_server_user "$PG_BIN/pg_ctl" -D "$data" -m "$mode" -w -t 60 stop >/dev/null
    fi
    ;;
  status)
    as_server_user "$PG_BIN/pg_ctl" -D "$data" status >/dev/null
    ;;
  *) usage ;;
esac
