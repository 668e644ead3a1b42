#!/usr/bin/env bash
# The two heavy operations on stored image files against Pillow doing the
# same steps, side by side in one run, on photo-like 6000×4000 inputs made
# here (24 megapixels):
#   recompress  an oversized PNG photo (about 25 MB) to a JPEG within 5 MiB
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

for _ in $(seq "$rounds"); do
  for op in recompress rotate; do
    input=$work/input.png
    [ "$op" = rotate ] && input=$work/input.jpg
    "$build/bench_image_files" "$op" "$input" "$runs" >>"$work/ours_$op"
    "$py" "$here/image_files_pillow.py" "$op" "$input" "$runs" >>"$work/pillow_$op"
  done
done

"$py" - "$work" "$rounds" "$runs" <<'PY'
import os, statistics, sys
work, rounds, runs = sys.argv[1:]

def load(name):
    samples, cpu, rss, out = [], [], [], {}
    for line in open(os.path.join(work, name)):
        key, value = line.split(maxsplit=1)
        value = value.strip()
        if key == "sample_ms":
            samples.append(float(value))
        elif key == "cpu_ms":
            cpu.append(float(value))
        elif key == "peak_rss_kib":
            rss.append(int(value))
        else:
            out[key] = value
    return statistics.median(samples), statistics.median(cpu), max(rss) / 1024, out

print(f"inputs: input.png {os.path.getsize(os.path.join(work, 'input.png'))} bytes, "
      f"input.jpg {os.path.getsize(os.path.join(work, 'input.jpg'))} bytes (6000x4000)")
print(f"{rounds} rounds x {runs} runs each, alternating\n")
print(f"{'':28}{'median ms':>10}{'CPU ms':>9}{'peak RSS MiB':>14}{'result':>12}{'bytes':>10}")
for op in ("recompress", "rotate"):
    ours, pillow = load(f"ours_{op}"), load(f"pillow_{op}")
    for label, r in ((f"{op}: lumidrel", ours), (f"{op}: Pillow", pillow)):
        print(f"{label:28}{r[0]:>10.1f}{r[1]:>9.1f}{r[2]:>14.1f}{r[3]['result_size']:>12}{r[3]['result_bytes']:>10}")
    print(f"  Pillow / lumidrel: wall {pillow[0] / ours[0]:.2f}x, CPU {pillow[1] / ours[1]:.2f}x, "
          f"peak memory {pillow[2] / ours[2]:.2f}x\n")
PY
