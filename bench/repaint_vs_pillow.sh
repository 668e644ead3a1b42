#!/usr/bin/env bash
# Masked repaint against Pillow + numpy doing the same steps
# (repaint_pillow.py), side by side in one run, on a photo-like 6000×4000 JPEG
# main image, a 2048×1365 PNG result and a 2048×1365 RGBA mask with a large
# irregular hole (about a quarter of the picture), made here:
#   composite      the result composited over the main image and saved as
#                  PNG: automatic feather, direction both, expansion 8
#                  (Pillow at its default zlib level 6 and at our level 4)
#   preview        a recomposite at a 900-px long edge, as the page asks for
#                  one while a slider moves: ours with the source cache
#                  (filled once, the feather moving between runs), ours
#                  without it (every run decodes the three files), Pillow
#   score          the change score at 720 px
# The programs alternate in rounds so that drift on a shared machine hits all
# alike; every timing is in process (no interpreter or library start-up), peak
# memory is each process's maximum resident set.
#   bench/repaint_vs_pillow.sh [build_dir] [rounds] [composite_runs] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-3}
composite_runs=${3:-1}
runs=${4:-5}
# Debian's Python, where python3-pil and python3-numpy live.
py=/usr/bin/python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$py" "$here/make_test_photo.py" "$work/main.jpg" 6000 4000
"$py" "$here/make_repaint_inputs.py" "$work/main.jpg" "$work/result.png" "$work/mask.png"
inputs=("$work/result.png" "$work/main.jpg" "$work/mask.png")
pillow() { (cd "$here" && "$py" repaint_pillow.py "$@"); }

for _ in $(seq "$rounds"); do
  "$build/bench_repaint" composite "${inputs[@]}" "$work/ours.png" "$composite_runs" >>"$work/ours_composite"
  pillow composite "${inputs[@]}" "$work/pillow.png" "$composite_runs" auto both 8 6 >>"$work/pillow_composite"
  pillow composite "${inputs[@]}" "$work/pillow4.png" "$composite_runs" auto both 8 4 >>"$work/pillow4_composite"
  "$build/bench_repaint" preview "${inputs[@]}" "$((runs * 4))" warm >>"$work/ours_preview"
  "$build/bench_repaint" preview "${inputs[@]}" "$runs" cold >>"$work/ours_cold_preview"
  pillow preview "${inputs[@]}" "$runs" 900 auto both 8 >>"$work/pillow_preview"
  "$build/bench_repaint" score "${inputs[@]}" "$runs" >>"$work/ours_score"
  pillow score "${inputs[@]}" "$runs" >>"$work/pillow_score"
done

"$py" - "$here" "$work" "$rounds" "$composite_runs" "$runs" <<'PY'
import os, sys
here, work, rounds, composite_runs, runs = sys.argv[1:]
sys.path.insert(0, here)
from timed_runs import load

sizes = ", ".join(f"{n} {os.path.getsize(os.path.join(work, n))} bytes" for n in ("main.jpg", "result.png", "mask.png"))
print(f"inputs: main.jpg 6000x4000, result.png and mask.png 2048x1365 ({sizes})")
print(f"{rounds} rounds, alternating: composite x {composite_runs}, preview and score x {runs} "
      f"(warm preview x {int(runs) * 4}) per round\n")
print(f"{'':40}{'median ms':>10}{'CPU ms':>9}{'peak RSS MiB':>14}  result")
rows = [
    ("composite", [("lumidrel (zlib level 4)", "ours_composite"), ("Pillow (zlib level 6, default)", "pillow_composite"),
                   ("Pillow (zlib level 4)", "pillow4_composite")]),
    ("preview 900", [("lumidrel, source cache (slider)", "ours_preview"), ("lumidrel, no cache (first call)", "ours_cold_preview"),
                     ("Pillow", "pillow_preview")]),
    ("score 720", [("lumidrel", "ours_score"), ("Pillow", "pillow_score")]),
]
for op, sides in rows:
    reports = [(label, load(work, key)) for label, key in sides]
    for label, r in reports:
        extra = r.out.get("result_bytes") or r.out.get("result_size") or r.out.get("score") or ""
        if op == "composite":
            extra = f"{extra} bytes"
        print(f"{op + ': ' + label:40}{r.wall_ms:>10.1f}{r.cpu_ms:>9.1f}{r.peak_mib:>14.1f}  {extra}")
    ours = reports[0][1]
    for label, r in reports[1:]:
        print(f"  {label} / {reports[0][0]}: wall {r.wall_ms / ours.wall_ms:.2f}x, CPU {r.cpu_ms / ours.cpu_ms:.2f}x, "
              f"peak memory {r.peak_mib / ours.peak_mib:.2f}x")
    print()
PY
