#!/usr/bin/env bash
# The workspace's result preview (a 160-pixel JPEG at quality 80, made when
# the cache has none) against Pillow's thumbnail() doing the same, side by
# side in one run, on a photo-like 6000×4000 result (24 megapixels) made
# here as PNG, as JPEG and as WEBP, the forms results come in. The programs
# alternate in rounds so that drift on a shared machine hits both alike;
# every timing is in process (no interpreter or library start-up), peak
# memory is each process's maximum resident set.
#   bench/thumbnail_vs_pillow.sh [build_dir] [rounds] [runs_per_round]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-3}
runs=${3:-5}
# Debian's Python, where python3-pil lives.
py=/usr/bin/python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$py" "$here/make_test_photo.py" "$work/result.jpg" 6000 4000
"$py" -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])' "$work/result.jpg" "$work/result.png"
"$py" -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], quality=90)' "$work/result.jpg" "$work/result.webp"

for _ in $(seq "$rounds"); do
  for kind in png jpg webp; do
    "$build/bench_thumbnail" "$work/result.$kind" "$runs" >>"$work/ours_$kind"
    (cd "$here" && "$py" thumbnail_pillow.py "$work/result.$kind" "$runs") >>"$work/pillow_$kind"
  done
done

"$py" - "$here" "$work" "$rounds" "$runs" <<'PY'
import os, sys
here, work, rounds, runs = sys.argv[1:]
sys.path.insert(0, here)
from timed_runs import load

kinds = ("png", "jpg", "webp")
sizes = ", ".join(f"result.{k} {os.path.getsize(os.path.join(work, 'result.' + k))} bytes" for k in kinds)
print(f"input: 6000x4000 result ({sizes})")
print(f"{rounds} rounds x {runs} runs each, alternating\n")
print(f"{'':30}{'median ms':>10}{'CPU ms':>9}{'peak RSS MiB':>14}{'preview':>10}{'JPEG bytes':>12}")
res = {}
for kind in kinds:
    for label, key in ((f"lumidrel, {kind.upper()} result", f"ours_{kind}"), (f"Pillow, {kind.upper()} result", f"pillow_{kind}")):
        r = res[key] = load(work, key)
        print(f"{label:30}{r.wall_ms:>10.1f}{r.cpu_ms:>9.1f}{r.peak_mib:>14.1f}{r.out['size']:>10}{r.out['jpeg_bytes']:>12}")
print()
print("Pillow / lumidrel                wall    CPU   peak memory")
for kind in kinds:
    o, p = res[f"ours_{kind}"], res[f"pillow_{kind}"]
    print(f"  {kind.upper() + ' result:':28}{p.wall_ms / o.wall_ms:5.2f}x {p.cpu_ms / o.cpu_ms:5.2f}x {p.peak_mib / o.peak_mib:5.2f}x")
PY
