#!/usr/bin/env bash
# Download benchmark: the download engine (10 connections) against aria2c -x10 -s10 and curl (one
# connection), all fetching a 256 MiB file from a real nginx on 127.0.0.1, once at full speed and
# once with nginx limiting every connection to LIMIT bytes per second.
# Reports throughput, CPU time (user + system) and peak memory (/usr/bin/time -v) of each.
#
#   bench/bench_download.sh            (needs: nginx, aria2, curl, time — scripts/packages/net.txt)
#   SIZE_MIB=64 LIMIT=4m bench/bench_download.sh
#   BASELINE=<another bench_download> bench/bench_download.sh   (that driver runs too, after this one)
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
SIZE_MIB="${SIZE_MIB:-256}"
LIMIT="${LIMIT:-4m}"           # nginx limit_rate of one connection (4m = 4 MiB/s)
CONNECTIONS=10
BUILD="${BUILD:-$here/build-bench}"
BASELINE="${BASELINE:-}"

for tool in nginx aria2c curl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)"; exit 1; }
done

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
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$work/www/file.bin"
chmod 644 "$work/www/file.bin"
want="$(sha256sum < "$work/www/file.bin" | cut -d' ' -f1)"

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
  server { listen 127.0.0.1:$port_limited; root $work/www; limit_rate $LIMIT; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port_full/" && break; sleep 0.1; done

# run <label> <command...>: one timed download into $work/out/file.bin; prints a table row.
results=""
run() {
  local label="$1"; shift
  rm -f "$work/out/"*
  local log="$work/time.log"
  local status=0
  /usr/bin/time -v -o "$log" timeout 300 "$@" >"$work/run.log" 2>&1 || status=$?
  local wall user sys rss bytes mib cpu ok
  wall="$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log" | awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }')"
  user="$(awk -F': ' '/User time/ {print $2}' "$log")"
  sys="$(awk -F': ' '/System time/ {print $2}' "$log")"
  rss="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")"
  bytes=0
  [ -f "$work/out/file.bin" ] && bytes="$(stat -c %s "$work/out/file.bin")"
  ok="partial"
  if [ -f "$work/out/file.bin" ] && [ "$(sha256sum < "$work/out/file.bin" | cut -d' ' -f1)" = "$want" ]; then ok="identical"; fi
  mib="$(awk -v b="$bytes" -v w="$wall" 'BEGIN { printf "%.1f", (w > 0 ? b / w / 1048576 : 0) }')"
  cpu="$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')"
  local row
  row="$(printf "| %-34s | %8s MiB/s | %7ss | %6ss | %8s KiB | %-9s |" "$label" "$mib" "$wall" "$cpu" "$rss" "$ok")"
  echo "$row"
  results+="$row"$'\n'
  [ "$status" -eq 0 ] || echo "   (exit status $status; $(tail -1 "$work/run.log"))"
}

header="| download                           | throughput       | wall     | CPU     | peak memory  | file      |
|------------------------------------|------------------|----------|---------|--------------|-----------|"
echo "file: $SIZE_MIB MiB, nginx on 127.0.0.1, $(nproc) CPUs"
for case in full limited; do
  if [ "$case" = full ]; then port="$port_full"; echo; echo "full speed"
  else port="$port_limited"; echo; echo "nginx limit_rate $LIMIT per connection (sum of $CONNECTIONS: $CONNECTIONS x $LIMIT)"; fi
  url="http://127.0.0.1:$port/file.bin"
  echo "$header"
  run "ombrisk engine, $CONNECTIONS connections" "$driver" "$url" "$work/out/file.bin" "$CONNECTIONS"
  [ -z "$BASELINE" ] || run "baseline engine, $CONNECTIONS connections" "$BASELINE" "$url" "$work/out/file.bin" "$CONNECTIONS"
  run "aria2c -x10 -s10" aria2c -x10 -s10 -k1M --file-allocation=falloc --allow-overwrite=true \
      --auto-file-renaming=false --summary-interval=0 --console-log-level=warn -d "$work/out" -o file.bin "$url"
  if [ "$case" = full ]; then
    run "curl, one connection" curl -s -o "$work/out/file.bin" "$url"
  else
    # One limited connection would take SIZE/LIMIT seconds: it runs 15 seconds and is measured so far.
    run "curl, one connection (15 s sample)" curl -s --max-time 15 -o "$work/out/file.bin" "$url"
  fi
done
