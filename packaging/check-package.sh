#!/usr/bin/env bash
# Checks the Debian package and its systemd unit from a build directory, as the test command's
# ctest test package_check (about half a minute):
#
#   packaging/check-package.sh BUILD_DIR
#
#  1. builds the .deb with CPack (in a private directory) and checks it with lintian: no error,
#     and no hardening tag even with --pedantic;
#  2. checks that every dependency computed from the binary is satisfied on this machine, for
#     the package's own architecture;
#  3. installs it with dpkg into a scratch root (maintainer scripts run with DPKG_ROOT, so the
#     service account is made in the scratch root's /etc, never on this machine) and checks the
#     owners and modes it set, that nothing was enabled, that the executable carries the
#     distribution's hardening (full RELRO, BIND_NOW, stack protector, fortified calls), and
#     that a member of the group can replace neither the executable nor the configuration;
#     installs it again into fresh scratch roots where the group, or the group and the
#     account, exist already;
#  4. runs systemd-analyze verify on the installed unit and prints systemd-analyze security with
#     its exposure score (which must be OK or better); both work offline, without systemd
#     running;
#  5. runs the installed daemon as the service account (setpriv, as User= would) against a
#     private MariaDB and the local cloud until a segment that a recorder running as another
#     user wrote is uploaded (stored byte for byte), reported and deleted, and reads its
#     metrics file with the
#     Prometheus client's parser; --version, the package and the metric tell the same version;
#  6. installs the package again (an upgrade: the edited configuration and the directory's
#     mode stay), then removes and purges it: the segment file still waiting and the
#     configuration stay.
#
# A package of another architecture (the arm64 build's) is checked the same way: its installed
# daemon runs under Debian's user-mode emulator (qemu-user-static), and the local cloud is
# the machine's own build, named by SEGUP_LOCALCLOUD_BIN (scripts/test.sh --arm64 sets it).
#
# Everything it starts it stops, and the scratch directory goes, pass or fail.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
name=segment-uploader

say() { printf '[package] %s\n' "$*"; }
fail() { printf '[package] FAILED: %s\n' "$*" >&2; exit 1; }

for tool in cpack dpkg dpkg-deb lintian readelf systemd-analyze setpriv /usr/bin/python3; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done
if [ "$(id -u)" -ne 0 ]; then
  say "skipped: needs root (the scratch install sets owners and runs as the service account)"
  exit 77
fi

work="$(mktemp -d /tmp/segup-package.XXXXXX)"
db_dir="$work/db"
db_started=0
cloud_pid=""
daemon_pid=""
# stop_pid, random_text and the private MariaDB (private_db_*, coord).
# shellcheck source=scripts/lib/private-stack.sh
. "$root/scripts/lib/private-stack.sh"
cleanup() {
  stop_pid "$daemon_pid" KILL
  stop_pid "$cloud_pid" TERM
  private_db_stop
  rm -rf "$work"
}
trap cleanup EXIT
# The service account must reach the scratch root's install directory.
chmod 0755 "$work"

# ---------------------------------------------------------------- 1. build and lintian
say "building the package"
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.out" 2>&1 ||
  { cat "$work/cpack.out" >&2; fail "cpack"; }
deb="$(ls "$work"/pkg/${name}_*.deb)"
version="$(dpkg-deb -f "$deb" Version)"
arch="$(dpkg-deb -f "$deb" Architecture)"
say "$(basename "$deb"): version $version, architecture $arch, $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Depends
# The package's executable runs here directly, or under the emulator for its architecture.
emulator=()
cloud_bin="${SEGUP_LOCALCLOUD_BIN:-$build/localcloud}"
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  case "$arch" in
    arm64) emulator=(qemu-aarch64-static -L /) ;;
    *) fail "no emulator known for $arch" ;;
  esac
  command -v "${emulator[0]}" >/dev/null || fail "${emulator[0]} is not installed (install-deps.sh --arm64)"
  [ -n "${SEGUP_LOCALCLOUD_BIN:-}" ] || fail "SEGUP_LOCALCLOUD_BIN must name this machine's localcloud"
fi
say "lintian"
lintian_status=0
lintian --fail-on error --display-info --pedantic "$deb" >"$work/lintian.out" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.out" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors"
! grep -q ' hardening-' "$work/lintian.out" || fail "lintian reports missing hardening"

# ---------------------------------------------------------------- 2. dependencies
# "a (>= 1), b" -> one "name op version" line each (no alternatives are generated). A machine
# may hold a package in several architectures (dpkg-query prints one line each): the one that
# counts is the package's own architecture, an architecture-independent one, or one that
# serves every architecture (Multi-Arch: foreign, e.g. passwd).
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[()]//g' | while read -r dep op want; do
  have="$(dpkg-query -W -f='${Architecture}|${Multi-Arch}|${db:Status-Abbrev}|${Version}\n' "$dep" \
    2>/dev/null | awk -F'|' -v a="$arch" '($1 == a || $1 == "all" || $2 == "foreign") &&
      $3 ~ /^ii/ { print $4; exit }')"
  [ -n "$have" ] || fail "dependency $dep is not installed for $arch"
  [ -z "$op" ] || dpkg --compare-versions "$have" "$op" "$want" ||
    fail "dependency $dep $op $want: $have installed"
done
say "every dependency is satisfied here for $arch"

# ---------------------------------------------------------------- 3. scratch install
new_scratch() { # root
  mkdir -p "$1"/var/lib/dpkg/{info,updates,triggers} "$1"/var/log "$1"/etc
  touch "$1/var/lib/dpkg/status"
  # The machine's accounts, so that the ids the package picks are free here too.
  cp -p /etc/passwd /etc/group /etc/shadow /etc/gshadow "$1/etc/"
  [ ! -e /etc/login.defs ] || cp -p /etc/login.defs "$1/etc/"
  [ "$arch" = "$(dpkg --print-architecture)" ] || dpkg --root="$1" --add-architecture "$arch"
}
# The scratch root holds this package alone; its dependencies are this machine's (checked above).
dpkg_in() { # root dpkg-arguments...
  local root="$1"
  shift
  dpkg --root="$root" --force-script-chrootless --force-depends "$@" >>"$work/dpkg.out" 2>&1 ||
    { cat "$work/dpkg.out" >&2; fail "dpkg $*"; }
}
scratch="$work/root"
dpkg_scratch() { dpkg_in "$scratch" "$@"; }
say "installing into the scratch root"
new_scratch "$scratch"
dpkg_scratch -i "$deb"

dir="$scratch/opt/$name"
exe="$dir/$name"
conf="$dir/configstorage.ini"
account() { # file [root]: the account's uid (passwd) or the group's gid (group)
  awk -F: -v n="$name" '$1 == n { print $3 }' "${2:-$scratch}/etc/$1"
}
uid="$(account passwd)"
gid="$(account group)"
[ -n "$uid" ] && [ -n "$gid" ] || fail "postinst made no $name account"
! grep -q "^$name:" /etc/passwd || say "note: this machine has a $name account of its own"
check_stat() { # path "owner:group mode"
  local got
  got="$(stat -c '%u:%g %a' "$1")"
  [ "$got" = "$2" ] || fail "$1: $got, expected $2"
}
check_stat "$dir" "$uid:$gid 3770"
check_stat "$conf" "$uid:$gid 600"
check_stat "$exe" "0:0 755"
check_stat "$dir/$name.state" "$uid:$gid 700"
[ -f "$scratch/usr/lib/systemd/system/$name.service" ] || fail "no unit installed"
[ -f "$scratch/usr/share/$name/$name.rules.yml" ] || fail "no alert rules installed"
if find "$scratch/etc" -path '*systemd*' -name "$name*" | grep -q .; then
  fail "the package enabled the unit"
fi
say "account $uid:$gid; $dir $name:$name 3770; configstorage.ini $name 0600; $name.state $name 0700; nothing enabled"

# The distribution's hardening, read from the installed executable itself.
readelf -lW "$exe" >"$work/segments.out"
readelf -dW "$exe" >"$work/dynamic.out"
readelf --dyn-syms -W "$exe" >"$work/symbols.out"
grep -q GNU_RELRO "$work/segments.out" || fail "the executable has no RELRO segment"
grep -Eq '\((FLAGS|FLAGS_1)\).*[[:space:]](BIND_NOW|NOW)' "$work/dynamic.out" ||
  fail "the executable is not linked with BIND_NOW (partial RELRO)"
grep -q ' __stack_chk_fail@' "$work/symbols.out" || fail "the executable has no stack protector"
grep -Eq ' __[a-z0-9_]+_chk@' "$work/symbols.out" || fail "the executable calls no fortified function"
say "hardening: full RELRO, BIND_NOW, stack protector, fortified calls"

# A member of the group (a recorder, here nobody) adds files, but can neither rename one over
# the executable or the configuration nor remove them: the directory is sticky.
as_member() { # shell command, with the directory as $1
  setpriv --reuid=65534 --regid=65534 --groups="$gid" --no-new-privs -- sh -c "umask 007; $1" sh "$dir"
}
exe_sum="$(sha256sum <"$exe")"
conf_sum="$(sha256sum <"$conf")"
for target in "$name" configstorage.ini; do
  as_member 'printf planted >"$1/.planted"' || fail "a group member cannot add a file"
  if as_member "mv -f \"\$1/.planted\" \"\$1/$target\"" 2>/dev/null; then
    fail "a group member replaced $target"
  fi
  if as_member "rm -f \"\$1/$target\"" 2>/dev/null; then
    fail "a group member removed $target"
  fi
  as_member 'rm "$1/.planted"' || fail "a group member cannot remove its own file"
done
[ "$(sha256sum <"$exe")" = "$exe_sum" ] && [ "$(sha256sum <"$conf")" = "$conf_sum" ] ||
  fail "the executable or the configuration changed"
say "a group member replaces or removes neither the executable nor the configuration"

# The group, or the group and the account, made before the package (an operator who made the
# recorder's group first; an earlier install): postinst uses them as they are.
for made in group account; do
  other="$work/root-$made"
  new_scratch "$other"
  groupadd --prefix "$other" --system "$name"
  [ "$made" = group ] || useradd --prefix "$other" --system --gid "$name" --no-create-home \
    --home-dir /nonexistent --shell /usr/sbin/nologin "$name"
  made_uid="$(account passwd "$other")"
  made_gid="$(account group "$other")"
  dpkg_in "$other" -i "$deb"
  other_uid="$(account passwd "$other")"
  [ -n "$other_uid" ] || fail "$made made first: postinst made no account"
  [ -z "$made_uid" ] || [ "$other_uid" = "$made_uid" ] || fail "$made made first: a new account"
  [ "$(account group "$other")" = "$made_gid" ] || fail "$made made first: a new group"
  [ "$(awk -F: -v n="$name" '$1 == n { print $4 }' "$other/etc/passwd")" = "$made_gid" ] ||
    fail "$made made first: the account's group is not $name"
  check_stat "$other/opt/$name" "$other_uid:$made_gid 3770"
  say "$made made before the package: kept, and the package configured"
done

# ---------------------------------------------------------------- 4. systemd-analyze
# verify follows the unit's references (its executable, /bin/kill, the targets) inside a root:
# the installed files plus this machine's own units and kill.
verify="$work/verify"
mkdir -p "$verify/usr/bin" "$verify/usr/lib/systemd" "$verify/opt/$name"
ln -s usr/bin "$verify/bin"
ln -s usr/lib "$verify/lib"
cp -a /usr/lib/systemd/system "$verify/usr/lib/systemd/"
cp "$scratch/usr/lib/systemd/system/$name.service" "$verify/usr/lib/systemd/system/"
cp /bin/kill "$verify/usr/bin/kill"
cp "$exe" "$verify/opt/$name/"
say "systemd-analyze verify $name.service"
systemd-analyze verify --root="$verify" "$name.service" >"$work/verify.out" 2>&1 ||
  { cat "$work/verify.out" >&2; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.out" ] || { cat "$work/verify.out" >&2; fail "systemd-analyze verify warns"; }
say "systemd-analyze security $name.service"
systemd-analyze security --offline=yes --no-pager "$scratch/usr/lib/systemd/system/$name.service" \
  >"$work/security.out" 2>&1 || true
cat "$work/security.out"
grep -Eq 'Overall exposure level for .*: [0-9.]+ (OK|SAFE|PERFECT)' "$work/security.out" ||
  fail "exposure level worse than OK"

# ---------------------------------------------------------------- 5. run the installed daemon
got_version="$("${emulator[@]}" "$exe" --version)"
build_id="${got_version##*(build }"
build_id="${build_id%)}"
[ "$got_version" = "$name $version (build $build_id)" ] ||
  fail "--version says '$got_version', the package $version"
dpkg-deb -f "$deb" Description | grep -qF "Build $build_id." || fail "the package names another build"
say "$got_version"

say "starting a private MariaDB and the local cloud"
private_db_start "$work/mariadb-setup.out"
device_ak="dev-$(random_text 37)"
device_sk="$(random_text 40)"
account_ak="$(random_text 40)"
account_sk="$(random_text 40)"
echo "INSERT INTO pxq_channel VALUES ('PK', 1, '$device_ak', '$device_sk', '7', 'rtsp://127.0.0.1/sub');" |
  private_db_seed

store="$work/store"
records="$work/records.jsonl"
mkdir -p "$store"
(
  umask 077
  printf '[localcloud]\nstore = %s\nbucket = pkgbucket\nupload_port = 0\nreport_port = 0\n' "$store"
  printf 'records = %s\nports_file = %s\n' "$records" "$work/ports"
  printf '[accounts]\n%s = %s\n[devices]\n%s = %s\n' "$account_ak" "$account_sk" "$device_ak" "$device_sk"
) >"$work/cloud.ini"
"$cloud_bin" --config "$work/cloud.ini" >"$work/cloud.out" 2>&1 </dev/null &
cloud_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/ports" ] && break
  sleep 0.1
done
upload_port="$(sed -n 's/^upload[_a-z]*[=: ]*\([0-9][0-9]*\).*/\1/p' "$work/ports" | head -n 1)"
report_port="$(sed -n 's/^report[_a-z]*[=: ]*\([0-9][0-9]*\).*/\1/p' "$work/ports" | head -n 1)"
[ -n "$upload_port" ] && [ -n "$report_port" ] || { cat "$work/cloud.out" >&2; fail "local cloud"; }

# The operator's configuration, edited in place: owner and mode stay as the package left them.
cat >"$conf" <<EOF
[STORAGE]
BUCKET=pkgbucket
AK=$account_ak
SK=$account_sk
[DATAMATCH]
NAME=lo
[MYSQL]
USERNAME=$(coord user)
PASSWD=$(coord password)
DATABASE=$(coord database)
[CLOUD]
UPLOAD_URL=http://127.0.0.1:$upload_port
DEVICE_API_URL=http://127.0.0.1:$report_port
[STATUS]
METRICS_FILE=$name.prom
EOF
check_stat "$conf" "$uid:$gid 600"

# A recorder running as another account (nobody) in the service's group, with umask 007
# (the upload opens a segment for reading and updating), writes under a hidden name and
# renames into place.
now_s="$(date +%s)"
segment="$(((now_s - 120) * 1000))_$(((now_s - 60) * 1000))_PK1.ts"
waiting="1700000000000_1700000060000_UNKNOWN1.ts"
record() { # file
  setpriv --reuid=65534 --regid=65534 --groups="$gid" --no-new-privs -- sh -c \
    'umask 007; head -c 18800 /dev/urandom >"$1/.rec"; mv "$1/.rec" "$1/$2"' sh "$dir" "$1"
}
record "$segment"
record "$waiting"
segment_sum="$(sha256sum <"$dir/$segment" | cut -d' ' -f1)"
check_stat "$dir/$segment" "65534:$gid 660"

# A journal an earlier version kept beside the executable (the service's own) is moved into
# the state directory; one a group member planted at a side file's name is not read.
printf 'segment-uploader report journal 1\n1 PK1 %s 60000\n' "$(((now_s - 3600) * 1000))" >"$dir/$name.reports"
chown "$uid:$gid" "$dir/$name.reports"
chmod 600 "$dir/$name.reports"
setpriv --reuid=65534 --regid=65534 --groups="$gid" --no-new-privs -- sh -c \
  'umask 007; printf "segment-uploader report journal 1\n1 PK1 4102444800000 60000\n" >"$1"' sh \
  "$dir/$name.reports.2"

say "running the installed daemon as $name ($uid:$gid) with CAP_LEASE, as the unit does"
setpriv --reuid="$uid" --regid="$gid" --clear-groups --no-new-privs \
  --inh-caps=-all,+lease --ambient-caps=-all,+lease --bounding-set=-all,+lease -- \
  env MYSQL_TCP_PORT="$(coord port)" "${emulator[@]}" "$exe" >"$work/daemon.out" 2>&1 </dev/null &
daemon_pid=$!
deadline=$((SECONDS + 60))
until [ ! -e "$dir/$segment" ] && grep -q '"outcome":"recorded"' "$records" 2>/dev/null &&
  grep -q 'segment_uploader_uploads_total{result="ok"} 1' "$dir/$name.prom" 2>/dev/null; do
  kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/daemon.out" >&2; fail "the daemon ended"; }
  [ "$SECONDS" -lt "$deadline" ] || { cat "$work/daemon.out" >&2; fail "no upload within 60 s"; }
  sleep 0.2
done
grep -q '"outcome":"stored"' "$records" || fail "the store recorded no upload"
grep -q "\"sha256\":\"$segment_sum\"" "$records" || fail "the store holds other bytes than the segment"
grep -F "upload ts ret:0 " "$work/daemon.out"
grep -F "up_ts_info ret:0" "$work/daemon.out" | head -n 1
say "uploaded byte for byte, reported and deleted (the recorder's file, by the directory's owner): $segment"
[ ! -e "$dir/$name.reports" ] || fail "the earlier journal beside the executable was not taken over"
check_stat "$dir/$name.state/reports" "$uid:$gid 600"
grep -qF "report journal: 1 reports due taken over from $dir/$name.reports" "$work/daemon.out" ||
  { cat "$work/daemon.out" >&2; fail "no line about the journal taken over"; }
grep -qF "report journal: $dir/$name.reports.2 is owned by nobody" "$work/daemon.out" ||
  { cat "$work/daemon.out" >&2; fail "the planted journal was not refused"; }
! grep -q '"start":4102444800000' "$records" || fail "a report of the planted journal went out"
[ -e "$dir/$name.reports.2" ] || fail "the planted journal was removed"
say "the earlier journal moved into $name.state; a planted one neither read nor removed"

# The metrics file, as the textfile collector would read it.
/usr/bin/python3 "$root/tests/support/read_metrics.py" "$dir/$name.prom" >"$work/metrics.out" ||
  fail "the metrics file does not parse"
cat "$dir/$name.prom"
grep -qxF "sample ${name//-/_}_build_info{build=\"$build_id\",version=\"$version\"} 1.0" "$work/metrics.out" ||
  fail "build_info does not carry version $version and build $build_id"
grep -qxF 'sample segment_uploader_backlog_files 0.0' "$work/metrics.out" ||
  fail "a segment of a known channel still counted as waiting"
grep -qxF 'sample segment_uploader_skipped_files{reason="unknown_channel"} 1.0' "$work/metrics.out" ||
  fail "the unknown channel's file is not counted as passed over"

kill -INT "$daemon_pid"
for _ in $(seq 1 150); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.2; done
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
[ "$status" -eq 0 ] || fail "SIGINT ended the daemon with status $status"
say "SIGINT: exit status 0"

# ---------------------------------------------------------------- 6. upgrade and removal
before="$(sha256sum <"$conf")"
dpkg_scratch -i "$deb"
[ "$(sha256sum <"$conf")" = "$before" ] || fail "the upgrade replaced configstorage.ini"
check_stat "$dir" "$uid:$gid 3770"
check_stat "$conf" "$uid:$gid 600"
check_stat "$dir/$name.state" "$uid:$gid 700"
say "upgrade: configuration, state directory and modes kept"

dpkg_scratch -r "$name"
[ ! -e "$exe" ] && [ ! -e "$scratch/usr/lib/systemd/system/$name.service" ] ||
  fail "removal left the package's files"
dpkg_scratch --purge "$name"
[ -f "$dir/$waiting" ] || fail "removal took the waiting segment file"
[ "$(sha256sum <"$conf")" = "$before" ] || fail "removal took the configuration"
say "remove and purge: $waiting and configstorage.ini stay"
say "passed"
