#!/bin/sh
# The daemon's cheap routes under wrk beside nginx serving the body of /api/config as a static
# file: the 401 answer of a guarded route, /api/exec/allowed, /api/config (which reads
# corlen.toml) and /api/health (which pings the Docker engine), each at 4 and 16 connections
# from one client. For each: the server's CPU per request (user and system time of all its
# threads or processes over the run, divided by the requests answered) and its ratio to nginx's
# at the same connection count. Then one run at 64 connections, and the daemon's threads and
# resident memory. Reports figures, never fails on them; fails when a server lost a connection
# under wrk (a socket error: a request sent and no answer read), which at 64 connections from one
# address also covers the per-address cap and the connections that end after 1,000 requests.
# The machine's load average is printed with each run: other work on it shows there.
# Run by CTest (`ctest -L bench`) through scripts/isolate:  daemon_bench.sh PROGRAM BUILD_DIR
set -eu
program=$1
build=$2
port=19090
nginx_port=19091
key=bench-key
seconds=${CORLEN_BENCH_SECONDS:-10}
connection_counts=${CORLEN_BENCH_CONNECTIONS:-4 16}
config=/usr/local/etc/tavo-corlen

# The tree's test engine when it runs (the bench's CTest fixture starts it), else none.
socket=$build/test-services/docker/docker.sock
if [ -S "$socket" ]; then
    export DOCKER_HOST="unix://$socket"
else
    export DOCKER_HOST=unix:///nonexistent/docker.sock
fi
printf '[daemon]\nport = %s\napi_key = "%s"\n' "$port" "$key" > "$config/corlen.toml"

work=$(mktemp -d)
chmod 755 "$work"
pid=
nginx_pid=
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

wait_for() {
    tries=0
    until curl -s -o /dev/null "$1"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            echo "$2 did not start" >&2
            return 1
        fi
        sleep 0.1
    done
}

"$program" daemon &
pid=$!
wait_for "http://127.0.0.1:$port/api/health" "the daemon" || {
    cat "$config/daemon.log" >&2
    exit 1
}

# nginx serves the same bytes as the daemon's /api/config, with its defaults otherwise (one
# worker per core, like the daemon's runtime), no access log (the daemon keeps none).
curl -s -H "X-API-Key: $key" "http://127.0.0.1:$port/api/config" > "$work/config.json"
chmod 644 "$work/config.json"
cat > "$work/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        location = /api/config {
            default_type application/json;
            alias $work/config.json;
        }
    }
}
NGINX
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/api/config" "nginx" || {
    cat "$work/error.log" >&2
    exit 1
}

# Resident memory, and how much of it is the program's own (anonymous) beside mapped files
# (library code, shared with other processes and given back by the kernel at need).
rss() {
    awk '/^VmRSS/ { t = $2 } /^RssAnon/ { a = $2 } /^RssFile/ { f = $2 }
         END { print t " kB (anonymous " a " kB, files " f " kB)" }' "/proc/$pid/status"
}
threads() { ls "/proc/$pid/task" | wc -l; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
# CPU time in clock ticks of a process and its children (nginx's workers).
ticks() {
    for p in $1 $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
        awk '{ print $14 + $15 }' "/proc/$p/stat"
    done | awk '{ s += $1 } END { print s }'
}
hz=$(getconf CLK_TCK)
lost_in_all=0

# run TITLE SERVER_PID CONNECTIONS URL [wrk options]: wrk's figures, the requests answered and
# the server's CPU per request in microseconds (kept in $last_us).
run() {
    title=$1
    server=$2
    connections=$3
    shift 3
    wrk_threads=$((connections < 4 ? connections : 4))
    echo "== $title, $connections connections (load average before: $(load))"
    before=$(ticks "$server")
    wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency "$@" > "$work/wrk.out"
    after=$(ticks "$server")
    grep -E 'Requests/sec|Latency  |99%|requests in|Non-2xx' "$work/wrk.out"
    # wrk: "Socket errors: connect 0, read 41, write 0, timeout 0", only when one is not 0.
    lost=$(awk '/Socket errors/ { print $4 + $6 + $8 }' "$work/wrk.out")
    slow=$(awk '/Socket errors/ { print $10 + 0 }' "$work/wrk.out")
    echo "   connections lost (wrk's connect, read and write errors): ${lost:-0};" \
        "answers later than 2 s: ${slow:-0}"
    lost_in_all=$((lost_in_all + ${lost:-0}))
    requests=$(awk '/requests in/ { print $1 }' "$work/wrk.out")
    last_us=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" \
        'BEGIN { printf "%.1f", (n > 0 ? t / hz * 1e6 / n : 0) }')
    echo "   server CPU per request: $last_us us; daemon threads after it: $(threads)"
}

echo "idle RSS after start: $(rss), $(threads) threads ($(nproc) cores)"
table=$work/table
for connections in $connection_counts; do
    run "nginx: the body of /api/config as a static file" "$nginx_pid" "$connections" \
        -H "X-API-Key: $key" "http://127.0.0.1:$nginx_port/api/config"
    nginx_us=$last_us
    echo "nginx static file|$connections|$nginx_us|1.00|$(load)" >> "$table"
    for route in "401 answer: GET /api/services without key|/api/services|" \
        "GET /api/exec/allowed|/api/exec/allowed|key" \
        "GET /api/config (reads corlen.toml)|/api/config|key" \
        "GET /api/health (Docker ping via $DOCKER_HOST)|/api/health|"; do
        title=${route%%|*}
        rest=${route#*|}
        path=${rest%%|*}
        if [ "${rest#*|}" = key ]; then
            run "$title" "$pid" "$connections" -H "X-API-Key: $key" "http://127.0.0.1:$port$path"
        else
            run "$title" "$pid" "$connections" "http://127.0.0.1:$port$path"
        fi
        ratio=$(awk -v d="$last_us" -v n="$nginx_us" 'BEGIN { printf "%.2f", (n > 0 ? d / n : 0) }')
        echo "${title%% (*}|$connections|$last_us|$ratio|$(load)" >> "$table"
    done
done
run "GET /api/config (reads corlen.toml)" "$pid" 64 -H "X-API-Key: $key" \
    "http://127.0.0.1:$port/api/config"
sleep 1
echo "RSS right after the load: $(rss), $(threads) threads"
# The blocking pool's threads end after 10 s without work.
sleep 12
echo "idle RSS after the load: $(rss), $(threads) threads"

echo
echo "CPU per request beside nginx (${seconds} s per run; load average before each run)"
awk -F'|' 'BEGIN { printf "%-45s %5s %10s %9s  %s\n", "route", "conns", "us/request",
                   "x nginx", "load average" }
           { printf "%-45s %5s %10s %9s  %s\n", $1, $2, $3, $4, $5 }' "$table"
if [ "$lost_in_all" -gt 0 ]; then
    echo "FAILED: $lost_in_all connections lost without answer" >&2
    exit 1
fi
