# Private MariaDB server for the tests and for a development run; sourced, not run.
#
#   pellamar_db_start <dir>   starts a server whose data, socket, pid file and log live in <dir>,
#                             on its own free TCP port of 127.0.0.1, loads db/schema.sql,
#                             db/procedures.sql and db/fixtures.sql into every simulator
#                             database listed in PELLAMAR_DB_DATABASES (then db/davoz_fixtures.sql
#                             into PELLAMAR_DB_DAVOZ_DATABASE; db/test_shapes.sql
#                             into the tests' own database, and the schema, the procedures
#                             and db/test_scenarios.sql into the scenario loader's test
#                             database), creates the development account
#                             with SELECT, INSERT, UPDATE, DELETE and EXECUTE on them, and
#                             exports the connection settings (PELLAMAR_DB_HOST,
#                             PELLAMAR_DB_PORT, PELLAMAR_DB_SOCKET, PELLAMAR_DB_USER,
#                             PELLAMAR_DB_PASSWORD).
#   pellamar_db_stop <dir>    stops the server that pellamar_db_start left in <dir>.
#
# Every start begins from an empty data directory, so each run sees the fixtures as written. A
# server left running by an earlier run in the same directory is stopped first (by the pid it
# wrote there, nothing else).

PELLAMAR_DB_ROOT="${PELLAMAR_DB_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"

# The common database (17), the adult (3) and paediatric (9) ones of the same family, and one
# product of its own (2). The other names of the simulator type table stay absent on purpose, so
# the probes meet databases that do not exist.
PELLAMAR_DB_DATABASES=(Quorvane Quorvane_Adult Quorvane_Pedia Quorvane_Valdo Quorvane_WVN)
# The one database (type 16, "-simtype wvn") whose active simulator type runs DAVOZ host processes,
# so a started Pellamar starts the DAVOZ adaptor; the other databases keep the rows as written.
PELLAMAR_DB_DAVOZ_DATABASE=Quorvane_WVN
# Procedures that answer with the wrong shapes on demand, for the tests only (no simulator type
# names it, so the core service never selects it).
PELLAMAR_DB_TEST_DATABASE=PellamarTest_Shapes
# The simulator schema and procedures with scenario rows no simulator database may hold, for the
# loader's tests only.
PELLAMAR_DB_SCENARIO_TEST_DATABASE=PellamarTest_Scenarios

_pellamar_db_log() { echo "[db] $*" >&2; }

# A text for a quoted SQL literal: backslashes and single quotes escaped.
_pellamar_db_quote() {
    local text="$1"
    text="${text//\\/\\\\}"
    printf '%s' "${text//\'/\\\'}"
}

# First free TCP port on 127.0.0.1 from a start derived from the directory, so two build trees
# (release and asan) run side by side without meeting; or from the port given second.
_pellamar_db_free_port() {
    local dir="$1" port="${2:-}" tries
    [ -n "$port" ] || port=$((20000 + $(printf '%s' "$dir" | cksum | cut -d' ' -f1) % 20000))
    for tries in $(seq 1 200); do
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
        port=$((port + 1))
    done
    return 1
}

_pellamar_db_stop_pid() {
    local pidfile="$1" pid i
    [ -f "$pidfile" ] || return 0
    pid="$(cat "$pidfile" 2>/dev/null || true)"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && \
        grep -q mariadbd "/proc/$pid/cmdline" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        for i in $(seq 1 150); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            kill -9 "$pid" 2>/dev/null || true
            sleep 0.2
        fi
    fi
    rm -f "$pidfile"
}

pellamar_db_start() {
    local dir="$1"
    [ -n "$dir" ] || { _pellamar_db_log "usage: pellamar_db_start <dir>"; return 1; }
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
    local data="$dir/data" sock="$dir/mysqld.sock" pidfile="$dir/mysqld.pid" log="$dir/mysqld.log"

    _pellamar_db_stop_pid "$pidfile"
    rm -rf "$data" "$sock" "$sock.lock" "$dir/tmp"
    # A temporary folder of its own: servers started side by side never meet in /tmp.
    mkdir -p "$data" "$dir/tmp"

    # --force: install without looking the host name up, so a minimal container without a hosts
    # file works too; --skip-name-resolve: the grant tables name addresses, not host names.
    if ! mariadb-install-db --no-defaults --user=root --datadir="$data" --tmpdir="$dir/tmp" --force \
        --skip-name-resolve --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1; then
        _pellamar_db_log "mariadb-install-db failed; see $dir/install.log"
        return 1
    fi

    # The port was free when looked at, but on a busy machine another program (a test's listener,
    # a client's ephemeral port) may take it before the server binds it: the server then ends at
    # once saying so, and starts again on the next free port (five tries).
    local port="" from="" attempt i ready="" taken="" seen pid
    for attempt in 1 2 3 4 5; do
        port="$(_pellamar_db_free_port "$dir" "$from")" || { _pellamar_db_log "no free port"; return 1; }
        seen=0
        [ -f "$log" ] && seen="$(wc -l <"$log")"

        # Small buffers: the databases are tiny and several servers may share the machine.
        mariadbd --no-defaults --user=root --datadir="$data" --tmpdir="$dir/tmp" --socket="$sock" \
            --pid-file="$pidfile" --port="$port" --bind-address=127.0.0.1 \
            --log-error="$log" --skip-name-resolve --innodb-buffer-pool-size=32M \
            --innodb-log-file-size=16M --max-connections=400 --skip-log-bin \
            >/dev/null 2>&1 &
        pid=$!
        disown 2>/dev/null || true

        ready=""
        taken=""
        for i in $(seq 1 300); do
            if mariadb --no-defaults --protocol=socket --socket="$sock" -uroot -e 'SELECT 1' \
                >/dev/null 2>&1; then
                ready=1
                break
            fi
            if tail -n +"$((seen + 1))" "$log" 2>/dev/null | grep -q "Address already in use"; then
                taken=1
                break
            fi
            sleep 0.1
        done
        [ -n "$ready" ] && break
        [ -n "$taken" ] || break
        _pellamar_db_log "port $port was taken before the server bound it; trying the next free one"
        # The server ends by itself once its bind failed; it must be gone before the next start.
        for i in $(seq 1 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        from=$((port + 1))
    done
    if [ -z "$ready" ]; then
        _pellamar_db_log "server did not start; see $log"
        return 1
    fi

    local user="${PELLAMAR_DB_USER:-deri_rov}" password="${PELLAMAR_DB_PASSWORD:-deri_rov}"
    local sql="$PELLAMAR_DB_ROOT/db" db
    # The schema (no secret in it) goes through a file kept for a look after a failure.
    {
        for db in "${PELLAMAR_DB_DATABASES[@]}"; do
            echo "CREATE DATABASE \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;"
            echo "USE \`$db\`;"
            cat "$sql/schema.sql"
            cat "$sql/procedures.sql"
            echo "DELIMITER ;"
            cat "$sql/fixtures.sql"
            if [ "$db" = "$PELLAMAR_DB_DAVOZ_DATABASE" ]; then cat "$sql/davoz_fixtures.sql"; fi
        done
        echo "CREATE DATABASE \`$PELLAMAR_DB_TEST_DATABASE\` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;"
        echo "USE \`$PELLAMAR_DB_TEST_DATABASE\`;"
        cat "$sql/test_shapes.sql"
        echo "DELIMITER ;"
        echo "CREATE DATABASE \`$PELLAMAR_DB_SCENARIO_TEST_DATABASE\` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;"
        echo "USE \`$PELLAMAR_DB_SCENARIO_TEST_DATABASE\`;"
        cat "$sql/schema.sql"
        cat "$sql/procedures.sql"
        echo "DELIMITER ;"
        cat "$sql/test_scenarios.sql"
    } >"$dir/load.sql"
    if ! mariadb --no-defaults --protocol=socket --socket="$sock" -uroot <"$dir/load.sql" \
        >"$dir/load.log" 2>&1; then
        _pellamar_db_log "loading the schema failed; see $dir/load.log"
        return 1
    fi
    rm -f "$dir/load.sql"

    # The account holds the password: its statements go to the server through a pipe only, with
    # the texts escaped for their quotes, and the client's output is not kept (nothing on disk
    # ever holds the password). The account may read and write rows and call the procedures;
    # it cannot change the schema or grant anything.
    local sql_user sql_pass
    sql_user="$(_pellamar_db_quote "$user")"
    sql_pass="$(_pellamar_db_quote "$password")"
    if ! {
        local host
        for host in 127.0.0.1 localhost; do
            echo "CREATE USER '$sql_user'@'$host' IDENTIFIED BY '$sql_pass';"
            for db in "${PELLAMAR_DB_DATABASES[@]}" "$PELLAMAR_DB_TEST_DATABASE" \
                "$PELLAMAR_DB_SCENARIO_TEST_DATABASE"; do
                echo "GRANT SELECT, INSERT, UPDATE, DELETE, EXECUTE ON \`$db\`.* TO '$sql_user'@'$host';"
            done
        done
        echo "FLUSH PRIVILEGES;"
    } | mariadb --no-defaults --protocol=socket --socket="$sock" -uroot >/dev/null 2>&1; then
        _pellamar_db_log "creating the development account failed"
        return 1
    fi

    export PELLAMAR_DB_HOST=127.0.0.1
    export PELLAMAR_DB_PORT="$port"
    export PELLAMAR_DB_SOCKET="$sock"
    export PELLAMAR_DB_USER="$user"
    export PELLAMAR_DB_PASSWORD="$password"
    _pellamar_db_log "MariaDB on 127.0.0.1:$port (socket $sock), databases: ${PELLAMAR_DB_DATABASES[*]}"
}

pellamar_db_stop() {
    local dir="$1"
    [ -d "$dir" ] || return 0
    _pellamar_db_stop_pid "$dir/mysqld.pid"
}

# pellamar_db_start_lanes <dir> <n> <list>: <n> servers as pellamar_db_start makes them, the first
# in <dir> (its settings exported as PELLAMAR_DB_*, as pellamar_db_start does), the others in
# <dir>-lane<i> (their port and socket exported as PELLAMAR_DB_PORT_<i> and PELLAMAR_DB_SOCKET_<i>;
# the first is lane 0), started side by side; <list> becomes CTest's resource list of them, one
# "database" slot per server, so that each test of the database has one server to itself.
pellamar_db_start_lanes() {
    local dir="$1" n="$2" list="$3" i pids=() failed=""
    [ -n "$dir" ] && [ -n "$list" ] && [ "$n" -ge 1 ] 2>/dev/null || {
        _pellamar_db_log "usage: pellamar_db_start_lanes <dir> <n> <list>"
        return 1
    }
    for i in $(seq 1 $((n - 1))); do
        mkdir -p "$dir-lane$i"
        rm -f "$dir-lane$i/lane"
        ( pellamar_db_start "$dir-lane$i" && echo "$PELLAMAR_DB_PORT $PELLAMAR_DB_SOCKET" >"$dir-lane$i/lane" ) &
        pids+=($!)
    done
    pellamar_db_start "$dir" || failed=1
    for i in "${pids[@]}"; do wait "$i" || failed=1; done
    [ -z "$failed" ] || return 1
    export PELLAMAR_DB_PORT_0="$PELLAMAR_DB_PORT" PELLAMAR_DB_SOCKET_0="$PELLAMAR_DB_SOCKET"
    local entries="{\"id\": \"0\", \"slots\": 1}" port sock
    for i in $(seq 1 $((n - 1))); do
        read -r port sock <"$dir-lane$i/lane" || return 1
        export "PELLAMAR_DB_PORT_$i=$port" "PELLAMAR_DB_SOCKET_$i=$sock"
        entries="$entries, {\"id\": \"$i\", \"slots\": 1}"
    done
    printf '{"version": {"major": 1, "minor": 0}, "local": [{"database": [%s]}]}\n' "$entries" >"$list"
}

# pellamar_db_stop_lanes <dir> <list>: stops what pellamar_db_start_lanes started and writes back
# the list of one server.
pellamar_db_stop_lanes() {
    local dir="$1" list="$2" lane
    pellamar_db_stop "$dir"
    for lane in "$dir"-lane*; do
        [ -d "$lane" ] && pellamar_db_stop "$lane"
    done
    if [ -n "$list" ] && [ -f "$list" ]; then
        printf '{"version": {"major": 1, "minor": 0}, "local": [{"database": [{"id": "0", "slots": 1}]}]}\n' >"$list"
    fi
}
