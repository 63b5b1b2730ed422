#!/usr/bin/env bash
# Installs, on a Debian machine, the packages that building, testing and the demo need.
# Only missing packages are installed; apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang clang-format libclang-rt-14-dev
  libinih-dev libmariadb-dev libcjson-dev libssl-dev libwolfssl-dev libcurl4-openssl-dev
  libgtest-dev libcpp-httplib-dev
  mariadb-server mariadb-client
  curl procps iproute2
  nginx-light python3 time openssl
  dpkg-dev lintian systemd libsystemd-dev python3-prometheus-client
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # Keep package scripts from starting services (the tests start their own servers).
  if [ ! -e /usr/sbin/policy-rc.d ] && [ "$(id -u)" -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
