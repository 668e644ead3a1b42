#!/usr/bin/python3
"""Turns a photo made by make_test_photo.py into the inputs of the stored
file benchmarks:
  <out>.png  the photo as a PNG (Pillow's default compression): far above
             the 5 MiB upload limit, so it must be recompressed
  <out>.jpg  the photo as a JPEG carrying camera EXIF (orientation 6), an
             sRGB ICC profile and 300 dpi

Usage: make_file_inputs.py <photo.jpg> <out prefix>
"""
import sys

from PIL import Image, ImageCms

photo, prefix = sys.argv[1], sys.argv[2]
with Image.open(photo) as img:
    img = img.convert("RGB")
    img.save(prefix + ".png")
    exif = Image.Exif()
    exif[0x010F] = "Lumidrel Bench"  # Make
    exif[0x0110] = "Test Camera"     # Model
    exif[0x0112] = 6                 # Orientation: shown turned 90 degrees clockwise
    exif[0x0131] = "bench"           # Software
    icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    img.save(prefix + ".jpg", quality=92, exif=exif.tobytes(), icc_profile=icc, dpi=(300, 300))
