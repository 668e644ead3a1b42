#!/usr/bin/python3
"""Reference for bench_image_files: the same two operations with Pillow,
step for step, timed in process. Prints the same "key value" lines.

  recompress: verify, reopen, keep the EXIF block, flatten onto white (RGBA,
    LA, P, PA) or convert to RGB, bring above 30 MP down with Lanczos, then
    per scale (x0.85 each time) a quality-20 probe and a binary search over
    qualities 92..20 for the largest JPEG (progressive, optimised) within
    5 MiB.
  rotate: open a copy in a temporary folder, EXIF orientation applied, EXIF
    without the orientation tag, ICC profile and dpi collected, rotated 90
    degrees clockwise with the canvas enlarged, JPEG quality 95 without chroma
    subsampling written to a temporary name and moved into place.

Usage: image_files_pillow.py recompress|rotate <image> [runs]
"""
import io
import math
import os
import shutil
import sys
import tempfile
import uuid

from PIL import Image, ImageOps

from timed_runs import time_runs

MAX_BYTES = 5242880
MAX_PIXELS = 30000000
QUALITIES = list(range(92, 19, -4))


def recompress(path, max_bytes=MAX_BYTES):
    with Image.open(path) as img:
        img.verify()
    with Image.open(path) as img:
        exif = img.info.get("exif")
        if img.mode in ("RGBA", "LA", "P", "PA"):
            rgba = img.convert("RGBA")
            white = Image.new("RGBA", rgba.size, (255, 255, 255, 255))
            base = Image.alpha_composite(white, rgba).convert("RGB")
        else:
            base = img.convert("RGB")
    w, h = base.size
    if w * h > MAX_PIXELS:
        f = math.sqrt(MAX_PIXELS / (w * h))
        base = base.resize((max(1, int(w * f)), max(1, int(h * f))), Image.LANCZOS)
    bw, bh = base.size

    def encode(image, quality):
        buf = io.BytesIO()
        options = {"format": "JPEG", "quality": quality, "optimize": True, "progressive": True}
        if exif:
            options["exif"] = exif
        image.save(buf, **options)
        return buf.getvalue()

    scale = 1.0
    for _ in range(40):
        tw, th = max(1, int(bw * scale)), max(1, int(bh * scale))
        target = base if (tw, th) == (bw, bh) else base.resize((tw, th), Image.LANCZOS)
        best = encode(target, QUALITIES[-1])
        if len(best) > max_bytes:
            scale *= 0.85
            if scale < 0.2:
                break
            continue
        low, high = 0, len(QUALITIES) - 1
        while low <= high:
            mid = (low + high) // 2
            data = encode(target, QUALITIES[mid])
            if len(data) <= max_bytes:
                best, high = data, mid - 1
            else:
                low = mid + 1
        return best, tw, th
    raise ValueError("图片压缩后仍然超过大小限制")


def rotate(folder, name, degrees=90):
    source = os.path.join(folder, name)
    ext = os.path.splitext(name)[1].lower()
    copy_name = f"rotated_{uuid.uuid4().hex}{ext}"
    final = os.path.join(folder, copy_name)
    temp = os.path.join(folder, f".{copy_name}.tmp")
    with Image.open(source) as img:
        upright = ImageOps.exif_transpose(img)
        exif = upright.getexif()
        exif.pop(274, None)
        exif_bytes = exif.tobytes() if len(exif) else None
        icc = upright.info.get("icc_profile")
        dpi = upright.info.get("dpi")
        turned = upright.rotate(-degrees, expand=True)
    if turned.mode not in ("L", "RGB"):
        turned = turned.convert("RGB")
    options = {"format": "JPEG", "quality": 95, "subsampling": 0}
    if dpi:
        options["dpi"] = dpi
    if exif_bytes:
        options["exif"] = exif_bytes
    if icc:
        options["icc_profile"] = icc
    turned.save(temp, **options)
    os.replace(temp, final)
    return final, turned.size


def main():
    mode, path = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    folder = None
    if mode == "rotate":
        folder = tempfile.mkdtemp(prefix="bench-rotate-pillow-")
        name = "source" + os.path.splitext(path)[1]
        shutil.copyfile(path, os.path.join(folder, name))
    def run():
        if mode == "recompress":
            data, w, h = recompress(path)
            return f"{w}x{h}", len(data)
        final, (w, h) = rotate(folder, name)
        nbytes = os.path.getsize(final)
        os.remove(final)
        return f"{w}x{h}", nbytes

    size, nbytes = time_runs(runs, run)
    if folder:
        shutil.rmtree(folder)
    print(f"result_size {size}")
    print(f"result_bytes {nbytes}")


if __name__ == "__main__":
    main()
