#!/usr/bin/env bash
# Throughput and latency of GET /api/ping on halyxd against nginx serving the same 4-byte
# body, with the same wrk settings. Both run side by side for the whole bench; the two
# sides are measured in rounds, each round in a shuffled order, so that load from others
# on a shared machine falls on both alike. Prints each round's ratio and the minimum and
# median of halyxd/nginx; then the idle resident memory of halyxd. Builds nothing: pass
# the halyxd binary (default build/cmd/halyxd/halyxd).
#
#   bash bench/http/run.sh [halyxd] [seconds per side and round] [rounds] [connections] [threads]
set -euo pipefail
cd "$(dirname "$0")/../.."
HALYXD="${1:-build/cmd/halyxd/halyxd}"
SECONDS_PER_RUN="${2:-3}"
ROUNDS="${3:-8}"
CONNS="${4:-50}"
THREADS="${5:-4}"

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
bench() {  # name url round -> requests/s into $work/<name>.<round>
  local out
  out="$(wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_PER_RUN}s" --latency \
    -H 'x-app-name: halyxd-frontend' "$2")"
  if echo "$out" | grep -qE 'Non-2xx|Socket errors'; then
    echo "$1 round $3: $(echo "$out" | grep -E 'Non-2xx|Socket errors' | tr '\n' ' ')" >&2
  fi
  echo "$out" | awk '/Requests\/sec/ {print $2}' >"$work/$1.$3"
  echo "$out" | awk '/ 50%/ {print $2}' >"$work/$1.$3.p50"
  echo "$out" | awk '/ 99%/ {print $2}' >"$work/$1.$3.p99"
  echo "$out" | awk '/requests in/ {print $1}' >"$work/$1.$3.count"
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

for round in $(seq "$ROUNDS"); do
  for side in $(printf 'halyxd\nnginx\n' | shuf); do
    if [ "$side" = halyxd ]; then
      bench halyxd "http://127.0.0.1:$hport/api/ping" "$round"
    else
      bench nginx "http://127.0.0.1:$nport/api/ping" "$round"
    fi
  done
  h="$(cat "$work/halyxd.$round")"
  n="$(cat "$work/nginx.$round")"
  awk -v r="$round" -v a="$h" -v b="$n" -v hp="$(cat "$work/halyxd.$round.p50")" \
    -v np="$(cat "$work/nginx.$round.p50")" \
    'BEGIN {printf "round %d: halyxd %.0f/s (p50 %s)  nginx %.0f/s (p50 %s)  ratio %.2f\n", r, a, hp, b, np, a/b}' \
    | tee -a "$work/rounds"
done
after_rss="$(awk '/VmRSS/ {print $2, $3}' "/proc/$hpid/status")"

echo "== summary (wrk -t$THREADS -c$CONNS, ${SECONDS_PER_RUN}s per side, $ROUNDS shuffled rounds, $(nproc) cores)"
awk '{print $NF}' "$work/rounds" | sort -n | awk '
  {v[NR] = $1}
  END {
    med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "halyxd/nginx: minimum %.2f  median %.2f\n", v[1], med
  }'
echo "halyxd resident memory: idle $idle_rss, after the run $after_rss"
# Every answered request leaves one line in the internal log (written within 100 ms;
# beyond 4 x 100 MB the oldest lines are rotated away).
sleep 0.5
sent="$(cat "$work"/halyxd.*.count | awk '{s += $1} END {print s}')"
logged="$(cat "$work"/home/log/halyx*.log | grep -c 'msg=finished' || true)"
backups="$(ls "$work"/home/log/ | grep -c '^halyx\.[0-9]' || true)"
echo "request log: $logged lines for $sent requests counted by wrk, $backups backups" \
  "(with 3 backups the oldest lines were rotated away)"
