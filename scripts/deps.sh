#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
packages=(g++ cmake ninja-build ccache pkg-config libssl-dev libcli11-dev
          libgtest-dev libgmock-dev libbenchmark-dev libedit-dev
          libcurl4-openssl-dev zlib1g-dev libpugixml-dev libxml2-dev python3-aiosmtpd tinyproxy openssl
          qt6-base-dev xvfb xauth fonts-dejavu-core
          help2man dpkg-dev file man-db desktop-file-utils
          libsecret-1-dev dbus gnome-keyring libsecret-tools
          libsqlite3-dev sqlite3 libpq-dev postgresql)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
    --no-install-recommends "${missing[@]}"
fi
