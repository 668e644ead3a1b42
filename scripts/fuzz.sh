#!/usr/bin/env bash
# Builds the libFuzzer programs of tests/fuzz with clang (ASan + UBSan) in
# build-fuzz/ and runs each one for SECONDS (default 15) from its checked-in
# seed corpus. New inputs go to a scratch folder, so the checked-in corpus only
# changes by hand; a crash leaves its input in build-fuzz/artifacts/ and fails.
#   scripts/fuzz.sh [SECONDS] [TARGET ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
shift || true
jobs=$(nproc)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DLUMIDREL_FUZZ=ON -DLUMIDREL_BUILD_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
mkdir -p build-fuzz/artifacts
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# One fuzz program per core at a time: each is a single process, and each
# still gets its SECONDS.
fuzz_one() {
  local name=$1 log="build-fuzz/$1.log" runs
  mkdir -p "$scratch/$name"
  if build-fuzz/fuzz/"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="build-fuzz/artifacts/$name-" "$scratch/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo '?')
    echo "[fuzz] $name: ${runs} runs in ${seconds} s, nothing found"
  else
    echo "[fuzz] $name FAILED (input kept in build-fuzz/artifacts/):
$(tail -n 40 "$log")"
    return 1
  fi
}
status=0 running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
