#!/usr/bin/python3
"""Reference for masked repaint with Pillow and numpy, step for step as the
compositing is described: working copy, growing, distance ramps, feather
weights, the compositing core with its seam colour correction, the change
score and the reduced recomposite. bench_repaint is timed against it, and
the imaging tests cross-check small fixtures with it.

Timed runs (prints "key value" lines like bench_repaint):
  repaint_pillow.py composite <result> <main> <mask> <out.png> <runs> [feather|auto] [direction] [expand] [level]
  repaint_pillow.py preview   <result> <main> <mask> <runs> [max_side] [feather|auto] [direction] [expand]
  repaint_pillow.py score     <result> <main> <mask> <runs>
Single steps for the cross-check (images are PNG files):
  repaint_pillow.py grow      <area> <distance> <out>
  repaint_pillow.py ramp      <region> <radius> <out>
  repaint_pillow.py weight    <area> <radius> <direction> <out>
  repaint_pillow.py core      <base> <result> <mask> <feather|auto> <direction> <expand> <out>
  repaint_pillow.py recomp    <result> <main> <mask> <feather|auto> <direction> <max_side> <expand> <out>
  repaint_pillow.py scoreonce <result> <main> <mask>
"""
import os
import sys

import numpy as np
from PIL import Image, ImageChops, ImageFilter, ImageStat

WORKING_SIZE = 600
STEP_CAP = 128
SCORE_SIDE = 720
MIN_LIMIT = 64


def nearest(x):
    # Python's round sends exact halves to the even neighbour.
    return int(round(x))


def working_copy(img):
    w, h = img.size
    scale = min(1.0, WORKING_SIZE / max(1, max(w, h)))
    size = (max(1, nearest(w * scale)), max(1, nearest(h * scale)))
    small = img if size == img.size else img.resize(size, Image.NEAREST)
    return small, scale


def passes(distance, scale):
    return min(STEP_CAP, max(1, nearest(distance * scale)))


def grow_redraw(area, distance):
    if distance <= 0:
        return area
    small, scale = working_copy(area)
    for _ in range(passes(distance, scale)):
        small = small.filter(ImageFilter.MaxFilter(3))
    if small.size != area.size:
        small = small.resize(area.size, Image.LANCZOS)
    return small.point(lambda v: 255 if v >= 128 else 0)


def distance_ramp(region, radius):
    if radius <= 0:
        return region
    small, scale = working_copy(region)
    n = passes(radius, scale)
    ramp = np.zeros((small.size[1], small.size[0]), np.uint8)
    current = small
    for k in range(1, n + 1):
        current = current.filter(ImageFilter.MinFilter(3))
        level = max(1, nearest(255 * k / n))
        inside = np.asarray(current) > 127
        ramp[inside] = np.maximum(ramp[inside], level)
    out = Image.fromarray(ramp, "L")
    if out.size != region.size:
        out = out.resize(region.size, Image.LANCZOS)
    return out


def feather_weight(area, radius, direction):
    if radius <= 0:
        return area
    if direction == "out":
        return ImageChops.invert(distance_ramp(ImageChops.invert(area), radius))
    if direction == "both":
        h = max(1, radius // 2)
        inner = 128 + np.asarray(distance_ramp(area, h)).astype(np.int16) // 2
        outer = np.asarray(distance_ramp(ImageChops.invert(area), h)).astype(np.int16) // 2
        return Image.fromarray(np.maximum(0, inner - outer).astype(np.uint8), "L")
    return distance_ramp(area, radius)


def masked_mean(image, ring):
    r = np.asarray(ring)
    if not (r >= 8).any():
        return None
    rgb = np.asarray(image.convert("RGB"))[r > 0]
    return [float(v) for v in rgb.mean(axis=0)]


def composite_images(base, result, mask, feather, direction, expand):
    if result.size != base.size:
        result = result.resize(base.size, Image.LANCZOS)
    if mask.size != base.size:
        mask = mask.resize(base.size, Image.LANCZOS)
    area = ImageChops.invert(mask.getchannel("A"))
    if expand:
        area = grow_redraw(area, expand)
    if feather is None:
        feather = max(2, min(24, nearest(max(1, min(base.size)) * 0.004)))
    weight = feather_weight(area, feather, direction) if feather > 0 else area
    if feather > 0:
        try:
            ring = ImageChops.subtract(area, area.filter(ImageFilter.MinFilter(7)))
            base_mean = masked_mean(base, ring)
            result_mean = masked_mean(result, ring)
            if base_mean is not None and result_mean is not None:
                offset = [max(-40.0, min(40.0, b - r)) for b, r in zip(base_mean, result_mean)]
                if any(abs(o) >= 2 for o in offset):
                    w = np.asarray(weight).astype(np.int32)
                    strength = np.minimum(255, 4 * np.rint(w * (255 - w) / 255).astype(np.int32))
                    rgb = np.asarray(result.convert("RGB")).astype(np.int16)
                    for c in range(3):
                        rgb[..., c] += np.rint(nearest(offset[c]) * strength / 255).astype(np.int16)
                    result = Image.fromarray(np.clip(rgb, 0, 255).astype(np.uint8), "RGB").convert("RGBA")
        except Exception as exc:
            print(f"[RH-AI] 边界校色跳过：{exc}", file=sys.stderr)
    out = Image.composite(result, base, weight)
    out.putalpha(base.getchannel("A"))
    return out


def composite_mask(result_path, main_path, mask_path, out_path, feather, direction, expand, level=6):
    result = Image.open(result_path).convert("RGBA")
    main = Image.open(main_path).convert("RGBA")
    mask = Image.open(mask_path).convert("RGBA")
    composite_images(main, result, mask, feather, direction, expand).save(out_path, compress_level=level)
    return out_path


def reduced_size(size, limit):
    long_edge = max(size)
    return tuple(max(1, nearest(side * limit / long_edge)) for side in size)


def change_score(result_path, main_path, mask_path, max_side=SCORE_SIDE):
    main = Image.open(main_path).convert("RGB")
    result = Image.open(result_path).convert("RGB")
    alpha = Image.open(mask_path).convert("RGBA").getchannel("A")
    if result.size != main.size:
        result = result.resize(main.size, Image.LANCZOS)
    if alpha.size != main.size:
        alpha = alpha.resize(main.size, Image.LANCZOS)
    if max(main.size) > max_side:
        size = reduced_size(main.size, max_side)
        main = main.resize(size, Image.LANCZOS)
        result = result.resize(size, Image.LANCZOS)
        alpha = alpha.resize(size, Image.NEAREST)
    hole = ImageChops.invert(alpha).point(lambda v: 255 if v else 0)
    if hole.getbbox() is None:
        return None
    diff = ImageChops.difference(main, result).convert("L")
    return round(ImageStat.Stat(diff, mask=hole).mean[0], 2)


def recomposite(result_path, main_path, mask_path, feather, direction, max_side, expand):
    main = Image.open(main_path).convert("RGBA")
    result = Image.open(result_path).convert("RGBA")
    mask = Image.open(mask_path).convert("RGBA")
    if result.size != main.size:
        result = result.resize(main.size, Image.LANCZOS)
    if mask.size != main.size:
        mask = mask.resize(main.size, Image.LANCZOS)
    if max_side:
        limit = max(MIN_LIMIT, max_side)
        if max(main.size) > limit:
            size = reduced_size(main.size, limit)
            main = main.resize(size, Image.LANCZOS)
            result = result.resize(size, Image.LANCZOS)
            mask = mask.resize(size, Image.NEAREST)
    return composite_images(main, result, mask, feather, direction, expand)


def feather_arg(text):
    return None if text == "auto" else int(text)


def main():
    mode = sys.argv[1]
    a = sys.argv[2:]
    if mode == "grow":
        grow_redraw(Image.open(a[0]).convert("L"), int(a[1])).save(a[2])
    elif mode == "ramp":
        distance_ramp(Image.open(a[0]).convert("L"), int(a[1])).save(a[2])
    elif mode == "weight":
        feather_weight(Image.open(a[0]).convert("L"), int(a[1]), a[2]).save(a[3])
    elif mode == "core":
        base, result, mask = (Image.open(p).convert("RGBA") for p in a[:3])
        composite_images(base, result, mask, feather_arg(a[3]), a[4], int(a[5])).save(a[6])
    elif mode == "recomp":
        recomposite(a[0], a[1], a[2], feather_arg(a[3]), a[4], int(a[5]), int(a[6])).save(a[7])
    elif mode == "scoreonce":
        print(change_score(a[0], a[1], a[2]))
    else:
        from timed_runs import time_runs

        result, main_image, mask = a[:3]
        if mode == "composite":
            out, runs = a[3], int(a[4])
            feather = feather_arg(a[5]) if len(a) > 5 else None
            direction = a[6] if len(a) > 6 else "both"
            expand = int(a[7]) if len(a) > 7 else 8
            level = int(a[8]) if len(a) > 8 else 6
            time_runs(runs, lambda: composite_mask(result, main_image, mask, out, feather, direction, expand, level))
            print(f"result_bytes {os.path.getsize(out)}")
        elif mode == "preview":
            runs = int(a[3])
            max_side = int(a[4]) if len(a) > 4 else 900
            feather = feather_arg(a[5]) if len(a) > 5 else None
            direction = a[6] if len(a) > 6 else "both"
            expand = int(a[7]) if len(a) > 7 else 8
            image = time_runs(runs, lambda: recomposite(result, main_image, mask, feather, direction, max_side, expand))
            print(f"result_size {image.size[0]}x{image.size[1]}")
        elif mode == "score":
            runs = int(a[3])
            score = time_runs(runs, lambda: change_score(result, main_image, mask))
            print(f"score {score}")
        else:
            sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
