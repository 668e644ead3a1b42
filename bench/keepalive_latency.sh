#!/usr/bin/env bash
# Latency of the local API over kept-open connections, the way the page and the
# web view use it: wrk with 8 connections, each kept open, on "/api/status" and
# on a static file, against `lumidrel --server-only` of each build folder given
# (for a before/after comparison, name both; they are measured alternately).
# Prints p50, p99 and requests per second per build and route.
#   bench/keepalive_latency.sh [build_dir ...]   (default: build)
set -euo pipefail
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build)
seconds=${SECONDS_PER_RUN:-8}
rounds=${ROUNDS:-2}
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# Starts the server of build i in the background; its port goes to ports[i].
# (Not in a command substitution: that subshell would lose the pid to stop.)
start_server() {
  local i=$1 port=$(( 21000 + RANDOM % 20000 ))
  cmake --install "${builds[$i]}" --prefix "$work/app$i" >/dev/null
  LUMIDREL_PORT=$port "$work/app$i/lumidrel" --server-only >"$work/server$i.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    if curl -fs "http://127.0.0.1:$port/api/status" >/dev/null 2>&1; then ports[$i]=$port; return; fi
    sleep 0.05
  done
  echo "server of ${builds[$i]} did not start" >&2; cat "$work/server$i.log" >&2; exit 1
}

ports=()
for i in "${!builds[@]}"; do start_server "$i"; done

printf '%-28s %-26s %10s %10s %12s\n' build route p50 p99 req/s
for round in $(seq "$rounds"); do
  for i in "${!builds[@]}"; do
    for route in /api/status /static/js/api.js; do
      out=$(wrk -t 2 -c 8 -d "${seconds}s" --latency -H "Host: 127.0.0.1:${ports[$i]}" "http://127.0.0.1:${ports[$i]}$route")
      p50=$(awk '$1=="50%"{print $2}' <<<"$out")
      p99=$(awk '$1=="99%"{print $2}' <<<"$out")
      rps=$(awk '/^Requests\/sec/{print $2}' <<<"$out")
      errors=$(grep -E 'Non-2xx|Socket errors' <<<"$out" || true)
      printf '%-28s %-26s %10s %10s %12s  %s\n' "${builds[$i]} (round $round)" "$route" "$p50" "$p99" "$rps" "$errors"
    done
  done
done
