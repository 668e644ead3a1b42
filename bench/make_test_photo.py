#!/usr/bin/python3
"""Writes a photo-like JPEG for the image benchmarks: smooth textures at
several scales, hard-edged shapes and sensor noise, so that decoding,
resampling and PNG compression all meet realistic content.

Usage: make_test_photo.py <out.jpg> [width] [height] [noise]
  noise: the sensor noise's standard deviation in levels (2.5; a high-ISO
  photo has 10)
"""
import sys

import numpy as np
from PIL import Image, ImageDraw

out = sys.argv[1]
w = int(sys.argv[2]) if len(sys.argv) > 2 else 6000
h = int(sys.argv[3]) if len(sys.argv) > 3 else 4000
noise = float(sys.argv[4]) if len(sys.argv) > 4 else 2.5
rng = np.random.default_rng(8)

acc = np.zeros((h, w, 3), np.float32)
for scale, amp in [(8, 60), (32, 40), (128, 25), (512, 12)]:
    small = rng.normal(0, 1, (max(2, h * scale // 4000), max(2, w * scale // 4000), 3)).astype(np.float32)
    field = Image.fromarray((small * 40 + 128).clip(0, 255).astype(np.uint8)).resize((w, h), Image.BICUBIC)
    acc += (np.asarray(field, np.float32) - 128) * (amp / 40.0)
y, x = np.mgrid[0:h, 0:w].astype(np.float32)
acc[..., 0] += 110 + 50 * np.sin(x / w * 3.1)
acc[..., 1] += 120 + 40 * np.cos(y / h * 2.3)
acc[..., 2] += 100 + 60 * (y / h)
img = Image.fromarray(acc.clip(0, 255).astype(np.uint8))
draw = ImageDraw.Draw(img)
for _ in range(60):
    cx, cy = int(rng.integers(0, w)), int(rng.integers(0, h))
    r = int(rng.integers(w // 80, w // 12))
    draw.ellipse([cx - r, cy - r, cx + r, cy + r], fill=tuple(int(v) for v in rng.integers(0, 255, 3)))
noisy = np.asarray(img, np.float32) + rng.normal(0, noise, (h, w, 3))
Image.fromarray(noisy.clip(0, 255).astype(np.uint8)).save(out, quality=92)
