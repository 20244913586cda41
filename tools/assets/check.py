#!/usr/bin/python3
"""Checks the generated front-end assets and the application icon as they stand in the tree.

    check.py [REPO]

Only reads files. Exits non-zero, naming every fault, when the front-end folder does not hold
exactly its twelve files, a picture has the wrong size or mode or is blank, the icon is not a
six-image PNG icon, or a font does not map exactly its listed code points.
"""
import io
import struct
import sys
from pathlib import Path

from fontTools.ttLib import TTFont
from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent))
from fonts import GEORGIAN, LATIN, parse_ranges  # noqa: E402

FRONT_END = {
    "index.html", "overlay.html", "app.js", "style.css",
    "assets/fonts/barlow-condensed-latin-500-normal.woff2",
    "assets/fonts/barlow-condensed-latin-600-normal.woff2",
    "assets/fonts/kelvara-georgian-500-normal.woff2",
    "assets/fonts/kelvara-georgian-600-normal.woff2",
    "assets/img/bg_street.png",
    "assets/img/mgx_cream_512.png",
    "assets/img/mgx_white_512.png",
    "assets/img/mgx_black_128.png",
}

# name -> (size, mode, colour of the mark's letters or None for the background)
PICTURES = {
    "assets/img/bg_street.png": ((1536, 864), "RGB", None),
    "assets/img/mgx_cream_512.png": ((512, 377), "RGBA", (0xEF, 0xE6, 0xD2)),
    "assets/img/mgx_white_512.png": ((512, 377), "RGBA", (0xFF, 0xFF, 0xFF)),
    "assets/img/mgx_black_128.png": ((128, 94), "RGBA", (0x0A, 0x09, 0x08)),
}
BACKGROUND_MAX_BYTES = 2_500_000

# name -> (weight, code points)
FONTS = {
    "assets/fonts/barlow-condensed-latin-500-normal.woff2": (500, LATIN),
    "assets/fonts/barlow-condensed-latin-600-normal.woff2": (600, LATIN),
    "assets/fonts/kelvara-georgian-500-normal.woff2": (500, GEORGIAN),
    "assets/fonts/kelvara-georgian-600-normal.woff2": (600, GEORGIAN),
}

ICON_SIZES = [16, 24, 32, 48, 64, 256]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def check_tree(ui, faults):
    present = {p.relative_to(ui).as_posix() for p in ui.rglob("*") if p.is_file()}
    for name in sorted(FRONT_END - present):
        faults.append(f"ui/{name}: missing")
    for name in sorted(present - FRONT_END):
        faults.append(f"ui/{name}: not one of the front end's twelve files")


def check_pictures(ui, faults):
    for name, (size, mode, colour) in PICTURES.items():
        path = ui / name
        if not path.is_file():
            continue
        data = path.read_bytes()
        if not data.startswith(PNG_SIGNATURE):
            faults.append(f"ui/{name}: not a PNG file")
            continue
        img = Image.open(io.BytesIO(data))
        img.load()
        if img.size != size or img.mode != mode:
            faults.append(f"ui/{name}: {img.size[0]}x{img.size[1]} {img.mode}, wants {size[0]}x{size[1]} {mode}")
            continue
        if colour is None:
            if len(data) > BACKGROUND_MAX_BYTES:
                faults.append(f"ui/{name}: {len(data)} bytes, more than {BACKGROUND_MAX_BYTES}")
            grey = img.convert("L")
            lo, hi = grey.getextrema()
            mean = sum(i * n for i, n in enumerate(grey.histogram())) / (size[0] * size[1])
            # A night picture: dark on the whole, with real lights in it.
            if hi - lo < 128 or not 15 <= mean <= 110:
                faults.append(f"ui/{name}: tones {lo}..{hi}, mean {mean:.0f}: not a night picture")
        else:
            alpha = img.getchannel("A")
            histogram = alpha.histogram()
            clear, solid = histogram[0], histogram[255]
            total = size[0] * size[1]
            if not (0.2 * total < solid < 0.8 * total and clear > 0.1 * total):
                faults.append(f"ui/{name}: {solid} solid and {clear} clear pixels: the mark is missing or blank")
                continue
            colours = {c for _, c in img.convert("RGB").getcolors(total)}
            if colours != {colour}:
                faults.append(f"ui/{name}: letters in {sorted(colours)[:4]}, wants only {colour}")


def check_icon(path, faults):
    if not path.is_file():
        faults.append(f"{path.name}: missing")
        return
    data = path.read_bytes()
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1 or count != len(ICON_SIZES):
        faults.append(f"{path.name}: directory says reserved {reserved}, type {kind}, {count} images")
        return
    sizes = []
    end = 6 + 16 * count
    for i in range(count):
        w, h, colours, res, planes, bpp, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        w, h = w or 256, h or 256
        sizes.append(w)
        blob = data[offset:offset + length]
        where = f"{path.name} image {i + 1}"
        if offset != end or offset + length > len(data):
            faults.append(f"{where}: at {offset}+{length}, not packed behind the directory")
        end = offset + length
        if w != h or colours != 0 or planes != 1 or bpp != 32:
            faults.append(f"{where}: {w}x{h}, {colours} colours, {planes} planes, {bpp} bits")
        if not blob.startswith(PNG_SIGNATURE):
            faults.append(f"{where}: not stored in PNG form")
            continue
        img = Image.open(io.BytesIO(blob))
        img.load()
        if img.size != (w, h) or img.mode != "RGBA":
            faults.append(f"{where}: PNG is {img.size} {img.mode}, directory says {w}x{h} RGBA")
            continue
        # A round white badge with dark letters: clear corners, white and ink inside.
        alpha = img.getchannel("A")
        if alpha.getpixel((0, 0)) != 0 or alpha.getpixel((w // 2, h // 8)) != 255:
            faults.append(f"{where}: not a round badge")
        lo, hi = img.convert("L").crop((w // 4, h // 4, 3 * w // 4, 3 * h // 4)).getextrema()
        if hi < 200 or lo > 60:
            faults.append(f"{where}: no dark mark on a white ground (tones {lo}..{hi})")
    if end != len(data):
        faults.append(f"{path.name}: {len(data) - end} bytes after the last image")
    if sizes != ICON_SIZES:
        faults.append(f"{path.name}: image sizes {sizes}, wants {ICON_SIZES}")


def check_fonts(ui, faults):
    for name, (weight, ranges) in FONTS.items():
        path = ui / name
        if not path.is_file():
            continue
        data = path.read_bytes()
        if not data.startswith(b"wOF2"):
            faults.append(f"ui/{name}: not a WOFF2 file")
            continue
        font = TTFont(io.BytesIO(data))
        if font["OS/2"].usWeightClass != weight:
            faults.append(f"ui/{name}: weight {font['OS/2'].usWeightClass}, wants {weight}")
        mapped = set(font.getBestCmap())
        wanted = parse_ranges(ranges)
        lacking = sorted(wanted - mapped)
        extra = sorted(mapped - wanted)
        if lacking:
            faults.append(f"ui/{name}: lacks " + " ".join(f"U+{c:04X}" for c in lacking[:20]))
        if extra:
            faults.append(f"ui/{name}: also maps " + " ".join(f"U+{c:04X}" for c in extra[:20]))


def main():
    repo = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent.parent
    ui = repo / "ui"
    faults = []
    check_tree(ui, faults)
    check_pictures(ui, faults)
    check_icon(repo / "icon" / "app.ico", faults)
    check_fonts(ui, faults)
    for fault in faults:
        print("check:", fault, file=sys.stderr)
    if faults:
        return 1
    print("check: the twelve front-end files, the pictures, the icon and the fonts are as they should be")
    return 0


if __name__ == "__main__":
    sys.exit(main())
