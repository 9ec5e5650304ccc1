#!/usr/bin/env bash
# Checks what an operator installs: the systemd unit and the Debian package.
#
#   1. systemd-analyze security rates examples/scree.service at 2.0 or lower (offline: it
#      needs no running service manager).
#   2. cpack builds the .deb from BUILD_DIR (default: build, built already), and dpkg -i
#      installs it; systemd-analyze verify is clean on the installed unit.
#   3. The installed unit's own ExecStart line, run as the postgres user with the configuration
#      path pointed at a throwaway stand-in's settings, and with the root file system read-only
#      but for the data directory and the watched folder (ProtectSystem=strict with the unit's
#      ReadWritePaths=), loads a file; SIGTERM then ends it with status 0.
#
# Where systemd is not PID 1 (containers, CI) the unit cannot be started by systemd itself, so
# step 3 runs its command line; the unit's other settings (the system-call filter, the
# namespaces) are not applied there. Needs root (dpkg -i). The package is purged at the end unless
# KEEP_PACKAGE=1. Exits non-zero at the first check that fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
MAX_EXPOSURE=${MAX_EXPOSURE:-20}  # tenths: 20 is 2.0

fail() { echo "check_service: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (dpkg -i)"

echo "== unit: systemd-analyze security (at most $((MAX_EXPOSURE / 10)).$((MAX_EXPOSURE % 10)))"
systemd-analyze security --offline=true --threshold="$MAX_EXPOSURE" examples/scree.service | tail -1 ||
  fail "examples/scree.service is rated above the threshold"

echo "== package: cpack and dpkg -i"
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null 2>&1) || fail "cpack failed"
deb=$(ls "$BUILD_DIR"/scree_*.deb | head -1)
[ -n "$deb" ] || fail "cpack made no package"
dpkg -i "$deb" >/dev/null
if [ "${KEEP_PACKAGE:-0}" != 1 ]; then trap 'dpkg --purge scree >/dev/null 2>&1 || true' EXIT; fi
for path in /usr/bin/scree /usr/lib/systemd/system/scree.service /etc/scree/config.yml /etc/scree/tarn.yml \
            /usr/share/man/man1/scree.1; do
  [ -e "$path" ] || fail "the package did not install $path"
done
/usr/bin/scree --version

echo "== unit: systemd-analyze verify"
out=$(systemd-analyze verify /usr/lib/systemd/system/scree.service 2>&1) || fail "verify failed: $out"
[ -z "$out" ] || fail "verify is not clean: $out"

echo "== the unit's command line loads a file"
work=$(mktemp -d /tmp/scree-svc.XXXXXX)
chmod 755 "$work"
standin=$work/s
cleanup_standin() { "$ROOT/standin/marl-standin.sh" stop "$standin" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap 'cleanup_standin; if [ "${KEEP_PACKAGE:-0}" != 1 ]; then dpkg --purge scree >/dev/null 2>&1 || true; fi' EXIT
started=$("$ROOT/standin/marl-standin.sh" start "$standin")
connection=$(sed -n 's/^connection: //p' <<<"$started")
data=$(sed -n 's/^data: //p' <<<"$started")
# psql as the server's user on the stand-in: a connection string, then psql's arguments.
psql_as_postgres() {
  local target=$1
  shift
  (cd / && runuser -u postgres -- psql -d "$target" -v ON_ERROR_STOP=1 -qAt "$@")
}
psql_as_postgres "$connection" -c "CREATE DATABASE metrics"
connection=${connection/dbname=postgres/dbname=metrics}
psql_as_postgres "$connection" -f "$ROOT/standin/marl_standin.sql" >/dev/null

mkdir "$work/in"
chown postgres: "$work/in"
# The packaged loader configuration as it is: the stand-in has data checksums on, like it.
cp /etc/scree/tarn.yml "$work/tarn.yml"
cat >"$work/config.yml" <<YAML
max_rotation_age: 0
csv_directory: $work/in
marl_connection: '$connection'
tarn_conf: $work/tarn.yml
marl_data: $data
YAML
printf 'instance_id,metric_dt,metric_name,metric_value\n7,2024-01-31 10:00:00,cpu,1.5\n7,2024-01-31 10:00:01,cpu,\n' \
  >"$work/in/a.csv"
chown postgres: "$work/in/a.csv"

exec_start=$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/scree.service)
command=${exec_start//\/etc\/scree\/config.yml/$work/config.yml}
echo "running as postgres: $command"
# The unit's file-system protection, as far as it can be had without systemd: in a mount
# namespace of its own everything is read-only (ProtectSystem=strict) but the data directory
# and the watched folder (ReadWritePaths=). setpriv then execs scree itself as postgres
# (runuser would stay in between and answer SIGTERM on its own).
cd /
unshare --mount --propagation private -- sh -c \
  'mount --bind "$1" "$1" && mount --bind "$2" "$2" && mount -o remount,bind,ro / && shift 2 &&
   exec setpriv --reuid=postgres --regid=postgres --init-groups -- "$@"' \
  protect "$data" "$work/in" $command 2>"$work/scree.log" &
cd "$ROOT"
pid=$!
for _ in $(seq 1 300); do
  [ -e "$work/in/scree_swap/a.csv" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -e "$work/in/scree_swap/a.csv" ] || { cat "$work/scree.log" >&2; fail "the file was not loaded"; }
rows=$(psql_as_postgres "$connection" -c "SELECT count(*) FROM metric_archive")
[ "$rows" = 2 ] || fail "expected 2 rows in metric_archive, found $rows"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { cat "$work/scree.log" >&2; fail "scree ended with status $status after SIGTERM"; }
grep -q "Stopped on SIGTERM" "$work/scree.log" || fail "no stop record"
echo "loaded $rows rows through the installed unit's command line, stopped cleanly"
echo "== check_service: all passed"
