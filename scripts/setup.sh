#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test everything.
set -euo pipefail

packages=(cmake make g++ pkg-config qtbase5-dev libgtest-dev libgmock-dev
          libmodbus-dev libbenchmark-dev clang libclang-rt-14-dev
          clang-format-14          # the layout of the lines changed (scripts/check_format.sh)
          groff-base               # checks the manual pages
          dpkg-dev file lintian    # these three for the Debian packages
          dpkg-repack              # the package test keeps an earlier install of the same names
          jq                       # the soak's table
          mbpoll python3-pymodbus python3-serial-asyncio  # Modbus TCP clients for the gateway's tests
          tshark                   # opens the captures (asks a question: hence noninteractive below)
          libmicrohttpd-dev chromium chromium-driver python3-selenium)  # ln-poll --http, and its page in a browser

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
