#!/usr/bin/env bash
# Load benchmark: our server, nginx and h2o side by side on loopback, each pinned to the same cores (nginx and
# h2o given as many workers as our server has threads, each on its own core as our threads are), wrk pinned
# to other cores. Prints requests/s, p50 and p99 latency and server CPU time per request for each, with the
# kernel's share of the server cores' busy time and the share of their time a virtual machine's host took;
# our ratio to each, the idle resident and proportional memory (PSS), and what each idle keep-alive
# connection costs.
#
# Settings (environment): DURATION (s per run, 10), CONNECTIONS (64), ROUNDS (3, best kept), ENDPOINTS
# ("PATH:CONNECTIONS[:gzip|:pipeline] ...", ":gzip" sending "Accept-Encoding: gzip", ":pipeline" sending
# PIPELINE_DEPTH (16) requests at a time on each connection; default: /health, the home page plain
# and with gzip, a 5 KiB binary file, a 5 KiB stylesheet plain and with gzip at 64, a 1 MiB file at 16,
# /health and the 5 KiB file pipelined at 64), SERVER_CORES,
# WRK_CORES, IDLE_CONNECTIONS (10000), SERVER_BIN (default: the Release build of tarnwickholt),
# BENCH_BUILD_DIR, OUR_PORT (18080), NGINX_PORT (18081), H2O_PORT (18082), SKIP_BIG (1: no 1 GiB download).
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

"$repo/scripts/install-deps.sh" bench
for tool in wrk nginx h2o taskset curl pgrep python3 cmake ninja; do
  command -v "$tool" > /dev/null || { echo "run.sh: $tool is needed (scripts/install-deps.sh bench)" >&2; exit 1; }
done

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
nginx_pid=
h2o_pid=
cleanup() {
  [ -n "$our_pid" ] && kill "$our_pid" 2> /dev/null || true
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
sed -e "s|@PORT@|$nginx_port|g; s|@WORKDIR@|$work|g" "$repo/bench/nginx.conf" > "$work/nginx.conf"
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -p "$work" -g "worker_processes $server_cores; worker_cpu_affinity auto;" \
  > "$work/nginx.out" 2>&1 &
nginx_pid=$!
printf '%s' '{"status":"healthy","service":"tarnwickholt"}' > "$work/health.json"
sed -e "s|@PORT@|$h2o_port|g; s|@WORKDIR@|$work|g; s|@THREADS@|$server_cores|g" "$repo/bench/h2o.conf" \
  > "$work/h2o.conf"
taskset -c "$server_cpus" h2o -c "$work/h2o.conf" > "$work/h2o.out" 2>&1 &
h2o_pid=$!
wait_for "http://127.0.0.1:$our_port/health"
wait_for "http://127.0.0.1:$nginx_port/health"
wait_for "http://127.0.0.1:$h2o_port/health"
sleep 1
idle_rss=() idle_anon=() idle_pss=() idle_private=()
for pid in "$our_pid" "$nginx_pid" "$h2o_pid"; do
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

# One wrk run; prints "rps p50ms p99ms cpu_us_per_request kernel_percent steal_percent": the kernel's share of
# the server cores' busy time, and the share of their time the VM's host took (a run with much of it is noise).
measure() {  # pid url [connections [header [wrk script]]]
  local before after out requests rps p50 p99 hz cores_before cores_after
  local header=()
  [ -n "${4:-}" ] && header=(-H "$4")
  [ -n "${5:-}" ] && header+=(-s "$5")
  hz=$(getconf CLK_TCK)
  before=$(cpu_ticks "$1")
  cores_before=$(core_ticks)
  out=$(taskset -c "$wrk_cpus" wrk -t"$wrk_cores" -c"${3:-$connections}" -d"${duration}s" --latency "${header[@]}" "$2")
  after=$(cpu_ticks "$1")
  cores_after=$(core_ticks)
  if echo "$out" | grep -q -E 'Non-2xx|Socket errors'; then
    echo "run.sh: $2 gave errors: $(echo "$out" | grep -E 'Non-2xx|Socket errors' | tr -s ' ')" >&2
  fi
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/^Requests\/sec/ {print $2}')
  p50=$(to_ms "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  p99=$(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  awk -v r="$rps" -v a="$p50" -v b="$p99" -v t=$((after - before)) -v n="$requests" -v hz="$hz" \
    -v c0="$cores_before" -v c1="$cores_after" 'BEGIN {
      split(c0, x); split(c1, y); u = y[1] - x[1]; k = y[2] - x[2]; i = y[3] - x[3]; st = y[4] - x[4]
      printf "%.0f %s %s %.2f %.0f %.0f\n", r, a, b, (n > 0 ? t * 1e6 / hz / n : 0),
        (u + k > 0 ? 100 * k / (u + k) : 0), (u + k + i + st > 0 ? 100 * st / (u + k + i + st) : 0) }'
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

echo "machine: $cores cores; servers on cpus $server_cpus ($server_cores threads / workers), wrk on cpus $wrk_cpus" \
  "($wrk_cores threads), $connections connections, ${duration}s x $rounds rounds (best kept)"
printf '%-32s %-8s %12s %9s %9s %12s %9s %8s\n' endpoint server "requests/s" "p50 ms" "p99 ms" "cpu us/req" \
  "kernel %" "steal %"
# Endpoints with their connection counts: the probe, the home page (rendered on every visit; nginx has no
# such page, so it is compared with our own /health), a small and a large static file, a small stylesheet. With
# ":gzip" the request accepts gzip: our server compresses a page or file once and keeps it; nginx and h2o
# (compression on, nginx at our level) compress on every request.
endpoints=${ENDPOINTS:-"/health:64 /:64 /:64:gzip /static/bench-5k.bin:64 /static/bench-5k.css:64 /static/bench-5k.css:64:gzip /static/bench-1m.bin:16 /health:64:pipeline /static/bench-5k.bin:64:pipeline"}
names=(ours nginx h2o)
pids=("$our_pid" "$nginx_pid" "$h2o_pid")
ports=("$our_port" "$nginx_port" "$h2o_port")
our_health_rps=0
for endpoint in $endpoints; do
  IFS=: read -r path conns encoding <<< "$endpoint"
  header= script=
  [ "$encoding" = gzip ] && header="Accept-Encoding: gzip"
  [ "$encoding" = pipeline ] && script="$repo/bench/pipeline.lua"
  # The home page is ours alone (the others have no such page); it is compared with our own /health.
  servers=(0 1 2)
  [ "$path" = / ] && servers=(0)
  best=("0 0 0 0 0 0" "0 0 0 0 0 0" "0 0 0 0 0 0")
  for _ in $(seq "$rounds"); do
    for i in "${servers[@]}"; do
      r=$(measure "${pids[$i]}" "http://127.0.0.1:${ports[$i]}$path" "$conns" "$header" "$script")
      [ "${r%% *}" -gt "${best[$i]%% *}" ] && best[$i]=$r
    done
  done
  label="$path ($conns conn.${encoding:+, $encoding}${script:+ ${PIPELINE_DEPTH:-16}})"
  for i in "${servers[@]}"; do
    read -r rps p50 p99 cpu kernel steal <<< "${best[$i]}"
    printf '%-32s %-8s %12s %9s %9s %12s %9s %8s\n' "$label" "${names[$i]}" "$rps" "$p50" "$p99" "$cpu" "$kernel" "$steal"
  done
  o_rps=${best[0]%% *}
  [ "$path" = /health ] && our_health_rps=$o_rps
  if [ "$path" = / ]; then
    awk -v a="$o_rps" -v b="$our_health_rps" -v p="$label" \
      'BEGIN { printf "%-32s home page / our /health requests/s: %.2f\n", p, (b > 0 ? a / b : 0) }'
    continue
  fi
  awk -v a="$o_rps" -v n="${best[1]%% *}" -v h="${best[2]%% *}" -v p="$label" \
    'BEGIN { printf "%-32s ours/nginx requests/s: %.2f, ours/h2o: %.2f\n", p, (n > 0 ? a / n : 0), (h > 0 ? a / h : 0) }'
done

# Idle keep-alive connections: resident memory before and after opening them, per connection.
idle_cost() {  # pid port
  local before after
  before=$(rss_kib "$1")
  coproc CLIENTS { python3 "$repo/bench/idle_connections.py" "$2" "$idle_count"; }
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

for i in 0 1 2; do
  echo "idle memory: ${names[$i]} PSS ${idle_pss[$i]} KiB, private ${idle_private[$i]} KiB," \
    "resident ${idle_rss[$i]} KiB (${idle_anon[$i]} KiB anonymous)$([ "$i" -gt 0 ] && echo '; all processes')"
done
for i in 0 1 2; do
  echo "$idle_count idle keep-alive connections: ${names[$i]} $(idle_cost "${pids[$i]}" "${ports[$i]}")"
done

[ "${SKIP_BIG:-0}" = 1 ] && exit 0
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
