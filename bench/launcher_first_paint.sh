#!/usr/bin/env bash
# Time from starting the launcher to the page's first complete load in the main
# window (the launcher prints "[窗口] 页面已加载" when the web view finishes its
# first load), under Xvfb. Prints the median of the runs.
#   bench/launcher_first_paint.sh [build_dir] [runs] [other ...]
# Each "other" is a second build folder, or an installed copy (a folder holding
# `lumidrel`), timed in turn with the first so that both see the same load on
# the machine; the report gives each one's median and its ratio to the first.
set -euo pipefail
build=${1:-build}
runs=${2:-7}
shift $(( $# < 2 ? $# : 2 ))
work=$(mktemp -d)
xvfb_pid=""
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Each candidate as a runnable copy: a build folder is installed, an installed
# copy is used as it is.
apps=()
for src in "$build" "$@"; do
  if [ -x "$src/lumidrel" ] && [ -f "$src/lumidrel-window.so" ] && [ ! -f "$src/CMakeCache.txt" ]; then
    apps+=("$(cd "$src" && pwd)")
  else
    dest="$work/app${#apps[@]}"
    cmake --install "$src" --prefix "$dest" >/dev/null
    apps+=("$dest")
  fi
done

# Xvfb picks a free display and writes its number once it accepts clients.
mkfifo "$work/displayfd"
exec {dfd}<>"$work/displayfd"
Xvfb -displayfd "$dfd" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 10 -u "$dfd" display_number || { echo "Xvfb did not start"; exit 1; }
display=:$display_number

port=$(( 20000 + RANDOM % 20000 ))
declare -A times
for i in $(seq "$runs"); do
  for a in "${!apps[@]}"; do
    app=${apps[$a]}
    rm -rf "$work/xdg"
    start=$(date +%s%N)
    DISPLAY=$display LUMIDREL_PORT=$port XDG_DATA_HOME=$work/xdg NO_AT_BRIDGE=1 "$app/lumidrel" >"$work/out.log" 2>&1 &
    pid=$!
    ms=""
    for _ in $(seq 1500); do
      if grep -q "页面已加载" "$work/out.log"; then ms=$(( ($(date +%s%N) - start) / 1000000 )); break; fi
      sleep 0.02
    done
    kill -TERM "$pid"; wait "$pid" || true
    pid=""
    [ -n "$ms" ] || { echo "run $i of $app: page did not load"; cat "$work/out.log"; exit 1; }
    times[$a]+="$ms "
    echo "run $i, copy $a: ${ms} ms"
  done
done

median() { printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
first=$(median "${times[0]}")
for a in "${!apps[@]}"; do
  m=$(median "${times[$a]}")
  sorted=($(printf '%s\n' ${times[$a]} | sort -n))
  label=$([ "$a" = 0 ] && echo "$build" || echo "${apps[$a]}")
  printf 'launcher start -> first page load (%s): median %s ms over %s runs (min %s, max %s)' \
    "$label" "$m" "$runs" "${sorted[0]}" "${sorted[-1]}"
  [ "$a" = 0 ] && echo || awk -v m="$m" -v f="$first" 'BEGIN { printf ", %.2fx the first\n", m / f }'
done
