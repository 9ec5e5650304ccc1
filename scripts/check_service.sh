#!/usr/bin/env bash
# Checks what an operator installs: the systemd unit and the Debian packages (debian/), without
# changing the packages installed on this machine.
#
#   1. systemd-analyze security rates examples/scree.service at 2.0 or lower (offline: it
#      needs no running service manager).
#   2. dpkg-buildpackage builds the packages scree and postgresql-15-marl-takeover from a copy
#      of the tree in build-package/ (tests skipped: nocheck; what an earlier run compiled is
#      reused), and lintian finds no error and no warning in any of them.
#   3. Both packages are unpacked into a throwaway root (dpkg-deb -x) beside a copy of this
#      machine's PostgreSQL 15 installation, which finds its extensions and libraries relative
#      to its own binaries: the takeover extension the server loads is the package's. The
#      package's files, conffiles and maintainer scripts are checked, and systemd-analyze verify
#      is clean on its unit.
#   4. A stand-in cluster runs from that root; the database gets CREATE EXTENSION marl_takeover
#      and the role made by the packaged scree_role.sql (no superuser). The packaged unit's own
#      ExecStart line (its binary and configuration path pointed into the root), run as the
#      postgres user connecting as that role, with the root file system read-only but for the
#      data directory and the watched folder (ProtectSystem=strict with the unit's writable
#      paths), loads a file; SIGTERM then ends it with status 0.
#
# With SYSTEM_INSTALL=1, which only CI=true (a throwaway CI machine) may ask for, step 3 installs
# the packages with dpkg -i into this machine instead, and the server is the machine's; they are
# purged at the end unless KEEP_PACKAGE=1. PACKAGES=DIR skips step 2 and takes the .deb files of
# an earlier build from DIR.
#
# Where systemd is not PID 1 (containers, CI) the unit cannot be started by systemd itself, so
# step 4 runs its command line; the unit's other settings (the system-call filter, the
# namespaces) are not applied there. Needs root (the server runs as postgres, scree's mount
# namespace). Exits non-zero at the first check that fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
MAX_EXPOSURE=${MAX_EXPOSURE:-20}  # tenths: 20 is 2.0
PG_VERSION=15

fail() { echo "check_service: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (the server runs as postgres; scree runs in a mount namespace)"
system_install=${SYSTEM_INSTALL:-0}
if [ "$system_install" = 1 ] && [ "${CI:-}" != true ]; then
  fail "SYSTEM_INSTALL=1 installs the packages into this machine: only CI=true may ask for it"
fi

echo "== unit: systemd-analyze security (at most $((MAX_EXPOSURE / 10)).$((MAX_EXPOSURE % 10)))"
systemd-analyze security --offline=true --threshold="$MAX_EXPOSURE" examples/scree.service | tail -1 ||
  fail "examples/scree.service is rated above the threshold"

work=$(mktemp -d /tmp/scree-svc.XXXXXX)
chmod 755 "$work"
standin=$work/s
pid=""  # the scree started below, until it has been waited for
cleanup() {
  # A check that failed while scree ran must not leave it behind, retrying a stopped server.
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  "$ROOT/standin/marl-standin.sh" stop "$standin" >/dev/null 2>&1 || true
  if [ "$system_install" = 1 ] && [ "${KEEP_PACKAGE:-0}" != 1 ]; then
    dpkg --purge scree postgresql-$PG_VERSION-marl-takeover >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The tree as it is (uncommitted changes included, build folders left out), copied into
# PACKAGE_BUILD_DIR (default build-package, which git ignores) so that the build's litter cannot
# reach the checkout. The copy keeps the files' times and the folder keeps the build's own
# folders (debian/build-*) from one run to the next, and dpkg-buildpackage runs without its
# first clean (-nc): ninja and make then compile only what changed. Everything else in the copy
# (debhelper's records of finished steps above all) is new each time.
build_packages() {
  local dir=$ROOT/${PACKAGE_BUILD_DIR:-build-package} start=$SECONDS
  local src=$dir/src
  mkdir -p "$src/debian"
  exec 8>"$dir/.lock"
  flock 8
  find "$src" -mindepth 1 -maxdepth 1 ! -name debian -exec rm -rf {} +
  find "$src/debian" -mindepth 1 -maxdepth 1 ! -name build-cmake ! -name build-takeover -exec rm -rf {} +
  rm -f "$dir"/*.deb "$dir"/*.changes "$dir"/*.buildinfo
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
      tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$src"
  else
    tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$src"
  fi
  if [ -d /usr/lib/ccache ]; then export PATH=/usr/lib/ccache:$PATH; fi
  (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=2" dpkg-buildpackage -us -uc -b -nc >"$dir/build.log" 2>&1) || {
    tail -40 "$dir/build.log" >&2; fail "dpkg-buildpackage failed (scripts/setup.sh installs what it needs)"; }
  mkdir "$work/debs"
  cp "$dir"/*.deb "$work/debs/"
  exec 8>&-
  echo "built in $((SECONDS - start)) s"
}

if [ -n "${PACKAGES:-}" ]; then
  echo "== packages: taken from $PACKAGES"
  debs=$(realpath "$PACKAGES")
else
  echo "== packages: dpkg-buildpackage -us -uc -b"
  build_packages
  debs=$work/debs
fi
scree_deb=$(ls "$debs"/scree_*.deb)
takeover_deb=$(ls "$debs"/postgresql-$PG_VERSION-marl-takeover_*.deb)
ls "$debs"/*.deb | xargs -n1 basename

echo "== packages: lintian"
# lintian warns about its own run as root on stderr; its findings go to stdout.
lintian --fail-on error,warning "$debs"/*.deb 2>/dev/null || fail "lintian reports errors or warnings (above)"
echo "lintian: no error, no warning"

if [ "$system_install" = 1 ]; then
  echo "== packages: dpkg -i into this machine (SYSTEM_INSTALL=1)"
  dpkg -i "$takeover_deb" "$scree_deb" >/dev/null
  root=""
  pg_bin=/usr/lib/postgresql/$PG_VERSION/bin
else
  echo "== packages: unpacked into a throwaway root"
  root=$work/root
  mkdir -p "$root/usr/lib/postgresql" "$root/usr/share/postgresql"
  # The machine's PostgreSQL, hard-linked where the file system allows: the copy is never
  # written to, and a file of it is only ever replaced (unlinked first), never changed in place.
  cp -al "/usr/lib/postgresql/$PG_VERSION" "$root/usr/lib/postgresql/" 2>/dev/null ||
    cp -a "/usr/lib/postgresql/$PG_VERSION" "$root/usr/lib/postgresql/"
  cp -al "/usr/share/postgresql/$PG_VERSION" "$root/usr/share/postgresql/" 2>/dev/null ||
    cp -a "/usr/share/postgresql/$PG_VERSION" "$root/usr/share/postgresql/"
  # A takeover extension the stand-in built into the machine's installation is not the package's.
  rm -f "$root/usr/lib/postgresql/$PG_VERSION/lib/marl_takeover.so" \
        "$root/usr/share/postgresql/$PG_VERSION/extension/"marl_takeover*
  dpkg-deb -x "$takeover_deb" "$root"
  dpkg-deb -x "$scree_deb" "$root"
  pg_bin=$root/usr/lib/postgresql/$PG_VERSION/bin
fi

echo "== packages: contents and maintainer scripts"
for path in /usr/bin/scree /lib/systemd/system/scree.service /etc/scree/config.yml /etc/scree/tarn.yml \
            /usr/share/man/man1/scree.1.gz /usr/lib/tmpfiles.d/scree.conf /usr/share/scree/scree_role.sql \
            /usr/share/scree/setup_coordinator.sh /usr/share/scree/nodes.example \
            /usr/share/doc/scree/copyright /usr/share/doc/scree/examples/scree_alerts.yml \
            "/usr/lib/postgresql/$PG_VERSION/lib/marl_takeover.so" \
            "/usr/share/postgresql/$PG_VERSION/extension/marl_takeover.control" \
            "/usr/share/postgresql/$PG_VERSION/extension/marl_takeover--1.0.sql" \
            "/usr/share/doc/postgresql-$PG_VERSION-marl-takeover/copyright"; do
  [ -e "$root$path" ] || fail "the packages did not install $path"
done
[ -x "$root/usr/share/scree/setup_coordinator.sh" ] || fail "/usr/share/scree/setup_coordinator.sh is not executable"
"$root/usr/bin/scree" --version
control=$work/control
dpkg-deb -e "$scree_deb" "$control"
[ "$(cat "$control/conffiles")" = $'/etc/scree/config.yml\n/etc/scree/tarn.yml' ] ||
  fail "conffiles: $(cat "$control/conffiles")"
for expected in "postinst:deb-systemd-helper enable 'scree.service'" "postinst:systemctl --system daemon-reload" \
                "postinst:_dh_action=restart" "postinst:systemd-tmpfiles" \
                "prerm:deb-systemd-invoke stop 'scree.service'" "postrm:deb-systemd-helper purge 'scree.service'"; do
  grep -qF "${expected#*:}" "$control/${expected%%:*}" || fail "${expected%%:*} lacks: ${expected#*:}"
done

echo "== unit: systemd-analyze verify"
unit=$root/lib/systemd/system/scree.service
mkdir "$work/verify"
sed "s|/usr/bin/scree|$root/usr/bin/scree|" "$unit" >"$work/verify/scree.service"
out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/verify/scree.service" 2>&1) ||
  fail "verify failed: $out"
[ -z "$out" ] || fail "verify is not clean: $out"

echo "== the unit's command line loads a file as the role of scree_role.sql"
started=$(PG_BIN=$pg_bin MARL_STANDIN_TAKEOVER=installed "$ROOT/standin/marl-standin.sh" start "$standin")
connection=$(sed -n 's/^connection: //p' <<<"$started")
data=$(sed -n 's/^data: //p' <<<"$started")
# psql as the server's user on the stand-in: a connection string, then psql's arguments.
psql_as_postgres() {
  local target=$1
  shift
  (cd / && runuser -u postgres -- "$pg_bin/psql" -X -d "$target" -v ON_ERROR_STOP=1 -qAt "$@")
}
psql_as_postgres "$connection" -c "CREATE DATABASE metrics"
connection=${connection/dbname=postgres/dbname=metrics}
psql_as_postgres "$connection" -c "CREATE EXTENSION marl_takeover"
psql_as_postgres "$connection" -f "$root/usr/share/scree/scree_role.sql" >/dev/null
super=$(psql_as_postgres "${connection/user=postgres/user=scree}" -c "SELECT rolsuper FROM pg_roles WHERE rolname = current_user")
[ "$super" = f ] || fail "the role of scree_role.sql is a superuser"

mkdir "$work/in"
chown postgres: "$work/in"
# The packaged configuration, pointed at the stand-in; the loader's as it is (the stand-in has
# data checksums on, like it).
sed -e "s|^max_rotation_age:.*|max_rotation_age: 0|" -e "s|^csv_directory:.*|csv_directory: $work/in|" \
    -e "s|^marl_connection:.*|marl_connection: '${connection/user=postgres/user=scree}'|" \
    -e "s|^tarn_conf:.*|tarn_conf: $root/etc/scree/tarn.yml|" -e "s|^marl_data:.*|marl_data: $data|" \
    "$root/etc/scree/config.yml" >"$work/config.yml"
printf 'instance_id,metric_dt,metric_name,metric_value\n7,2024-01-31 10:00:00,cpu,1.5\n7,2024-01-31 10:00:01,cpu,\n' \
  >"$work/in/a.csv"
chown postgres: "$work/in/a.csv"

exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
command=${exec_start//\/etc\/scree\/config.yml/$work/config.yml}
command=${command/#\/usr\/bin\/scree/$root/usr/bin/scree}
echo "running as postgres: $command"
# The unit's file-system protection, as far as it can be had without systemd: in a mount
# namespace of its own everything is read-only (ProtectSystem=strict) but the data directory
# and the watched folder (ReadWritePaths=, StateDirectory=). setpriv then execs scree itself as
# postgres (runuser would stay in between and answer SIGTERM on its own).
cd /
unshare --mount --propagation private -- sh -c \
  'mount --bind "$1" "$1" && mount --bind "$2" "$2" && mount -o remount,bind,ro / && shift 2 &&
   exec setpriv --reuid=postgres --regid=postgres --init-groups -- "$@"' \
  protect "$data" "$work/in" $command 2>"$work/scree.log" &
pid=$!
cd "$ROOT"
for _ in $(seq 1 300); do
  [ -e "$work/in/scree_swap/a.csv" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -e "$work/in/scree_swap/a.csv" ] || { cat "$work/scree.log" >&2; fail "the file was not loaded"; }
rows=$(psql_as_postgres "$connection" -c "SELECT count(*) FROM metric_archive")
[ "$rows" = 2 ] || fail "expected 2 rows in metric_archive, found $rows"
owner=$(psql_as_postgres "$connection" -c "SELECT relowner::regrole FROM pg_class WHERE relname = 'metric_archive'")
[ "$owner" = scree ] || fail "metric_archive is owned by $owner, not by the role scree"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || { cat "$work/scree.log" >&2; fail "scree ended with status $status after SIGTERM"; }
grep -q "Stopped on SIGTERM" "$work/scree.log" || fail "no stop record"
echo "loaded $rows rows through the packaged unit's command line as the role scree, stopped cleanly"
echo "== check_service: all passed"
