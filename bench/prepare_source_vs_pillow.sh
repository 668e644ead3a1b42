#!/usr/bin/env bash
# prepare_source_image against Pillow doing the same steps, side by side in
# one run, on a photo-like 6000×4000 JPEG made here. The two alternate in
# rounds so that drift on a shared machine hits both alike; every timing is
# in process (no interpreter or library start-up), peak memory is each
# process's maximum resident set.
#   bench/prepare_source_vs_pillow.sh [build_dir] [rounds] [runs_per_round]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-3}
runs=${3:-5}
# Debian's Python, where python3-pil lives.
py=/usr/bin/python3
ratio=3:2
tier=2k

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
photo=$work/photo.jpg
"$py" "$here/make_test_photo.py" "$photo" 6000 4000

for _ in $(seq "$rounds"); do
  "$build/bench_prepare_source" "$photo" "$runs" "$ratio" "$tier" >>"$work/ours"
  VIPS_CONCURRENCY=1 "$build/bench_prepare_source" "$photo" "$runs" "$ratio" "$tier" >>"$work/ours_one_thread"
  "$py" "$here/prepare_source_pillow.py" "$photo" "$runs" "$ratio" "$tier" 6 >>"$work/pillow"
  "$py" "$here/prepare_source_pillow.py" "$photo" "$runs" "$ratio" "$tier" 4 >>"$work/pillow_level4"
done

"$py" - "$here" "$work" "$photo" "$rounds" "$runs" <<'PY'
import os, sys
here, work, photo, rounds, runs = sys.argv[1:]
sys.path.insert(0, here)
from timed_runs import load

rows = [("lumidrel (libvips, 2 threads)", "ours"), ("lumidrel (libvips, 1 thread)", "ours_one_thread"),
        ("Pillow (zlib level 6, default)", "pillow"), ("Pillow (zlib level 4)", "pillow_level4")]
res = {key: load(work, key) for _, key in rows}
print(f"input: 6000x4000 JPEG, {os.path.getsize(photo)} bytes; ratio 3:2 at 2k -> canvas {res['ours'].out['canvas']}")
print(f"{rounds} rounds x {runs} runs each, alternating\n")
print(f"{'':34}{'median ms':>10}{'CPU ms':>8}{'peak RSS MiB':>14}{'canvas PNG':>12}{'mask PNG':>10}")
for label, key in rows:
    r = res[key]
    print(f"{label:34}{r.wall_ms:>10.1f}{r.cpu_ms:>8.1f}{r.peak_mib:>14.1f}"
          f"{r.out['canvas_png_bytes']:>12}{r.out['mask_png_bytes']:>10}")
wall = {k: v.wall_ms for k, v in res.items()}
cpu = {k: v.cpu_ms for k, v in res.items()}
print()
print("Pillow / lumidrel                      wall    CPU")
print(f"  Pillow as shipped (zlib 6):         {wall['pillow'] / wall['ours']:5.2f}x {cpu['pillow'] / cpu['ours']:5.2f}x")
print(f"  Pillow at our zlib level (4):       {wall['pillow_level4'] / wall['ours']:5.2f}x {cpu['pillow_level4'] / cpu['ours']:5.2f}x")
print(f"  lumidrel on one thread vs shipped:  {wall['pillow'] / wall['ours_one_thread']:5.2f}x {cpu['pillow'] / cpu['ours_one_thread']:5.2f}x")
print(f"peak memory, Pillow / lumidrel:       {res['pillow'].peak_mib / res['ours'].peak_mib:5.2f}x")
PY
