#!/bin/sh
# Requests per second and CPU per request of the program's static file stack
# (bench_static_serve: request log, recovery, gzip, static handler on the
# real server) next to nginx serving the same folder, in one run: wrk at 1
# and 16 connections, with and without "Accept-Encoding: gzip", on loopback.
# CPU is the server process's user + system time over the measured run
# (nginx: master and workers), divided by the requests wrk counted.
# The file is one of our own page scripts (~2 KB of JavaScript). Both
# servers log every request to a file, keep connections alive without a
# request limit and compress at level 5.
#
# Usage: bench/server/vs_nginx.sh [build dir (build-release)] [seconds per figure (10)] [runs (1)]
# Build first: cmake --preset release && cmake --build --preset release -j3 --target bench_static_serve
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build-release}
secs=${2:-10}
runs=${3:-1}
ours_bin=$build/bin/bench_static_serve
[ -x "$ours_bin" ] || { echo "missing $ours_bin (build the release preset)" >&2; exit 1; }

missing=""
command -v wrk >/dev/null 2>&1 || missing="$missing wrk"
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || missing="$missing nginx"
if [ -n "$missing" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing >/dev/null
fi
nginx_bin=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)

work=$(mktemp -d)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT
mkdir -p "$work/static" "$work/nginx-tmp"
cp "$repo/web/copilot-setup.js" "$work/static/app.js"
file=$work/static/app.js
hz=$(getconf CLK_TCK)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# user + system ticks of a process and its direct children (nginx workers).
cpu_ticks() {
  total=0
  for p in $1 $(pgrep -P "$1" || true); do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}

start_ours() {
  rm -f "$work/ours.err"  # the redirection below happens in the child, maybe after the first look
  "$ours_bin" "$work/static" >"$work/ours-access.log" 2>"$work/ours.err" &
  server_pid=$!
  i=0
  while ! grep -q '^port ' "$work/ours.err" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || { cat "$work/ours.err" >&2; exit 1; }
    sleep 0.05
  done
  port=$(awk '/^port /{print $2}' "$work/ours.err")
}

start_nginx() {  # $1: on|off (gzip)
  port=$(free_port)
  user_line=""
  [ "$(id -u)" -ne 0 ] || user_line="user $(id -un);"
  cat >"$work/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  types { text/javascript js; text/html html; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  gzip $1;
  gzip_comp_level 5;
  gzip_types text/javascript;
  gzip_vary on;
  server {
    listen 127.0.0.1:$port;
    location /static/ { alias $work/static/; }
  }
}
EOF
  "$nginx_bin" -p "$work" -c "$work/nginx.conf" 2>>"$work/nginx-error.log" &
  server_pid=$!
  i=0
  while ! curl -s -o /dev/null "http://127.0.0.1:$port/static/app.js"; do
    i=$((i + 1)); [ $i -lt 100 ] || { cat "$work/nginx-error.log" >&2; exit 1; }
    sleep 0.05
  done
}

# Both must answer with the file itself, gzipped when asked.
check_answers() {
  url="http://127.0.0.1:$port/static/app.js"
  rm -f "$work/body"
  curl -s "$url" -o "$work/body" && cmp -s "$work/body" "$file" || { echo "$1: wrong plain answer" >&2; head -c 300 "$work/body" >&2; exit 1; }
  if [ "$2" = on ]; then
    curl -s -D "$work/h" -H 'Accept-Encoding: gzip' "$url" -o "$work/body.gz"
    grep -qi '^content-encoding: gzip' "$work/h" || { echo "$1: not gzipped" >&2; exit 1; }
    gunzip -c "$work/body.gz" | cmp -s - "$file" || { echo "$1: wrong gzip answer" >&2; exit 1; }
    gzip_size=$(wc -c <"$work/body.gz")
  fi
}

# One figure: prints "<requests/s> <µs CPU per request>".
measure() {  # $1 connections, $2 on|off
  threads=1
  [ "$1" -le 1 ] || threads=4
  if [ "$2" = on ]; then hdr="Accept-Encoding: gzip"; else hdr="X-Bench: plain"; fi
  url="http://127.0.0.1:$port/static/app.js"
  wrk -t"$threads" -c"$1" -d1s -H "$hdr" "$url" >/dev/null  # warm-up: threads, caches
  before=$(cpu_ticks "$server_pid")
  out=$(wrk -t"$threads" -c"$1" -d"${secs}s" -H "$hdr" "$url")
  after=$(cpu_ticks "$server_pid")
  reqs=$(echo "$out" | awk '/requests in/{print $1}')
  rps=$(echo "$out" | awk '/^Requests\/sec:/{print $2}')
  errs=$(echo "$out" | awk '/Non-2xx|Socket errors/{print}')
  [ -z "$errs" ] || echo "  wrk: $errs" >&2
  awk -v r="$rps" -v n="$reqs" -v t=$((after - before)) -v hz="$hz" \
    'BEGIN { printf "%.0f %.1f\n", r, (n > 0 ? t * 1e6 / hz / n : 0) }'
}

echo "file: $(wc -c <"$file") bytes; cores: $(nproc); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
r=1
while [ "$r" -le "$runs" ]; do
  for gz in off on; do
    start_ours
    gzip_size=-
    check_answers ours "$gz"
    og=$gzip_size
    o1=$(measure 1 "$gz"); o16=$(measure 16 "$gz")
    stop_server
    start_nginx "$gz"
    check_answers nginx "$gz"
    ng=$gzip_size
    n1=$(measure 1 "$gz"); n16=$(measure 16 "$gz")
    stop_server
    [ "$gz" = off ] || echo "run $r: gzipped body, ours $og bytes, nginx $ng bytes"
    for c in 1 16; do
      if [ $c -eq 1 ]; then o=$o1; n=$n1; else o=$o16; n=$n16; fi
      echo "$r $c $gz $o $n"
    done >>"$work/table"
  done
  r=$((r + 1))
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-4s %-5s %-5s %12s %12s %7s %14s %14s\n' run conns gzip ours_req/s nginx_req/s ratio ours_us_cpu/req nginx_us_cpu/req
awk '{ printf "%-4s %-5s %-5s %12s %12s %7.2f %14s %14s\n", $1, $2, $3, $4, $6, ($6 > 0 ? $4 / $6 : 0), $5, $7 }' "$work/table"
