#!/usr/bin/python3
"""Writes a repaint result and its mask for the masked-repaint benchmark, from
a main photo: the mask is a white RGBA image with a large irregular hole
(alpha 0: a wobbly blob, a second blob and a brush stroke, about a quarter
of the picture), the result is the photo at the generator's size with the
hole painted over by other content, 12 levels darker, as a PNG.

Usage: make_repaint_inputs.py <main photo> <result.png> <mask.png> [width height]
  width × height: the result's and the mask's size (2048 × 1365)
"""
import math
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

photo, result_path, mask_path = sys.argv[1:4]
w = int(sys.argv[4]) if len(sys.argv) > 4 else 2048
h = int(sys.argv[5]) if len(sys.argv) > 5 else 1365
rng = np.random.default_rng(11)

hole = Image.new("L", (w, h), 0)
draw = ImageDraw.Draw(hole)
for cx, cy, r in ((0.38, 0.48, 0.26), (0.70, 0.35, 0.14)):
    points = []
    for k in range(48):
        angle = 2 * math.pi * k / 48
        radius = r * h * (1 + 0.25 * math.sin(3 * angle) + 0.1 * rng.normal())
        points.append((cx * w + radius * math.cos(angle), cy * h + radius * math.sin(angle)))
    draw.polygon(points, fill=255)
draw.line([(0.15 * w, 0.85 * h), (0.45 * w, 0.7 * h), (0.8 * w, 0.9 * h)], fill=255, width=max(4, w // 60))
alpha = Image.eval(hole, lambda v: 255 - v)
white = Image.new("L", (w, h), 255)
Image.merge("RGBA", (white, white, white, alpha)).save(mask_path)

with Image.open(photo) as img:
    base = img.convert("RGB").resize((w, h), Image.LANCZOS)
# Other content inside the hole: the picture mirrored and softened, darker.
painted = base.transpose(Image.FLIP_LEFT_RIGHT).filter(ImageFilter.GaussianBlur(3))
painted = Image.fromarray((np.asarray(painted, np.int16) - 12).clip(0, 255).astype(np.uint8))
Image.composite(painted, base, hole).save(result_path)
