#!/usr/bin/python3
"""Reference for bench_clipboard_import: the same picture bytes opened and
written as a PNG file with Pillow, timed in process. Prints the same
"key value" lines.

Usage: clipboard_import_pillow.py <png> [runs]
"""
import io
import os
import sys
import tempfile

from PIL import Image

from timed_runs import time_runs


def store(data, target):
    with Image.open(io.BytesIO(data)) as image:
        image.save(target, "PNG")
        return image.size


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as folder:
        target = os.path.join(folder, "clipboard.png")
        size = time_runs(runs, lambda: store(data, target))
        print(f"size {size[0]}x{size[1]}")
        print(f"stored_bytes {os.path.getsize(target)}")


if __name__ == "__main__":
    main()
