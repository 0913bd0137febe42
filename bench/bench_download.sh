#!/usr/bin/env bash
# Download benchmark: the download engine (10 connections, with the task record the update window
# fills: receive block 10240 bytes and its time-outs) against aria2c -x10 -s10 and curl (one
# connection), all fetching files of random bytes from a real nginx on 127.0.0.1: at full speed for
# every size in SIZES, and once with nginx limiting every connection to LIMIT bytes per second.
# The programs take turns, ROUNDS times; each figure is the median of its runs. With BASELINE set to
# another build's bench_download, that engine takes its turns in the same rounds ("engine before").
# Reports wall time, throughput, CPU time (user + system), CPU per MiB and peak memory of each, and
# (STRACE=1) the system calls each one makes for the largest size, counted with strace -c -f in one
# further untimed run.
#
# BLOCKS lists the receive blocks the engine runs with (each one a player of its own); the first
# is the program's own, 10240 bytes.
#
#   bench/bench_download.sh            (needs: nginx, aria2, curl, time, strace — scripts/packages/net.test.txt)
#   SIZES="64 256 1024" ROUNDS=5 BASELINE=/tmp/old/build/bench/bench_download bench/bench_download.sh
#   BLOCKS="10240 20480" SIZES=1024 ROUNDS=9 bench/bench_download.sh
#   LIMIT=off SIZES=256 ROUNDS=1 STRACE=0 bench/bench_download.sh
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
SIZES="${SIZES:-64 256 1024}"  # MiB
ROUNDS="${ROUNDS:-5}"
LIMIT="${LIMIT:-4m}"           # nginx limit_rate of one connection (4m = 4 MiB/s); "off": no limited case
LIMITED_MIB="${LIMITED_MIB:-256}"
LIMITED_ROUNDS="${LIMITED_ROUNDS:-3}"
STRACE="${STRACE:-1}"
BASELINE="${BASELINE:-}"
BLOCKS="${BLOCKS:-10240}"      # the engine's receive blocks; 10240 is the program's own
CONNECTIONS=10
BUILD="${BUILD:-$here/build-bench}"

tools=(nginx aria2c curl /usr/bin/time cmp)
[ "$STRACE" = 1 ] && tools+=(strace)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)"; exit 1; }
done
if [ -n "$BASELINE" ] && [ ! -x "$BASELINE" ]; then echo "BASELINE $BASELINE is not a program"; exit 1; fi

cmake -S "$here" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRISK_BENCH=ON -DOMBRISK_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target bench_download >/dev/null
driver="$BUILD/bench/bench_download"
for d in "$driver" ${BASELINE:+"$BASELINE"}; do
  echo "$d: $(stat -c %s "$d") bytes, $(ldd "$d" | wc -l) shared libraries (ldd)"
done

work="$(mktemp -d /tmp/ombrisk_bench_XXXXXX)"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

chmod 755 "$work"
mkdir -p "$work/www" "$work/logs" "$work/tmp" "$work/out"
chmod 755 "$work/www"
all_sizes="$SIZES"
[ "$LIMIT" != off ] && all_sizes="$all_sizes $LIMITED_MIB"
for size in $(printf '%s\n' $all_sizes | sort -nu); do
  head -c $((size * 1048576)) /dev/urandom > "$work/www/file$size.bin"
  chmod 644 "$work/www/file$size.bin"
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port_full="$(free_port)"
port_limited="$(free_port)"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { application/octet-stream bin; }
  server { listen 127.0.0.1:$port_full; root $work/www; }
  server { listen 127.0.0.1:$port_limited; root $work/www; limit_rate ${LIMIT/off/0}; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port_full/" && break; sleep 0.1; done

# command <tool> <url> [max seconds]: the command line of one download into $work/out/file.bin.
# The engine's players are named engine:<block> and before:<block>.
command_of() {
  local tool="$1" url="$2" max="${3:-}"
  case "$tool" in
    engine:*) echo "$driver $url $work/out/file.bin $CONNECTIONS 0 ${tool#*:}" ;;
    before:*) echo "$BASELINE $url $work/out/file.bin $CONNECTIONS 0 ${tool#*:}" ;;
    aria2c) echo "aria2c -x10 -s10 -k1M --file-allocation=falloc --allow-overwrite=true --auto-file-renaming=false" \
                 "--summary-interval=0 --console-log-level=warn -d $work/out -o file.bin $url" ;;
    curl) echo "curl -s ${max:+--max-time $max} -o $work/out/file.bin $url" ;;
  esac
}
label_of() {
  case "$1" in
    engine:*) echo "engine, $CONNECTIONS conn., ${1#*:} B" ;;
    before:*) echo "engine before, ${1#*:} B" ;;
    aria2c) echo "aria2c -x10 -s10" ;;
    curl) echo "curl, one connection" ;;
  esac
}

# run <case> <size> <tool> <url> [max seconds]: one timed download; appends
# "case size tool wall cpu rss bytes identical" to $work/runs.
run() {
  local kase="$1" size="$2" tool="$3" url="$4" max="${5:-}"
  rm -f "$work/out/"*
  local status=0 t0 t1
  t0="$(date +%s%N)"
  # shellcheck disable=SC2046
  /usr/bin/time -f "%U %S %M" -o "$work/time.log" timeout 300 $(command_of "$tool" "$url" "$max") >"$work/run.log" 2>&1 || status=$?
  t1="$(date +%s%N)"
  local user sys rss bytes=0 same=no
  read -r user sys rss < <(tail -1 "$work/time.log")
  [ -f "$work/out/file.bin" ] && bytes="$(stat -c %s "$work/out/file.bin")"
  [ -f "$work/out/file.bin" ] && cmp -s "$work/out/file.bin" "$work/www/file$size.bin" && same=yes
  local wall cpu
  wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
  cpu="$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')"
  echo "$kase $size $tool $wall $cpu $rss $bytes $same" >> "$work/runs"
  printf "  %-8s %5s MiB  %-13s wall %7ss  CPU %6ss  peak %7s KiB  %s%s\n" "$kase" "$size" "$tool" "$wall" "$cpu" "$rss" \
    "$([ "$same" = yes ] && echo identical || echo "$bytes bytes, not identical")" \
    "$([ "$status" -eq 0 ] || echo " (exit status $status: $(tail -1 "$work/run.log"))")"
}

players=()
for block in $BLOCKS; do
  players+=("engine:$block")
  [ -n "$BASELINE" ] && players+=("before:$block")
done
players+=(aria2c curl)
n=${#players[@]}
: > "$work/runs"
echo "files of $SIZES MiB from nginx on 127.0.0.1, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "full speed, $ROUNDS rounds, the programs taking turns (each round starts with the next one):"
for round in $(seq "$ROUNDS"); do
  for size in $SIZES; do
    for i in $(seq 0 $((n - 1))); do
      tool="${players[$(((i + round - 1) % n))]}"
      run full "$size" "$tool" "http://127.0.0.1:$port_full/file$size.bin"
    done
  done
done
if [ "$LIMIT" != off ]; then
  echo "nginx limit_rate $LIMIT per connection (sum of $CONNECTIONS: $CONNECTIONS x $LIMIT), $LIMITED_MIB MiB, $LIMITED_ROUNDS rounds;"
  echo "one limited curl connection would take long: it runs 15 seconds and is measured so far"
  for round in $(seq "$LIMITED_ROUNDS"); do
    for i in $(seq 0 $((n - 1))); do
      tool="${players[$(((i + round - 1) % n))]}"
      max=""
      [ "$tool" = curl ] && max=15
      run limited "$LIMITED_MIB" "$tool" "http://127.0.0.1:$port_limited/file$LIMITED_MIB.bin" "$max"
    done
  done
fi

# The medians of each case, size and program, with the throughput against curl's and aria2c's.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
table() {
  local kase="$1" size="$2"
  echo
  if [ "$kase" = full ]; then echo "$size MiB, full speed (medians):"; else echo "$size MiB, limit_rate $LIMIT per connection (medians):"; fi
  echo "| download                        | MiB/s   | wall     | CPU     | CPU per MiB | peak memory | vs curl | vs aria2c | identical |"
  echo "|---------------------------------|---------|----------|---------|-------------|-------------|---------|-----------|-----------|"
  local curl_rate aria_rate
  rate_of() { awk -v k="$kase" -v s="$size" -v t="$1" '$1 == k && $2 == s && $3 == t && $4 > 0 { print $7 / $4 / 1048576 }' "$work/runs" | median; }
  curl_rate="$(rate_of curl)"
  aria_rate="$(rate_of aria2c)"
  for tool in "${players[@]}"; do
    local rate wall cpu rss ok runs
    rate="$(rate_of "$tool")"
    wall="$(awk -v k="$kase" -v s="$size" -v t="$tool" '$1 == k && $2 == s && $3 == t { print $4 }' "$work/runs" | median)"
    cpu="$(awk -v k="$kase" -v s="$size" -v t="$tool" '$1 == k && $2 == s && $3 == t { print $5 }' "$work/runs" | median)"
    rss="$(awk -v k="$kase" -v s="$size" -v t="$tool" '$1 == k && $2 == s && $3 == t { print $6 }' "$work/runs" | median)"
    ok="$(awk -v k="$kase" -v s="$size" -v t="$tool" '$1 == k && $2 == s && $3 == t && $8 == "yes" { n++ } END { print n + 0 }' "$work/runs")"
    runs="$(awk -v k="$kase" -v s="$size" -v t="$tool" '$1 == k && $2 == s && $3 == t { n++ } END { print n + 0 }' "$work/runs")"
    [ "$kase" = limited ] && [ "$tool" = curl ] && ok="sample"
    awk -v l="$(label_of "$tool")" -v r="$rate" -v w="$wall" -v c="$cpu" -v m="$rss" -v s="$size" -v cr="$curl_rate" \
        -v ar="$aria_rate" -v ok="$ok" -v n="$runs" -v k="$kase" 'BEGIN {
      cpm = (k == "full") ? sprintf("%.2f ms", c * 1000 / s) : "-"
      vc = (cr > 0 && k == "full") ? sprintf("%.2fx", r / cr) : "-"
      va = (ar > 0) ? sprintf("%.2fx", r / ar) : "-"
      idn = (ok == "sample") ? "15 s sample" : ok "/" n
      printf "| %-31s | %7.1f | %6.3f s | %5.2f s | %11s | %8.1f MB | %7s | %9s | %9s |\n", l, r, w, c, cpm, m / 1024, vc, va, idn }'
  done
}
for size in $SIZES; do table full "$size"; done
[ "$LIMIT" != off ] && table limited "$LIMITED_MIB"

if [ "$STRACE" = 1 ]; then
  size="$(printf '%s\n' $SIZES | sort -n | tail -1)"
  echo
  echo "system calls for $size MiB at full speed (strace -c -f, one untimed run each):"
  echo "| download                        | writes (write, pwrite64, ...) | receives (recvfrom, read, ...) | polls    | all calls |"
  echo "|---------------------------------|-------------------------------|--------------------------------|----------|-----------|"
  for tool in "${players[@]}"; do
    rm -f "$work/out/"*
    # shellcheck disable=SC2046
    strace -f -c -o "$work/strace.log" $(command_of "$tool" "http://127.0.0.1:$port_full/file$size.bin") >/dev/null 2>&1 || true
    awk -v l="$(label_of "$tool")" '
      /^------/ { part++; next }
      part == 1 && NF >= 5 {
        calls = $4; name = $NF; all += calls
        if (name ~ /^(write|pwrite64|writev|pwritev|pwritev2)$/) { w += calls; wn[name] += calls }
        if (name ~ /^(read|recvfrom|recvmsg|readv|recvmmsg)$/) { r += calls; rn[name] += calls }
        if (name ~ /^(poll|ppoll|select|pselect6|epoll_wait|epoll_pwait|epoll_pwait2)$/) p += calls
      }
      function parts(a,   s, k) { s = ""; for (k in a) s = s (s == "" ? "" : ", ") k " " a[k]; return s }
      END { printf "| %-31s | %29s | %30s | %8d | %9d |\n", l, w " (" parts(wn) ")", r " (" parts(rn) ")", p, all }' "$work/strace.log"
  done
fi
