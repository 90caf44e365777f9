#!/usr/bin/env bash
# Load benchmark: our server, nginx and h2o side by side on loopback, each pinned to the same cores (nginx and
# h2o given as many workers as our server has threads, each on its own core as our threads are), the load
# generators (wrk, h2load, openssl s_time) pinned to other cores. Prints requests/s, p50 and p99 latency and
# server CPU time per request for each, with the kernel's share of the server cores' busy time and the share
# of their time a virtual machine's host took; our ratio to each, the idle resident and proportional memory
# (PSS), and what each idle keep-alive connection costs. Each row is run ROUNDS times, the servers taking
# turns within a round, and each server's median round (by requests/s) is printed.
#
# Sections (SECTIONS, all by default):
#   plain    HTTP/1.1 on the plain port: the ENDPOINTS rows, idle keep-alive connections, a 1 GiB download.
#   tls      HTTPS, all three with the same ECDSA P-256 certificate made for the run, the same TLS 1.3 and 1.2
#            suites and groups, session tickets: new connections per second with a full handshake and with
#            a resumed one (HANDSHAKE_CLIENTS openssl s_time clients, one HTTP/1.0 /health request on
#            each), /health, the 5 KiB and the 1 MiB file over TLS keep-alive (wrk), KB per idle TLS
#            keep-alive connection, and our idle memory with HTTPS on.
#   h2       HTTP/2 over TLS (ALPN h2) with h2load at CONNECTIONS connections x H2_STREAMS streams: /health,
#            the 5 KiB file, the home page (nginx and h2o serve a copy of our rendered home page as a file),
#            and KB per idle h2 connection beside our idle HTTP/1.1-over-TLS figure.
#   observe  our /health and 5 KiB file with ACCESS_LOG to a file and METRICS_ADDRESS set beside the same
#            build with both off, and nginx with its access log on beside nginx with it off.
# Before any load, each server's HTTPS port is checked: TLS 1.3 with X25519, h2 chosen by ALPN, http/1.1
# without it, and the rows' paths answered 200 with their whole bodies over both (the run stops otherwise).
#
# Settings (environment): SECTIONS ("plain tls h2 observe"), DURATION (s per run, 10), CONNECTIONS (64),
# ROUNDS (3, the median kept), ENDPOINTS ("PATH:CONNECTIONS[:gzip|:pipeline] ...", ":gzip" sending
# "Accept-Encoding: gzip", ":pipeline" sending PIPELINE_DEPTH (16) requests at a time on each connection;
# default: /health, the home page plain and with gzip, a 5 KiB binary file, a 5 KiB stylesheet plain and
# with gzip at 64, a 1 MiB file at 16, /health and the 5 KiB file pipelined at 64), H2_STREAMS (10),
# HANDSHAKE_CLIENTS (16), SERVER_CORES, WRK_CORES, IDLE_CONNECTIONS (10000), SERVER_BIN (default: the
# Release build of tarnwickholt), BENCH_BUILD_DIR, OUR_PORT (18080), NGINX_PORT (18081), H2O_PORT (18082),
# OUR_TLS_PORT (18443, with its plain port at 18083), NGINX_TLS_PORT (18444), H2O_TLS_PORT (18445),
# OUR_LOGGED_PORT (18084, its metrics at 18094), NGINX_LOGGED_PORT (18085), SKIP_BIG (1: no 1 GiB download).
# To keep other work on the machine off the measured cores, start it under taskset, e.g.
# `taskset -c 10-14 bench/run.sh` with SERVER_CORES=3 WRK_CORES=2 and a SERVER_BIN built elsewhere.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-${TMPDIR:-/tmp}/tarnwickholt-bench-build}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-3}
idle_count=${IDLE_CONNECTIONS:-10000}
our_port=${OUR_PORT:-18080}
nginx_port=${NGINX_PORT:-18081}
h2o_port=${H2O_PORT:-18082}
our_tls_port=${OUR_TLS_PORT:-18443}
our_tls_plain_port=$((our_tls_port - 360))
nginx_tls_port=${NGINX_TLS_PORT:-18444}
h2o_tls_port=${H2O_TLS_PORT:-18445}
our_logged_port=${OUR_LOGGED_PORT:-18084}
metrics_port=$((our_logged_port + 10))
nginx_logged_port=${NGINX_LOGGED_PORT:-18085}
sections=${SECTIONS:-"plain tls h2 observe"}
h2_streams=${H2_STREAMS:-10}
handshake_clients=${HANDSHAKE_CLIENTS:-16}
in_sections() { [[ " $sections " == *" $1 "* ]]; }

"$repo/scripts/install-deps.sh" bench
for tool in wrk h2load openssl nginx h2o taskset curl pgrep python3 cmake ninja; do
  command -v "$tool" > /dev/null || { echo "run.sh: $tool is needed (scripts/install-deps.sh bench)" >&2; exit 1; }
done
# Debian's python3, which has the h2 module (python3-h2) the idle HTTP/2 connections are opened with.
python=/usr/bin/python3
[ -x "$python" ] || python=python3

# Cores: the servers get the first ones this process may run on, wrk the next ones; with two cores one each.
# The allowed set (a container's or a taskset's) need not start at 0 nor be contiguous.
allowed=()
IFS=, read -r -a ranges <<< "$(awk '$1 == "Cpus_allowed_list:" {print $2}' /proc/self/status)"
for range in "${ranges[@]}"; do
  [ -n "$range" ] || continue
  for cpu in $(seq "${range%-*}" "${range#*-}"); do allowed+=("$cpu"); done
done
[ "${#allowed[@]}" -gt 0 ] || { echo "run.sh: can't read the allowed CPUs" >&2; exit 1; }
cpu_list() {  # first count: the allowed CPUs from index first on, comma-separated
  local IFS=,
  echo "${allowed[*]:$1:$2}"
}
cores=${#allowed[@]}
if [ "$cores" -ge 8 ]; then default_server=4; elif [ "$cores" -ge 2 ]; then default_server=$((cores / 2)); else default_server=1; fi
server_cores=${SERVER_CORES:-$default_server}
left=$((cores - server_cores))
[ "$left" -ge 1 ] || left=1
default_wrk=$((left < server_cores + 2 ? left : server_cores + 2))
wrk_cores=${WRK_CORES:-$default_wrk}
server_cpus=$(cpu_list 0 "$server_cores")
if [ "$cores" -gt "$server_cores" ]; then
  wrk_cpus=$(cpu_list "$server_cores" "$wrk_cores")
else
  wrk_cpus=$(cpu_list 0 "$cores")
fi

if [ -z "${SERVER_BIN:-}" ]; then
  echo "building Release in $build ..." >&2
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSITE_BUILD_TESTS=OFF > /dev/null
  cmake --build "$build" --target tarnwickholt -j "$((cores < 4 ? cores : 4))" > /dev/null
  SERVER_BIN=$build/tarnwickholt
fi

ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)" || true
if [ "$(ulimit -n)" -lt $((idle_count + 100)) ]; then
  echo "run.sh: open-file limit $(ulimit -n) is too low for $idle_count connections; using fewer" >&2
  idle_count=$(($(ulimit -n) - 200))
fi

work=$(mktemp -d)
# nginx and h2o workers drop root for an unprivileged user, who must be able to read the served files.
chmod 755 "$work"
our_pid=
our_tls_pid=
our_logged_pid=
nginx_pid=
h2o_pid=
cleanup() {
  [ -n "$our_pid" ] && kill "$our_pid" 2> /dev/null || true
  [ -n "$our_tls_pid" ] && kill "$our_tls_pid" 2> /dev/null || true
  [ -n "$our_logged_pid" ] && kill "$our_logged_pid" 2> /dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2> /dev/null || true
  [ -n "$h2o_pid" ] && kill "$h2o_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp -r "$repo/templates" "$repo/static" "$work/"
head -c 5120 /dev/urandom > "$work/static/bench-5k.bin"
head -c 1048576 /dev/urandom > "$work/static/bench-1m.bin"
# A stylesheet of real text, so that gzip has something to gain.
stylesheet=$(cat "$repo"/static/css/*.css)
while [ "${#stylesheet}" -lt 5120 ]; do stylesheet+=$stylesheet; done
printf '%s' "${stylesheet:0:5120}" > "$work/static/bench-5k.css"
# One certificate for all three servers, made for this run: ECDSA P-256, as an ACME client gets by default.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null
# Servers and clients read an empty OpenSSL configuration of the run's own, so that a system-wide one (its
# order of groups, its cipher string) weighs on none of them: every client offers X25519 first, as browsers do.
: > "$work/openssl.cnf"
export OPENSSL_CONF=$work/openssl.cnf

wait_for() {  # url
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "run.sh: nothing answers $1" >&2
  exit 1
}

# Resident memory in KiB of a process and its children (nginx's workers); the second argument picks the
# kind (VmRSS: all of it, shared libraries included; RssAnon: the process's own memory).
rss_kib() {
  local total=0 pid kind=${2:-VmRSS}
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk -v k="$kind:" '$1 == k {print $2}' "/proc/$pid/status" 2> /dev/null || echo 0)))
  done
  echo "$total"
}

# Memory in KiB of a process and its children from smaps_rollup: proportional (Pss: a shared page counts by
# the share of the processes using it) or private (pages no other process maps).
smaps_kib() {  # pid Pss|Private
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk -v k="$2" 'index($1, k) == 1 {sum += $2} END {print sum + 0}' \
      "/proc/$pid/smaps_rollup" 2> /dev/null || echo 0)))
  done
  echo "$total"
}

# CPU time in clock ticks of a process and its children.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2> /dev/null || echo 0)))
  done
  echo "$total"
}

(cd "$work" && PORT=$our_port exec taskset -c "$server_cpus" "$SERVER_BIN") > "$work/ours.log" 2>&1 &
our_pid=$!
# The same build twice more: with HTTPS on (its plain port redirects, so the plain rows go to the first one),
# and with the access log to a file and the metrics listener on.
start_our_tls() {
  (cd "$work" && PORT=$our_tls_plain_port HTTPS_PORT=$our_tls_port TLS_CERT_FILE=$work/cert.pem \
    TLS_KEY_FILE=$work/key.pem exec taskset -c "$server_cpus" "$SERVER_BIN") >> "$work/ours-tls.log" 2>&1 &
  our_tls_pid=$!
}
start_our_tls
(cd "$work" && PORT=$our_logged_port ACCESS_LOG=$work/access.log METRICS_ADDRESS=127.0.0.1:$metrics_port \
  exec taskset -c "$server_cpus" "$SERVER_BIN") > "$work/ours-logged.log" 2>&1 &
our_logged_pid=$!
sed -e "s|@PORT@|$nginx_port|g; s|@TLS_PORT@|$nginx_tls_port|g; s|@LOG_PORT@|$nginx_logged_port|g;
  s|@WORKDIR@|$work|g; s|@CERT@|$work/cert.pem|g; s|@KEY@|$work/key.pem|g" "$repo/bench/nginx.conf" > "$work/nginx.conf"
start_nginx() {
  taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -p "$work" \
    -g "worker_processes $server_cores; worker_cpu_affinity auto;" >> "$work/nginx.out" 2>&1 &
  nginx_pid=$!
}
start_nginx
printf '%s' '{"status":"healthy","service":"tarnwickholt"}' > "$work/health.json"
sed -e "s|@PORT@|$h2o_port|g; s|@TLS_PORT@|$h2o_tls_port|g; s|@WORKDIR@|$work|g; s|@THREADS@|$server_cores|g;
  s|@CERT@|$work/cert.pem|g; s|@KEY@|$work/key.pem|g" "$repo/bench/h2o.conf" > "$work/h2o.conf"
start_h2o() {
  taskset -c "$server_cpus" h2o -c "$work/h2o.conf" >> "$work/h2o.out" 2>&1 &
  h2o_pid=$!
}
start_h2o
wait_for "http://127.0.0.1:$our_port/health"
wait_for "http://127.0.0.1:$nginx_port/health"
wait_for "http://127.0.0.1:$h2o_port/health"
wait_for "http://127.0.0.1:$our_tls_plain_port/health"
wait_for "http://127.0.0.1:$our_logged_port/health"
wait_for "http://127.0.0.1:$nginx_logged_port/health"
# Our rendered home page, for nginx and h2o to serve as a file in the HTTP/2 home page row.
curl -sf -o "$work/home.html" "http://127.0.0.1:$our_port/"
sleep 1
idle_rss=() idle_anon=() idle_pss=() idle_private=()
for pid in "$our_pid" "$our_tls_pid" "$nginx_pid" "$h2o_pid"; do
  idle_rss+=("$(rss_kib "$pid")")
  idle_anon+=("$(rss_kib "$pid" RssAnon)")
  idle_pss+=("$(smaps_kib "$pid" Pss:)")
  idle_private+=("$(smaps_kib "$pid" Private_)")
done

to_ms() {  # wrk latency text ("174.00us", "1.29ms", "1.02s") in milliseconds
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /s$/) v *= 1000
    printf "%.3f", v }'
}

# The server cores' time from /proc/stat in ticks: "user kernel idle steal", kernel counting system time and
# interrupt handling, where the loopback delivers each answer to the client's socket.
core_ticks() {
  awk -v cpus=",$server_cpus," '$1 ~ /^cpu[0-9]+$/ && index(cpus, "," substr($1, 4) ",") {
      u += $2 + $3; k += $4 + $7 + $8; i += $5 + $6; st += $9 }
    END { print u, k, i, st }' /proc/stat
}

# The load generators. Each prints "requests rps p50ms p99ms" ("-" for a latency it can't tell).

# wrk for HTTP/1.1, plain or over TLS (wrk offers no ALPN: http/1.1); "gzip" sends Accept-Encoding: gzip,
# "pipeline" PIPELINE_DEPTH requests at a time on each connection.
wrk_run() {  # url connections [gzip|pipeline]
  local out options=()
  [ "${3:-}" = gzip ] && options=(-H "Accept-Encoding: gzip")
  [ "${3:-}" = pipeline ] && options=(-s "$repo/bench/pipeline.lua")
  out=$(taskset -c "$wrk_cpus" wrk -t"$wrk_cores" -c"$2" -d"${duration}s" --latency "${options[@]}" "$1")
  if echo "$out" | grep -q -E 'Non-2xx|Socket errors'; then
    echo "run.sh: $1 gave errors: $(echo "$out" | grep -E 'Non-2xx|Socket errors' | tr -s ' ')" >&2
  fi
  echo "$(echo "$out" | awk '/requests in/ {print $1}') $(echo "$out" | awk '/^Requests\/sec/ {print $2}')" \
    "$(to_ms "$(echo "$out" | awk '$1 == "50%" {print $2}')") $(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")"
}

# h2load for HTTP/2 over TLS, H2_STREAMS streams at a time on each connection; the latencies from its
# per-request log (microseconds until the end of each answer).
h2load_run() {  # url connections
  # Requests/s from a run without h2load's per-request log: writing it makes h2load itself the bound (a server
  # that answers 290k requests/s alone gave 220k with it). The latencies come from a shorter run with the log
  # right after; the server's CPU time covers both runs, and so does the count it is divided by.
  local out timed run log=$work/h2load.log
  out=$(taskset -c "$wrk_cpus" h2load -c"$2" -m"$h2_streams" -t"$wrk_cores" -D "$duration" "$1")
  timed=$(taskset -c "$wrk_cpus" h2load -c"$2" -m"$h2_streams" -t"$wrk_cores" -D "$(((duration + 3) / 4))" \
    --log-file="$log" "$1")
  for run in "$out" "$timed"; do
    if ! echo "$run" | grep -q '^Application protocol: h2$'; then
      echo "run.sh: $1 was not answered over h2" >&2
    fi
    if ! echo "$run" | grep -q -E 'succeeded, 0 failed, 0 errored' || ! echo "$run" | grep -q ' 0 3xx, 0 4xx, 0 5xx'; then
      echo "run.sh: $1 gave errors: $(echo "$run" | grep -E '^requests:|^status codes:' | tr '\n' ' ')" >&2
    fi
  done
  echo "$(($(echo "$out" | awk '$1 == "requests:" {print $8}') + $(echo "$timed" | awk '$1 == "requests:" {print $8}')))" \
    "$(echo "$out" | awk '$1 == "finished" {print $4}')" \
    "$(cut -f3 "$log" | sort -n | awk '{v[NR] = $1} END {
      if (NR == 0) { print "- -"; exit }
      median = int((NR + 1) / 2); p99 = int(NR * 0.99); if (p99 < 1) p99 = 1
      printf "%.3f %.3f", v[median] / 1000, v[p99] / 1000 }')"
  rm -f "$log"
}

# New TLS connections, each with one HTTP/1.0 /health request that the server answers and closes:
# HANDSHAKE_CLIENTS openssl s_time clients at once, each connecting again as soon as its last connection
# ends, with a full handshake ("new") or resuming the first connection's session ("reuse").
handshake_run() {  # port new|reuse
  local i start end clients=() full resumed connections
  start=$(date +%s.%N)
  for i in $(seq "$handshake_clients"); do
    taskset -c "$wrk_cpus" openssl s_time -connect "127.0.0.1:$1" "-$2" -www /health -time "$duration" \
      > "$work/s_time.$i" 2>&1 &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  end=$(date +%s.%N)
  # s_time marks each connection: "*" a full handshake, "r" a resumed one.
  full=$(grep -h -E '^[*r]+$' "$work"/s_time.* | tr -cd '*' | wc -c)
  resumed=$(grep -h -E '^[*r]+$' "$work"/s_time.* | tr -cd 'r' | wc -c)
  connections=$(awk '/connections in .* real seconds/ {n += $1} END {print n + 0}' "$work"/s_time.*)
  if grep -q -i 'error' "$work"/s_time.*; then
    echo "run.sh: s_time to port $1 gave errors: $(grep -h -i -m1 'error' "$work"/s_time.* | head -1)" >&2
  fi
  if { [ "$2" = new ] && [ "$resumed" -gt 0 ]; } || { [ "$2" = reuse ] && [ "$full" -gt "$handshake_clients" ]; }; then
    echo "run.sh: port $1, $2 handshakes: $full full and $resumed resumed" >&2
  fi
  rm -f "$work"/s_time.*
  awk -v n="$connections" -v a="$start" -v b="$end" 'BEGIN { printf "%d %.0f - -\n", n, n / (b - a) }'
}

# One run of a load generator against a server; prints "rps p50ms p99ms cpu_us_per_request kernel_percent
# steal_percent": the kernel's share of the server cores' busy time, and the share of their time the VM's
# host took (a run with much of it is noise).
measure() {  # pid load-generator arguments...
  local pid=$1 before after requests rps p50 p99 hz cores_before cores_after
  shift
  hz=$(getconf CLK_TCK)
  before=$(cpu_ticks "$pid")
  cores_before=$(core_ticks)
  read -r requests rps p50 p99 <<< "$("$@")"
  after=$(cpu_ticks "$pid")
  cores_after=$(core_ticks)
  awk -v r="${rps:-0}" -v a="${p50:--}" -v b="${p99:--}" -v t=$((after - before)) -v n="${requests:-0}" -v hz="$hz" \
    -v c0="$cores_before" -v c1="$cores_after" 'BEGIN {
      split(c0, x); split(c1, y); u = y[1] - x[1]; k = y[2] - x[2]; i = y[3] - x[3]; st = y[4] - x[4]
      printf "%.0f %s %s %.2f %.0f %.0f\n", r, a, b, (n > 0 ? t * 1e6 / hz / n : 0),
        (u + k > 0 ? 100 * k / (u + k) : 0), (u + k + i + st > 0 ? 100 * st / (u + k + i + st) : 0) }'
}

# One row: each entry ("name pid load-generator arguments...") measured ROUNDS times, the entries taking
# turns within a round; prints each entry's median round by requests/s, and leaves the medians' requests/s
# and CPU time per request in row_rps and row_cpu, in the entries' order.
run_row() {  # label entry...
  local label=$1 i round entry name pid rest median rps p50 p99 cpu kernel steal
  shift
  local results=()
  for ((i = 0; i < $#; i++)); do results+=(""); done
  for ((round = 0; round < rounds; round++)); do
    i=0
    for entry in "$@"; do
      read -r name pid rest <<< "$entry"
      # shellcheck disable=SC2086 # the generator's arguments hold no spaces
      results[i]+="$(measure "$pid" $rest)"$'\n'
      i=$((i + 1))
    done
  done
  row_rps=() row_cpu=()
  i=0
  for entry in "$@"; do
    read -r name _ <<< "$entry"
    median=$(printf '%s' "${results[$i]}" | sort -n -k1,1 | awk '{v[NR] = $0} END {print v[int((NR + 1) / 2)]}')
    read -r rps p50 p99 cpu kernel steal <<< "$median"
    printf '%-38s %-9s %12s %9s %9s %12s %9s %8s\n' "$label" "$name" "$rps" "$p50" "$p99" "$cpu" "$kernel" "$steal"
    row_rps+=("$rps")
    row_cpu+=("$cpu")
    i=$((i + 1))
  done
}

# Our ratio to nginx and h2o on the last row, in requests/s and in server CPU time per request (where the
# load generator, not the server, is the bound, the second tells more).
print_ratios() {  # label [ours-index nginx-index h2o-index]
  awk -v p="$1" -v a="${row_rps[${2:-0}]}" -v n="${row_rps[${3:-1}]}" -v h="${row_rps[${4:-2}]}" \
    -v ca="${row_cpu[${2:-0}]}" -v cn="${row_cpu[${3:-1}]}" -v ch="${row_cpu[${4:-2}]}" 'BEGIN {
      printf "%-38s ours/nginx requests/s: %.2f, ours/h2o: %.2f; cpu us/req ours/nginx: %.2f, ours/h2o: %.2f\n",
        p, (n > 0 ? a / n : 0), (h > 0 ? a / h : 0), (cn > 0 ? ca / cn : 0), (ch > 0 ? ca / ch : 0) }'
}

# h2o has no affinity setting: after a short load, each of its busiest threads (its event loops) is pinned to
# a core of its own, as nginx's workers and our threads are.
pin_busiest_threads() {  # pid url
  taskset -c "$wrk_cpus" wrk -t"$wrk_cores" -c"$connections" -d2s "$2" > /dev/null
  local i=0 tid
  for tid in $(for t in /proc/"$1"/task/*; do echo "$(awk '{print $14 + $15}' "$t/stat") ${t##*/}"; done |
    sort -rn | head -n "$server_cores" | awk '{print $2}'); do
    taskset -p -c "${allowed[$i]}" "$tid" > /dev/null
    i=$((i + 1))
  done
}
pin_busiest_threads "$h2o_pid" "http://127.0.0.1:$h2o_port/static/bench-5k.bin"

# Before any load over TLS: the server on `port` speaks TLS 1.3 with X25519 and chooses h2 by ALPN, and
# answers each row's path with status 200 and its whole body over HTTP/1.1 and over HTTP/2; the run stops
# otherwise, as its TLS rows would measure something else.
check_tls() {  # name port
  local hello protocol group alpn path size got want version
  hello=$(echo | timeout 5 openssl s_client -connect "127.0.0.1:$2" -alpn h2,http/1.1 2>&1 || true)
  protocol=$(echo "$hello" | awk '/^New, / {print $2, $5}' | tr -d ,)
  group=$(echo "$hello" | awk -F': ' '/^Server Temp Key/ {print $2}' | cut -d, -f1)
  alpn=$(echo "$hello" | awk -F': ' '/^ALPN protocol/ {print $2}')
  if [ "${protocol%% *}" != TLSv1.3 ] || [ "$group" != X25519 ] || [ "$alpn" != h2 ]; then
    echo "run.sh: $1 on port $2 speaks '$protocol' with '$group', ALPN '$alpn' (TLSv1.3, X25519, h2 wanted)" >&2
    exit 1
  fi
  for path in /health /static/bench-5k.bin /static/bench-1m.bin; do
    size=$(curl -sf "http://127.0.0.1:$our_port$path" | wc -c)
    for version in 1.1 2; do
      got=$(curl -sk "--http$version" -o /dev/null -w '%{scheme} %{http_version} %{http_code} %{size_download}' \
        "https://127.0.0.1:$2$path" || true)
      want="HTTPS $version 200 $size"
      if [ "${got,,}" != "${want,,}" ]; then
        echo "run.sh: $1 answered $path over HTTP/$version with '$got' ('$want' wanted)" >&2
        exit 1
      fi
    done
  done
  echo "tls check: $1 port $2: $protocol, $group, ALPN h2; /health and the 5 KiB and 1 MiB files whole over" \
    "HTTP/1.1 and HTTP/2"
}

echo "machine: $cores cores; servers on cpus $server_cpus ($server_cores threads / workers), load generators on" \
  "cpus $wrk_cpus ($wrk_cores threads), $connections connections, ${duration}s x $rounds rounds (median kept)"
if in_sections tls || in_sections h2; then
  check_tls ours "$our_tls_port"
  check_tls nginx "$nginx_tls_port"
  check_tls h2o "$h2o_tls_port"
fi
printf '%-38s %-9s %12s %9s %9s %12s %9s %8s\n' endpoint server "requests/s" "p50 ms" "p99 ms" "cpu us/req" \
  "kernel %" "steal %"

if in_sections plain; then
  # Endpoints with their connection counts: the probe, the home page (rendered on every visit; nginx has no
  # such page, so it is compared with our own /health), a small and a large static file, a small stylesheet.
  # With ":gzip" the request accepts gzip: our server compresses a page or file once and keeps it; nginx and
  # h2o (compression on, nginx at our level) compress on every request.
  endpoints=${ENDPOINTS:-"/health:64 /:64 /:64:gzip /static/bench-5k.bin:64 /static/bench-5k.css:64 /static/bench-5k.css:64:gzip /static/bench-1m.bin:16 /health:64:pipeline /static/bench-5k.bin:64:pipeline"}
  our_health_rps=0
  for endpoint in $endpoints; do
    IFS=: read -r path conns encoding <<< "$endpoint"
    label="$path ($conns conn.${encoding:+, $encoding})"
    [ "$encoding" = pipeline ] && label="$path ($conns conn., pipeline ${PIPELINE_DEPTH:-16})"
    # The home page is ours alone (the others have no such page); it is compared with our own /health.
    if [ "$path" = / ]; then
      run_row "$label" "ours $our_pid wrk_run http://127.0.0.1:$our_port$path $conns $encoding"
      awk -v a="${row_rps[0]}" -v b="$our_health_rps" -v p="$label" \
        'BEGIN { printf "%-38s home page / our /health requests/s: %.2f\n", p, (b > 0 ? a / b : 0) }'
      continue
    fi
    run_row "$label" "ours $our_pid wrk_run http://127.0.0.1:$our_port$path $conns $encoding" \
      "nginx $nginx_pid wrk_run http://127.0.0.1:$nginx_port$path $conns $encoding" \
      "h2o $h2o_pid wrk_run http://127.0.0.1:$h2o_port$path $conns $encoding"
    [ "$path" = /health ] && [ -z "$encoding" ] && our_health_rps=${row_rps[0]}
    print_ratios "$label"
  done
fi

if in_sections tls; then
  for kind in new reuse; do
    label="TLS $([ "$kind" = new ] && echo full || echo resumed) handshakes ($handshake_clients cl.)"
    run_row "$label" "ours $our_tls_pid handshake_run $our_tls_port $kind" \
      "nginx $nginx_pid handshake_run $nginx_tls_port $kind" "h2o $h2o_pid handshake_run $h2o_tls_port $kind"
    print_ratios "$label"
  done
  for endpoint in /health:64 /static/bench-5k.bin:64 /static/bench-1m.bin:16; do
    IFS=: read -r path conns <<< "$endpoint"
    label="TLS $path ($conns conn.)"
    run_row "$label" "ours $our_tls_pid wrk_run https://127.0.0.1:$our_tls_port$path $conns" \
      "nginx $nginx_pid wrk_run https://127.0.0.1:$nginx_tls_port$path $conns" \
      "h2o $h2o_pid wrk_run https://127.0.0.1:$h2o_tls_port$path $conns"
    print_ratios "$label"
  done
fi

if in_sections h2; then
  our_h2_health_rps=0
  for path in /health /static/bench-5k.bin /; do
    label="h2 $path ($connections x $h2_streams)"
    run_row "$label" "ours $our_tls_pid h2load_run https://127.0.0.1:$our_tls_port$path $connections" \
      "nginx $nginx_pid h2load_run https://127.0.0.1:$nginx_tls_port$path $connections" \
      "h2o $h2o_pid h2load_run https://127.0.0.1:$h2o_tls_port$path $connections"
    print_ratios "$label$([ "$path" = / ] && echo ' (theirs: a file)')"
    [ "$path" = /health ] && our_h2_health_rps=${row_rps[0]}
    if [ "$path" = / ]; then
      awk -v a="${row_rps[0]}" -v b="$our_h2_health_rps" -v p="$label" \
        'BEGIN { printf "%-38s home page / our h2 /health requests/s: %.2f\n", p, (b > 0 ? a / b : 0) }'
    fi
  done
fi

if in_sections observe; then
  for endpoint in /health:64 /static/bench-5k.bin:64; do
    IFS=: read -r path conns <<< "$endpoint"
    label="$path ($conns conn.)"
    run_row "$label" "ours $our_pid wrk_run http://127.0.0.1:$our_port$path $conns" \
      "ours-obs $our_logged_pid wrk_run http://127.0.0.1:$our_logged_port$path $conns" \
      "nginx $nginx_pid wrk_run http://127.0.0.1:$nginx_port$path $conns" \
      "nginx-log $nginx_pid wrk_run http://127.0.0.1:$nginx_logged_port$path $conns"
    awk -v p="$label" -v a="${row_rps[0]}" -v b="${row_rps[1]}" -v c="${row_rps[2]}" -v d="${row_rps[3]}" \
      -v ca="${row_cpu[0]}" -v cb="${row_cpu[1]}" -v cc="${row_cpu[2]}" -v cd="${row_cpu[3]}" 'BEGIN {
        printf "%-38s with log and metrics / without, requests/s: ours %.3f, nginx (log) %.3f;", p,
          (a > 0 ? b / a : 0), (c > 0 ? d / c : 0)
        printf " cpu us/req: ours %.3f, nginx %.3f\n", (ca > 0 ? cb / ca : 0), (cc > 0 ? cd / cc : 0) }'
  done
  # The lines the runs wrote, and any the log dropped (a dropped line costs less than a written one).
  written=$(wc -l < "$work/access.log")
  dropped=$(curl -sf "http://127.0.0.1:$metrics_port/metrics" |
    awk '$1 ~ /^tarnwickholt_access_log_dropped_lines_total/ {n += $2} END {print n + 0}')
  echo "access log: ours wrote $written lines, dropped $dropped; nginx wrote $(wc -l < "$work/nginx-access.log")"
fi

# Idle keep-alive connections: resident memory before and after opening them, per connection; the
# connections plain, over TLS (--tls) or HTTP/2 over TLS (--h2), each with one answered request.
idle_cost() {  # pid port [--tls|--h2]
  local before after
  before=$(rss_kib "$1")
  coproc CLIENTS { taskset -c "$wrk_cpus" "$python" "$repo/bench/idle_connections.py" "$2" "$idle_count" /health ${3:+"$3"}; }
  local line
  read -r line <&"${CLIENTS[0]}" || true
  if [ "$line" != ready ]; then
    echo "failed"
    return
  fi
  sleep 2
  after=$(rss_kib "$1")
  echo >&"${CLIENTS[1]}"
  wait "$CLIENTS_PID" 2> /dev/null || true
  awk -v a="$after" -v b="$before" -v n="$idle_count" 'BEGIN { printf "%.2f KiB each (%d -> %d KiB)", (a - b) / n, b, a }'
}
kib_each() { echo "${1%% KiB*}"; }

idle_names=(ours "ours with HTTPS on" nginx h2o)
for i in 0 1 2 3; do
  echo "idle memory: ${idle_names[$i]} PSS ${idle_pss[$i]} KiB, private ${idle_private[$i]} KiB," \
    "resident ${idle_rss[$i]} KiB (${idle_anon[$i]} KiB anonymous)$([ "$i" -gt 1 ] && echo '; all processes')"
done
awk -v p="${idle_pss[1]}" 'BEGIN { printf "idle PSS with HTTPS on: ours %.1f MB (aim < 8 MB)\n", p / 1024 }'
names=(ours nginx h2o)
if in_sections plain; then
  pids=("$our_pid" "$nginx_pid" "$h2o_pid")
  ports=("$our_port" "$nginx_port" "$h2o_port")
  for i in 0 1 2; do
    echo "$idle_count idle keep-alive connections: ${names[$i]} $(idle_cost "${pids[$i]}" "${ports[$i]}")"
  done
fi
tls_ports=("$our_tls_port" "$nginx_tls_port" "$h2o_tls_port")
# Over TLS, then h2 (our idle h2 figure is set beside our TLS one), each on servers started afresh: memory
# an allocator kept from connections measured before would make a later figure too low.
restart_tls_servers() {
  local pid
  for pid in "$our_tls_pid" "$nginx_pid" "$h2o_pid"; do
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  start_our_tls
  start_nginx
  start_h2o
  wait_for "http://127.0.0.1:$our_tls_plain_port/health"
  wait_for "http://127.0.0.1:$nginx_port/health"
  wait_for "http://127.0.0.1:$h2o_port/health"
  sleep 1
}
for kind in tls h2; do
  in_sections "$kind" || { [ "$kind" = tls ] && in_sections h2; } || continue
  restart_tls_servers
  tls_pids=("$our_tls_pid" "$nginx_pid" "$h2o_pid")
  each=()
  for i in 0 1 2; do
    cost=$(idle_cost "${tls_pids[$i]}" "${tls_ports[$i]}" "--$kind")
    each+=("$(kib_each "$cost")")
    echo "$idle_count idle $([ "$kind" = tls ] && echo 'HTTP/1.1 over TLS' || echo 'HTTP/2') keep-alive connections:" \
      "${names[$i]} $cost"
  done
  if [ "$kind" = tls ]; then
    our_tls_each=${each[0]}
    awk -v a="${each[0]}" -v n="${each[1]}" -v h="${each[2]}" 'BEGIN {
      printf "idle TLS connection: ours/nginx KiB: %.2f, ours/h2o: %.2f\n", (n > 0 ? a / n : 0), (h > 0 ? a / h : 0) }'
  else
    awk -v a="${each[0]}" -v t="$our_tls_each" -v n="${each[1]}" -v h="${each[2]}" 'BEGIN {
      printf "idle h2 connection: ours h2 / ours HTTP/1.1 over TLS KiB: %.2f (aim <= 2); ours/nginx: %.2f, ours/h2o: %.2f\n",
        (t > 0 ? a / t : 0), (n > 0 ? a / n : 0), (h > 0 ? a / h : 0) }'
  fi
done

[ "${SKIP_BIG:-0}" = 1 ] && exit 0
in_sections plain || exit 0
# A 1 GiB download must not grow the server: its resident memory is sampled while the file streams.
big_file_peak() {  # pid port
  local peak=0 now client
  curl -s -o /dev/null "http://127.0.0.1:$2/static/big.bin" &
  client=$!
  while kill -0 "$client" 2> /dev/null; do
    now=$(rss_kib "$1")
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.05
  done
  wait "$client" || true
  echo "$peak"
}
truncate -s 1G "$work/static/big.bin"
before=$(rss_kib "$our_pid")
peak=$(big_file_peak "$our_pid" "$our_port")
echo "1 GiB download: ours resident memory $before KiB before, $peak KiB at most while streaming"
