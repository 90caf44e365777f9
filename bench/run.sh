#!/usr/bin/env bash
# Load benchmark: our server and nginx side by side on loopback, each pinned to the same cores (nginx given
# as many worker processes as our server has threads, each on its own core as our threads are), wrk pinned
# to other cores. Prints requests/s,
# p50 and p99 latency and server CPU time per request for each, their ratio, the idle resident memory, and
# what each idle keep-alive connection costs.
#
# Settings (environment): DURATION (s per run, 10), CONNECTIONS (64), ROUNDS (3, best kept), ENDPOINTS
# ("PATH:CONNECTIONS ...", default: /health, the home page and a 5 KiB file at 64, a 1 MiB file at 16), SERVER_CORES,
# WRK_CORES, IDLE_CONNECTIONS (10000), SERVER_BIN (default: the Release build of tarnwickholt),
# BENCH_BUILD_DIR, OUR_PORT (18080), NGINX_PORT (18081).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-${TMPDIR:-/tmp}/tarnwickholt-bench-build}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-3}
idle_count=${IDLE_CONNECTIONS:-10000}
our_port=${OUR_PORT:-18080}
nginx_port=${NGINX_PORT:-18081}

"$repo/scripts/install-deps.sh" bench
for tool in wrk nginx taskset curl pgrep python3 cmake ninja; do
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
# nginx workers drop root for an unprivileged user, who must be able to read the served files.
chmod 755 "$work"
our_pid=
nginx_pid=
cleanup() {
  [ -n "$our_pid" ] && kill "$our_pid" 2> /dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp -r "$repo/templates" "$repo/static" "$work/"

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
wait_for "http://127.0.0.1:$our_port/health"
wait_for "http://127.0.0.1:$nginx_port/health"
sleep 1
our_idle_rss=$(rss_kib "$our_pid")
nginx_idle_rss=$(rss_kib "$nginx_pid")
our_idle_anon=$(rss_kib "$our_pid" RssAnon)
nginx_idle_anon=$(rss_kib "$nginx_pid" RssAnon)

to_ms() {  # wrk latency text ("174.00us", "1.29ms", "1.02s") in milliseconds
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /s$/) v *= 1000
    printf "%.3f", v }'
}

# One wrk run; prints "rps p50ms p99ms cpu_us_per_request".
measure() {  # pid url [connections]
  local before after out requests rps p50 p99 hz
  hz=$(getconf CLK_TCK)
  before=$(cpu_ticks "$1")
  out=$(taskset -c "$wrk_cpus" wrk -t"$wrk_cores" -c"${3:-$connections}" -d"${duration}s" --latency "$2")
  after=$(cpu_ticks "$1")
  if echo "$out" | grep -q -E 'Non-2xx|Socket errors'; then
    echo "run.sh: $2 gave errors: $(echo "$out" | grep -E 'Non-2xx|Socket errors' | tr -s ' ')" >&2
  fi
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/^Requests\/sec/ {print $2}')
  p50=$(to_ms "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  p99=$(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  awk -v r="$rps" -v a="$p50" -v b="$p99" -v t=$((after - before)) -v n="$requests" -v hz="$hz" \
    'BEGIN { printf "%.0f %s %s %.2f\n", r, a, b, (n > 0 ? t * 1e6 / hz / n : 0) }'
}

echo "machine: $cores cores; servers on cpus $server_cpus ($server_cores threads / workers), wrk on cpus $wrk_cpus" \
  "($wrk_cores threads), $connections connections, ${duration}s x $rounds rounds (best kept)"
printf '%-26s %-8s %12s %9s %9s %12s\n' endpoint server "requests/s" "p50 ms" "p99 ms" "cpu us/req"
# Endpoints with their connection counts: the probe, the home page (rendered on every visit; nginx has no
# such page, so it is compared with our own /health), a small and a large static file.
head -c 5120 /dev/urandom > "$work/static/bench-5k.bin"
head -c 1048576 /dev/urandom > "$work/static/bench-1m.bin"
endpoints=${ENDPOINTS:-"/health:64 /:64 /static/bench-5k.bin:64 /static/bench-1m.bin:16"}
our_health_rps=0
for endpoint in $endpoints; do
  path=${endpoint%%:*}
  conns=${endpoint##*:}
  best_ours="0 0 0 0"
  best_nginx="0 0 0 0"
  for _ in $(seq "$rounds"); do
    r=$(measure "$our_pid" "http://127.0.0.1:$our_port$path" "$conns")
    [ "${r%% *}" -gt "${best_ours%% *}" ] && best_ours=$r
    if [ "$path" != / ]; then
      r=$(measure "$nginx_pid" "http://127.0.0.1:$nginx_port$path" "$conns")
      [ "${r%% *}" -gt "${best_nginx%% *}" ] && best_nginx=$r
    fi
  done
  read -r o_rps o_p50 o_p99 o_cpu <<< "$best_ours"
  read -r n_rps n_p50 n_p99 n_cpu <<< "$best_nginx"
  label="$path ($conns conn.)"
  printf '%-26s %-8s %12s %9s %9s %12s\n' "$label" ours "$o_rps" "$o_p50" "$o_p99" "$o_cpu"
  [ "$path" = /health ] && our_health_rps=$o_rps
  if [ "$path" = / ]; then
    awk -v a="$o_rps" -v b="$our_health_rps" -v p="$label" \
      'BEGIN { printf "%-26s home page / our /health requests/s: %.2f\n", p, (b > 0 ? a / b : 0) }'
    continue
  fi
  printf '%-26s %-8s %12s %9s %9s %12s\n' "$label" nginx "$n_rps" "$n_p50" "$n_p99" "$n_cpu"
  awk -v a="$o_rps" -v b="$n_rps" -v p="$label" 'BEGIN { printf "%-26s ours/nginx requests/s: %.2f\n", p, (b > 0 ? a / b : 0) }'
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

echo "idle resident memory: ours $our_idle_rss KiB ($our_idle_anon KiB anonymous)," \
  "nginx $nginx_idle_rss KiB ($nginx_idle_anon KiB anonymous; master and workers)"
echo "$idle_count idle keep-alive connections: ours $(idle_cost "$our_pid" "$our_port")"
echo "$idle_count idle keep-alive connections: nginx $(idle_cost "$nginx_pid" "$nginx_port")"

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
