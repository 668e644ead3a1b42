#!/usr/bin/env bash
# The two heavy operations on stored image files against Pillow doing the
# same steps, side by side in one run, on photo-like 6000×4000 inputs made
# here (24 megapixels):
#   recompress  an oversized PNG photo (about 25 MB) to a JPEG within 5 MiB
#               (quality 92 fits)
#   recompress-busy  the same with the sensor noise of a high-ISO photo:
#               quality 92 is too large, so the best quality that fits is
#               settled between two steps
#   rotate      a JPEG carrying EXIF (orientation 6), an ICC profile and
#               300 dpi by 90 degrees, into a stored copy
# The two programs alternate in rounds so that drift on a shared machine hits
# both alike; every timing is in process (no interpreter or library
# start-up), peak memory is each process's maximum resident set.
#   bench/image_files_vs_pillow.sh [build_dir] [rounds] [runs_per_round]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-3}
runs=${3:-3}
# Debian's Python, where python3-pil lives.
py=/usr/bin/python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$py" "$here/make_test_photo.py" "$work/photo.jpg" 6000 4000
"$py" "$here/make_file_inputs.py" "$work/photo.jpg" "$work/input"
"$py" "$here/make_test_photo.py" "$work/busy_photo.jpg" 6000 4000 10
"$py" "$here/make_file_inputs.py" "$work/busy_photo.jpg" "$work/busy"

for _ in $(seq "$rounds"); do
  for op in recompress recompress-busy rotate; do
    case $op in
      recompress) mode=recompress input=$work/input.png ;;
      recompress-busy) mode=recompress input=$work/busy.png ;;
      rotate) mode=rotate input=$work/input.jpg ;;
    esac
    "$build/bench_image_files" "$mode" "$input" "$runs" >>"$work/ours_$op"
    "$py" "$here/image_files_pillow.py" "$mode" "$input" "$runs" >>"$work/pillow_$op"
  done
done

"$py" - "$here" "$work" "$rounds" "$runs" <<'PY'
import os, sys
here, work, rounds, runs = sys.argv[1:]
sys.path.insert(0, here)
from timed_runs import load

sizes = {name: os.path.getsize(os.path.join(work, name)) for name in ("input.png", "busy.png", "input.jpg")}
print("inputs (6000x4000): " + ", ".join(f"{name} {size} bytes" for name, size in sizes.items()))
print(f"{rounds} rounds x {runs} runs each, alternating\n")
print(f"{'':28}{'median ms':>10}{'CPU ms':>9}{'peak RSS MiB':>14}{'result':>12}{'bytes':>10}")
for op in ("recompress", "recompress-busy", "rotate"):
    ours, pillow = load(work, f"ours_{op}"), load(work, f"pillow_{op}")
    for label, r in ((f"{op}: lumidrel", ours), (f"{op}: Pillow", pillow)):
        print(f"{label:28}{r.wall_ms:>10.1f}{r.cpu_ms:>9.1f}{r.peak_mib:>14.1f}"
              f"{r.out['result_size']:>12}{r.out['result_bytes']:>10}")
    print(f"  Pillow / lumidrel: wall {pillow.wall_ms / ours.wall_ms:.2f}x, CPU {pillow.cpu_ms / ours.cpu_ms:.2f}x, "
          f"peak memory {pillow.peak_mib / ours.peak_mib:.2f}x\n")
PY
