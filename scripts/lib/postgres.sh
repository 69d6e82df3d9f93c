# A throw-away PostgreSQL server for the tests, from Debian's `postgresql` package.
# Source this file, then:
#   postgres_start   initdb and pg_ctl in a new temporary directory, listening on a free
#                    loopback port only; creates the role `korvane` (a random password) and
#                    its database `korvane_test`, and exports
#                    KORVANE_TEST_POSTGRES_URL=postgresql://korvane:PASSWORD@127.0.0.1:PORT/korvane_test
#   postgres_stop    stops the server and removes the directory (safe to call twice, and
#                    when postgres_start failed half-way): call it from an EXIT trap.
# PostgreSQL refuses to run as root, so under root (CI) the server runs as the package's
# `postgres` user (else `nobody`); otherwise as the calling user. Durability is switched
# off (fsync, synchronous_commit): the data lives only as long as the tests.

KORVANE_PG_DIR=""
KORVANE_PG_BIN=""
KORVANE_PG_AS=()

postgres_start() {
  KORVANE_PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [[ -z "$KORVANE_PG_BIN" || ! -x "$KORVANE_PG_BIN/initdb" ]]; then
    echo "postgres.sh: no PostgreSQL server under /usr/lib/postgresql/*/bin (scripts/setup installs the postgresql package)" >&2
    return 1
  fi
  KORVANE_PG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/korvane-pg.XXXXXX")
  KORVANE_PG_AS=()
  if [[ $(id -u) -eq 0 ]]; then
    local user=nobody
    id postgres >/dev/null 2>&1 && user=postgres
    chown "$user" "$KORVANE_PG_DIR"
    KORVANE_PG_AS=(runuser -u "$user" --)
  fi
  local admin_password password
  admin_password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077 && printf '%s\n' "$admin_password" >"$KORVANE_PG_DIR/admin-password")
  [[ ${#KORVANE_PG_AS[@]} -eq 0 ]] || chown "${KORVANE_PG_AS[2]}" "$KORVANE_PG_DIR/admin-password"

  if ! "${KORVANE_PG_AS[@]}" "$KORVANE_PG_BIN/initdb" -D "$KORVANE_PG_DIR/data" -U korvane_admin \
      --pwfile="$KORVANE_PG_DIR/admin-password" --auth=scram-sha-256 -E UTF8 --locale=C --no-sync \
      >"$KORVANE_PG_DIR/initdb.log" 2>&1; then
    echo "postgres.sh: initdb failed:" >&2
    cat "$KORVANE_PG_DIR/initdb.log" >&2
    return 1
  fi

  # A free port: pick one at random, skip it when something answers there, and try
  # another when the server still cannot bind it (another run took it meanwhile).
  local port="" attempt
  for attempt in $(seq 1 20); do
    local candidate=$((20000 + RANDOM % 30000))
    if (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then continue; fi
    if "${KORVANE_PG_AS[@]}" "$KORVANE_PG_BIN/pg_ctl" -D "$KORVANE_PG_DIR/data" -l "$KORVANE_PG_DIR/server.log" \
        -w -t 60 -o "-c listen_addresses=127.0.0.1 -p $candidate -c unix_socket_directories='$KORVANE_PG_DIR' -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
        start >/dev/null 2>&1; then
      port=$candidate
      break
    fi
  done
  if [[ -z "$port" ]]; then
    echo "postgres.sh: the server did not start; its log:" >&2
    cat "$KORVANE_PG_DIR/server.log" >&2 2>/dev/null || true
    return 1
  fi

  if ! PGPASSWORD="$admin_password" "$KORVANE_PG_BIN/psql" -h 127.0.0.1 -p "$port" -U korvane_admin -d postgres \
      -v ON_ERROR_STOP=1 -q \
      -c "CREATE ROLE korvane LOGIN PASSWORD '$password'" \
      -c "CREATE DATABASE korvane_test OWNER korvane" >"$KORVANE_PG_DIR/setup.log" 2>&1; then
    echo "postgres.sh: creating the test role and database failed:" >&2
    cat "$KORVANE_PG_DIR/setup.log" >&2
    return 1
  fi
  export KORVANE_TEST_POSTGRES_URL="postgresql://korvane:$password@127.0.0.1:$port/korvane_test"
}

postgres_stop() {
  [[ -n "$KORVANE_PG_DIR" ]] || return 0
  if [[ -f "$KORVANE_PG_DIR/data/postmaster.pid" ]]; then
    "${KORVANE_PG_AS[@]}" "$KORVANE_PG_BIN/pg_ctl" -D "$KORVANE_PG_DIR/data" -m immediate -w -t 30 stop \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$KORVANE_PG_DIR"
  KORVANE_PG_DIR=""
  unset KORVANE_TEST_POSTGRES_URL
}
