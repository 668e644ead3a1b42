#!/usr/bin/env bash
# The page's polling while a batch runs: `lumidrel --server-only` of a build
# folder works through a 20-item batch against the fake RunningHub (the
# fake_runninghub program of the tests) while wrk's 8 kept-open connections
# poll "/api/process_status" and "/api/batch_status" in turn, as pages do.
# Prints the polls' p50 and p99 latency, requests per second and errors
# (beside each poll alone and a yardstick route, in the same run), whether the
# batch finished, and the server's resident memory at the start, the middle
# and the end of the batch.
#   bench/batch_poll_load.sh [build_dir]   (default: build)
# ITEMS (20), POLLS_PER_TASK (status polls each cloud task takes, 12),
# TIME_SCALE (the program's LUMIDREL_TIME_SCALE, 0.02: a poll every 0.1 s),
# PACE_MS (each client's pause between polls, 10) and REFERENCE_SECONDS (5)
# change the run.
set -euo pipefail
build=${1:-build}
items=${ITEMS:-20}
polls=${POLLS_PER_TASK:-12}
scale=${TIME_SCALE:-0.02}
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)"; exit 1; }
command -v jq >/dev/null || { echo "jq is needed (apt-get install jq)"; exit 1; }
[ -x "$build/tests/bin/fake_runninghub" ] || { echo "build $build first: cmake --build $build --target lumidrel fake_runninghub"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# The fake service, on a port it picks and prints.
"$build/tests/bin/fake_runninghub" >"$work/fake.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q '^PORT ' "$work/fake.log" 2>/dev/null && break; sleep 0.05; done
rh="http://127.0.0.1:$(awk '/^PORT /{print $2}' "$work/fake.log")"
key=rh-bench-0123456789abcdef
curl -fs -X POST "$rh/__fake/keys" -d "{\"api_key\":\"$key\",\"balance\":1000}" >/dev/null
steps=$(jq -nc --argjson n "$polls" '[{"status":"QUEUED"}] + [range(1; $n - 1) | {"status":"RUNNING","percent":($n * 3)}] + [{"status":"SUCCESS"}]')
for _ in $(seq "$items"); do
  curl -fs -X POST "$rh/__fake/tasks" -d "{\"steps\":$steps,\"consume_coins\":\"1.5\"}" >/dev/null
done

# The program, signed in through its local seed account.
cmake --install "$build" --prefix "$work/app" >/dev/null
port=$(( 21000 + RANDOM % 20000 ))
base="http://127.0.0.1:$port"
LUMIDREL_PORT=$port LUMIDREL_RH_BASE=$rh LUMIDREL_TIME_SCALE=$scale ADMIN_SERVER_URL= SEED_ACCOUNT=bench \
  SEED_PASSWORD=Bench-Load-Pass-1 DISABLE_RATE_LIMIT=1 "$work/app/lumidrel" --server-only >"$work/server.log" 2>&1 &
server=$!
pids+=($server)
for _ in $(seq 200); do curl -fs "$base/api/status" >/dev/null 2>&1 && break; sleep 0.05; done
jar="$work/cookies"
curl -fs -c "$jar" -H 'Content-Type: application/json' -d '{"account":"bench","password":"Bench-Load-Pass-1"}' \
  "$base/api/login" >/dev/null
cookie=$(awk '$6=="session"{print "session=" $7}' "$jar")
curl -fs -b "$jar" -H 'Content-Type: application/json' -d "{\"api_key\":\"$key\"}" "$base/api/rh-keys" >/dev/null

# The batch's pictures: one small PNG, uploaded as many times.
printf '\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9as\x00\x00\x00\x12IDATx\xdac\xf8\xcf\xc0\xc0\x00\xc2\x0c\xff\x81\x00\x00\x1f\xee\x05\xfb\xf1\xab\xbaw\x00\x00\x00\x00IEND\xaeB`\x82' >"$work/p.png"
names=()
for i in $(seq "$items"); do
  names+=("$(curl -fs -b "$jar" -F "file=@$work/p.png;filename=p$i.png" "$base/api/upload" | jq -r .filename)")
done

rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$server/status"; }
summary() { curl -fs -b "$jar" "$base/api/batch_status?batch_id=bench" | jq -c .summary; }

rss_start=$(rss_kib)
body=$(jq -nc --args '{"tool":"hd_backup","batch_id":"bench","filenames":$ARGS.positional}' "${names[@]}")
curl -fs -b "$jar" -H 'Content-Type: application/json' -d "$body" "$base/api/process" >/dev/null
started=$(date +%s.%N)

# A wrk script: each connection asks for the given paths in turn, pausing
# pace ms between its requests (0: as fast as it can), signed in or not.
poll_script() {
  local file=$1 pace=$2 signed=$3
  shift 3
  {
    printf 'local paths = {'
    printf '"%s", ' "$@"
    printf '}\nlocal n = 0\n'
    printf 'request = function()\n  n = n + 1\n'
    printf '  return wrk.format("GET", paths[n %% #paths + 1], {["Host"] = "127.0.0.1:%s"%s})\nend\n' "$port" \
      "$([ "$signed" = signed ] && printf ', ["Cookie"] = "%s"' "$cookie")"
    [ "$pace" -gt 0 ] && printf 'delay = function() return %s end\n' "$pace"
  } >"$file"
}
run_wrk() {  # seconds script
  wrk -t 2 -c 8 -d "$1s" --latency -s "$2" "$base"
}

# Eight pages poll both routes until the batch is done, each every PACE_MS
# (default 10 ms: far more often than a page does), with the memory looked at
# half-way.
pace=${PACE_MS:-10}
poll_script "$work/polls.lua" "$pace" signed /api/process_status '/api/batch_status?batch_id=bench'
estimate=$(awk -v i="$items" -v p="$polls" -v s="$scale" 'BEGIN{printf "%d", i * p * 5 * s + 5}')
run_wrk "$estimate" "$work/polls.lua" >"$work/wrk.out" &
wrk_pid=$!
pids+=($wrk_pid)
sleep "$(awk -v e="$estimate" 'BEGIN{print e / 2}')"
rss_middle=$(rss_kib)
middle=$(summary)
wait "$wrk_pid"
for _ in $(seq 600); do [ "$(summary | jq .done)" = "$items" ] && break; sleep 0.1; done
finished=$(date +%s.%N)
rss_end=$(rss_kib)

# Side by side on the same machine, once the batch is done (its records still
# there): each poll alone, and "/api/status" without a session (no database,
# nearly no work) as the yardstick of what this machine gives any request
# now; paced as above for the latency, then as fast as 8 connections go for
# what each costs.
row() {
  printf '%-50s %10s %10s %12s  %s\n' "$1" "$(awk '$1=="50%"{print $2}' <<<"$2")" "$(awk '$1=="99%"{print $2}' <<<"$2")" \
    "$(awk '/^Requests\/sec/{print $2}' <<<"$2")" "$(grep -E 'Non-2xx|Socket errors' <<<"$2" | tr -s ' ' || echo none)"
}
single() {  # pace path [signed]
  poll_script "$work/single.lua" "$1" "${3:-}" "$2"
  run_wrk "${REFERENCE_SECONDS:-5}" "$work/single.lua"
}
printf '%-50s %10s %10s %12s  %s\n' requests p50 p99 req/s errors
row "both polls every ${pace} ms, while the batch runs" "$(cat "$work/wrk.out")"
for p in "$pace" 0; do
  label=$([ "$p" -gt 0 ] && echo "every ${p} ms" || echo "flat out")
  row "/api/process_status, $label" "$(single "$p" /api/process_status signed)"
  row "/api/batch_status (20 items), $label" "$(single "$p" '/api/batch_status?batch_id=bench' signed)"
  row "/api/status, no session (yardstick), $label" "$(single "$p" /api/status)"
done
echo "batch of $items: summary half-way $middle"
echo "batch of $items: summary at the end $(summary), $(awk -v a="$started" -v b="$finished" 'BEGIN{printf "%.1f", b - a}') s"
echo "server resident memory (KiB): start $rss_start, middle $rss_middle, end $rss_end"
