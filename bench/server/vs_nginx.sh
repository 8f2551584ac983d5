#!/bin/sh
# Requests per second and CPU per request of the program serving one of its
# static files, next to nginx serving the same folder: wrk at 1 and 16
# connections, with and without "Accept-Encoding: gzip", on loopback.
# "Ours" is the program itself (build/bin/quendra, headless, started in a
# folder whose ./static it then serves), so what is measured is the server
# as start-up configures it: its middlewares, its checks on every request
# and connection, its allocator settings. Both servers run for the whole
# run and the figures alternate between them (ours, nginx, ours, nginx...),
# so a load that moves meanwhile weighs on both alike.
# CPU is the server process's user + system time over the measured run
# (nginx: master and workers), divided by the requests wrk counted; it is
# the steadier figure under load (requests per second also follow the CPU
# that wrk itself gets). The file is one of our own page scripts (~2 KB of
# JavaScript), or the one given (a built script or the stylesheet of
# build-release/Resources/static, say). nginx runs as Debian ships it set up (a worker per core,
# every request logged to a file, sendfile and tcp_nopush), with gzip at
# the level the program compresses its pages (5) and for this type too, and
# no limit of requests per connection, as the program has none. Both keep
# connections alive and log every request to a file. The program keeps its
# static files in memory with a gzip copy made once, so gzip is measured
# twice: "on" against nginx compressing each answer (its gzip module, as
# Debian enables it), "stored" against nginx sending a copy gzipped once
# beside the file (gzip_static, which Debian's nginx has but leaves off):
# the same work as the program's.
#
# Usage: bench/server/vs_nginx.sh [build dir (build-release)] [seconds per figure (10)] [runs (1)]
#        [file (web/copilot-setup.js)]
# Build first: cmake --preset release && cmake --build --preset release --target quendra
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build-release}
secs=${2:-10}
runs=${3:-1}
source_file=${4:-$repo/web/copilot-setup.js}
ours_bin=$build/bin/quendra
[ -x "$ours_bin" ] || { echo "missing $ours_bin (build the release preset)" >&2; exit 1; }
case "$ours_bin" in /*) ;; *) ours_bin=$(pwd)/$ours_bin ;; esac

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
ours_pid=""
nginx_pid=""
stop_servers() {
  for p in $ours_pid $nginx_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
trap 'stop_servers; rm -rf "$work"' EXIT
mkdir -p "$work/static" "$work/nginx-tmp" "$work/home"
name=$(basename "$source_file")
cp "$source_file" "$work/static/$name"
file=$work/static/$name
# nginx's stored copy, at the level the program's own is made.
gzip -9 -n -c "$file" >"$file.gz"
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

# The program as a user starts it, without a display (it then only serves),
# with a private home and an empty configuration. Its working folder holds
# ./static, which start-up prefers over the installed assets.
start_ours() {
  printf '{}' >"$work/config.json"
  (cd "$work" && exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" \
    QUENDRA_CONFIG="$work/config.json" QUENDRA_AUDIO_BACKEND=virtual "$ours_bin" \
    >"$work/ours-access.log" 2>"$work/ours.err") &
  ours_pid=$!
  i=0
  while ! grep -q 'Starting server on' "$work/ours.err" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 200 ] || { cat "$work/ours.err" >&2; exit 1; }
    sleep 0.05
  done
  ours_port=$(grep -o 'Starting server on http://localhost:[0-9]*' "$work/ours.err" | grep -o '[0-9]*$')
  grep -q "Serving static files from: ./static" "$work/ours.err" ||
    { echo "ours: not serving the bench folder:" >&2; cat "$work/ours.err" >&2; exit 1; }
}

# gzip is on; a request without Accept-Encoding is answered plain, as ours
# does. A second port sends the stored gzip copy instead.
start_nginx() {
  nginx_port=$(free_port)
  nginx_stored_port=$(free_port)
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
  types { text/javascript js; text/css css; text/html html; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  gzip on;
  gzip_comp_level 5;
  gzip_types text/javascript text/css;
  gzip_vary on;
  server {
    listen 127.0.0.1:$nginx_port;
    location /static/ { alias $work/static/; }
  }
  server {
    listen 127.0.0.1:$nginx_stored_port;
    location /static/ { alias $work/static/; gzip_static on; }
  }
}
EOF
  "$nginx_bin" -p "$work" -c "$work/nginx.conf" 2>>"$work/nginx-error.log" &
  nginx_pid=$!
  i=0
  while ! curl -s -o /dev/null "http://127.0.0.1:$nginx_port/static/$name"; do
    i=$((i + 1)); [ $i -lt 100 ] || { cat "$work/nginx-error.log" >&2; exit 1; }
    sleep 0.05
  done
}

# Both must answer with the file itself, gzipped when asked.
check_answers() {  # $1 name, $2 port
  url="http://127.0.0.1:$2/static/$name"
  rm -f "$work/body"
  curl -s "$url" -o "$work/body" && cmp -s "$work/body" "$file" || { echo "$1: wrong plain answer" >&2; head -c 300 "$work/body" >&2; exit 1; }
  curl -s -D "$work/h" -H 'Accept-Encoding: gzip' "$url" -o "$work/body.gz"
  grep -qi '^content-encoding: gzip' "$work/h" || { echo "$1: not gzipped" >&2; exit 1; }
  gunzip -c "$work/body.gz" | cmp -s - "$file" || { echo "$1: wrong gzip answer" >&2; exit 1; }
  wc -c <"$work/body.gz"
}

# One figure: prints "<requests/s> <µs CPU per request>".
measure() {  # $1 server pid, $2 port, $3 connections, $4 off|on|stored
  threads=1
  [ "$3" -le 1 ] || threads=4
  if [ "$4" = off ]; then hdr="X-Bench: plain"; else hdr="Accept-Encoding: gzip"; fi
  url="http://127.0.0.1:$2/static/$name"
  wrk -t"$threads" -c"$3" -d1s -H "$hdr" "$url" >/dev/null  # warm-up: threads, caches
  before=$(cpu_ticks "$1")
  out=$(wrk -t"$threads" -c"$3" -d"${secs}s" -H "$hdr" "$url")
  after=$(cpu_ticks "$1")
  reqs=$(echo "$out" | awk '/requests in/{print $1}')
  rps=$(echo "$out" | awk '/^Requests\/sec:/{print $2}')
  errs=$(echo "$out" | awk '/Non-2xx|Socket errors/{print}')
  [ -z "$errs" ] || echo "  wrk: $errs" >&2
  awk -v r="$rps" -v n="$reqs" -v t=$((after - before)) -v hz="$hz" \
    'BEGIN { printf "%.0f %.1f\n", r, (n > 0 ? t * 1e6 / hz / n : 0) }'
}

start_ours
start_nginx
# The program keeps a file once it has not changed for a second.
sleep 1.1
og=$(check_answers ours "$ours_port")
ng=$(check_answers nginx "$nginx_port")
sg=$(check_answers "nginx (stored)" "$nginx_stored_port")
echo "file: $(wc -c <"$file") bytes (gzipped: ours $og, nginx $ng, nginx stored $sg); cores: $(nproc)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
r=1
while [ "$r" -le "$runs" ]; do
  for gz in off on stored; do
    peer_port=$nginx_port
    [ "$gz" != stored ] || peer_port=$nginx_stored_port
    for c in 1 16; do
      o=$(measure "$ours_pid" "$ours_port" "$c" "$gz")
      n=$(measure "$nginx_pid" "$peer_port" "$c" "$gz")
      echo "$r $c $gz $o $n $(cut -d' ' -f1 /proc/loadavg)" >>"$work/table"
    done
  done
  r=$((r + 1))
done
stop_servers
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "ratio: ours/nginx requests per second; cpu ratio: ours/nginx CPU per request (lower is better)"
printf '%-4s %-5s %-6s %11s %11s %6s %12s %12s %9s %5s\n' run conns gzip ours_req/s nginx_req/s ratio \
  ours_us/req nginx_us/req cpu_ratio load
awk '{ printf "%-4s %-5s %-6s %11s %11s %6.2f %12s %12s %9.2f %5s\n", $1, $2, $3, $4, $6, ($6 > 0 ? $4 / $6 : 0),
       $5, $7, ($7 > 0 ? $5 / $7 : 0), $8 }' "$work/table"
