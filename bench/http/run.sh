#!/usr/bin/env bash
# Throughput and latency of GET /api/ping on halyxd against nginx serving the same 4-byte
# body, with the same wrk settings, one after the other; then the idle resident memory of
# halyxd. Builds nothing: pass the halyxd binary (default build/cmd/halyxd/halyxd).
#
#   bash bench/http/run.sh [halyxd] [duration] [connections] [threads]
set -euo pipefail
cd "$(dirname "$0")/../.."
HALYXD="${1:-build/cmd/halyxd/halyxd}"
DURATION="${2:-10s}"
CONNS="${3:-50}"
THREADS="${4:-4}"

work="$(mktemp -d /tmp/halyx-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
await() {  # url [header]
  for _ in $(seq 100); do
    if curl -fs -H 'x-app-name: halyxd-frontend' "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}
bench() {  # name url
  local out
  out="$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency -H 'x-app-name: halyxd-frontend' "$2")"
  echo "== $1"
  echo "$out" | grep -E 'Latency|Req/Sec|Requests/sec|99%|50%|Non-2xx|Socket errors' || true
  echo "$out" | awk '/Requests\/sec/ {print $2}' >"$work/$1.rps"
}

# halyxd
hport="$(free_port)"
mkdir -p "$work/home"
HALYX_HOME="$work/home" "$HALYXD" --port "$hport" --silence >"$work/halyxd.log" 2>&1 &
hpid=$!
pids+=("$hpid")
await "http://127.0.0.1:$hport/api/ping"
sleep 1
idle_rss="$(awk '/VmRSS/ {print $2, $3}' "/proc/$hpid/status")"
bench halyxd "http://127.0.0.1:$hport/api/ping"
after_rss="$(awk '/VmRSS/ {print $2, $3}' "/proc/$hpid/status")"
kill "$hpid"; wait "$hpid" || true

# nginx, private configuration, loopback only
nport="$(free_port)"
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    location = /api/ping { default_type text/plain; return 200 "pong"; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.err" &
pids+=("$!")
await "http://127.0.0.1:$nport/api/ping"
bench nginx "http://127.0.0.1:$nport/api/ping"

h="$(cat "$work/halyxd.rps")"
n="$(cat "$work/nginx.rps")"
echo "== summary (wrk -t$THREADS -c$CONNS -d$DURATION, $(nproc) cores)"
echo "halyxd: $h requests/s   nginx: $n requests/s   halyxd/nginx: $(awk -v a="$h" -v b="$n" 'BEGIN {printf "%.2f", a/b}')"
echo "halyxd resident memory: idle $idle_rss, after the run $after_rss"
