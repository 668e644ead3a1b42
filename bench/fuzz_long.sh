#!/usr/bin/env bash
# The fuzz programs of tests/fuzz for longer than ./test gives them:
#   bench/fuzz_long.sh [SECONDS per target, default 600] [TARGET ...]
# Inputs that reach new code stay in a scratch folder; a crash leaves its input
# in build-fuzz/artifacts/ (turn it into a small fixture in the corpus).
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/fuzz.sh "${1:-600}" "${@:2}"
