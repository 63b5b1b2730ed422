#!/usr/bin/env bash
# Installs, on a Debian machine, the packages that building, testing and the demo need.
# Only missing packages are installed; apt-get update runs only when something is missing.
#
#   scripts/install-deps.sh           the amd64 (native) set
#   scripts/install-deps.sh --arm64   that set plus the arm64 cross build's: the architecture
#                                     arm64 added to dpkg, Debian's cross toolchain, the
#                                     emulator and the arm64 libraries (scripts/test.sh --arm64)
set -euo pipefail

arm64=0
case "${1:-}" in
  "") ;;
  --arm64) arm64=1 ;;
  *) echo "usage: $0 [--arm64]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake pkg-config clang clang-format libclang-rt-14-dev
  libinih-dev libmariadb-dev libcjson-dev libssl-dev libwolfssl-dev libcurl4-openssl-dev
  libgtest-dev libcpp-httplib-dev
  mariadb-server mariadb-client
  curl procps iproute2
  nginx-light python3 time openssl
  dpkg-dev lintian systemd libsystemd-dev python3-prometheus-client faketime
  prometheus
)

# The arm64 cross build: the same libraries as above, for arm64 (one list; a new library is
# one more word here). Their -dev packages install beside the amd64 ones (Multi-Arch: same),
# except those in arm64_unpacked below.
arm64_packages=(
  crossbuild-essential-arm64 qemu-user-static
  libinih-dev:arm64 libcjson-dev:arm64 libssl-dev:arm64 libcurl4-openssl-dev:arm64
  libgtest-dev:arm64 libcpp-httplib-dev:arm64 libsystemd-dev:arm64
  libmariadb3:arm64 libwolfssl35:arm64
)
# -dev packages that exclude their amd64 twin (no Multi-Arch: same; installing one removes
# the other, and with it the native build's headers): unpacked, not installed, into
# arm64_dev_dir, which cmake/toolchain-aarch64-linux-gnu.cmake reads. Each is paired with its
# runtime package above, installed, whose version it takes and whose library it links to.
arm64_unpacked=(libmariadb-dev=libmariadb3 libwolfssl-dev=libwolfssl35)
arm64_dev_dir=/usr/local/lib/segment-uploader-cross/arm64

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# What this script made for its own use goes at exit, pass or fail.
cleanup=()
trap 'rm -rf "${cleanup[@]}"' EXIT

# A name with an architecture is queried as it is; a bare name as the native package or an
# architecture-independent one (dpkg-query prints one line per installed architecture).
native_arch="$(dpkg --print-architecture)"
installed() {
  if [[ "$1" == *:* ]]; then
    dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -qx "install ok installed"
  else
    dpkg-query -W -f='${Architecture} ${Status}\n' "$1" 2>/dev/null |
      grep -Eqx "($native_arch|all) install ok installed"
  fi
}

wanted=("${packages[@]}")
if [ "$arm64" -eq 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "adding the architecture arm64"
    # The arm64 packages are then missing, so apt-get update below reads their lists.
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
  fi
  wanted+=("${arm64_packages[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # Keep package scripts from starting services (the tests start their own servers).
  if [ ! -e /usr/sbin/policy-rc.d ] && [ "$(id -u)" -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    cleanup+=(/usr/sbin/policy-rc.d)
  fi
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

# The unpacked arm64 -dev packages, redone when an installed runtime's version changes: their
# pkg-config files point into arm64_dev_dir, their .so links at the installed runtime.
if [ "$arm64" -eq 1 ]; then
  downloads=()
  for pair in "${arm64_unpacked[@]}"; do
    downloads+=("${pair%%=*}:arm64=$(dpkg-query -W -f='${Version}' "${pair#*=}:arm64")")
  done
  if [ "$(cat "$arm64_dev_dir/versions" 2>/dev/null)" != "${downloads[*]}" ]; then
    echo "unpacking ${downloads[*]} into $arm64_dev_dir"
    tmp="$(mktemp -d)"
    cleanup+=("$tmp")
    # apt downloads as its own user where it can.
    chown _apt "$tmp" 2>/dev/null || true
    (cd "$tmp" && apt-get download -qq "${downloads[@]}")
    "${sudo_cmd[@]}" rm -rf "$arm64_dev_dir"
    "${sudo_cmd[@]}" mkdir -p "$arm64_dev_dir"
    for deb in "$tmp"/*.deb; do
      "${sudo_cmd[@]}" dpkg-deb -x "$deb" "$arm64_dev_dir"
    done
    libdir="$arm64_dev_dir/usr/lib/aarch64-linux-gnu"
    "${sudo_cmd[@]}" sed -i "s|^prefix=/usr\$|prefix=$arm64_dev_dir/usr|" "$libdir"/pkgconfig/*.pc
    for link in "$libdir"/*.so; do
      [ -L "$link" ] || continue
      "${sudo_cmd[@]}" ln -sfn "/usr/lib/aarch64-linux-gnu/$(readlink "$link")" "$link"
    done
    echo "${downloads[*]}" | "${sudo_cmd[@]}" tee "$arm64_dev_dir/versions" >/dev/null
  fi
fi
