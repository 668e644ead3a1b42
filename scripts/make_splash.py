#!/usr/bin/python3
"""Draws the splash picture resources/static/foreground.png (run by hand when it changes)."""
import sys
from PIL import Image, ImageDraw, ImageFilter, ImageFont

W, H, R, PAD = 560, 340, 28, 24
out = sys.argv[1] if len(sys.argv) > 1 else "resources/static/foreground.png"

img = Image.new("RGBA", (W + 2 * PAD, H + 2 * PAD), (0, 0, 0, 0))
shadow = Image.new("RGBA", img.size, (0, 0, 0, 0))
ImageDraw.Draw(shadow).rounded_rectangle((PAD, PAD + 6, PAD + W, PAD + H + 6), R, fill=(0, 0, 0, 150))
img = Image.alpha_composite(img, shadow.filter(ImageFilter.GaussianBlur(12)))

card = Image.new("RGBA", (W, H))
top, bottom = (32, 36, 46), (18, 20, 27)
for y in range(H):
    t = y / (H - 1)
    c = tuple(int(top[i] + (bottom[i] - top[i]) * t) for i in range(3))
    ImageDraw.Draw(card).line([(0, y), (W, y)], fill=c + (255,))
# A soft accent glow behind the mark.
glow = Image.new("RGBA", (W, H), (0, 0, 0, 0))
ImageDraw.Draw(glow).ellipse((W // 2 - 120, 30, W // 2 + 120, 230), fill=(76, 141, 255, 70))
card = Image.alpha_composite(card, glow.filter(ImageFilter.GaussianBlur(40)))
mask = Image.new("L", (W, H), 0)
ImageDraw.Draw(mask).rounded_rectangle((0, 0, W - 1, H - 1), R, fill=255)
img.paste(card, (PAD, PAD), mask)

d = ImageDraw.Draw(img)
cx, cy = PAD + W // 2, PAD + 112
# The mark: a rounded square frame with a four-point spark, the accent colour.
d.rounded_rectangle((cx - 46, cy - 46, cx + 46, cy + 46), 20, outline=(76, 141, 255, 255), width=6)
spark = [(cx, cy - 30), (cx + 8, cy - 8), (cx + 30, cy), (cx + 8, cy + 8), (cx, cy + 30), (cx - 8, cy + 8), (cx - 30, cy), (cx - 8, cy - 8)]
d.polygon(spark, fill=(236, 240, 248, 255))

def font(paths, size):
    for p in paths:
        try:
            return ImageFont.truetype(p, size)
        except OSError:
            pass
    return ImageFont.load_default()

title = font(["/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"], 40)
cjk = font(["/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc"], 18)
d.text((cx, cy + 92), "Quorvane", font=title, fill=(236, 240, 248, 255), anchor="mm")
d.text((cx, cy + 136), "图像放大 · 修复 · 生成", font=cjk, fill=(150, 160, 180, 255), anchor="mm")
d.text((cx, PAD + H - 30), "正在启动…", font=cjk, fill=(110, 120, 140, 255), anchor="mm")
img.save(out, optimize=True)
