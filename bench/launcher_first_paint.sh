#!/usr/bin/env bash
# Time from starting the launcher to the page's first complete load in the main
# window (the launcher prints "[窗口] 页面已加载" when the web view finishes its
# first load), under Xvfb. Prints the median of the runs.
#   bench/launcher_first_paint.sh [build_dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-7}
work=$(mktemp -d)
trap 'kill $xvfb_pid 2>/dev/null || true; rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/app" >/dev/null

display=:$(( 150 + RANDOM % 50 ))
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
sleep 1

port=$(( 20000 + RANDOM % 20000 ))
times=()
for i in $(seq "$runs"); do
  rm -rf "$work/xdg"
  start=$(date +%s%N)
  DISPLAY=$display LUMIDREL_PORT=$port XDG_DATA_HOME=$work/xdg NO_AT_BRIDGE=1 "$work/app/lumidrel" >"$work/out.log" 2>&1 &
  pid=$!
  ms=""
  for _ in $(seq 600); do
    if grep -q "页面已加载" "$work/out.log"; then ms=$(( ($(date +%s%N) - start) / 1000000 )); break; fi
    sleep 0.02
  done
  kill -TERM "$pid"; wait "$pid" || true
  [ -n "$ms" ] || { echo "run $i: page did not load"; cat "$work/out.log"; exit 1; }
  times+=("$ms")
  echo "run $i: ${ms} ms"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "launcher start -> first page load: median ${sorted[$(( runs / 2 ))]} ms over $runs runs (min ${sorted[0]}, max ${sorted[$(( runs - 1 ))]})"
