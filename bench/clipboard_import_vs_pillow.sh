#!/usr/bin/env bash
# A 4000×3000 screenshot pasted from the clipboard: our import (bytes to the
# stored upload and the answer; the goal is under 300 ms) beside Pillow
# writing the same PNG, side by side in one run, alternating in rounds so
# drift on a shared machine hits both alike.
#   bench/clipboard_import_vs_pillow.sh [build_dir] [rounds] [runs_per_round]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-3}
runs=${3:-5}
py=/usr/bin/python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A screenshot: flat panels, a gradient, and rows of small dark strokes for text.
"$py" - "$work/screenshot.png" <<'PY'
import random, sys
from PIL import Image, ImageDraw
random.seed(7)
image = Image.new("RGB", (4000, 3000), (32, 34, 40))
draw = ImageDraw.Draw(image)
for x in range(0, 4000, 4):
    draw.line([(x, 0), (x, 180)], fill=(40 + x * 60 // 4000, 60, 90))
for panel in range(12):
    x0, y0 = random.randrange(0, 3600), random.randrange(200, 2700)
    draw.rectangle([x0, y0, x0 + 380, y0 + 260], fill=(230, 232, 236))
    for row in range(y0 + 12, y0 + 250, 18):
        x = x0 + 10
        while x < x0 + 360:
            width = random.randrange(4, 14)
            draw.rectangle([x, row, x + width, row + 9], fill=(20, 20, 24))
            x += width + random.randrange(2, 8)
image.save(sys.argv[1])
PY

for _ in $(seq "$rounds"); do
  "$build/bench_clipboard_import" "$work/screenshot.png" "$runs" >>"$work/ours"
  (cd "$here" && "$py" clipboard_import_pillow.py "$work/screenshot.png" "$runs") >>"$work/pillow"
done

"$py" - "$here" "$work" "$rounds" "$runs" <<'PY'
import os, sys
here, work, rounds, runs = sys.argv[1:]
sys.path.insert(0, here)
from timed_runs import load
print(f"input: 4000x3000 screenshot PNG, {os.path.getsize(os.path.join(work, 'screenshot.png'))} bytes")
print(f"{rounds} rounds x {runs} runs each, alternating\n")
print(f"{'':34}{'median ms':>10}{'CPU ms':>9}{'peak RSS MiB':>14}{'stored bytes':>14}")
ours, pillow = load(work, "ours"), load(work, "pillow")
for label, r in (("lumidrel clipboard import", ours), ("Pillow writing the same PNG", pillow)):
    print(f"{label:34}{r.wall_ms:>10.1f}{r.cpu_ms:>9.1f}{r.peak_mib:>14.1f}{r.out['stored_bytes']:>14}")
print(f"\nPillow / lumidrel: wall {pillow.wall_ms / ours.wall_ms:.2f}, CPU {pillow.cpu_ms / ours.cpu_ms:.2f}")
print(f"goal: import under 300 ms -> {'met' if ours.wall_ms < 300 else 'NOT met'} ({ours.wall_ms:.1f} ms)")
PY
