# shellcheck shell=bash disable=SC2154  # root and db_dir come from the sourcing script
# Pieces of a private run on this machine shared by scripts/demo.sh and bench/run.sh, which
# source this file: stopping the processes a script started, random credentials, a private
# certificate authority for https runs, and a private MariaDB holding the pxq_channel table.
# The sourcing script sets root (the source tree), db_dir (where the database lives) and
# db_started=0, and defines fail.

# Stops one process started here by its pid: the signal, then a bounded wait, then KILL.
stop_pid() {
  local pid="$1" sig="$2"
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# $1 random letters and digits.
random_text() { head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c "$1"; }

# Starts the private MariaDB in $db_dir, its setup output in the file $1 (shown when it does
# not start). From here on the clean-up's private_db_stop removes it.
private_db_start() {
  db_started=1
  "$root/scripts/mariadb-fixture.sh" setup "$db_dir" >"$1" 2>&1 ||
    { cat "$1" >&2; fail "MariaDB did not start"; }
}

# Stops and removes the private MariaDB, if this run started one.
private_db_stop() {
  if [ "$db_started" -eq 1 ]; then
    "$root/scripts/mariadb-fixture.sh" cleanup "$db_dir" >/dev/null 2>&1 || true
  fi
}

# One value of the private MariaDB's coordinates: port, socket, user, password or database.
coord() { sed -n "s/^$1=//p" "$db_dir/coordinates"; }

# Creates pxq_channel in the private MariaDB and runs the INSERT statements read from stdin.
private_db_seed() {
  local client
  client="$(command -v mariadb || command -v mysql)"
  {
    echo "CREATE TABLE pxq_channel (DEVICE_INDEX_CODE VARCHAR(64), NUMBER INT,"
    echo "  ACCESS_KEY VARCHAR(128), SECRET_KEY VARCHAR(128), CHANNEL_INDEX VARCHAR(64),"
    echo "  SUB_RTSP VARCHAR(255));"
    cat
  } | "$client" --no-defaults --protocol=socket --socket="$(coord socket)" -uroot "$(coord database)" ||
    fail "could not seed pxq_channel"
}

# Makes a private CA and a server certificate signed by it for localhost and 127.0.0.1, valid
# for two days, in directory $1: ca.pem (what clients trust: CA_FILE), server.pem, server.key.
make_private_ca() {
  local dir="$1"
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=segment-uploader private test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    2>/dev/null || fail "openssl: cannot make the private CA"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null ||
    fail "openssl: cannot make the server key"
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null ||
    fail "openssl: cannot sign the server certificate"
  chmod 600 "$dir/ca.key" "$dir/server.key"
}
