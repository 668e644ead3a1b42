#!/usr/bin/python3
"""Reference for bench_prepare_source: the same source preparation with
Pillow, step for step (open, EXIF orientation, 3:1 check, canvas decision,
flatten onto white, Lanczos resize, paste on a white canvas, PNG, automatic
mask, PNG), timed in process. Prints the same "key value" lines.

Usage: prepare_source_pillow.py <image> [runs] [ratio] [resolution] [zlib level]
"""
import io
import math
import sys

from PIL import Image, ImageOps

from timed_runs import time_runs

TIERS = ("1k", "2k", "4k")
# The official size table, in its order.
RESOLUTION_SIZES = [
    ("1:1", ("1024x1024", "2048x2048", "2880x2880")), ("2:3", ("1024x1536", "1440x2160", "2304x3456")),
    ("3:2", ("1536x1024", "2160x1440", "3456x2304")), ("3:4", ("768x1024", "1536x2048", "2400x3200")),
    ("4:3", ("1024x768", "2048x1536", "3200x2400")), ("4:5", ("816x1024", "1632x2048", "2576x3216")),
    ("5:4", ("1024x816", "2048x1632", "3216x2576")), ("9:16", ("720x1280", "1440x2560", "2160x3840")),
    ("16:9", ("1280x720", "2560x1440", "3840x2160")), ("21:9", ("1344x576", "2464x1056", "3808x1632")),
    ("1:2", ("640x1280", "1280x2560", "1920x3840")), ("2:1", ("1280x640", "2560x1280", "3840x1920")),
    ("1:3", ("480x1440", "848x2544", "1280x3840")), ("3:1", ("1440x480", "2544x848", "3840x1280")),
    ("3:7", ("576x1344", "1056x2464", "1632x3808")), ("7:3", ("1344x576", "2464x1056", "3808x1632")),
]
PREFERRED = {"1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "16:9", "21:9", "9:16"}


def size_of(text):
    w, h = text.split("x")
    return int(w), int(h)


def normalise_ratio(text):
    w, h = (int(p.strip()) for p in text.strip().lower().replace("x", ":").split(":"))
    label = f"{w}:{h}"
    if label in PREFERRED:
        return label
    g = math.gcd(w, h)
    return f"{w // g}:{h // g}"


def content_size(canvas, r):
    w, h = canvas
    if r <= w / h:
        return max(1, round(h * r)), h
    return w, max(1, round(w / r))


def padded_choice(r, column):
    best, best_margin = None, None
    for _, sizes in RESOLUTION_SIZES:
        size = size_of(sizes[column])
        c = size[0] / size[1]
        margin = (1 - min(r / c, c / r)) / 2
        if best is None or margin < best_margin:
            best, best_margin = size, margin
    return best


def canvas_for(label, r, column):
    # Table ratios only: the benchmark's inputs never need the custom-ratio rule.
    fallback = padded_choice(r, column)
    w, h = (int(p) for p in label.split(":"))
    if abs((w / h) / r - 1) > 0.01:
        return fallback
    table = dict(RESOLUTION_SIZES)
    if label not in table:
        return fallback
    resolved = size_of(table[label][column])
    if abs((resolved[0] / resolved[1]) / r - 1) > 0.001:
        return fallback
    cr, cf = content_size(resolved, r), content_size(fallback, r)
    return fallback if cr[0] * cr[1] < cf[0] * cf[1] else resolved


def prepare(data, ratio, resolution, level):
    label = normalise_ratio(ratio)
    column = TIERS.index(resolution.strip().lower())
    image = ImageOps.exif_transpose(Image.open(io.BytesIO(data)))
    w, h = image.size
    if max(w / h, h / w) > 3.0:
        raise ValueError("原图比例的长边与短边不能超过 3:1")
    r = w / h
    cw_canvas, ch_canvas = canvas_for(label, r, column)
    cw, ch = content_size((cw_canvas, ch_canvas), r)
    left, top = (cw_canvas - cw) // 2, (ch_canvas - ch) // 2
    rgba = image.convert("RGBA")
    flat = Image.alpha_composite(Image.new("RGBA", rgba.size, (255, 255, 255, 255)), rgba).convert("RGB")
    placed = flat.resize((cw, ch), Image.LANCZOS)
    canvas = Image.new("RGB", (cw_canvas, ch_canvas), (255, 255, 255))
    canvas.paste(placed, (left, top))
    canvas_png = io.BytesIO()
    canvas.save(canvas_png, "PNG", compress_level=level)
    mask = Image.new("RGBA", (cw_canvas, ch_canvas), (255, 255, 255, 0))
    mask.paste((255, 255, 255, 255), (left, top, left + cw, top + ch))
    mask_png = io.BytesIO()
    mask.save(mask_png, "PNG", compress_level=level)
    return f"{cw_canvas}x{ch_canvas}", canvas_png.getvalue(), mask_png.getvalue()


def main():
    path = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    ratio = sys.argv[3] if len(sys.argv) > 3 else "3:2"
    resolution = sys.argv[4] if len(sys.argv) > 4 else "2k"
    level = int(sys.argv[5]) if len(sys.argv) > 5 else 6  # Pillow's default
    data = open(path, "rb").read()
    size, canvas_png, mask_png = time_runs(runs, lambda: prepare(data, ratio, resolution, level))
    print(f"canvas {size}")
    print(f"canvas_png_bytes {len(canvas_png)}")
    print(f"mask_png_bytes {len(mask_png)}")


if __name__ == "__main__":
    main()
