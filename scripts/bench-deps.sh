#!/usr/bin/env bash
# Installs the Debian packages the benchmarks need beside those of the build
# (scripts/deps.sh), when missing: Lua 5.4 and Python 3, the peers of the
# script benchmark; libmodbus, the MODBUS peer of the link benchmark; Google
# Benchmark. The bench/run-*.sh scripts call it first.
set -euo pipefail
packages=(lua5.4 python3 libmodbus-dev libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "The benchmarks need: ${missing[*]}; install them as root (apt-get install ${missing[*]})" >&2
    exit 1
  fi
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
  --no-install-recommends "${missing[@]}"
