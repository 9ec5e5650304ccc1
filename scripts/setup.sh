#!/usr/bin/env bash
# Installs every Debian package that building, testing and the local server stand-in need.
# Idempotent: packages already installed are left alone, and apt is not touched at all when
# nothing is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build git pkg-config
  libcli11-dev libyaml-dev libpq-dev libfmt-dev liblz4-dev zlib1g-dev libxml2-dev
  libconcurrentqueue-dev libexpected-dev
  libmicrohttpd-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  postgresql-15 postgresql-contrib postgresql-server-dev-15
  python3
  prometheus systemd dpkg-dev debhelper lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
