#!/usr/bin/env bash
# Private MariaDB server for the tests: one per build directory, started by the CTest fixture
# "mariadb" and reached only over loopback.
#
#   mariadb-fixture.sh setup   DIR   kill a stale server left in DIR, make a fresh datadir,
#                                    start on a random free 127.0.0.1 port, create the users,
#                                    write DIR/coordinates
#   mariadb-fixture.sh cleanup DIR   stop the server by its pid and remove its data
#   mariadb-fixture.sh stop    DIR   stop the server, keep datadir and port (tests that need a
#                                    dead database)
#   mariadb-fixture.sh start   DIR   start the stopped server again on the same port and datadir
#
# DIR/coordinates holds key=value lines: port, socket, user, password, database, admin_user,
# admin_password. Passwords are random per setup. Every wait is bounded.
set -euo pipefail

cmd="${1:-}"
dir="${2:-}"
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 setup|cleanup|stop|start DIR" >&2
  exit 2
fi
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
datadir="$dir/data"
sock="$dir/mysqld.sock"
pidfile="$dir/mysqld.pid"
errlog="$dir/mysqld.err"
# Each server's temporary tables go to its own directory: servers (and mariadb-install-db's
# bootstrap) started at once in one shared /tmp have clashed on a temporary table's name.
tmpdir="$dir/tmp"
coords="$dir/coordinates"
portfile="$dir/port"

find_binary() {
  local b
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then command -v "$b"; return 0; fi
    if [ -x "/usr/sbin/$b" ]; then echo "/usr/sbin/$b"; return 0; fi
  done
  return 1
}

ensure_server_installed() {
  if ! find_binary mariadbd mysqld >/dev/null; then
    "$(dirname "${BASH_SOURCE[0]}")/install-deps.sh"
  fi
  server="$(find_binary mariadbd mysqld)"
  install_db="$(find_binary mariadb-install-db mysql_install_db)"
  client="$(find_binary mariadb mysql)"
}

# The pid in the pid file, if that process is a server of this very datadir (a recycled pid
# belonging to something else is never signalled).
server_pid() {
  local pid
  [ -f "$pidfile" ] || return 1
  pid="$(tr -dc '0-9' <"$pidfile")"
  [ -n "$pid" ] || return 1
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "--datadir=$datadir " || return 1
  echo "$pid"
}

stop_server() {
  local pid i
  if ! pid="$(server_pid)"; then
    rm -f "$pidfile"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 300); do
    [ -d "/proc/$pid" ] || break
    sleep 0.1
  done
  if [ -d "/proc/$pid" ]; then
    echo "mariadb server $pid did not stop in 30 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    for i in $(seq 1 50); do
      [ -d "/proc/$pid" ] || break
      sleep 0.1
    done
  fi
  rm -f "$pidfile" "$sock"
}

pick_port() {
  local port i
  for i in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if ! ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Starts the server detached from the caller's terminal and pipes (ctest waits on those) and
# waits until it answers on its socket. Fails when it dies first, e.g. on a port taken since.
launch_server() {
  local port="$1" i
  rm -f "$pidfile" "$sock"
  mkdir -p "$tmpdir"
  setsid "$server" --no-defaults --user=root --datadir="$datadir" --tmpdir="$tmpdir" \
    --socket="$sock" --pid-file="$pidfile" --port="$port" --bind-address=127.0.0.1 \
    --skip-name-resolve --skip-log-bin --log-error="$errlog" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=16M --innodb-log-file-size=8M --max-connections=200 \
    </dev/null >>"$dir/mysqld.out" 2>&1 &
  local launched=$!
  for i in $(seq 1 600); do
    if "$client" --no-defaults --protocol=socket --socket="$sock" -uroot \
      -e "select 1" >/dev/null 2>&1; then
      return 0
    fi
    if ! kill -0 "$launched" 2>/dev/null; then
      return 1
    fi
    sleep 0.1
  done
  echo "mariadb server did not answer within 60 s; see $errlog" >&2
  kill -KILL "$launched" 2>/dev/null || true
  return 1
}

random_secret() {
  head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9'
}

setup() {
  ensure_server_installed
  stop_server
  rm -rf "$datadir" "$tmpdir" "$coords" "$portfile" "$errlog" "$dir/mysqld.out"
  mkdir -p "$datadir" "$tmpdir"
  if ! "$install_db" --no-defaults --user=root --datadir="$datadir" --tmpdir="$tmpdir" --skip-test-db \
    --auth-root-authentication-method=socket >"$dir/install-db.log" 2>&1; then
    echo "mariadb-install-db failed; see $dir/install-db.log" >&2
    cat "$dir/install-db.log" >&2
    exit 1
  fi

  local port="" attempt
  for attempt in 1 2 3 4 5; do
    port="$(pick_port)" || { echo "no free port found" >&2; exit 1; }
    if launch_server "$port"; then break; fi
    port=""
  done
  if [ -z "$port" ]; then
    echo "mariadb server did not start; last lines of $errlog:" >&2
    tail -n 20 "$errlog" >&2 || true
    exit 1
  fi
  echo "$port" >"$portfile"

  local password admin_password
  password="$(random_secret)"
  admin_password="$(random_secret)"
  # The test user may use the default database and every scratch database (segup_t_...).
  "$client" --no-defaults --protocol=socket --socket="$sock" -uroot <<SQL
DELETE FROM mysql.global_priv WHERE User = '';
FLUSH PRIVILEGES;
CREATE DATABASE segup_test;
CREATE USER 'segup'@'%' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON \`segup\_test\`.* TO 'segup'@'%';
GRANT ALL PRIVILEGES ON \`segup\_t\_%\`.* TO 'segup'@'%';
CREATE USER 'segup_admin'@'%' IDENTIFIED BY '$admin_password';
GRANT ALL PRIVILEGES ON *.* TO 'segup_admin'@'%' WITH GRANT OPTION;
SQL

  umask 077
  cat >"$coords.tmp" <<EOF
port=$port
socket=$sock
user=segup
password=$password
database=segup_test
admin_user=segup_admin
admin_password=$admin_password
EOF
  mv "$coords.tmp" "$coords"
  echo "mariadb test server up: 127.0.0.1:$port, pid $(cat "$pidfile"), dir $dir"
}

case "$cmd" in
  setup) setup ;;
  cleanup)
    stop_server
    rm -rf "$datadir" "$tmpdir" "$coords" "$portfile"
    ;;
  stop) stop_server ;;
  start)
    ensure_server_installed
    if server_pid >/dev/null; then exit 0; fi
    [ -f "$portfile" ] || { echo "no server was set up in $dir" >&2; exit 1; }
    launch_server "$(cat "$portfile")" || {
      echo "mariadb server did not restart; see $errlog" >&2
      exit 1
    }
    ;;
  *) echo "usage: $0 setup|cleanup|stop|start DIR" >&2; exit 2 ;;
esac
