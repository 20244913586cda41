#!/usr/bin/python3
"""Draws the product's short mark, MGX, and the application icon.

    mark.py OUT_DIR ICON.ico

The letters are drawn as shapes: tall, condensed, heavy capitals with softly rounded corners.
The G is a solid block whose counter is the silhouette of a standing statue on its plinth (a
robed figure raising a sword, a bowl in the other hand), opened to the right like any G. The
same outline gives every size and colour, so the marks always match.

Writes OUT_DIR/mgx_cream_512.png, mgx_white_512.png, mgx_black_128.png and the icon file.
"""
import argparse
import io
import struct
from dataclasses import dataclass
from pathlib import Path

from PIL import Image, ImageChops, ImageDraw, ImageFilter

CREAM = (0xEF, 0xE6, 0xD2)
WHITE = (0xFF, 0xFF, 0xFF)
INK = (0x0A, 0x09, 0x08)

# The large mark's canvas; the letters' geometry is given in its pixels.
CANVAS = (512, 377)
TOP, CAP = 38.0, 300.0            # letters stand from y = TOP to TOP + CAP
ROUND = 1.5                       # corner softness, px of the large mark
SS = 8                            # supersampling of the outline


@dataclass(frozen=True)
class Style:
    stem: float                   # vertical stroke
    bar: float                    # horizontal stroke (a little thinner, as the eye wants)
    gap: float                    # between letters
    widths: tuple                 # of M, G and X
    statue: bool                  # False: the G gets a plain counter and a bar
    m_notch: float = 0.31         # depth of the notch between the M's stems, of the cap height
    m_under: float = 0.40         # the M's diagonal, measured down its stem, of the cap height


# The mark as drawn at every size where the statue is more than a smudge.
FULL = Style(stem=51.0, bar=45.0, gap=14.0, widths=(166.0, 172.0, 138.0), statue=True)
# For the smallest icons: lighter strokes and wider gaps so the letters do not run together, and
# a plain counter, since a figure a few pixels tall only muddies the G.
SMALL = Style(stem=46.0, bar=44.0, gap=36.0, widths=(156.0, 150.0, 128.0), statue=False,
              m_notch=0.26, m_under=0.50)


def letters_left(style):
    return (CANVAS[0] - sum(style.widths) - 2 * style.gap) / 2


class Pen:
    """Draws polygons in mark coordinates onto a supersampled mask."""

    def __init__(self, size, scale, offset=(0.0, 0.0)):
        self.img = Image.new("L", (size[0] * SS, size[1] * SS), 0)
        self.draw = ImageDraw.Draw(self.img)
        self.scale = scale * SS
        self.offset = offset

    def pt(self, p):
        return ((p[0] + self.offset[0]) * self.scale, (p[1] + self.offset[1]) * self.scale)

    def poly(self, pts, fill=255):
        self.draw.polygon([self.pt(p) for p in pts], fill=fill)

    def ellipse(self, cx, cy, rx, ry, fill=255):
        a, b = self.pt((cx - rx, cy - ry)), self.pt((cx + rx, cy + ry))
        self.draw.ellipse([a, b], fill=fill)

    def rounded_rect(self, x0, y0, x1, y1, r, fill=255):
        self.draw.rounded_rectangle([self.pt((x0, y0)), self.pt((x1, y1))], radius=r * self.scale, fill=fill)


def draw_m(pen, x, style):
    w, h, t = style.widths[0], CAP, TOP
    s = style.stem
    notch = t + h * style.m_notch   # the point of the notch between the stems' tops
    under = h * style.m_under       # how far below its top edge the diagonal's underside runs
    flat = 5.0                      # half-width of the flat at the V's foot
    pen.poly([(x, t + h), (x, t), (x + s, t), (x + w / 2, notch), (x + w - s, t), (x + w, t),
              (x + w, t + h), (x + w - s, t + h), (x + w - s, t + under),
              (x + w / 2 + flat, notch + under), (x + w / 2 - flat, notch + under),
              (x + s, t + under), (x + s, t + h)])


def draw_x(pen, x, style):
    w, h, t = style.widths[2], CAP, TOP
    b = style.stem * 1.05
    pen.poly([(x, t), (x + b, t), (x + w, t + h), (x + w - b, t + h)])
    pen.poly([(x + w - b, t), (x + w, t), (x + b, t + h), (x, t + h)])


def statue(pen, cx, base, height, fill=0):
    """A robed figure on a stepped plinth; one hand raises a sword, the other holds a bowl.
    `base` is the plinth's foot, `height` the distance to the sword's point."""
    def P(dx, up):
        return (cx + dx * height, base - up * height)

    def box(x0, x1, y0, y1):
        pen.poly([P(x0, y0), P(x1, y0), P(x1, y1), P(x0, y1)], fill)

    # Plinth: foot, step, die, cap.
    box(-0.150, 0.150, 0.000, 0.050)
    box(-0.122, 0.122, 0.050, 0.080)
    box(-0.092, 0.092, 0.080, 0.215)
    box(-0.112, 0.112, 0.215, 0.240)
    # Gown: flared to the feet, drawn in at the waist.
    pen.poly([P(-0.085, 0.240), P(0.085, 0.240), P(0.062, 0.330), P(0.045, 0.440), P(0.040, 0.520),
              P(-0.040, 0.520), P(-0.045, 0.440), P(-0.062, 0.330)], fill)
    # Bodice to the shoulders.
    pen.poly([P(-0.040, 0.515), P(0.040, 0.515), P(0.058, 0.600), P(0.062, 0.628),
              P(-0.062, 0.628), P(-0.058, 0.600)], fill)
    # Neck and head.
    box(-0.016, 0.016, 0.620, 0.665)
    hx, hy = P(0.0, 0.695)
    pen.ellipse(hx, hy, 0.034 * height, 0.041 * height, fill)
    # Raised arm (viewer's right) holding the sword upright.
    pen.poly([P(0.040, 0.628), P(0.064, 0.626), P(0.094, 0.790), P(0.070, 0.796)], fill)
    box(0.054, 0.112, 0.792, 0.806)                                # cross-guard
    pen.poly([P(0.074, 0.806), P(0.092, 0.806), P(0.091, 0.975), P(0.083, 1.000), P(0.075, 0.975)], fill)
    # Other arm bent outward, the bowl held at shoulder height.
    pen.poly([P(-0.040, 0.622), P(-0.060, 0.626), P(-0.118, 0.560), P(-0.100, 0.548)], fill)
    pen.poly([P(-0.118, 0.560), P(-0.100, 0.548), P(-0.132, 0.610), P(-0.150, 0.604)], fill)
    pen.poly([P(-0.182, 0.612), P(-0.100, 0.612), P(-0.112, 0.592), P(-0.170, 0.592)], fill)


def draw_g(pen, x, style):
    w, h, t = style.widths[1], CAP, TOP
    pen.rounded_rect(x, t, x + w, t + h, w * 0.40)
    inner_top, inner_bottom = t + style.bar, t + h - style.bar
    if style.statue:
        statue(pen, x + w / 2 - 4, inner_bottom, inner_bottom - inner_top)
        mouth_from = x + w * 0.62
    else:
        s = style.stem
        pen.rounded_rect(x + s, inner_top, x + w - s, inner_bottom, (w - 2 * s) * 0.3, fill=0)
        mouth_from = x + w - s - 1
    # The mouth of the G: a slot from the right side inward, above the bar.
    y0, y1 = t + h * 0.37, t + h * 0.48
    pen.poly([(mouth_from, y0), (x + w + 2, y0), (x + w + 2, y1), (mouth_from, y1)], fill=0)
    if not style.statue:
        pen.poly([(x + w * 0.48, y1), (x + w, y1), (x + w, y1 + style.bar * 0.8), (x + w * 0.48, y1 + style.bar * 0.8)])


def mark_mask(size, scale, offset=(0.0, 0.0), style=FULL):
    """Coverage of the mark (0..255) at `size` pixels, drawn `scale` times the large mark."""
    pen = Pen(size, scale, offset)
    x = letters_left(style)
    draw_m(pen, x, style)
    x += style.widths[0] + style.gap
    # The G is drawn apart: its counter is cut out of its own block and must not cut its neighbours.
    g = Pen(size, scale, offset)
    draw_g(g, x, style)
    x += style.widths[1] + style.gap
    draw_x(pen, x, style)
    img = ImageChops.lighter(pen.img, g.img)
    # Soften every corner a little, as cut type has: blur, then cut back to a hard edge.
    r = max(1, round(ROUND * scale * SS))
    img = img.filter(ImageFilter.GaussianBlur(r)).point(lambda v: 255 if v >= 128 else 0)
    return img.reduce(SS)


def coloured(mask, rgb):
    img = Image.new("RGBA", mask.size, rgb + (0,))
    img.putalpha(mask)
    return img


def icon_image(px):
    """The mark in ink on a round white badge, `px` square."""
    badge = Image.new("L", (px * SS, px * SS), 0)
    inset = px * SS * 0.015
    ImageDraw.Draw(badge).ellipse([inset, inset, px * SS - inset, px * SS - inset], fill=255)
    badge = badge.reduce(SS)
    # The letters' corners must stay inside the circle: the letters take 0.72 of the width.
    style = FULL if px >= 64 else SMALL
    scale = px * 0.72 / CANVAS[0]
    w, h = CANVAS[0] * scale, CANVAS[1] * scale
    offset = (((px - w) / 2) / scale, ((px - h) / 2) / scale)
    mark = mark_mask((px, px), scale, offset, style)
    img = Image.new("RGBA", (px, px), (255, 255, 255, 0))
    img.putalpha(badge)
    ink = Image.new("RGBA", (px, px), INK + (255,))
    ink.putalpha(ImageChops.multiply(mark, badge))
    return Image.alpha_composite(img, ink)


def write_ico(path, images):
    """An icon file of PNG-form images behind its directory, smallest first."""
    blobs = []
    for im in images:
        buf = io.BytesIO()
        im.save(buf, "PNG", optimize=True)
        blobs.append(buf.getvalue())
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for im, blob in zip(images, blobs):
        w, h = im.size
        entries += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    path.write_bytes(header + entries + b"".join(blobs))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out_dir", type=Path)
    ap.add_argument("icon", type=Path)
    args = ap.parse_args()
    args.out_dir.mkdir(parents=True, exist_ok=True)

    big = mark_mask(CANVAS, 1.0)
    coloured(big, CREAM).save(args.out_dir / "mgx_cream_512.png", optimize=True)
    coloured(big, WHITE).save(args.out_dir / "mgx_white_512.png", optimize=True)
    # The small mark is a quarter of the large one; 377 / 4 leaves a quarter pixel, split top and bottom.
    small = mark_mask((128, 94), 0.25, (0.0, -0.5))
    coloured(small, INK).save(args.out_dir / "mgx_black_128.png", optimize=True)

    args.icon.parent.mkdir(parents=True, exist_ok=True)
    write_ico(args.icon, [icon_image(px) for px in (16, 24, 32, 48, 64, 256)])


if __name__ == "__main__":
    main()
