#!/usr/bin/env bash
# Runs segment-uploader's whole job on this machine: a private MariaDB seeded with camera
# channels, the local cloud (object store and device API on loopback), the daemon staged in a
# run directory, and a small recorder that writes MPEG-TS-like segment files beside it. The
# daemon's uploads and reports are shown as they happen; Ctrl-C stops everything started here.
#
#   scripts/demo.sh                      install what is missing, build, run until Ctrl-C
#   scripts/demo.sh --until-empty        end once every sample segment of the channels with a
#                                        sub-stream is uploaded and reported (non-zero exit on
#                                        time-out or when something went wrong)
#   options: --build-dir DIR             use the binaries already built in DIR (no install, no
#                                        build)
#            --run-dir DIR               stage everything in DIR (default: a new temporary one,
#                                        kept after an interactive run, removed after
#                                        --until-empty)
#            --timeout SECONDS           limit of --until-empty (default 180)
#            --https                     the local cloud serves both services over TLS with a
#                                        certificate of a private CA made for the run; the
#                                        daemon trusts that CA through CA_FILE
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
until_empty=0
build_dir=""
run_dir=""
timeout_s=180
scheme=http

while [ $# -gt 0 ]; do
  case "$1" in
    --until-empty) until_empty=1 ;;
    --build-dir) build_dir="${2:?--build-dir needs a directory}"; shift ;;
    --run-dir) run_dir="${2:?--run-dir needs a directory}"; shift ;;
    --timeout) timeout_s="${2:?--timeout needs seconds}"; shift ;;
    --https) scheme=https ;;
    -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "demo: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
  shift
done
case "$timeout_s" in '' | *[!0-9]*) echo "demo: --timeout needs whole seconds" >&2; exit 2 ;; esac

say() { printf '[demo] %s\n' "$*"; }
fail() { printf '[demo] FAILED: %s\n' "$*" >&2; exit 1; }
# stop_pid, random_text and the private MariaDB (private_db_*, coord).
# shellcheck source=scripts/lib/private-stack.sh
. "$root/scripts/lib/private-stack.sh"

# ---------------------------------------------------------------- build
if [ -z "$build_dir" ]; then
  "$root/scripts/install-deps.sh"
  build_dir="$root/build"
  say "building in $build_dir"
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" --target segment-uploader localcloud
fi
build_dir="$(cd "$build_dir" && pwd)"
daemon_bin="$build_dir/segment-uploader"
cloud_bin="$build_dir/localcloud"
[ -x "$daemon_bin" ] || fail "no daemon at $daemon_bin"
[ -x "$cloud_bin" ] || fail "no local cloud at $cloud_bin"

# ---------------------------------------------------------------- run directory and clean-up
remove_run_dir=0
if [ -z "$run_dir" ]; then
  run_dir="$(mktemp -d "${TMPDIR:-/tmp}/segup-demo.XXXXXX")"
  [ "$until_empty" -eq 1 ] && remove_run_dir=1
fi
mkdir -p "$run_dir"
run_dir="$(cd "$run_dir" && pwd)"
chmod 700 "$run_dir"
db_dir="$run_dir/db"
store_dir="$run_dir/store"
daemon_dir="$run_dir/daemon"
mkdir -p "$store_dir" "$daemon_dir"

daemon_pid=""
cloud_pid=""
watch_pid=""
recorder_pid=""
db_started=0

cleanup() {
  trap - EXIT INT TERM
  stop_pid "$recorder_pid" TERM
  stop_pid "$daemon_pid" INT # the daemon stops on SIGINT after its 2-second pause
  stop_pid "$cloud_pid" TERM
  private_db_stop
  stop_pid "$watch_pid" TERM
  if [ "$remove_run_dir" -eq 1 ]; then
    rm -rf "$run_dir"
  else
    say "run directory kept: $run_dir (objects in store/, outputs in *.out)"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------- credentials of this run
# Made afresh for every run; they live only in the run directory's files (mode 600).
account_ak="demo-$(random_text 35)"
account_sk="$(random_text 40)"
bucket="demobucket"
appid="demoapp000001"

# Channels: device index code + number = device key. The third has no sub-stream, so its
# files are left where they are.
channel_codes=(GW01 GW01 GW01)
channel_numbers=(1 2 3)
channel_indexes=(1 2 3)
channel_rtsp=("rtsp://127.0.0.1/gw01/1/sub" "rtsp://127.0.0.1/gw01/2/sub" "")
declare -a device_ak device_sk
for i in 0 1 2; do
  device_ak[i]="dev-$(random_text 37)"
  device_sk[i]="$(random_text 40)"
done

# ---------------------------------------------------------------- database
say "starting a private MariaDB in $db_dir"
private_db_start "$run_dir/mariadb-setup.out"
db_port="$(coord port)"
db_user="$(coord user)"
db_password="$(coord password)"
db_name="$(coord database)"

sql_quote() { printf "'%s'" "${1//\'/\'\'}"; }
for i in 0 1 2; do
  echo "INSERT INTO pxq_channel VALUES ($(sql_quote "${channel_codes[i]}"), ${channel_numbers[i]},"
  echo "  $(sql_quote "${device_ak[i]}"), $(sql_quote "${device_sk[i]}"),"
  echo "  $(sql_quote "${channel_indexes[i]}"), $(sql_quote "${channel_rtsp[i]}"));"
done | private_db_seed
say "database $db_name on 127.0.0.1:$db_port seeded with channels GW011, GW012 and GW013 (no sub-stream)"

# ---------------------------------------------------------------- local cloud
cloud_conf="$run_dir/localcloud.ini"
ports_file="$run_dir/localcloud.ports"
records_file="$run_dir/localcloud-records.jsonl"
(
  umask 077
  {
    echo "[localcloud]"
    echo "store = $store_dir"
    echo "bucket = $bucket"
    echo "upload_port = 0"
    echo "report_port = 0"
    echo "records = $records_file"
    echo "ports_file = $ports_file"
    if [ "$scheme" = https ]; then
      echo "tls_cert = $run_dir/tls/server.pem"
      echo "tls_key = $run_dir/tls/server.key"
    fi
    echo "[accounts]"
    echo "$account_ak = $account_sk"
    echo "[devices]"
    for i in 0 1 2; do echo "${device_ak[i]} = ${device_sk[i]}"; done
  } >"$cloud_conf"
)
ca_setting=""
if [ "$scheme" = https ]; then
  say "making a private CA and the local cloud's certificate in $run_dir/tls"
  make_private_ca "$run_dir/tls"
  ca_setting="CA_FILE=$run_dir/tls/ca.pem"
fi
say "starting the local cloud"
"$cloud_bin" --config "$cloud_conf" >"$run_dir/localcloud.out" 2>&1 </dev/null &
cloud_pid=$!
for _ in $(seq 1 100); do
  [ -s "$ports_file" ] && break
  kill -0 "$cloud_pid" 2>/dev/null || { cat "$run_dir/localcloud.out" >&2; fail "local cloud ended"; }
  sleep 0.1
done
[ -s "$ports_file" ] || fail "local cloud did not tell its ports within 10 s"
upload_port="$(sed -n 's/^upload[_a-z]*[=: ]*\([0-9][0-9]*\).*/\1/p' "$ports_file" | head -n 1)"
report_port="$(sed -n 's/^report[_a-z]*[=: ]*\([0-9][0-9]*\).*/\1/p' "$ports_file" | head -n 1)"
[ -n "$upload_port" ] && [ -n "$report_port" ] || fail "unreadable ports file $ports_file"
say "object store at $scheme://127.0.0.1:$upload_port, device API at $scheme://127.0.0.1:$report_port"

# ---------------------------------------------------------------- the daemon
# Its own file name: only one instance runs per executable name.
daemon_name="segment-uploader-demo-$$"
cp "$daemon_bin" "$daemon_dir/$daemon_name"
(
  umask 077
  cat >"$daemon_dir/configstorage.ini" <<EOF
[STORAGE]
BUCKET=$bucket
AK=$account_ak
SK=$account_sk
[DATAMATCH]
NAME=lo
[APP]
APPID=$appid
[MYSQL]
USERNAME=$db_user
PASSWD=$db_password
DATABASE=$db_name
[CLOUD]
UPLOAD_URL=$scheme://127.0.0.1:$upload_port
DEVICE_API_URL=$scheme://127.0.0.1:$report_port
$ca_setting
[STATUS]
METRICS_FILE=metrics.prom
EOF
)
say "metrics (Prometheus text format) in $daemon_dir/metrics.prom, rewritten at most once a second"

# Shows what matters as it happens: the daemon's uploads, reports, sessions and errors, and
# what the local cloud accepted or refused (the per-pass lines stay in daemon.out).
touch "$run_dir/daemon.out"
tail --pid=$$ -n +1 -F "$run_dir/daemon.out" "$run_dir/localcloud.out" 2>/dev/null |
  grep --line-buffered -v -e '^up_ts_file_thread \.\. $' -e "^$daemon_dir/\$" -e '^==> ' \
    -e '^ts  ' -e '^$' &
watch_pid=$!

say "starting $daemon_name in $daemon_dir"
(cd "$daemon_dir" && exec env MYSQL_TCP_PORT="$db_port" "./$daemon_name" \
  >>"$run_dir/daemon.out" 2>&1 </dev/null) &
daemon_pid=$!

# ---------------------------------------------------------------- the recorder
# Writes finished segments one after another, as a recorder does: each under a hidden name
# first (the daemon passes over names beginning with "."), then renamed into place.
write_segment() { # name packets
  local tmp="$daemon_dir/.rec-$1"
  perl -e '
    my ($n) = @ARGV;
    for my $i (0 .. $n - 1) {
      # sync byte, PID 0x100, payload only with a continuity counter, then 184 stuffing bytes
      print pack("CnC", 0x47, 0x0100, 0x10 | ($i & 15)), chr(0xff) x 184;
    }' "$2" >"$tmp"
  mv "$tmp" "$daemon_dir/$1"
}

now_ms="$(($(date +%s) * 1000))"
t0=$((now_ms - 3600000))
min=60000
# name: start_end_devicekey.ts, times in ms. GW011: three consecutive 4-minute segments
# continue one session (240000, 480000, 720000 ms); after a 30-second gap the session, now
# past ten minutes, rotates. GW012: two consecutive 1-minute segments share a session.
# GW013 has no sub-stream URL: its segment stays.
segments=(
  "${t0}_$((t0 + 4 * min))_GW011.ts"
  "$((t0 + 4 * min))_$((t0 + 8 * min))_GW011.ts"
  "$((t0 + 8 * min))_$((t0 + 12 * min))_GW011.ts"
  "$((t0 + 12 * min + 30000))_$((t0 + 16 * min))_GW011.ts"
  "${t0}_$((t0 + min))_GW012.ts"
  "$((t0 + min))_$((t0 + 2 * min))_GW012.ts"
  "${t0}_$((t0 + min))_GW013.ts"
)
uploadable=6
expected="$run_dir/expected"
printf '%s\n' "${segments[@]:0:$uploadable}" >"$expected"

(
  for s in "${segments[@]}"; do
    # about 3 s of a 0.5 Mbit/s stream
    write_segment "$s" 1000
    # the next segment once this one is gone (or after 4 s): one segment at a time per run
    for _ in $(seq 1 40); do
      [ -e "$daemon_dir/$s" ] || break
      sleep 0.1
    done
  done
) &
recorder_pid=$!

if [ "$until_empty" -eq 0 ]; then
  say "running; press Ctrl-C to stop everything"
  wait "$daemon_pid" || true
  daemon_pid=""
  exit 0
fi

# ---------------------------------------------------------------- --until-empty
deadline=$(($(date +%s) + timeout_s))
reported() { grep -c '^up_ts_info ret:0 ' "$run_dir/daemon.out" 2>/dev/null || true; }
while :; do
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended early; see $run_dir/daemon.out"
  left=0
  while read -r s; do
    [ -e "$daemon_dir/$s" ] && left=$((left + 1))
  done <"$expected"
  if ! kill -0 "$recorder_pid" 2>/dev/null && [ "$left" -eq 0 ] &&
    [ "$(reported)" -ge "$uploadable" ]; then
    break
  fi
  [ "$(date +%s)" -lt "$deadline" ] || fail "time-out after ${timeout_s}s: $left sample segments left"
  sleep 0.2
done

problems=0
while read -r s; do
  start="${s%%_*}"
  rest="${s#*_}"
  end="${rest%%_*}"
  if ! find "$store_dir" -type f -path "*/ts/${start}-${end}-*.ts" | grep -q .; then
    echo "[demo] not in the store: $s" >&2
    problems=1
  fi
done <"$expected"
[ -e "$daemon_dir/${segments[6]}" ] || { echo "[demo] the GW013 segment was taken" >&2; problems=1; }
# The metrics file as monitoring reads it, once it counts every upload.
metrics="$daemon_dir/metrics.prom"
for _ in $(seq 1 50); do
  grep -qx "segment_uploader_uploads_total{result=\"ok\"} $uploadable" "$metrics" 2>/dev/null && break
  sleep 0.1
done
say "metrics file $metrics:"
grep -v '^#' "$metrics" 2>/dev/null || echo "[demo] no metrics file" >&2
grep -qx "segment_uploader_uploads_total{result=\"ok\"} $uploadable" "$metrics" 2>/dev/null ||
  { echo "[demo] the metrics file does not count $uploadable uploads" >&2; problems=1; }
if /usr/bin/python3 -c 'import prometheus_client' 2>/dev/null &&
  ! /usr/bin/python3 "$root/tests/support/read_metrics.py" "$metrics" >/dev/null; then
  echo "[demo] the Prometheus parser rejects the metrics file" >&2
  problems=1
fi
daemon_outputs=("$run_dir/daemon.out" "$daemon_dir/$daemon_name.log")
# Secret keys verbatim, or an upload token (access key, ":", its 28-character signature).
if grep -qF -e "$account_sk" -e "${device_sk[0]}" -e "${device_sk[1]}" "${daemon_outputs[@]}" \
  2>/dev/null || grep -qE "$account_ak:[A-Za-z0-9_=-]{28}" "${daemon_outputs[@]}" 2>/dev/null; then
  echo "[demo] a secret key or token appeared in the daemon's output" >&2
  problems=1
fi
[ "$problems" -eq 0 ] || fail "see above"
say "done: $uploadable segments uploaded and reported; the GW013 segment stayed"
