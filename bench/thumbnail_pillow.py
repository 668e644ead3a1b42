#!/usr/bin/python3
"""Reference for bench_thumbnail: the same 160-pixel preview with Pillow
(open, thumbnail() within 160x160, RGB, JPEG quality 80), timed in process.
Prints the same "key value" lines.

Usage: thumbnail_pillow.py <image> [runs]
"""
import io
import sys

from PIL import Image

from timed_runs import time_runs


def preview(path):
    with Image.open(path) as image:
        image.thumbnail((160, 160))
        out = io.BytesIO()
        image.convert("RGB").save(out, "JPEG", quality=80)
        return image.size, out.getvalue()


def main():
    path = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    size, jpeg = time_runs(runs, lambda: preview(path))
    print(f"size {size[0]}x{size[1]}")
    print(f"jpeg_bytes {len(jpeg)}")


if __name__ == "__main__":
    main()
