#!/usr/bin/python3
"""Fetches the two font packages at pinned versions and cuts the four front-end font files.

    fonts.py [--cache DIR]

The packages come from the npm registry through `npm pack`; each tarball is checked against the
integrity hash pinned below before anything is read from it, and kept in the cache folder so that
a second run needs no network. The outputs are plain functions of the pinned inputs: the font
tables are subset to exactly the listed code points and written with their original timestamps,
so a rerun gives the same bytes.
"""
import argparse
import base64
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

from fontTools import subset
from fontTools.ttLib import TTFont

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
FONT_OUT = REPO / "ui" / "assets" / "fonts"

PACKAGES = {
    "barlow-condensed": {
        "name": "@fontsource/barlow-condensed",
        "version": "5.3.0",
        "integrity": "sha512-RA7MmIx0v3eQ6Gcf74qLVLOwLB0GpPOzx+eU9iG/AmCnSJGcIWYeU8y6CEMGZ210MGwGg5CZhzLkkvyZdTTk1g==",
    },
    "noto-sans-georgian": {
        "name": "@fontsource/noto-sans-georgian",
        "version": "5.3.0",
        "integrity": "sha512-+a+N1mvCugsggDb5eKPKcwDXQQtbaV+x9/Zo2/p2c9yAZeib+qD2ftbezbPAoLvBf4MP+F8BdDwHdrlnNRSdng==",
    },
}

# The code points each served face maps: what the pages' texts need, nothing more. The cut is
# made even where the source already matches, so that a new package version cannot widen a face.
LATIN = ("U+0000,U+000D,U+0020-007E,U+00A0-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,"
         "U+0300-0301,U+0303-0304,U+0308-0309,U+0323,U+2013-2014,U+2018-201A,U+201C-201E,U+2022,U+2026,"
         "U+2032-2033,U+2039-203A,U+2044,U+20AC,U+2122,U+2212,U+2215")
# The capitals of both forms, the everyday lower-case alphabet and the old church alphabet.
GEORGIAN = "U+10A0-10C5,U+10C7,U+10CD,U+10D0-10FF,U+1C90-1CBA,U+1CBD-1CBF,U+2D00-2D25,U+2D27,U+2D2D"

# output name -> (package, file inside the package, code points)
OUTPUTS = {
    "barlow-condensed-latin-500-normal.woff2":
        ("barlow-condensed", "files/barlow-condensed-latin-500-normal.woff2", LATIN),
    "barlow-condensed-latin-600-normal.woff2":
        ("barlow-condensed", "files/barlow-condensed-latin-600-normal.woff2", LATIN),
    "kelvara-georgian-500-normal.woff2":
        ("noto-sans-georgian", "files/noto-sans-georgian-georgian-500-normal.woff2", GEORGIAN),
    "kelvara-georgian-600-normal.woff2":
        ("noto-sans-georgian", "files/noto-sans-georgian-georgian-600-normal.woff2", GEORGIAN),
}

LICENCES = {
    "barlow-condensed": HERE / "OFL-barlow-condensed.txt",
    "noto-sans-georgian": HERE / "OFL-noto-sans-georgian.txt",
}


def parse_ranges(text):
    points = set()
    for part in text.split(","):
        part = part.strip().removeprefix("U+")
        lo, _, hi = part.partition("-")
        points.update(range(int(lo, 16), int(hi or lo, 16) + 1))
    return points


def default_cache():
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "marrowgate-assets"


def integrity_of(data):
    return "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode()


def fetch(key, cache):
    """The package's tarball bytes, from the cache or the registry, checked against the pin."""
    pkg = PACKAGES[key]
    tarball = cache / f"{key}-{pkg['version']}.tgz"
    if tarball.exists():
        data = tarball.read_bytes()
        if integrity_of(data) == pkg["integrity"]:
            return data
        tarball.unlink()
    cache.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache) as tmp:
        spec = f"{pkg['name']}@{pkg['version']}"
        out = subprocess.run(["npm", "pack", spec, "--json", "--pack-destination", tmp],
                             cwd=tmp, check=True, capture_output=True, text=True).stdout
        filename = json.loads(out)[0]["filename"]
        data = (Path(tmp) / filename).read_bytes()
    got = integrity_of(data)
    if got != pkg["integrity"]:
        sys.exit(f"fonts: {spec} does not match its pinned integrity (got {got})")
    tarball.write_bytes(data)
    return data


def member(data, path):
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        f = tar.extractfile("package/" + path)
        if f is None:
            sys.exit(f"fonts: the package holds no file {path}")
        return f.read()


def cut(source, points):
    """The source font reduced to `points`, as WOFF2 bytes, and the code points it lacks."""
    font = TTFont(io.BytesIO(source), recalcTimestamp=False)
    missing = sorted(points - set(font.getBestCmap()))
    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.recalc_timestamp = False
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=points)
    subsetter.subset(font)
    font.flavor = "woff2"
    buf = io.BytesIO()
    font.save(buf)
    return buf.getvalue(), missing


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cache", type=Path, default=default_cache())
    args = ap.parse_args()

    tarballs = {key: fetch(key, args.cache) for key in PACKAGES}
    for key, path in LICENCES.items():
        path.write_bytes(member(tarballs[key], "LICENSE"))

    FONT_OUT.mkdir(parents=True, exist_ok=True)
    for name, (key, path, ranges) in OUTPUTS.items():
        data, missing = cut(member(tarballs[key], path), parse_ranges(ranges))
        (FONT_OUT / name).write_bytes(data)
        note = "" if not missing else "; the source lacks " + " ".join(f"U+{c:04X}" for c in missing)
        print(f"fonts: {name} ({len(data)} bytes) from {PACKAGES[key]['name']}@{PACKAGES[key]['version']}{note}")


if __name__ == "__main__":
    main()
