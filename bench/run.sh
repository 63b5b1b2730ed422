#!/usr/bin/env bash
# The segment-uploader benchmark: the daemon side by side with curl and with the loopback
# limit, on the same data and the same sink, several runs; plus the idle daemon and one scan
# pass over crowded directories. Writes a Markdown report.
#
#   bench/run.sh                     install nginx (and ffmpeg) when missing, build, run
#                                    everything (3 runs; the recorder series once)
#   bench/run.sh --journal           only the report journal's cost (bench_journal_cost: load
#                                    time of 20k/40k/80k due reports, flushes and bytes written
#                                    to book 5,000 stored segments with the device API healthy
#                                    and down); no nginx, no database, a few seconds
#   bench/run.sh --smoke             tiny data set, one run, a few seconds: checks that the
#                                    benchmark starts (exit 77 = skipped when nginx is missing)
#   options: --runs N                runs per data set (default 3)
#            --build-dir DIR         use the binaries already built in DIR (no install, no build)
#            --work-dir DIR          stage everything in DIR (default: a new temporary one,
#                                    removed at the end)
#            --report FILE           write the Markdown report there too (default: only stdout)
#            --idle-seconds N        length of the idle measurement (default 30)
#            --outage-seconds N      length of the store outage in the recovery series (default 30)
#            --only-backlog          run only the backlog series (below), with its own report
#            --backlog-seconds N     length of each CPU measurement of the backlog series (default 60)
#            --only-wan              run only the wide-area series (below), with its own report
#            --only-64k              run only the loopback 64 KiB series (3,000 files), daemon
#                                    and one curl over http and over https, and one curl doing
#                                    both exchanges per file (curl-one-job), --runs times with
#                                    the order turning; prints each pair's ratios and the
#                                    targets against curl-one-job
#            --callgrind             with --only-64k: one run of 300 files through the http
#                                    daemon under valgrind's callgrind (counters zeroed after
#                                    start-up, dumped after the last report's answer); prints
#                                    the instructions per file (they do not move with the load)
#            --only-recorder         run only the recorder series (below), with its own report;
#                                    with --smoke: 2 cameras for 8 s, to check that it works
#            --recorder-seconds N    how long the cameras record in each recorder run (default 60)
#            --recorder-delay-ms N   the recorder link's one-way delay (default 30: 60 ms round trip)
#
# What runs: nginx (from Debian's packages) in a private prefix on a free loopback port,
# answering 200 to every POST after reading the whole body; a private MariaDB seeded with
# the benchmark channel; the daemon staged in its own directory with its upload and device
# API addresses pointing at nginx. Data sets of random bytes with segment names: 3,000 x 64 KiB
# (200 distinct files, each sent 15 times), 800 x 2 MiB (50 distinct, 16 times), 30 x 32 MiB
# (10 distinct, 3 times), 4 x 256 MiB (2 distinct, twice), read into the page cache before
# each series; curl-each and curl-job take only the distinct files. nginx also listens with
# TLS on a second port, with a certificate of a private CA made for the run; a
# second daemon (CA_FILE of that CA) uploads the 64 KiB, 2 MiB and 32 MiB series over https,
# and a third one, capped at MAX_UPLOAD_KBPS=2048, uploads 3 x 32 MiB over http. Tools:
#   daemon     the files appear at once (renamed in); time until the directory holds none,
#              and the active span from the first upload's start to the last report's answer
#              (nginx access log, millisecond times); peak memory VmHWM, reset per series
#   curl-each  curl -F with the same seven fields, one process per file (upload only)
#   curl-job   per file what the daemon does: curl -F upload, rm, HMAC-SHA1 signature with
#              openssl, curl POST of the report (64 KiB series only)
#   curl-one   one curl process for all files (--next)
#   curl-one-job   one curl process doing the daemon's two exchanges for every file over kept
#              connections (--next): the upload form, then the signed report; the reports'
#              bodies and signatures are made before the timing (64 KiB series only)
#   limit      bench_limit_post: minimal POST of each file's bytes (read and send in 1 MiB
#              steps; BENCH_LIMIT_SENDFILE=1 uses sendfile), one connection per file
#   daemon-https, curl-one-https   the same over https (64 KiB, 2 MiB and 32 MiB only)
#   daemon-capped   the capped daemon; each upload's rate from nginx's request time
# The daemons' CPU time per series (uploads and reports, from schedstat) is set against one
# curl process's (user + system) for the same files.
# Recovery series: a 1,000-file backlog of 4 KiB files drained by the daemon with the sink up,
# and the same backlog appearing while the sink is stopped (connections refused) for the
# outage; then the sink starts again on its port. Upload attempts, output lines and CPU during
# the outage, the time from the sink's return to the first upload and until the backlog is
# drained, against the healthy drain.
# Backlog series: a daemon with the metrics file on whose object store answers 503 to every
# upload (a third nginx port), with 1,000, 10,000 and 100,000 segment files of 1 KiB waiting:
# its CPU share over --backlog-seconds once the metrics file counts them all, and its peak
# memory. Then a daemon with a healthy store and the metrics file on drains 1,000 and 100,000
# such files renamed in at once: files per second from the first rename to the empty directory,
# and peak memory.
# Wide-area series (--only-wan): the daemon's uploads and reports go through bench_link_relay,
# a user-space link of 100 ms round trip (50 ms one way on every byte) and 50 Mbit/s each way
# shared by all connections (the kernel here has no netem), in front of the same nginx sink.
# Sets: 16 channels x 4 x 2 MiB, 16 channels x 20 x 64 KiB, 1 channel x 20 x 2 MiB, renamed
# in at once; each run has TRANSFERS=4 and TRANSFERS=1 back to back. Time until the directory
# holds none, files per second, goodput against the link's rate, and peak memory (VmHWM).
# Recorder series (--only-recorder; also the last series of a full run): 8, then 16 cameras
# started together, each a real ffmpeg process (Debian's package: lavfi testsrc2 at 320x240,
# libx264 at a constant 2 Mbit/s, 2-second MPEG-TS segments; one process per camera, about
# 3 % of a core each, so 16 take half a core) writing into a stage; bench/recorder.py renames
# each segment into the daemon's directory as <start_ms>_<end_ms>_BENCH<n>.ts the moment
# ffmpeg closes it (inotify). The daemon (default TRANSFERS and QUIET_SECONDS) sends through
# bench_link_relay at --recorder-delay-ms one way (60 ms round trip by default, as the
# wide-area series names its link by its round trip) and 50 Mbit/s, for --recorder-seconds.
# Freshness of each segment (its rename to the store's 200, nginx's access log) as p50 / p95 /
# max, the backlog sampled every second (first and last quarter, slope), the daemon's CPU per
# segment (schedstat, from the cameras' start until the last report's answer), its peak memory
# (VmHWM) and its "still being written" lines.
# Every traffic stays on 127.0.0.1.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
smoke=0
journal_only=0
runs=3
build_dir=""
work_dir=""
report=""
idle_s=30
outage_s=30
recovery_files=1000
only_backlog=0
only_wan=0
only_64k=0
callgrind=0
backlog_s=60
only_recorder=0
recorder_s=60
recorder_delay_ms=30 # one way
seq_ms=1700000000000 # start of the next segment name; never reused within a benchmark

while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --journal) journal_only=1 ;;
    --runs) runs="${2:?--runs needs a number}"; shift ;;
    --build-dir) build_dir="${2:?--build-dir needs a directory}"; shift ;;
    --work-dir) work_dir="${2:?--work-dir needs a directory}"; shift ;;
    --report) report="${2:?--report needs a file}"; shift ;;
    --idle-seconds) idle_s="${2:?--idle-seconds needs seconds}"; shift ;;
    --outage-seconds) outage_s="${2:?--outage-seconds needs seconds}"; shift ;;
    --only-backlog) only_backlog=1 ;;
    --only-wan) only_wan=1 ;;
    --only-64k) only_64k=1 ;;
    --callgrind) callgrind=1 ;;
    --only-recorder) only_recorder=1 ;;
    --recorder-seconds) recorder_s="${2:?--recorder-seconds needs seconds}"; shift ;;
    --recorder-delay-ms) recorder_delay_ms="${2:?--recorder-delay-ms needs milliseconds}"; shift ;;
    --backlog-seconds) backlog_s="${2:?--backlog-seconds needs seconds}"; shift ;;
    -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "bench: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
  shift
done
for n in "$runs" "$idle_s" "$outage_s" "$backlog_s" "$recorder_s"; do
  case "$n" in '' | *[!0-9]* | 0) echo "bench: --runs, --idle-seconds, --outage-seconds, --backlog-seconds and --recorder-seconds need whole numbers above 0" >&2; exit 2 ;; esac
done
case "$recorder_delay_ms" in '' | *[!0-9]*) echo "bench: --recorder-delay-ms needs a whole number" >&2; exit 2 ;; esac
backlog_waiting=(1000 10000 100000)
backlog_drains=(1000 100000)
wait_limit_s=900 # longest wait for the daemon to drain one series
if [ "$smoke" -eq 1 ]; then
  runs=1
  idle_s=2
  wait_limit_s=30
  outage_s=3
  recovery_files=20
  backlog_s=2
  backlog_waiting=(50 200)
  backlog_drains=(50 200)
fi
recorder_cameras=(8 16)
if [ "$smoke" -eq 1 ]; then
  recorder_cameras=(2)
  recorder_s=8
fi
# The recorder series runs alone, or last in a full run; the smoke run (the test command's)
# leaves it out, so that the test command needs no ffmpeg.
with_recorder=0
if [ "$only_recorder" -eq 1 ] ||
  [ $((smoke + only_backlog + only_wan + only_64k)) -eq 0 ]; then
  with_recorder=1
fi

say() { printf '[bench] %s\n' "$*" >&2; }

if [ "$journal_only" -eq 1 ]; then
  if [ -z "$build_dir" ]; then
    build_dir="$root/build-bench-release"
    say "building in $build_dir"
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build_dir" -j 2 --target bench_journal_cost >/dev/null
  fi
  journal_dir="$(mktemp -d)"
  "$build_dir/bench/bench_journal_cost" "$journal_dir" | tee ${report:+"$report"}
  rm -rf "$journal_dir"
  exit 0
fi
# Sleeps without starting a process, so waiting loops take no CPU from what is measured.
exec {snooze_fd}<> <(:)
snooze() { read -r -t "$1" -u "$snooze_fd" _ || true; }
fail() { printf '[bench] FAILED: %s\n' "$*" >&2; exit 1; }
# stop_pid, random_text and the private MariaDB (private_db_*, coord).
# shellcheck source=scripts/lib/private-stack.sh
. "$root/scripts/lib/private-stack.sh"
now_ns() { date +%s%N; }

# ---------------------------------------------------------------- packages
find_nginx() { command -v nginx 2>/dev/null || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true; }
extra_packages=(python3 time openssl)
[ -n "$(find_nginx)" ] || extra_packages+=(nginx-light)
[ "$with_recorder" -eq 0 ] || extra_packages+=(ffmpeg)
missing=()
# As this machine's own architecture (or architecture-independent): a machine with a second
# architecture prints one line per installed one.
native_arch="$(dpkg --print-architecture)"
for p in "${extra_packages[@]}"; do
  dpkg-query -W -f='${Architecture} ${Status}\n' "$p" 2>/dev/null |
    grep -Eqx "($native_arch|all) install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$smoke" -eq 1 ]; then
    say "skipped: missing ${missing[*]} (bench/run.sh without --smoke installs them)"
    exit 77
  fi
  say "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # Keep package scripts from starting nginx as a system service.
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ] && [ "$(id -u)" -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  install_rc=0
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || install_rc=$?
  [ "$made_policy" -eq 0 ] || rm -f /usr/sbin/policy-rc.d
  [ "$install_rc" -eq 0 ] || fail "could not install ${missing[*]}"
fi
nginx_bin="$(find_nginx)"
[ -n "$nginx_bin" ] || fail "nginx not found"

# ---------------------------------------------------------------- build
if [ -z "$build_dir" ]; then
  build_dir="$root/build-bench-release"
  say "building in $build_dir"
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" -j 2 --target segment-uploader bench_limit_post bench_scan_pass \
    bench_link_relay >/dev/null
fi
build_dir="$(cd "$build_dir" && pwd)"
daemon_bin="$build_dir/segment-uploader"
limit_bin="$build_dir/bench/bench_limit_post"
scan_bin="$build_dir/bench/bench_scan_pass"
relay_bin="$build_dir/bench/bench_link_relay"
for b in "$daemon_bin" "$limit_bin" "$scan_bin" "$relay_bin"; do
  [ -x "$b" ] || fail "missing $b (build the targets segment-uploader bench_limit_post bench_scan_pass bench_link_relay)"
done

# ---------------------------------------------------------------- work directory and clean-up
remove_work_dir=0
if [ -z "$work_dir" ]; then
  work_dir="$(mktemp -d "${TMPDIR:-/tmp}/segup-bench.XXXXXX")"
  remove_work_dir=1
fi
mkdir -p "$work_dir"
work_dir="$(cd "$work_dir" && pwd)"
chmod 700 "$work_dir"
ngx_dir="$work_dir/nginx"
db_dir="$work_dir/db"
daemon_dir="$work_dir/daemon"
tls_daemon_dir="$work_dir/daemon-tls"
cap_daemon_dir="$work_dir/daemon-cap"
cap_kbps=2048
# Peak memory allowed to a daemon with four transfers (the default, and the wide-area series'):
# 16 MiB, and 2 MiB for each transfer beyond the first.
rss_bound_kib=$(((16 + 3 * 2) * 1024))
data_dir="$work_dir/data"
job_dir="$work_dir/job"
results="$work_dir/results.tsv"
mkdir -p "$ngx_dir/body" "$ngx_dir/empty" "$daemon_dir" "$data_dir" "$job_dir"
: >"$results"

daemon_pid=""
tls_daemon_pid=""
cap_daemon_pid=""
backlog_pids=()
wan_daemon_pid=""
relay_pid=""
rec_daemon_pid=""
stamp_pid=""
nginx_pid=""
db_started=0

cleanup() {
  trap - EXIT INT TERM
  stop_pid "$daemon_pid" INT
  stop_pid "$tls_daemon_pid" INT
  stop_pid "$cap_daemon_pid" INT
  for p in "${backlog_pids[@]}"; do stop_pid "$p" INT; done
  stop_pid "$wan_daemon_pid" INT
  stop_pid "$rec_daemon_pid" INT
  stop_pid "$stamp_pid" TERM
  stop_pid "$relay_pid" TERM
  stop_pid "$nginx_pid" QUIT
  private_db_stop
  if [ "$remove_work_dir" -eq 1 ]; then rm -rf "$work_dir"; else say "work directory kept: $work_dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------- the sink: nginx
# One process (no master), so nothing changes user. "return 200" alone would answer before
# the body is read (nginx discards it afterwards), so the body is read first by the mirror
# step (mirror_request_body, into memory: client_body_buffer_size), then the static handler
# finds nothing in the empty root and error_page turns that into 200. The access log's
# $request_length shows each body was read whole; run_* check it for every upload.
start_nginx() {
  local port tls_port try
  for try in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    tls_port=$((port + 1))
    fail_port=$((port + 2))
    cat >"$ngx_dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $ngx_dir/error.log crit;
pid $ngx_dir/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  log_format bench '\$msec \$request_time \$request_length \$status \$request_method \$uri';
  client_body_temp_path $ngx_dir/body;
  client_max_body_size 0;
  client_body_buffer_size 512m;
  keepalive_requests 100000;
  proxy_temp_path $ngx_dir/body;
  fastcgi_temp_path $ngx_dir/body;
  uwsgi_temp_path $ngx_dir/body;
  scgi_temp_path $ngx_dir/body;
  server {
    listen 127.0.0.1:$port;
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $tls_dir/server.pem;
    ssl_certificate_key $tls_dir/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    access_log $ngx_dir/access.log bench;
    root $ngx_dir/empty;
    log_not_found off;
    location / {
      mirror /read-body;
      mirror_request_body on;
      error_page 403 404 405 =200 @answer;
    }
    location = /read-body { internal; return 204; }
    location @answer { return 200; }
  }
  server {
    listen 127.0.0.1:$fail_port;
    access_log off;
    location / { return 503; }
  }
}
EOF
    "$nginx_bin" -p "$ngx_dir" -c "$ngx_dir/nginx.conf" -e "$ngx_dir/error.log" \
      >"$ngx_dir/nginx.out" 2>&1 </dev/null &
    nginx_pid=$!
    for _ in $(seq 1 50); do
      if curl -s -o /dev/null -X POST --max-time 1 "http://127.0.0.1:$port/" 2>/dev/null &&
        curl -s -o /dev/null -X POST --max-time 1 --cacert "$tls_dir/ca.pem" \
          "https://127.0.0.1:$tls_port/" 2>/dev/null; then
        sink_port=$port
        tls_sink_port=$tls_port
        return 0
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_pid "$nginx_pid" QUIT
    nginx_pid=""
  done
  cat "$ngx_dir/nginx.out" "$ngx_dir/error.log" >&2 2>/dev/null || true
  fail "nginx did not start on a free port"
}
# The recovery series stops the sink and starts it again on the same port.
restart_nginx() {
  "$nginx_bin" -p "$ngx_dir" -c "$ngx_dir/nginx.conf" -e "$ngx_dir/error.log" \
    >>"$ngx_dir/nginx.out" 2>&1 </dev/null &
  nginx_pid=$!
  for _ in $(seq 1 200); do
    curl -s -o /dev/null -X POST --max-time 1 "http://127.0.0.1:$sink_port/bench-probe" 2>/dev/null && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    snooze 0.01
  done
  fail "nginx did not start again on port $sink_port"
}
tls_dir="$work_dir/tls"
make_private_ca "$tls_dir"
start_nginx
sink="http://127.0.0.1:$sink_port"
tls_sink="https://127.0.0.1:$tls_sink_port"
access_log="$ngx_dir/access.log"
say "sink: nginx at $sink and $tls_sink"

# ---------------------------------------------------------------- database
say "starting a private MariaDB"
private_db_start "$work_dir/mariadb-setup.out"
device_ak="bench-$(random_text 30)"
device_sk="$(random_text 40)"
device_key="BENCH1"
channel_rows() { # first last: the INSERT statements of channels BENCH<first> to BENCH<last>
  local n
  for n in $(seq "$1" "$2"); do
    echo "INSERT INTO pxq_channel VALUES ('BENCH', $n, '$device_ak', '$device_sk', '$n',"
    echo "  'rtsp://127.0.0.1/bench/$n/sub');"
  done
}
# The wide-area and recorder series' channels are BENCH1 to BENCH16; a full run adds the
# other fifteen just before its recorder series (add_channels), so the earlier series see one.
channels_seeded=1
[ $((only_wan + only_recorder)) -eq 0 ] || channels_seeded=16
channel_rows 1 "$channels_seeded" | private_db_seed
add_channels() { # last: adds BENCH<channels_seeded + 1> to BENCH<last> to the running database
  channel_rows $((channels_seeded + 1)) "$1" |
    "$(command -v mariadb || command -v mysql)" --no-defaults --protocol=socket \
      --socket="$(coord socket)" -uroot "$(coord database)" || fail "could not add channels"
  channels_seeded="$1"
}

# ---------------------------------------------------------------- the daemons
# Each in its own directory under its own file name (one instance runs per name): the daemon
# of the http series, the one of the https series and the capped one.
# The [UPLOAD] lines come from daemon_upload_settings (QUIET_SECONDS=0 unless a caller's local
# says otherwise); with stamp_output=1 each output line is written behind its arrival time
# (bench/recorder.py stamp, its pid in stamp_pid).
daemon_upload_settings=(QUIET_SECONDS=0)
stamp_output=0
start_bench_daemon() { # name directory cloud-settings...; sets started_pid
  local name="$1" dir="$2" setting out="$2.out"
  shift 2
  mkdir -p "$dir"
  cp "$daemon_bin" "$dir/$name"
  (
    umask 077
    cat >"$dir/configstorage.ini" <<EOF
[STORAGE]
BUCKET=benchbucket
AK=bench-account-$(random_text 20)
SK=$(random_text 40)
[DATAMATCH]
NAME=lo
[APP]
APPID=benchapp0001
[MYSQL]
USERNAME=$(coord user)
PASSWD=$(coord password)
DATABASE=$(coord database)
[UPLOAD]
EOF
    for setting in "${daemon_upload_settings[@]}" "[CLOUD]" "$@"; do
      echo "$setting" >>"$dir/configstorage.ini"
    done
  )
  if [ "$stamp_output" -eq 1 ]; then
    rm -f "$dir.pipe"
    mkfifo -m 600 "$dir.pipe"
    python3 "$root/bench/recorder.py" stamp <"$dir.pipe" >"$dir.out" &
    stamp_pid=$!
    out="$dir.pipe"
  fi
  say "starting $name in $dir"
  (cd "$dir" && exec env MYSQL_TCP_PORT="$(coord port)" "${daemon_wrapper[@]}" "./$name" \
    >"$out" 2>&1 </dev/null) &
  started_pid=$!
  for _ in $(seq 1 $((${#daemon_wrapper[@]} > 0 ? 1200 : 100))); do
    grep -q "the number of the result is $channels_seeded" "$dir.out" 2>/dev/null && break
    kill -0 "$started_pid" 2>/dev/null || { tail -20 "$dir.out" >&2; fail "$name ended"; }
    sleep 0.1
  done
  grep -q "the number of the result is $channels_seeded" "$dir.out" || fail "$name did not load the channels"
}
# The smoke run keeps the http daemon's wait for the sink's return short (the recovery series);
# a full run uses the default cap.
retry_setting=()
[ "$smoke" -eq 0 ] || retry_setting=("RETRY_MAX_SECONDS=2")
daemon_wrapper=()
if [ $((only_backlog + only_wan + only_recorder)) -eq 0 ]; then
  [ "$callgrind" -eq 0 ] || daemon_wrapper=(valgrind --tool=callgrind --instr-atstart=no
    "--callgrind-out-file=$work_dir/callgrind.out.%p")
  start_bench_daemon "segup-bench-$$" "$daemon_dir" "UPLOAD_URL=$sink/" "DEVICE_API_URL=$sink" \
    "${retry_setting[@]}"
  daemon_pid=$started_pid
  daemon_wrapper=()
  start_bench_daemon "segup-bench-tls-$$" "$tls_daemon_dir" "UPLOAD_URL=$tls_sink/" \
    "DEVICE_API_URL=$tls_sink" "CA_FILE=$tls_dir/ca.pem"
  tls_daemon_pid=$started_pid
  start_bench_daemon "segup-bench-cap-$$" "$cap_daemon_dir" "UPLOAD_URL=$sink/" \
    "DEVICE_API_URL=$sink" "MAX_UPLOAD_KBPS=$cap_kbps"
  cap_daemon_pid=$started_pid
fi

# CPU time in nanoseconds summed over the process's threads (schedstat: time on CPU).
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%d", s }'; }
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
log_lines() { if [ -f "$access_log" ]; then wc -l <"$access_log"; else echo 0; fi; }

# ---------------------------------------------------------------- backlog series
# Files are written, renamed in and removed by one python process each, so that the series
# measures the daemon and not a hundred thousand child processes.
backlog_results="$work_dir/backlog.tsv"
: >"$backlog_results"
stage_small_files() { # directory count: writes count files of 1 KiB into directory/.stage
  python3 - "$1/.stage" "$2" "$seq_ms" "$device_key" <<'PY'
import os, sys
stage, count, start, key = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
os.makedirs(stage, exist_ok=True)
body = os.urandom(1024)
for i in range(count):
    t = start + i * 2000
    with open(os.path.join(stage, "%d_%d_%s.ts" % (t, t + 2000, key)), "wb") as f:
        f.write(body)
PY
  seq_ms=$((seq_ms + $2 * 2000 + 3600000))
}
move_staged() { # directory: renames everything staged into the directory, at once
  python3 - "$1" <<'PY'
import os, sys
d = sys.argv[1]
for name in os.listdir(d + "/.stage"):
    os.rename(d + "/.stage/" + name, d + "/" + name)
PY
}
remove_segments() { # directory
  python3 - "$1" <<'PY'
import os, sys
d = sys.argv[1]
for e in os.scandir(d):
    if e.name.endswith(".ts") and not e.name.startswith("."):
        os.unlink(e.path)
PY
}
metric_value() { # file name: the value of the metric line starting with name, or empty
  awk -v m="$2" '$1 == m {print $2; exit}' "$1" 2>/dev/null || true
}
run_backlog_series() {
  local dir pid n t0 t1 c0 c1 deadline
  # A store that answers 503 to every upload; the metrics file counts what waits.
  dir="$work_dir/daemon-outage"
  start_bench_daemon "segup-bench-outage-$$" "$dir" "UPLOAD_URL=http://127.0.0.1:$fail_port/" \
    "DEVICE_API_URL=$sink" "[STATUS]" "METRICS_FILE=metrics.prom"
  pid=$started_pid
  backlog_pids+=("$pid")
  for n in "${backlog_waiting[@]}"; do
    say "backlog: $n files waiting through a store outage, ${backlog_s}s"
    stage_small_files "$dir" "$n"
    echo 5 >"/proc/$pid/clear_refs"
    move_staged "$dir"
    deadline=$(($(date +%s) + 300))
    until [ "$(metric_value "$dir/metrics.prom" segment_uploader_backlog_files)" = "$n" ]; do
      [ "$(date +%s)" -lt "$deadline" ] || fail "backlog: the metrics file never counted $n files"
      snooze 0.2
    done
    snooze 2
    c0="$(cpu_ns "$pid")"
    t0="$(now_ns)"
    snooze "$backlog_s"
    c1="$(cpu_ns "$pid")"
    t1="$(now_ns)"
    printf 'outage\t%s\t%s\t%s\t%s\n' "$n" "$(awk -v c=$((c1 - c0)) -v w=$((t1 - t0)) \
      'BEGIN { printf "%.3f", 100 * c / w }')" "$(status_kib "$pid" VmHWM)" \
      "$(metric_value "$dir/metrics.prom" segment_uploader_backlog_files)" >>"$backlog_results"
    grep -q "upload ts ret:0 " "$dir.out" && fail "backlog: an upload went through the failing store"
    remove_segments "$dir"
  done
  stop_pid "$pid" INT
  # A healthy store; the metrics file on as well.
  dir="$work_dir/daemon-drain"
  start_bench_daemon "segup-bench-drain-$$" "$dir" "UPLOAD_URL=$sink/" "DEVICE_API_URL=$sink" \
    "[STATUS]" "METRICS_FILE=metrics.prom"
  pid=$started_pid
  backlog_pids+=("$pid")
  for n in "${backlog_drains[@]}"; do
    say "backlog: draining $n files"
    stage_small_files "$dir" "$n"
    echo 5 >"/proc/$pid/clear_refs"
    c0="$(cpu_ns "$pid")"
    t0="$(now_ns)"
    move_staged "$dir"
    deadline=$(($(date +%s) + wait_limit_s + 600))
    while [ -n "$(find "$dir" -maxdepth 1 -name '*.ts' -print -quit)" ]; do
      [ "$(date +%s)" -lt "$deadline" ] || fail "backlog: $n files not drained in time"
      snooze 0.05
    done
    t1="$(now_ns)"
    c1="$(cpu_ns "$pid")"
    printf 'drain\t%s\t%s\t%s\t%s\n' "$n" "$(awk -v n="$n" -v w=$((t1 - t0)) \
      'BEGIN { printf "%.1f", n / (w / 1e9) }')" "$(status_kib "$pid" VmHWM)" \
      "$(awk -v c=$((c1 - c0)) 'BEGIN { printf "%.2f", c / 1e9 }')" >>"$backlog_results"
  done
  stop_pid "$pid" INT
}
# The series' Markdown section, with the verdicts of its three targets.
backlog_report() {
  awk -F '\t' -v rss_bound_kib="$rss_bound_kib" '
    $1 == "outage" { o[++no] = $0; cpu[$2] = $3; if ($4 > peak) peak = $4 }
    $1 == "drain" { d[++nd] = $0; rate[nd] = $3; if ($4 > peak) peak = $4 }
    END {
      print "#### Backlog: a store outage with the metrics file on, and draining"
      print ""
      print "| files waiting, store answering 503 | CPU % of one core | peak RSS MiB | backlog in the metrics file |"
      print "|---|---|---|---|"
      for (i = 1; i <= no; i++) { split(o[i], f, "\t"); printf "| %d | %s | %.1f | %s |\n", f[2], f[3], f[4] / 1024, f[5] }
      print ""
      print "| files drained, healthy store | files/s | peak RSS MiB | daemon CPU s |"
      print "|---|---|---|---|"
      for (i = 1; i <= nd; i++) { split(d[i], f, "\t"); printf "| %d | %s | %.1f | %s |\n", f[2], f[3], f[4] / 1024, f[5] }
      print ""
      big = 0; for (n in cpu) if (n + 0 > big + 0) big = n
      printf "- CPU at %d waiting files <= 1 %% of one core: %s (%s %%)\n", big, (cpu[big] <= 1 ? "met" : "MISSED"), cpu[big]
      if (nd >= 2) printf "- drain rate of the largest set >= 0.8 x the smallest: %s (%.2f)\n", (rate[nd] >= 0.8 * rate[1] ? "met" : "MISSED"), rate[nd] / rate[1]
      printf "- peak RSS <= 16 MiB + 3 x 2 MiB: %s (%.1f MiB)\n", (peak <= rss_bound_kib ? "met" : "MISSED"), peak / 1024
    }' "$backlog_results"
}
# Ends a run of one series alone: report.md is the machine, the date, any further heading
# lines given, the command and the series' section; it is printed and copied to --report's path.
end_with_series_report() { # report-function command [heading-line...]
  local report_function="$1" command="$2" line
  shift 2
  {
    echo "Machine: $(nproc) x $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), Linux $(uname -r)"
    echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    for line in "$@"; do echo "$line"; done
    echo "Command: \`$command\`"
    echo
    "$report_function"
  } >"$work_dir/report.md"
  cat "$work_dir/report.md"
  [ -z "$report" ] || cp "$work_dir/report.md" "$report"
  exit 0
}
if [ "$only_backlog" -eq 1 ]; then
  run_backlog_series
  end_with_series_report backlog_report "bench/run.sh --only-backlog$([ "$smoke" -eq 1 ] && echo " --smoke")"
fi

# ---------------------------------------------------------------- wide-area series
wan_results="$work_dir/wan.tsv"
: >"$wan_results"
if [ "$smoke" -eq 1 ]; then
  wan_sets=("16chx1x2MiB 16 1 2097152" "1chx4x64KiB 1 4 65536")
else
  wan_sets=("16chx4x2MiB 16 4 2097152" "16chx20x64KiB 16 20 65536" "1chx20x2MiB 1 20 2097152")
fi
wan_delay_ms=50 # one way
wan_mbit=50
stage_wan_files() { # directory channels per-channel size: random files of BENCH1.. into .stage
  python3 - "$1/.stage" "$2" "$3" "$4" "$seq_ms" <<'PY'
import os, sys
stage, channels, per, size, start = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
os.makedirs(stage, exist_ok=True)
for c in range(1, channels + 1):
    for i in range(per):
        t = start + i * 2000
        with open(os.path.join(stage, "%d_%d_BENCH%d.ts" % (t, t + 2000, c)), "wb") as f:
            f.write(os.urandom(size))
PY
  seq_ms=$((seq_ms + $3 * 2000 + 3600000))
}
# Starts bench_link_relay in front of the sink on a free port (relay_pid, relay_port).
start_link_relay() { # one-way-delay-ms rate-mbit
  local try
  for try in $(seq 1 20); do
    relay_port=$((20000 + RANDOM % 40000))
    "$relay_bin" "$1" "$2" "$relay_port:$sink_port" >"$work_dir/relay.out" 2>&1 &
    relay_pid=$!
    snooze 0.2
    if kill -0 "$relay_pid" 2>/dev/null &&
      curl -s -o /dev/null -X POST --max-time 2 "http://127.0.0.1:$relay_port/" 2>/dev/null; then
      break
    fi
    stop_pid "$relay_pid" TERM
    relay_pid=""
  done
  [ -n "$relay_pid" ] || fail "the link relay did not start"
  say "link: bench_link_relay at 127.0.0.1:$relay_port, $1 ms one way, $2 Mbit/s"
}
run_wan_series() {
  local relay_port label channels per size run transfers dir t0 t1 hwm
  start_link_relay "$wan_delay_ms" "$wan_mbit"
  for set in "${wan_sets[@]}"; do
    read -r label channels per size <<<"$set"
    for run in $(seq 1 "$runs"); do
      for transfers in 4 1; do
        dir="$work_dir/wan-$label-$transfers-$run"
        start_bench_daemon "segup-wan-$$" "$dir" "UPLOAD_URL=http://127.0.0.1:$relay_port/" \
          "DEVICE_API_URL=http://127.0.0.1:$relay_port" "[UPLOAD]" "TRANSFERS=$transfers"
        wan_daemon_pid=$started_pid
        stage_wan_files "$dir" "$channels" "$per" "$size"
        say "wan $label TRANSFERS=$transfers run $run"
        t0="$(now_ns)"
        move_staged "$dir"
        while [ -n "$(find "$dir" -maxdepth 1 -name '*.ts' -print -quit)" ]; do
          [ $(($(now_ns) - t0)) -lt $((wait_limit_s * 1000000000)) ] || fail "wan $label did not drain"
          snooze 0.02
        done
        t1="$(now_ns)"
        hwm="$(status_kib "$wan_daemon_pid" VmHWM)"
        stop_pid "$wan_daemon_pid" INT
        wan_daemon_pid=""
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$transfers" "$run" \
          "$((channels * per))" "$((channels * per * size))" "$((t1 - t0))" "$hwm" >>"$wan_results"
        rm -rf "$dir" "$dir.out"
      done
    done
  done
  stop_pid "$relay_pid" TERM
  relay_pid=""
}
wan_report() {
  awk -F '\t' -v link="$wan_mbit" -v rss_bound_kib="$rss_bound_kib" '
    { k = $1 SUBSEP $2; n[k]++; s[k] += $6 / 1e9; files[k] = $4; bytes[k] = $5
      if ($7 > hwm[k]) hwm[k] = $7; if (!($1 in seen)) { seen[$1] = 1; order[++nl] = $1 } }
    END {
      print "#### Wide-area link: 100 ms round trip, " link " Mbit/s shared each way"
      print ""
      print "| set | TRANSFERS | runs | mean time s | files/s | goodput Mbit/s | of the link | peak RSS MiB |"
      print "|---|---|---|---|---|---|---|---|"
      for (i = 1; i <= nl; i++) for (t = 4; t >= 1; t -= 3) {
        k = order[i] SUBSEP t; if (!n[k]) continue
        sec = s[k] / n[k]; rate[k] = files[k] / sec; good[k] = bytes[k] * 8 / sec / 1e6
        printf "| %s | %d | %d | %.2f | %.2f | %.1f | %.2f | %.1f |\n", order[i], t, n[k], sec, rate[k], good[k], good[k] / link, hwm[k] / 1024
      }
      print ""
      k = "16chx4x2MiB" SUBSEP 4
      if (n[k]) printf "- 16 channels x 4 x 2 MiB, goodput >= 0.8 x the link: %s (%.2f)\n", (good[k] >= 0.8 * link ? "met" : "MISSED"), good[k] / link
      a = "16chx20x64KiB" SUBSEP 4; b = "16chx20x64KiB" SUBSEP 1
      if (n[a] && n[b]) printf "- 16 channels x 20 x 64 KiB, files/s >= 3 x TRANSFERS=1: %s (%.2f x)\n", (rate[a] >= 3 * rate[b] ? "met" : "MISSED"), rate[a] / rate[b]
      a = "1chx20x2MiB" SUBSEP 4; b = "1chx20x2MiB" SUBSEP 1
      if (n[a] && n[b]) printf "- 1 channel x 20 x 2 MiB, rate >= 0.95 x TRANSFERS=1: %s (%.2f x)\n", (rate[a] >= 0.95 * rate[b] ? "met" : "MISSED"), rate[a] / rate[b]
      peak = 0; for (k in hwm) { split(k, f, SUBSEP); if (f[2] == 4 && hwm[k] > peak) peak = hwm[k] }
      printf "- peak RSS with TRANSFERS=4 <= 16 MiB + 3 x 2 MiB: %s (%.1f MiB)\n", (peak <= rss_bound_kib ? "met" : "MISSED"), peak / 1024
    }' "$wan_results"
}
if [ "$only_wan" -eq 1 ]; then
  run_wan_series
  end_with_series_report wan_report "bench/run.sh --only-wan$([ "$smoke" -eq 1 ] && echo " --smoke") --runs $runs"
fi

# ---------------------------------------------------------------- recorder series
# Cameras started together (bench/recorder.py record), the daemon at its defaults behind the
# link relay; per camera count one row of recorder.tsv: recorder.py summary's columns, then the
# daemon's CPU in ns, its VmHWM in KiB and the recorder's line.
recorder_results="$work_dir/recorder.tsv"
: >"$recorder_results"
recorder_mbit=50
run_recorder_series() {
  local relay_port cams dir stage from cpu0 cpu1 hwm out segments deadline row
  # The channels' rows are in the database before the daemons start, so each loads them all.
  [ "$channels_seeded" -ge 16 ] || add_channels 16
  start_link_relay "$recorder_delay_ms" "$recorder_mbit"
  for cams in "${recorder_cameras[@]}"; do
    dir="$work_dir/recorder-$cams"
    stage="$work_dir/recorder-stage-$cams"
    mkdir -p "$stage"
    local daemon_upload_settings=() stamp_output=1
    start_bench_daemon "segup-rec-$$" "$dir" "UPLOAD_URL=http://127.0.0.1:$relay_port/" \
      "DEVICE_API_URL=http://127.0.0.1:$relay_port"
    rec_daemon_pid=$started_pid
    from="$(log_lines)"
    echo 5 >"/proc/$rec_daemon_pid/clear_refs"
    cpu0="$(cpu_ns "$rec_daemon_pid")"
    say "recorder: $cams cameras for ${recorder_s}s, link ${recorder_delay_ms} ms one way, ${recorder_mbit} Mbit/s"
    out="$(python3 "$root/bench/recorder.py" record --cameras "$cams" --seconds "$recorder_s" \
      --stage "$stage" --dest "$dir" --segments "$dir.segments" --backlog "$dir.backlog")" ||
      fail "recorder: $cams cameras: $out"
    segments="$(sed -n 's/.*renamed=\([0-9]*\).*/\1/p' <<<"$out")"
    # What is left drains, then every segment's report is answered.
    deadline=$(($(date +%s) + 120))
    while compgen -G "$dir/*.ts" >/dev/null; do
      [ "$(date +%s)" -lt "$deadline" ] || fail "recorder: $cams cameras: files left after the recording"
      snooze 0.05
    done
    until [ "$(awk -v from="$from" 'NR > from && $6 == "/v1/device/segments"' "$access_log" | wc -l)" -ge "$segments" ]; do
      [ "$(date +%s)" -lt "$deadline" ] || fail "recorder: $cams cameras: reports missing"
      snooze 0.05
    done
    cpu1="$(cpu_ns "$rec_daemon_pid")"
    hwm="$(status_kib "$rec_daemon_pid" VmHWM)"
    stop_pid "$rec_daemon_pid" INT
    rec_daemon_pid=""
    stop_pid "$stamp_pid" TERM
    stamp_pid=""
    row="$(python3 "$root/bench/recorder.py" summary --cameras "$cams" --segments "$dir.segments" \
      --backlog "$dir.backlog" --daemon-out "$dir.out" --access-log "$access_log" --from "$from" \
      --delay-ms "$recorder_delay_ms" 2>&1)" ||
      fail "recorder: $cams cameras: $row"
    printf '%s\t%s\t%s\t%s\n' "$row" "$((cpu1 - cpu0))" "$hwm" "$out" >>"$recorder_results"
    rm -rf "$stage"
  done
  stop_pid "$relay_pid" TERM
  relay_pid=""
}
# The series' Markdown section, with the goals' verdicts (p95 freshness at most 0.8 s for 8
# cameras and 1.6 s for 16; the backlog flat).
recorder_report() {
  awk -F '\t' -v delay="$recorder_delay_ms" -v mbit="$recorder_mbit" -v secs="$recorder_s" '
    { n++; row[n] = $0 }
    END {
      printf "#### Recorder: cameras started together, %d s, link %d ms one way (%d ms round trip), %d Mbit/s\n\n", secs, delay, 2 * delay, mbit
      print "| cameras | segments | freshness p50 / p95 / max s | backlog files, first / last quarter (mean) | backlog slope files/min | daemon CPU ms per segment | peak RSS MiB | \"still being written\" lines | failed uploads |"
      print "|---|---|---|---|---|---|---|---|---|"
      for (i = 1; i <= n; i++) {
        split(row[i], f, "\t")
        printf "| %d | %d | %.2f / %.2f / %.2f | %.1f / %.1f | %+.2f | %.2f | %.1f | %d | %d |\n", f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[17] / 1e6 / f[2], f[18] / 1024, f[10], f[11]
      }
      print ""
      print "| cameras | close to rename p95 / max ms | daemon line - store 200, median (min to max) ms | recorder CPU % of one core | largest backlog |"
      print "|---|---|---|---|---|"
      for (i = 1; i <= n; i++) {
        split(row[i], f, "\t")
        rec = f[19]; sub(/.*ffmpeg_cpu_s=/, "", rec); sub(/ .*/, "", rec)
        took = f[19]; sub(/.*seconds=/, "", took)
        printf "| %d | %.1f / %.1f | %.1f (%.1f to %.1f) | %.1f | %d |\n", f[1], f[12], f[13], f[14], f[15], f[16], 100 * rec / took, f[9]
      }
      print ""
      for (i = 1; i <= n; i++) {
        split(row[i], f, "\t")
        goal = f[1] == 8 ? 0.8 : (f[1] == 16 ? 1.6 : 0)
        if (goal) printf "- %d cameras, p95 freshness <= %.1f s: %s (%.2f s)\n", f[1], goal, (f[4] <= goal ? "met" : "MISSED"), f[4]
        printf "- %d cameras, backlog flat (last quarter <= 1.1 x first + 1 file): %s (%.1f to %.1f)\n", f[1], (f[7] <= 1.1 * f[6] + 1 ? "met" : "MISSED"), f[6], f[7]
      }
    }' "$recorder_results"
}
if [ "$only_recorder" -eq 1 ]; then
  run_recorder_series
  end_with_series_report recorder_report \
    "bench/run.sh --only-recorder$([ "$smoke" -eq 1 ] && echo " --smoke") --recorder-seconds $recorder_s --recorder-delay-ms $recorder_delay_ms" \
    "Recorder: $(ffmpeg -version | head -n 1 | cut -d' ' -f1-3)"
fi

# ---------------------------------------------------------------- the data sets' files
# Writes directory/1.bin to directory/<count>.bin, each of size random bytes, in one process: a
# child per file made writing the sets slow, and long runs of short-lived children are what
# once left bash waiting for one it had already reaped. Written in 1 MiB steps, so the 256 MiB
# files do not sit whole in this process's memory.
write_random_files() { # directory count size
  python3 - "$@" <<'PY' || fail "could not write the data files in $1"
import os, sys
directory, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(directory, exist_ok=True)
for i in range(1, count + 1):
    with open(os.path.join(directory, "%d.bin" % i), "wb") as f:
        left = size
        while left > 0:
            step = min(left, 1 << 20)
            f.write(os.urandom(step))
            left -= step
PY
}

# ---------------------------------------------------------------- the 64 KiB data (--only-64k)
if [ "$only_64k" -eq 1 ]; then
  count=3000
  distinct=200
  [ "$callgrind" -eq 0 ] || { count=300; runs=1; }
  [ "$smoke" -eq 0 ] || { count=20; distinct=5; }
  write_random_files "$data_dir/64KiB" "$distinct" 65536
fi

if [ "$only_64k" -eq 0 ]; then
# ---------------------------------------------------------------- idle
say "daemon idle for ${idle_s}s"
sleep 1
t0="$(cpu_ns "$daemon_pid")"
sleep "$idle_s"
t1="$(cpu_ns "$daemon_pid")"
# Resident memory split: the daemon's own (anonymous) pages, and proportional share (PSS)
# of the shared libraries' pages, which VmRSS counts whole.
printf 'idle\tdaemon\t1\t%s\t%s\t%s\t%s\t%s\t%s\n' "$idle_s" "$((t1 - t0))" 1000000000 \
  "$(status_kib "$daemon_pid" VmRSS)" "$(status_kib "$daemon_pid" RssAnon)" \
  "$(awk '$1 == "Pss:" {print $2}' "/proc/$daemon_pid/smaps_rollup")" >>"$results"

# ---------------------------------------------------------------- data sets
# label, files per series, size, distinct files: each set sends its distinct files over and
# over (each time under a new name), so every series runs about a second or more and its
# ratios are not noise; the tools that start one process per file take only the distinct
# files (they run for seconds already).
if [ "$smoke" -eq 1 ]; then
  series=("64KiB 10 65536 5" "2MiB 4 2097152 2")
  capped_series="2MiB 1"
else
  series=("64KiB 3000 65536 200" "2MiB 800 2097152 50" "32MiB 30 33554432 10" "256MiB 4 268435456 2")
  capped_series="32MiB 3" # the first files of the 32 MiB set
fi
say "writing the data sets"
for s in "${series[@]}"; do
  read -r label count size distinct <<<"$s"
  write_random_files "$data_dir/$label" "$distinct" "$size"
done
fi

token="bench-account:$(random_text 27)=:$(random_text 60)"
# Sets form to curl's form arguments for one file, in the shell itself: a child process per
# file would cost more than some of what is measured.
form_args() { # file key
  form=(-F "token=$token" -F "key=$2" -F "x-vr-meta-o=1700000000000"
    -F "x-vr-meta-d=2000" -F "x-vr-meta-s=c2Vzcw==" -F "x-vr-meta-c=MQ==" -F "file=@$1")
}
# Checks that the sink read every body it answered since line $1 in full (at least the file).
check_bodies() { # from_line min_bytes count
  awk -v from="$1" -v min="$2" -v want="$3" 'NR > from && $6 == "/" {
      n++; if ($3 < min || $4 != 200) bad++ }
    END { if (n != want || bad) { printf "sink saw %d uploads (want %d), %d short\n", n, want, bad; exit 1 } }' \
    "$access_log"
}

# Hard-links each source under its name into a directory and prints the sources' total size,
# all in one process: a child or two per file took minutes for thousands of files, and such a
# run of short-lived children can leave bash waiting for one it has already reaped. A name
# left over from an earlier run is replaced, as ln -f would.
link_files() { # directory count sources... names...
  python3 - "$@" <<'PY'
import os, sys
directory, n = sys.argv[1], int(sys.argv[2])
sources, names = sys.argv[3:3 + n], sys.argv[3 + n:3 + 2 * n]
if len(sources) != n or len(names) != n:
    sys.exit("link_files: %d sources and %d names, want %d of each" % (len(sources), len(names), n))
total = 0
for src, name in zip(sources, names):
    dest = os.path.join(directory, name)
    try:
        os.link(src, dest)
    except FileExistsError:
        os.unlink(dest)
        os.link(src, dest)
    total += os.stat(src).st_size
print(total)
PY
}

# The daemon of daemon_dir/daemon_pid (the http one unless a caller's locals say otherwise),
# recorded as daemon_tool.
run_daemon() { # label run files...
  local label="$1" run="$2" from names=() f n=0 bytes=0 start end hwm span deadline
  local cpu0 cpu1
  shift 2
  rm -rf "$daemon_dir/.stage"
  mkdir "$daemon_dir/.stage"
  for f in "$@"; do
    names+=("${seq_ms}_$((seq_ms + 2000))_${device_key}.ts")
    seq_ms=$((seq_ms + 2000))
    n=$((n + 1))
  done
  seq_ms=$((seq_ms + 3600000)) # a new session for every series
  bytes="$(link_files "$daemon_dir/.stage" "$n" "$@" "${names[@]}")" ||
    fail "daemon: staging the files failed"
  cat "$@" >/dev/null
  from="$(log_lines)"
  echo 5 >"/proc/$daemon_pid/clear_refs" # resets VmHWM to the current RSS
  cpu0="$(cpu_ns "$daemon_pid")"
  start="$(now_ns)"
  (cd "$daemon_dir/.stage" && mv -- "${names[@]}" ..)
  deadline=$(($(date +%s) + wait_limit_s))
  while compgen -G "$daemon_dir/*.ts" >/dev/null; do
    [ "$(printf '%(%s)T' -1)" -lt "$deadline" ] || fail "daemon: files left after $wait_limit_s s"
    snooze 0.01
  done
  end="$(now_ns)"
  hwm="$(status_kib "$daemon_pid" VmHWM)"
  # The last report is answered shortly after the last file went.
  for _ in $(seq 1 200); do
    [ "$(awk -v from="$from" 'NR > from && $6 == "/v1/device/segments"' "$access_log" | wc -l)" -ge "$n" ] && break
    sleep 0.05
  done
  cpu1="$(cpu_ns "$daemon_pid")"
  check_bodies "$from" "$(stat -c %s "$1")" "$n" || fail "daemon: the sink did not read every upload"
  span="$(awk -v from="$from" 'NR > from {
      if ($6 == "/" && (first == "" || $1 - $2 < first)) first = $1 - $2
      if ($6 == "/v1/device/segments") last = $1 }
    END { printf "%.3f", last - first }' "$access_log")"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "${daemon_tool:-daemon}" "$run" "$n" \
    "$bytes" "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')" "$span" \
    "$hwm" "$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')" >>"$results"
}

run_daemon_https() { # label run files...
  local daemon_dir="$tls_daemon_dir" daemon_pid="$tls_daemon_pid" daemon_tool=daemon-https
  run_daemon "$@"
}

# The capped daemon; besides its series row, one "cap" row with each upload's mean rate in
# KiB/s as nginx timed it (request time: from the first byte read to the answer).
run_daemon_capped() { # label run files...
  local daemon_dir="$cap_daemon_dir" daemon_pid="$cap_daemon_pid" daemon_tool=daemon-capped
  local before
  before="$(log_lines)"
  run_daemon "$@"
  awk -v from="$before" -v run="$2" -v cap="$cap_kbps" 'NR > from && $6 == "/" && $2 > 0 {
      n++; rate = $3 / $2 / 1024; sum += rate
      if (min == "" || rate < min) min = rate; if (rate > max) max = rate }
    END { printf "cap\tdaemon-capped\t%d\t%d\t%d\t%.1f\t%.1f\t%.1f\n", run, n, cap, sum / n, min, max }' \
    "$access_log" >>"$results"
}

run_curl_each() { # label run files...
  local label="$1" run="$2" f n=0 bytes start end from
  shift 2
  # The sizes are summed by one stat before the timing: a stat per file in the loop would
  # count a child process of ours against curl.
  bytes="$(stat -c %s -- "$@" | awk '{ s += $1 } END { printf "%d", s }')"
  cat "$@" >/dev/null
  from="$(log_lines)"
  start="$(now_ns)"
  for f in "$@"; do
    form_args "$f" "bench/$label/$run/$n.ts"
    curl -s -S -f -o /dev/null "${form[@]}" "$sink/" || fail "curl-each: upload failed"
    n=$((n + 1))
  done
  end="$(now_ns)"
  check_bodies "$from" "$(stat -c %s "$1")" "$n" || fail "curl-each: the sink did not read every upload"
  # Peak memory of one such process, measured apart so the timing carries no wrapper.
  local peak=0 m
  for f in "${@:1:3}"; do
    form_args "$f" "bench/mem.ts"
    m="$(/usr/bin/time -f %M curl -s -S -f -o /dev/null "${form[@]}" "$sink/" 2>&1 >/dev/null | tail -n 1)"
    [ "$m" -gt "$peak" ] && peak="$m"
  done
  printf '%s\tcurl-each\t%s\t%s\t%s\t%s\t\t%s\n' "$label" "$run" "$n" "$bytes" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')" "$peak" >>"$results"
}

# The daemon's job done by hand per file: upload, delete, sign the report, send it.
run_curl_job() { # label run files...
  local label="$1" run="$2" f n=0 bytes start end body sig copy copies=()
  shift 2
  mkdir -p "$job_dir/$run"
  # The copies it removes are links made by one process, which also sums the sizes, before the
  # timing (see link_files).
  for ((n = 0; n < $#; n++)); do copies+=("$n.ts"); done
  bytes="$(link_files "$job_dir/$run" "$#" "$@" "${copies[@]}")" || fail "curl-job: staging the files failed"
  cat "$@" >/dev/null
  n=0
  start="$(now_ns)"
  for f in "$@"; do
    copy="$job_dir/$run/$n.ts"
    form_args "$copy" "bench/$label/job/$run/$n.ts"
    curl -s -S -f -o /dev/null "${form[@]}" "$sink/" || fail "curl-job: upload failed"
    rm -f "$copy"
    body="{\"start\":$((1700000000000 + n * 2000)),\"duration\":2000,\"current\":$(date +%s%3N)}"
    sig="$(printf 'POST /v1/device/segments\nHost: 127.0.0.1:%s\nContent-Type: application/json\n\n%s' \
      "$sink_port" "$body" | openssl dgst -sha1 -hmac "$device_sk" -binary | base64)"
    curl -s -S -f -o /dev/null -H "Content-Type: application/json" \
      -H "Authorization: Corvane $device_ak:$sig" --data-binary "$body" \
      "$sink/v1/device/segments" || fail "curl-job: report failed"
    n=$((n + 1))
  done
  end="$(now_ns)"
  printf '%s\tcurl-job\t%s\t%s\t%s\t%s\t\t\n' "$label" "$run" "$n" "$bytes" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')" >>"$results"
}

run_curl_one() { # label run files...
  local label="$1" run="$2" f n=0 bytes=0 from args=() peak usage wall user system
  shift 2
  for f in "$@"; do
    [ "$n" -gt 0 ] && args+=(--next)
    form_args "$f" "bench/$label/one/$run/$n.ts"
    args+=(-s -S -f -o /dev/null "${curl_tls[@]}" "${form[@]}" "$sink/")
    n=$((n + 1))
  done
  bytes="$(stat -c %s -- "$@" | awk '{ s += $1 } END { printf "%d", s }')"
  cat "$@" >/dev/null
  from="$(log_lines)"
  usage="$(child_usage curl "${args[@]}")" || fail "curl-one failed"
  read -r wall peak user system <<<"$usage"
  check_bodies "$from" "$(stat -c %s "$1")" "$n" || fail "curl-one: the sink did not read every upload"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t\t%s\t%s\n' "$label" "${curl_tool:-curl-one}" "$run" "$n" "$bytes" \
    "$wall" "$peak" "$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.4f", u + s }')" >>"$results"
}

# The daemon's two exchanges for every file, done by one curl process over kept connections:
# the upload form, then the signed report (--next between requests, so the connections stay
# open). Its options go through a config file (-K): both requests of 3,000 files take more
# than the kernel's 2 MB of arguments. The reports' bodies (the daemon's fields, the same
# length) and signatures (HMAC-SHA1 with the device's secret key, as curl-job signs them with
# openssl; the first is checked against openssl) are made before the timing, so only curl's
# process is measured.
run_curl_one_job() { # label run files...
  local label="$1" run="$2" f i n=0 bytes from usage wall peak user system reports=() body sig
  local config="$job_dir/one-job-$run.curlrc"
  shift 2
  mapfile -t reports < <(python3 - "$sink_port" "$device_sk" "$#" <<'PY'
import base64, hashlib, hmac, sys, time
port, key, n = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
now = int(time.time() * 1000)
for i in range(n):
    start = 1700000000000 + i * 2000
    session = base64.b64encode(str(1700000000000).encode()).decode().rstrip("=")
    body = ('{ "session": "%s", "start": %d, "current": %d, "sequence": 1, "vd": 3000, '
            '"ad": 3000, "tvd": %d, "tad": %d,"frameStatus":0}' % (session, start, now, 2000 * (i + 1), 2000 * (i + 1)))
    text = "POST /v1/device/segments\nHost: 127.0.0.1:%s\nContent-Type: application/json\n\n%s" % (port, body)
    print(body + "\t" + base64.b64encode(hmac.new(key, text.encode(), hashlib.sha1).digest()).decode())
PY
  )
  [ "${#reports[@]}" -eq "$#" ] || fail "curl-one-job: the reports were not made"
  body="${reports[0]%%$'\t'*}"
  [ "${reports[0]#*$'\t'}" = "$(printf 'POST /v1/device/segments\nHost: 127.0.0.1:%s\nContent-Type: application/json\n\n%s' \
    "$sink_port" "$body" | openssl dgst -sha1 -hmac "$device_sk" -binary | base64)" ] ||
    fail "curl-one-job: the signature differs from openssl's"
  for f in "$@"; do
    form_args "$f" "bench/$label/onejob/$run/$n.ts"
    [ "$n" -eq 0 ] || echo next
    for ((i = 1; i < ${#form[@]}; i += 2)); do printf 'form = "%s"\n' "${form[i]}"; done
    printf 'silent\nshow-error\nfail\noutput = "/dev/null"\nurl = "%s/"\nnext\n' "$sink"
    body="${reports[n]%%$'\t'*}"
    sig="${reports[n]#*$'\t'}"
    printf 'silent\nshow-error\nfail\noutput = "/dev/null"\nheader = "Content-Type: application/json"\n'
    printf 'header = "Authorization: Corvane %s:%s"\ndata-binary = "%s"\nurl = "%s/v1/device/segments"\n' \
      "$device_ak" "$sig" "${body//\"/\\\"}" "$sink"
    n=$((n + 1))
  done >"$config"
  bytes="$(stat -c %s -- "$@" | awk '{ s += $1 } END { printf "%d", s }')"
  cat "$@" >/dev/null
  from="$(log_lines)"
  usage="$(child_usage curl -K "$config")" || fail "curl-one-job failed"
  read -r wall peak user system <<<"$usage"
  check_bodies "$from" "$(stat -c %s "$1")" "$n" || fail "curl-one-job: the sink did not read every upload"
  [ "$(awk -v from="$from" 'NR > from && $6 == "/v1/device/segments" && $4 == 200' "$access_log" | wc -l)" -eq "$n" ] ||
    fail "curl-one-job: not every report was answered"
  printf '%s\tcurl-one-job\t%s\t%s\t%s\t%s\t\t%s\t%s\n' "$label" "$run" "$n" "$bytes" "$wall" "$peak" \
    "$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.4f", u + s }')" >>"$results"
}

# Runs a command and prints its wall seconds, its peak RSS in KiB and its user and system CPU
# seconds, to the microsecond (GNU time rounds CPU time to 10 ms, too coarse for the small
# series); the wall time leaves out the wrapper's own start.
child_usage() {
  python3 -c 'import resource, subprocess, sys, time
t0 = time.monotonic()
rc = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL)
t1 = time.monotonic()
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.6f" % (t1 - t0), u.ru_maxrss, "%.6f" % u.ru_utime, "%.6f" % u.ru_stime)
sys.exit(rc)' "$@"
}

curl_tls=()
run_curl_one_https() { # label run files...
  local sink="$tls_sink" curl_tool=curl-one-https
  local curl_tls=(--cacert "$tls_dir/ca.pem")
  run_curl_one "$@"
}

run_limit() { # label run files...
  local label="$1" run="$2" from out
  shift 2
  cat "$@" >/dev/null
  from="$(log_lines)"
  out="$("$limit_bin" "$sink_port" / "$@")" || fail "limit: upload failed"
  check_bodies "$from" "$(stat -c %s "$1")" "$#" || fail "limit: the sink did not read every upload"
  # Its own span, first connect to last answer, is the counterpart of the daemon's.
  printf '%s\tlimit\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$run" \
    "$(sed -n 's/.*files=\([0-9]*\).*/\1/p' <<<"$out")" "$(sed -n 's/.*bytes=\([0-9]*\).*/\1/p' <<<"$out")" \
    "$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$out")" "$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$out")" \
    "$(sed -n 's/.*maxrss_kib=\([0-9]*\).*/\1/p' <<<"$out")" >>"$results"
}

# ---------------------------------------------------------------- the 64 KiB series alone
# (--only-64k): the daemon, one curl uploading and one curl doing both exchanges per file, over
# http, and the daemon and one curl over https, the order turning every run; or (--callgrind)
# the http daemon's instructions per file.
if [ "$only_64k" -eq 1 ]; then
  files=()
  for ((i = 0; i < count; i++)); do files+=("$data_dir/64KiB/$((i % distinct + 1)).bin"); done
  if [ "$callgrind" -eq 1 ]; then
    say "callgrind: $count x 64KiB through the http daemon"
    callgrind_control -i on "$daemon_pid" >/dev/null
    callgrind_control -z "$daemon_pid" >/dev/null
    wait_limit_s=1800
    run_daemon 64KiB 1 "${files[@]}"
    callgrind_control -d "$daemon_pid" >/dev/null
    callgrind_control -i off "$daemon_pid" >/dev/null
    dump="$(ls -t "$work_dir"/callgrind.out.* | head -n 1)"
    total="$(awk '/^(totals|summary):/ {print $2; exit}' "$dump")"
    echo "callgrind: $count files, $total instructions, $((total / count)) a file"
    [ -z "$report" ] || cp "$dump" "$report"
    exit 0
  fi
  for run in $(seq 1 "$runs"); do
    tools=(run_daemon run_curl_one run_curl_one_job run_daemon_https run_curl_one_https)
    say "run $run/$runs: $count x 64KiB"
    for i in "${!tools[@]}"; do
      "${tools[$(((i + run - 1) % ${#tools[@]}))]}" 64KiB "$run" "${files[@]}"
    done
  done
  # Per run: each tool's seconds (the daemon's active span) and CPU seconds, and the ratios.
  awk -F '\t' '$1 == "64KiB" {
      t = ($2 ~ /^daemon/ && $7 != "") ? $7 : $6; sec[$3, $2] = t; cpu[$3, $2] = $9; if ($3 > n) n = $3 }
    END {
      print "| run | daemon s | curl s | daemon / curl files/s | daemon-https s | curl-https s | https daemon / curl | daemon CPU s | curl CPU s | daemon CPU / curl CPU |"
      print "|---|---|---|---|---|---|---|---|---|---|"
      for (r = 1; r <= n; r++)
        printf "| %d | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f |\n", r, sec[r, "daemon"], sec[r, "curl-one"],
          sec[r, "curl-one"] / sec[r, "daemon"], sec[r, "daemon-https"], sec[r, "curl-one-https"],
          sec[r, "curl-one-https"] / sec[r, "daemon-https"], cpu[r, "daemon"], cpu[r, "curl-one"],
          cpu[r, "daemon"] / cpu[r, "curl-one"]
    }' "$results" | tee "$work_dir/report.md"
  # The daemon against one curl doing the same two exchanges per file: at least its files per
  # second, at most 0.7 x its CPU (the medians of the paired ratios decide).
  awk -F '\t' '$1 == "64KiB" {
      t = ($2 ~ /^daemon/ && $7 != "") ? $7 : $6; sec[$3, $2] = t; cpu[$3, $2] = $9; if ($3 > n) n = $3 }
    function median(a, k,   i, j, t) {
      for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    END {
      print ""
      print "| run | daemon s | curl-one-job s | daemon / curl-one-job files/s | daemon CPU s | curl-one-job CPU s | daemon CPU / curl-one-job CPU |"
      print "|---|---|---|---|---|---|---|"
      for (r = 1; r <= n; r++) {
        rate[r] = sec[r, "curl-one-job"] / sec[r, "daemon"]; share[r] = cpu[r, "daemon"] / cpu[r, "curl-one-job"]
        printf "| %d | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f |\n", r, sec[r, "daemon"], sec[r, "curl-one-job"],
          rate[r], cpu[r, "daemon"], cpu[r, "curl-one-job"], share[r]
      }
      m = median(rate, n); c = median(share, n)
      print ""
      printf "- 64 KiB: daemon files/s >= one curl doing both exchanges: %s (median %.2f)\n", (m >= 1 ? "met" : "MISSED"), m
      printf "- 64 KiB: daemon CPU <= 0.7 x one curl doing both exchanges: %s (median %.2f)\n", (c <= 0.7 ? "met" : "MISSED"), c
    }' "$results" | tee -a "$work_dir/report.md"
  [ -z "$report" ] || cp "$work_dir/report.md" "$report"
  exit 0
fi

for run in $(seq 1 "$runs"); do
  for s in "${series[@]}"; do
    read -r label count size distinct <<<"$s"
    files=()
    for ((i = 0; i < count; i++)); do files+=("$data_dir/$label/$((i % distinct + 1)).bin"); done
    say "run $run/$runs: $count x $label ($distinct distinct files)"
    # The order of the tools turns with every run, so no tool always goes first or last.
    tools=(run_daemon run_curl_one run_limit run_curl_each)
    [ "$label" = "64KiB" ] && tools+=(run_curl_job run_curl_one_job)
    [ "$label" = "256MiB" ] || tools+=(run_daemon_https run_curl_one_https)
    for i in "${!tools[@]}"; do
      tool="${tools[$(((i + run - 1) % ${#tools[@]}))]}"
      case "$tool" in
        run_curl_each | run_curl_job) "$tool" "$label" "$run" "${files[@]:0:distinct}" ;;
        *) "$tool" "$label" "$run" "${files[@]}" ;;
      esac
    done
  done
  read -r label count size <<<"$capped_series"
  files=()
  for i in $(seq 1 "$count"); do files+=("$data_dir/$label/$i.bin"); done
  say "run $run/$runs: $count x $label capped at $cap_kbps KiB/s"
  run_daemon_capped "$label-capped" "$run" "${files[@]}"
done

# ---------------------------------------------------------------- recovery after a store outage
segments_left() { find "$daemon_dir" -maxdepth 1 -name '*.ts' | wc -l; }
out_lines() { wc -l <"$daemon_dir.out"; }
# Lines of daemon.out after line $1 up to line $2: upload attempts, and lines other than the
# two every pass prints.
window_counts() { # from to
  awk -v from="$1" -v to="$2" -v dir="$daemon_dir/" 'NR > from && NR <= to {
      if (index($0, "upload ts ret:") == 1) attempts++
      if ($0 != "up_ts_file_thread .. " && $0 != dir) other++ }
    END { printf "%d\t%d", attempts, other }' "$daemon_dir.out"
}
# Stages a backlog under a hidden folder; move_backlog then renames it in at once. The files
# are written by the shell itself (4 KiB of random text each): a thousand short-lived child
# processes in a row can leave bash waiting for one it has already reaped.
stage_backlog() { # files
  local i text
  rm -rf "$daemon_dir/.stage"
  mkdir "$daemon_dir/.stage"
  text="$(head -c 3072 /dev/urandom | base64 -w 0)"
  backlog=()
  for ((i = 0; i < $1; i++)); do
    backlog+=("${seq_ms}_$((seq_ms + 2000))_${device_key}.ts")
    printf '%s' "$i:${text:${#i}+1}" >"$daemon_dir/.stage/${backlog[-1]}"
    seq_ms=$((seq_ms + 2000))
  done
  seq_ms=$((seq_ms + 3600000))
}
move_backlog() { (cd "$daemon_dir/.stage" && mv -- "${backlog[@]}" ..); }
wait_drained() { # what
  local deadline=$(($(date +%s) + wait_limit_s + 120))
  while [ "$(segments_left)" -gt 0 ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "recovery: $1: files left"
    snooze 0.01
  done
}
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
run_recovery() { # run
  local run="$1" start end t0 l0 l10 l1 c0 c1 back first drained counts10 counts_all
  stage_backlog "$recovery_files"
  start="$(now_ns)"
  move_backlog
  wait_drained healthy
  end="$(now_ns)"
  printf 'recovery\thealthy\t%s\t%s\t\t%s\n' "$run" "$recovery_files" \
    "$(seconds_between "$start" "$end")" >>"$results"

  stage_backlog "$recovery_files"
  stop_pid "$nginx_pid" QUIT
  nginx_pid=""
  t0="$(now_ns)"
  l0="$(out_lines)"
  c0="$(cpu_ns "$daemon_pid")"
  move_backlog
  if [ "$outage_s" -gt 10 ]; then
    snooze 10
    l10="$(out_lines)"
    snooze "$((outage_s - 10))"
  else
    l10="$l0"
    snooze "$outage_s"
  fi
  l1="$(out_lines)"
  c1="$(cpu_ns "$daemon_pid")"
  counts_all="$(window_counts "$l0" "$l1")"
  counts10="$(window_counts "$l10" "$l1")"
  restart_nginx
  back="$(now_ns)"
  while [ "$(segments_left)" -ge "$recovery_files" ]; do
    [ $(($(now_ns) - back)) -lt $(((wait_limit_s + 120) * 1000000000)) ] ||
      fail "recovery: no upload after the sink's return"
    snooze 0.01
  done
  first="$(now_ns)"
  wait_drained outage
  drained="$(now_ns)"
  printf 'recovery\toutage\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$run" "$recovery_files" \
    "$(seconds_between "$t0" "$back")" "$(seconds_between "$back" "$first")" \
    "$(seconds_between "$back" "$drained")" "$counts_all" "$counts10" "$((c1 - c0))" >>"$results"
}
for run in $(seq 1 "$runs"); do
  say "run $run/$runs: recovery of $recovery_files files after a ${outage_s}s store outage"
  run_recovery "$run"
done

# ---------------------------------------------------------------- one pass over crowded directories
scan_passes=50
non_candidates=10000
candidates=2000
if [ "$smoke" -eq 1 ]; then
  scan_passes=3
  non_candidates=100
  candidates=20
fi
scan() { # label directory
  local out
  cp "$scan_bin" "$2/bench-scan-$$"
  out="$(cd "$2" && "./bench-scan-$$" "$scan_passes" 2>&1 >"$work_dir/scan-$1.out" | tail -n 1)"
  printf 'scan-%s\tscan\t1\t%s\t\t%s\t\t\n' "$1" "$(find "$2" -maxdepth 1 -type f | wc -l)" \
    "$(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' <<<"$out")" >>"$results"
}
say "scan passes: $non_candidates files that are not segments, $candidates segments of unknown channels"
mkdir -p "$work_dir/scan-plain" "$work_dir/scan-unknown"
(cd "$work_dir/scan-plain" && for i in $(seq -w 1 "$non_candidates"); do : >"rec-$i.mp4"; done)
(cd "$work_dir/scan-unknown" &&
  for i in $(seq -w 1 "$candidates"); do : >"$((1700000000000 + 10#$i * 2000))_$((1700000002000 + 10#$i * 2000))_UNKNOWN$i.ts"; done)
scan plain "$work_dir/scan-plain"
scan unknown "$work_dir/scan-unknown"

# ---------------------------------------------------------------- backlog
run_backlog_series

# ---------------------------------------------------------------- recorder (not in the smoke run)
[ "$with_recorder" -eq 0 ] || run_recorder_series

# ---------------------------------------------------------------- report
kernel="$(uname -r)"
cpu="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
mem="$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
load="$(cut -d' ' -f1-3 /proc/loadavg)"
smoke_flag=()
[ "$smoke" -eq 0 ] || smoke_flag=(--smoke)
python3 "$root/bench/summarize.py" "$results" "${smoke_flag[@]}" \
  --machine "$(nproc) x $cpu, $mem, Linux $kernel" \
  --date "$(date -u '+%Y-%m-%d %H:%M UTC')" \
  --command "bench/run.sh $([ "$smoke" -eq 1 ] && echo --smoke || echo "--runs $runs")" \
  --load "$load" --versions "$("$nginx_bin" -v 2>&1 | sed 's/.*: //'), $(curl --version | head -n 1 | cut -d' ' -f1-2)" \
  >"$work_dir/report.md"
{ echo; backlog_report; } >>"$work_dir/report.md"
[ "$with_recorder" -eq 0 ] || { echo; recorder_report; } >>"$work_dir/report.md"
cat "$work_dir/report.md"
[ -z "$report" ] || cp "$work_dir/report.md" "$report"
