#!/usr/bin/env bash
# The cluster list against the ping route, and what one list request costs as the number of
# stored clusters grows.
#
# 1. GET /api/clusters (first page of 5, ordered by time, the front end's default) with
#    1,000 stored clusters, next to GET /api/ping on the same halyxd, with the same wrk
#    settings, in rounds of shuffled order, so that load from others on a shared machine
#    falls on both alike. Prints each round, the medians of both and of list/ping.
# 2. One list request at a time on halyxd services holding 100, 1,000 and 10,000 clusters
#    (HALYX_BENCH_SIZES), all running for the whole bench, measured in rounds of shuffled
#    order: the median time of a request, the time per stored cluster and the growth from
#    one size to the next. The first request after start, which reads every topology, is
#    reported apart.
#
# The homes are filled by api_seed: what a finished install stores per cluster, written by
# the service's own code (three-node topology, version record, deploy form, a "success"
# deploy status with its log). Builds nothing: pass the halyxd binary (default
# build/cmd/halyxd/halyxd); api_seed is taken from beside it in the build tree
# (HALYX_BENCH_SEED overrides). Seeding 10,000 clusters takes a minute or two.
#
#   bash bench/api/run.sh [halyxd] [seconds per side and round] [rounds] [connections] [threads]
set -euo pipefail
cd "$(dirname "$0")/../.."
HALYXD="${1:-build/cmd/halyxd/halyxd}"
SECONDS_PER_RUN="${2:-3}"
ROUNDS="${3:-6}"
CONNS="${4:-50}"
THREADS="${5:-4}"
SEED="${HALYX_BENCH_SEED:-$(dirname "$HALYXD")/../../bench/api/api_seed}"
SIZES="${HALYX_BENCH_SIZES:-100 1000 10000}"
SEQUENTIAL="${HALYX_BENCH_SEQUENTIAL:-20}"  # list requests per size and round in part 2
HEADER='x-app-name: halyxd-frontend'
LIST_PATH='/api/clusters?page=1&page_size=5'

for tool in wrk curl python3 "$HALYXD" "$SEED"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work="$(mktemp -d /tmp/halyx-apibench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
await() {  # url
  for _ in $(seq 100); do
    if curl -fs -H "$HEADER" "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}
median() {  # numbers on standard input
  sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
wrk_run() {  # name url round -> requests/s, p50, p99 into $work/wrk.<name>.<round>
  local out
  out="$(wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_PER_RUN}s" --latency -H "$HEADER" "$2")"
  if echo "$out" | grep -qE 'Non-2xx|Socket errors'; then
    echo "$1 round $3: $(echo "$out" | grep -E 'Non-2xx|Socket errors' | tr '\n' ' ')" >&2
  fi
  echo "$(echo "$out" | awk '/Requests\/sec/ {print $2}')" \
    "$(echo "$out" | awk '/ 50%/ {print $2}')" \
    "$(echo "$out" | awk '/ 99%/ {print $2}')" >"$work/wrk.$1.$3"
}

# Seed every home at once (each its own process and directory).
seed_pids=()
for n in $SIZES 1000; do
  [ -d "$work/home.$n" ] && continue
  mkdir -p "$work/home.$n"
  "$SEED" "$work/home.$n" "$n" >"$work/seed.$n.log" 2>&1 &
  seed_pids+=("$!")
done
echo "seeding $(echo $SIZES 1000 | tr ' ' '\n' | sort -un | tr '\n' ' ')clusters..."
for p in "${seed_pids[@]}"; do wait "$p" || { cat "$work"/seed.*.log >&2; exit 1; }; done

declare -A port
for n in $(echo $SIZES 1000 | tr ' ' '\n' | sort -un); do
  port[$n]="$(free_port)"
  HALYX_HOME="$work/home.$n" "$HALYXD" --port "${port[$n]}" --silence >"$work/halyxd.$n.log" 2>&1 &
  pids+=("$!")
  echo "$!" >"$work/pid.$n"
  await "http://127.0.0.1:${port[$n]}/api/ping"
  # The first list request reads every topology.
  curl -fs -o /dev/null -w '%{time_total}\n' -H "$HEADER" \
    "http://127.0.0.1:${port[$n]}$LIST_PATH" >"$work/first.$n"
  total="$(curl -fs -H "$HEADER" "http://127.0.0.1:${port[$n]}$LIST_PATH" |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["data"]["total"], len(d["data"]["list"]))')"
  [ "$total" = "$n 5" ] || { echo "home of $n lists: $total" >&2; exit 1; }
done
# Entries written less than two seconds before a request are read again by it.
sleep 2.5

echo "== 1. list (1,000 clusters, first page of 5) next to ping, wrk -t$THREADS -c$CONNS," \
  "${SECONDS_PER_RUN}s per side, $ROUNDS shuffled rounds, $(nproc) cores"
p="${port[1000]}"
for round in $(seq "$ROUNDS"); do
  for side in $(printf 'list\nping\n' | shuf); do
    if [ "$side" = list ]; then
      wrk_run list "http://127.0.0.1:$p$LIST_PATH" "$round"
    else
      wrk_run ping "http://127.0.0.1:$p/api/ping" "$round"
    fi
  done
  read -r lr lp50 lp99 <"$work/wrk.list.$round"
  read -r pr pp50 pp99 <"$work/wrk.ping.$round"
  awk -v r="$round" -v a="$lr" -v b="$pr" -v a50="$lp50" -v a99="$lp99" -v b50="$pp50" \
    -v b99="$pp99" 'BEGIN {printf "round %d: list %.0f/s (p50 %s, p99 %s)  ping %.0f/s (p50 %s, p99 %s)  list/ping %.3f\n", r, a, a50, a99, b, b50, b99, a/b}' |
    tee -a "$work/rounds"
done
awk '{print $4}' "$work/rounds" | sed 's|/s||' | median >"$work/m.list"
awk '{print $10}' "$work/rounds" | sed 's|/s||' | median >"$work/m.ping"
awk '{print $NF}' "$work/rounds" | median >"$work/m.ratio"
printf 'median: list %.0f requests/s, ping %.0f requests/s, list/ping %.3f (median of the rounds)\n' \
  "$(cat "$work/m.list")" "$(cat "$work/m.ping")" "$(cat "$work/m.ratio")"

echo "== 2. one list request at a time ($SEQUENTIAL per size and round, $ROUNDS shuffled rounds)"
for round in $(seq "$ROUNDS"); do
  for n in $(echo $SIZES | tr ' ' '\n' | shuf); do
    for _ in $(seq "$SEQUENTIAL"); do
      curl -fs -o /dev/null -w '%{time_total}\n' -H "$HEADER" "http://127.0.0.1:${port[$n]}$LIST_PATH"
    done | median >>"$work/seq.$n"
  done
done
prev=""
for n in $SIZES; do
  ms="$(median <"$work/seq.$n" | awk '{printf "%.3f", $1 * 1000}')"
  first="$(awk '{printf "%.0f", $1 * 1000}' "$work/first.$n")"
  rss="$(awk '/VmRSS/ {print $2, $3}' "/proc/$(cat "$work/pid.$n")/status")"
  growth=""
  if [ -n "$prev" ]; then
    growth="$(awk -v a="$ms" -v b="${prev#* }" -v n="$n" -v m="${prev%% *}" \
      'BEGIN {printf "  x%.1f for x%.0f clusters", a / b, n / m}')"
  fi
  awk -v n="$n" -v ms="$ms" -v f="$first" -v rss="$rss" -v g="$growth" \
    'BEGIN {printf "%6d clusters: %8.3f ms per request (%.2f us per cluster)%s; first after start %s ms; halyxd resident %s\n", n, ms, ms * 1000 / n, g, f, rss}'
  prev="$n $ms"
done
