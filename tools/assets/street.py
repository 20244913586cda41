#!/usr/bin/python3
"""Draws the background picture: a wet street at night between old brick houses with fire
escapes, lit by amber street lamps.

    street.py OUT.png [--scale N]

The picture is rendered rather than painted: a small ray caster over a street of box-shaped
houses, lamp posts and fire escapes in true perspective, lit by the lamps, seen through haze, with
the wet road mirroring the scene. Every random choice comes from one fixed seed, so the same
script gives the same picture. It is meant to sit darkened behind translucent panels, so it keeps
its detail low in contrast and its brightest light in a few amber lamps.
"""
import argparse
from pathlib import Path

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 1536, 864
SEED = 20081

# Sodium lamps: a deep amber. Windows: warmer and paler incandescent light.
AMBER = np.array([1.0, 0.56, 0.20], np.float32)
WINDOW_WARM = np.array([1.0, 0.47, 0.15], np.float32)
FOG = np.array([0.009, 0.0055, 0.0035], np.float32)


# ----------------------------------------------------------------------------------------------
# Noise

def hash2(ix, iy, seed):
    h = (ix.astype(np.int64) * 374761393 + iy.astype(np.int64) * 668265263 + seed * 1442695041) & 0xFFFFFFFF
    h = ((h ^ (h >> 13)) * 1274126177) & 0xFFFFFFFF
    h = h ^ (h >> 16)
    return (h & 0xFFFFFF).astype(np.float32) / np.float32(0x1000000)


def value_noise(x, y, seed):
    xi, yi = np.floor(x), np.floor(y)
    fx, fy = (x - xi).astype(np.float32), (y - yi).astype(np.float32)
    fx, fy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    a, b = hash2(xi, yi, seed), hash2(xi + 1, yi, seed)
    c, d = hash2(xi, yi + 1, seed), hash2(xi + 1, yi + 1, seed)
    return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy


def fbm(x, y, seed, octaves=4):
    total, amp, norm = 0.0, 1.0, 0.0
    for o in range(octaves):
        total = total + amp * value_noise(x, y, seed + 17 * o)
        norm += amp
        x, y, amp = x * 2.03, y * 2.03, amp * 0.5
    return total / norm


# ----------------------------------------------------------------------------------------------
# Scene: quads in world space (x right, y up, z away from the camera), metres.

SOLID, RAILING, STAIR, LADDER = 0, 1, 2, 3
FACADE, WALL, CORNICE, ROAD, SIDEWALK, CURB, IRON, LAMP, FAR, SHOPFRONT = range(10)


class Scene:
    def __init__(self):
        self.quads = []        # (origin, u axis, v axis, u length, v length, material, mask, params, ground)
        self.lamps = []        # (position, intensity)

    def quad(self, origin, u_axis, v_axis, lu, lv, material, mask=SOLID, params=(0.0,) * 8, ground=False):
        self.quads.append((np.array(origin, np.float32), np.array(u_axis, np.float32),
                           np.array(v_axis, np.float32), float(lu), float(lv), material, mask,
                           tuple(float(p) for p in params) + (0.0,) * (8 - len(params)), ground))

    def box_front(self, x0, x1, y0, y1, z, material, params=()):
        self.quad((x0, y0, z), (1, 0, 0), (0, 1, 0), x1 - x0, y1 - y0, material, params=params)


FACADE_X = 8.6       # houses stand this far either side of the street's middle
CURB_X = 5.6
STREET_END = 420.0


def build_scene(rng):
    s = Scene()
    # Road, pavements and curbs.
    s.quad((-CURB_X, 0, 0.5), (1, 0, 0), (0, 0, 1), 2 * CURB_X, STREET_END, ROAD, ground=True)
    for side in (-1, 1):
        x_in, x_out = side * CURB_X, side * FACADE_X
        s.quad((min(x_in, x_out), 0.14, 0.5), (1, 0, 0), (0, 0, 1), abs(x_out - x_in), STREET_END, SIDEWALK, ground=True)
        s.quad((x_in, 0, 0.5), (0, 0, 1), (0, 1, 0), STREET_END, 0.14, CURB)

    house_index = 0
    for side in (-1, 1):
        z = 0.5
        while z < STREET_END - 20:
            width = rng.uniform(9.0, 17.0)
            floors = int(rng.integers(3, 7))
            ground_h = rng.uniform(3.9, 4.6)
            floor_h = rng.uniform(3.0, 3.5)
            height = ground_h + floors * floor_h + rng.uniform(0.8, 1.6)
            setback = rng.uniform(0.0, 0.35)
            fx = side * (FACADE_X + setback)
            depth = 25.0
            # Brick tone: 0 red, 1 brown, 2 soot-dark.
            tone = rng.choice([0, 0, 1, 1, 2])
            col_step = rng.uniform(2.4, 3.1)
            win_w = rng.uniform(0.95, 1.2)
            win_h = rng.uniform(1.6, 1.95)
            params = (house_index, tone, ground_h, floor_h, floors, col_step, win_w, win_h)
            # Facade plane: u runs along the street (away from the camera), v up.
            s.quad((fx, 0, z), (0, 0, 1), (0, 1, 0), width, height, FACADE, params=params)
            # The side wall toward the camera, seen where a house stands taller than its neighbour.
            s.quad((fx + side * depth, 0, z) if side < 0 else (fx, 0, z), (1, 0, 0), (0, 1, 0), depth, height, WALL,
                   params=(house_index, tone))
            # Cornice: a stone band standing proud of the wall, and its soffit seen from below.
            cz0, cz1 = z - 0.05, z + width + 0.05
            cx = fx - side * 0.35
            s.quad((cx, height - 0.7, cz0), (0, 0, 1), (0, 1, 0), cz1 - cz0, 0.7, CORNICE, params=(house_index,))
            s.quad((min(cx, fx), height - 0.7, cz0), (1, 0, 0), (0, 0, 1), abs(fx - cx), cz1 - cz0, CORNICE,
                   params=(house_index,))
            if floors >= 3 and rng.uniform() < 0.62:
                add_fire_escape(s, rng, side, fx, z, width, ground_h, floor_h, floors, col_step)
            house_index += 1
            z += width

    # Cables strung across the street between the houses, sagging.
    for z in (34.0, 71.0, 118.0, 190.0):
        add_cable(s, z + rng.uniform(-3, 3), rng.uniform(7.5, 9.5), rng.uniform(0.5, 1.1), rng.uniform(-0.6, 0.6))

    # The far end: a cross street with a lower row of houses facing us.
    s.quad((-60, 0, STREET_END), (1, 0, 0), (0, 1, 0), 120, 14, FAR)

    # Lamp posts on both pavements, staggered.
    for side, start in ((-1, 9.0), (1, 20.0)):
        z = start
        while z < STREET_END - 10:
            add_lamp(s, side, z)
            z += rng.uniform(24.0, 30.0)
    return s


def add_fire_escape(s, rng, side, fx, z0, width, ground_h, floor_h, floors, col_step):
    cols = max(2, int(width // col_step))
    span_cols = 2 if cols >= 3 else cols
    start_col = int(rng.integers(0, cols - span_cols + 1))
    margin = (width - cols * col_step) / 2
    za = z0 + margin + start_col * col_step + 0.15
    zb = za + span_cols * col_step - 0.3
    depth = 1.25
    out_x = fx - side * depth
    x_lo, x_hi = min(fx, out_x), max(fx, out_x)
    for k in range(1, floors + 1):
        y = ground_h + (k - 1) * floor_h + 0.05
        # Grating seen from below, the rail along the street side and the short rails at both ends.
        s.quad((x_lo, y, za), (1, 0, 0), (0, 0, 1), x_hi - x_lo, zb - za, IRON, mask=RAILING, params=(0, 1))
        s.quad((out_x, y, za), (0, 0, 1), (0, 1, 0), zb - za, 1.0, IRON, mask=RAILING)
        s.quad((x_lo, y, za), (1, 0, 0), (0, 1, 0), x_hi - x_lo, 1.0, IRON, mask=RAILING)
        # A stair down to the platform below, rising along the street.
        if k > 1:
            y_below = y - floor_h
            run = (zb - za) * 0.78
            sx = fx - side * 0.1
            length = float(np.hypot(run, floor_h))
            s.quad((min(sx, sx - side * 0.75), y_below, za + 0.2), (1, 0, 0),
                   (0, floor_h / length, run / length), 0.75, length, IRON, mask=STAIR)
    # The drop ladder that hangs from the lowest platform.
    lz = zb - 0.7
    s.quad((out_x - side * 0.02, ground_h - 2.2, lz), (0, 0, 1), (0, 1, 0), 0.45, 2.3, IRON, mask=LADDER)


def add_cable(s, z, height, sag, tilt):
    n = 24
    xs = np.linspace(-FACADE_X, FACADE_X, n + 1)
    ys = height + tilt * xs / FACADE_X - sag * (1 - (xs / FACADE_X) ** 2)
    for i in range(n):
        a = np.array([xs[i], ys[i], z])
        b = np.array([xs[i + 1], ys[i + 1], z])
        d = b - a
        length = float(np.linalg.norm(d))
        d /= length
        across = np.array([-d[1], d[0], 0.0])
        s.quad(a - across * 0.02, d, across, length + 0.02, 0.04, IRON)


def add_lamp(s, side, z):
    post_x = side * (CURB_X + 0.5)
    height = 5.6
    # The post is a thin plate turned to the camera; at this size a cylinder would read the same.
    s.box_front(post_x - 0.07, post_x + 0.07, 0.14, height, z, IRON, params=(1,))
    s.box_front(post_x - 0.14, post_x + 0.14, 0.14, 1.1, z - 0.01, IRON, params=(1,))
    arm_end = post_x - side * 1.5
    s.box_front(min(post_x, arm_end), max(post_x, arm_end), height - 0.08, height, z, IRON, params=(1,))
    head_x = arm_end
    s.box_front(head_x - 0.26, head_x + 0.26, height - 0.32, height - 0.05, z - 0.02, IRON, params=(1,))
    s.box_front(head_x - 0.2, head_x + 0.2, height - 0.42, height - 0.3, z - 0.03, LAMP)
    s.lamps.append((np.array([head_x, height - 0.45, z], np.float32), 38.0))


# ----------------------------------------------------------------------------------------------
# Ray casting

class Camera:
    def __init__(self, width, height, eye_y, mirror=False):
        self.w, self.h = width, height
        self.cx, self.cy = width * 0.535, height * 0.47
        self.f = width * 0.62
        self.eye = np.array([0.4, eye_y, 0.0], np.float32)
        self.mirror = mirror

    def rays(self):
        dx = ((np.arange(self.w, dtype=np.float32) + 0.5) - self.cx) / self.f
        dy = -((np.arange(self.h, dtype=np.float32) + 0.5) - self.cy) / self.f
        if self.mirror:
            dy = -dy
        return dx, dy

    def project(self, p):
        x, y, z = p[0] - self.eye[0], p[1] - self.eye[1], p[2] - self.eye[2]
        sy = -y if not self.mirror else y
        return self.cx + self.f * x / z, self.cy + self.f * sy / z


def rasterise(scene, cam, skip_ground):
    w, h = cam.w, cam.h
    depth = np.full((h, w), np.inf, np.float32)
    qid = np.full((h, w), -1, np.int32)
    uu = np.zeros((h, w), np.float32)
    vv = np.zeros((h, w), np.float32)
    dx_all, dy_all = cam.rays()
    eye = cam.eye
    for i, (o, ua, va, lu, lv, mat, mask, params, ground) in enumerate(scene.quads):
        if skip_ground and ground:
            continue
        corners = [o, o + ua * lu, o + va * lv, o + ua * lu + va * lv]
        if min(c[2] for c in corners) <= eye[2] + 0.3:
            continue
        pts = [cam.project(c) for c in corners]
        x0 = max(int(np.floor(min(p[0] for p in pts))) - 1, 0)
        x1 = min(int(np.ceil(max(p[0] for p in pts))) + 2, w)
        y0 = max(int(np.floor(min(p[1] for p in pts))) - 1, 0)
        y1 = min(int(np.ceil(max(p[1] for p in pts))) + 2, h)
        if x0 >= x1 or y0 >= y1:
            continue
        n = np.cross(ua, va)
        dx = dx_all[x0:x1][None, :]
        dy = dy_all[y0:y1][:, None]
        denom = n[0] * dx + n[1] * dy + n[2]
        num = float(np.dot(n, o - eye))
        with np.errstate(divide="ignore", invalid="ignore"):
            t = num / denom
        px = eye[0] + dx * t - o[0]
        py = eye[1] + dy * t - o[1]
        pz = eye[2] + t - o[2]
        u = px * ua[0] + py * ua[1] + pz * ua[2]
        v = px * va[0] + py * va[1] + pz * va[2]
        hit = (t > 0.05) & (u >= 0) & (u <= lu) & (v >= 0) & (v <= lv) & (t < depth[y0:y1, x0:x1])
        if mask != SOLID:
            hit &= cutout(mask, u, v, lu, lv, params)
        if not hit.any():
            continue
        depth[y0:y1, x0:x1] = np.where(hit, t, depth[y0:y1, x0:x1])
        qid[y0:y1, x0:x1] = np.where(hit, i, qid[y0:y1, x0:x1])
        uu[y0:y1, x0:x1] = np.where(hit, u, uu[y0:y1, x0:x1])
        vv[y0:y1, x0:x1] = np.where(hit, v, vv[y0:y1, x0:x1])
    return depth, qid, uu, vv


def cutout(mask, u, v, lu, lv, params):
    """Which points of a see-through iron quad are metal."""
    def bars(x, step, width):
        return np.mod(x, step) < width
    if mask == RAILING:
        if params[1] == 1:  # a grating seen from below: a frame and close slats
            return (u < 0.06) | (u > lu - 0.06) | bars(v, 0.09, 0.035) | (v < 0.05) | (v > lv - 0.05)
        rails = (v > lv - 0.06) | (np.abs(v - lv * 0.5) < 0.02) | (v < 0.07)
        return rails | bars(u, 0.16, 0.025) | (u < 0.05) | (u > lu - 0.05)
    if mask == STAIR:
        stringers = (u < 0.07) | (u > lu - 0.07)
        return stringers | bars(v, 0.24, 0.06)
    if mask == LADDER:
        return (u < 0.05) | (u > lu - 0.05) | bars(v, 0.3, 0.035)
    return np.ones_like(u, bool)


# ----------------------------------------------------------------------------------------------
# Shading

def house_hash(index, a, b, salt):
    return hash2(np.asarray(index * 131 + a * 7 + salt), np.asarray(b), 977)


def facade_colour(u, v, p, dist, cam_f):
    """Brick, windows, lintels, shop fronts. Returns albedo, emission."""
    index, tone, ground_h, floor_h, floors, col_step, win_w, win_h = [p[:, k] for k in range(8)]
    n = u.shape[0]
    # Brick: stretcher bond, each brick a shade of its own, mortar between.
    bh, bw = 0.075, 0.235
    row = np.floor(v / bh)
    shift = np.mod(row, 2) * 0.5
    col = np.floor(u / bw + shift)
    jitter = hash2(col + index * 1000, row, 11)
    tones = np.array([[0.20, 0.075, 0.045], [0.15, 0.085, 0.055], [0.075, 0.05, 0.040]], np.float32)
    base = tones[tone.astype(int)]
    brick = base * (0.72 + 0.5 * jitter[:, None])
    mortar_v = np.mod(v, bh) < 0.012
    mortar_u = np.mod(u / bw + shift, 1.0) < 0.05
    mortar = (mortar_v | mortar_u)[:, None]
    detail = np.clip((bh * cam_f / dist - 1.2) / 2.0, 0, 1)[:, None]
    brick_avg = base * 0.95
    brick = np.where(mortar, base * 0.9 + 0.03, brick)
    albedo = brick_avg + (brick - brick_avg) * detail
    # Weathering: patches of soot and damp, drawn out down the wall.
    grime = fbm(u * 0.7 + index * 13.0, v * 0.18, 5, 3)
    albedo *= (0.7 + 0.5 * grime)[:, None]
    emission = np.zeros((n, 3), np.float32)

    # Upper windows.
    margin = (np.mod(u, col_step) - (col_step - win_w) / 2)
    col_i = np.floor(u / col_step)
    above = v - ground_h
    floor_i = np.floor(above / floor_h)
    in_floor = np.mod(above, floor_h)
    sill = 0.85
    inside_u = (margin > 0) & (margin < win_w)
    inside_v = (in_floor > sill) & (in_floor < sill + win_h)
    upper = (above > 0) & (floor_i < floors)
    window = upper & inside_u & inside_v
    lintel = upper & inside_u & (in_floor >= sill + win_h) & (in_floor < sill + win_h + 0.22)
    sill_band = upper & (margin > -0.08) & (margin < win_w + 0.08) & (in_floor > sill - 0.09) & (in_floor <= sill)
    stone = np.array([0.16, 0.13, 0.10], np.float32)
    albedo = np.where((lintel | sill_band)[:, None], stone * (0.8 + 0.3 * jitter[:, None]), albedo)

    state = house_hash(index, col_i, floor_i, 3)
    lit_share = 0.18 + 0.22 * house_hash(index, 0, 0, 9)
    lit = window & (state < lit_share)
    wu = margin / win_w
    wv = (in_floor - sill) / win_h
    frame = (np.abs(wu - 0.5) < 0.025) | (np.abs(wv - 0.55) < 0.02) | (wu < 0.06) | (wu > 0.94) | (wv < 0.04) | (wv > 0.96)
    # Dark glass, or a lit room behind drawn curtains.
    glass = np.array([0.012, 0.012, 0.014], np.float32)
    albedo = np.where(window[:, None], np.where(frame[:, None], stone * 0.5, glass), albedo)
    warmth = house_hash(index, col_i, floor_i, 5)
    strength = 0.08 + 0.3 * house_hash(index, col_i, floor_i, 7) ** 2
    curtain = 0.55 + 0.45 * np.abs(np.sin(wu * 14.0 + warmth * 6.0))
    room = np.where(wv[:, None] > 0.5, 1.0, 0.8) * WINDOW_WARM * (0.85 + 0.3 * warmth[:, None])
    glow = lit & ~frame
    emission = np.where(glow[:, None], room * (strength * curtain)[:, None], emission)

    # Ground floor: bays between brick piers, each a shop window, a door with a side light or a
    # roller shutter; a few shops still lit.
    bay_w = col_step * 2
    bay = np.floor(u / bay_w)
    bu = np.mod(u, bay_w)
    kind = house_hash(index, bay, 50, 17)
    shop = (v < ground_h) & (bu > 0.3) & (bu < bay_w - 0.3)
    top = ground_h - 0.95
    fascia = (v < ground_h) & (v >= top) & (v < ground_h - 0.3)
    is_window = kind < 0.55
    is_door = (kind >= 0.55) & (kind < 0.8)
    is_shutter = kind >= 0.8
    door = is_door & (bu > 0.55) & (bu < 1.55) & (v < top - 0.1)
    door_glass = door & (v > 1.1) & (bu > 0.68) & (bu < 1.42) & (v < top - 0.25)
    side_light = is_door & (bu > 1.9) & (bu < bay_w - 0.5) & (v > 1.0) & (v < top - 0.1)
    glass_area = shop & (v < top - 0.05) & ((is_window & (v > 0.65)) | door_glass | side_light)
    albedo = np.where((shop & door & ~door_glass)[:, None], np.array([0.035, 0.02, 0.012], np.float32), albedo)
    shutter = shop & is_shutter & (v < top)
    board = np.array([[0.020, 0.016, 0.012], [0.012, 0.022, 0.016], [0.030, 0.012, 0.010]], np.float32)
    albedo = np.where(fascia[:, None], board[np.floor(kind * 97 % 3).astype(int)], albedo)
    ribs = 0.7 + 0.3 * (np.mod(v, 0.11) < 0.07)
    albedo = np.where(shutter[:, None], np.array([0.05, 0.048, 0.045], np.float32) * ribs[:, None], albedo)
    albedo = np.where(glass_area[:, None], glass, albedo)
    lit_shop = glass_area & (house_hash(index, bay, 99, 13) < 0.3)
    sv = np.clip((v - 0.65) / np.maximum(top - 0.7, 0.1), 0, 1)
    warm = 0.12 + 0.24 * house_hash(index, bay, 98, 15)
    # The room behind the glass, brightest under its ceiling lamps; shelving only as soft shadow
    # through misted glass, so nothing inside draws the eye.
    blobs = fbm(u * 1.1 + index * 7.0, v * 0.9, 19, 3)
    shelves = np.clip((value_noise(u * 1.4 + index * 3.0, bay, 23) - 0.45) * 4.0, 0, 1) * (sv < 0.8)
    interior = (0.4 + 0.6 * sv ** 1.3) * (0.55 + 0.9 * blobs) * (1 - 0.55 * shelves)
    interior *= 1 - 0.15 * (np.mod(v, 0.5) < 0.05)
    mull = (np.abs(np.mod(bu - 0.3, 1.25)) < 0.045) | (np.abs(v - (top - 0.55)) < 0.035)
    shop_glow = WINDOW_WARM * (interior * warm)[:, None]
    emission = np.where((lit_shop & ~mull)[:, None], shop_glow, emission)
    albedo = np.where((glass_area & mull)[:, None], np.array([0.03, 0.025, 0.02], np.float32), albedo)
    # The sign board over a lit shop glows faintly.
    sign = fascia & (house_hash(index, bay, 99, 13) < 0.3) & (bu > 0.6) & (bu < bay_w - 0.6)
    emission = np.where(sign[:, None], AMBER * 0.02, emission)
    # Detail that would only shimmer far away is faded to its average light.
    far = np.clip((dist - 140.0) / 160.0, 0, 1)[:, None]
    emission = emission * (1 - 0.35 * far)
    return albedo, emission


def shade(scene, cam, depth, qid, uu, vv):
    h, w = depth.shape
    dx, dy = cam.rays()
    dxg = np.broadcast_to(dx[None, :], (h, w))
    dyg = np.broadcast_to(dy[:, None], (h, w))
    colour = np.zeros((h, w, 3), np.float32)
    hit = qid >= 0
    sel = np.nonzero(hit)
    q = qid[sel]
    t = depth[sel]
    P = np.stack([cam.eye[0] + dxg[sel] * t, cam.eye[1] + dyg[sel] * t, cam.eye[2] + t], axis=1)
    u, v = uu[sel], vv[sel]
    ray_len = t * np.sqrt(dxg[sel] ** 2 + dyg[sel] ** 2 + 1)

    normals = np.array([np.cross(qd[1], qd[2]) for qd in scene.quads], np.float32)
    mats = np.array([qd[5] for qd in scene.quads], np.int32)
    params = np.array([qd[7] for qd in scene.quads], np.float32)
    N = normals[q]
    # Turn every normal toward the viewer: quads are two-sided.
    view = P - cam.eye
    flip = np.sum(N * view, axis=1) > 0
    N[flip] *= -1
    m = mats[q]
    p = params[q]

    albedo = np.zeros((len(q), 3), np.float32)
    emission = np.zeros((len(q), 3), np.float32)

    k = m == FACADE
    if k.any():
        a, e = facade_colour(u[k], v[k], p[k], t[k], cam.f)
        albedo[k], emission[k] = a, e
    k = m == WALL
    if k.any():
        tones = np.array([[0.16, 0.065, 0.04], [0.12, 0.07, 0.045], [0.06, 0.045, 0.035]], np.float32)
        stain = fbm(u[k] * 0.3, v[k] * 0.1, 21, 3)
        albedo[k] = tones[p[k, 1].astype(int)] * (0.55 + 0.5 * stain)[:, None]
    k = m == CORNICE
    if k.any():
        albedo[k] = np.array([0.11, 0.09, 0.075], np.float32) * (0.6 + 0.6 * fbm(u[k] * 2, v[k] * 2, 31, 2))[:, None]
    k = m == ROAD
    if k.any():
        x, z = P[k, 0], P[k, 2]
        grit = value_noise(x * 9, z * 9, 41) * 0.5 + value_noise(x * 1.3, z * 0.6, 43) * 0.5
        a = (0.018 + 0.02 * grit)[:, None] * np.array([1.0, 0.95, 0.9], np.float32)
        dash = (np.abs(x - 0.0) < 0.07) & (np.mod(z, 9.0) < 4.0)
        worn = value_noise(x * 6, z * 0.7, 47) > 0.45
        a = np.where((dash & worn)[:, None], np.array([0.22, 0.19, 0.14], np.float32), a)
        albedo[k] = a
    k = m == SIDEWALK
    if k.any():
        x, z = P[k, 0], P[k, 2]
        joints = (np.mod(z, 1.6) < 0.03) | (np.mod(x, 1.5) < 0.03)
        slab = 0.05 + 0.025 * hash2(np.floor(z / 1.6), np.floor(x / 1.5), 51)
        a = np.where(joints, 0.035, slab)[:, None] * np.array([1.0, 0.95, 0.88], np.float32)
        albedo[k] = a
    k = m == CURB
    albedo[k] = np.array([0.12, 0.11, 0.1], np.float32)
    k = m == IRON
    albedo[k] = np.array([0.018, 0.016, 0.015], np.float32)
    k = m == LAMP
    emission[k] = AMBER * 60.0
    k = m == FAR
    if k.any():
        x, y = u[k], v[k]
        win = (np.mod(x, 2.6) > 0.8) & (np.mod(x, 2.6) < 1.9) & (np.mod(y, 3.3) > 1.0) & (np.mod(y, 3.3) < 2.6) & (y > 4)
        lit_far = win & (hash2(np.floor(x / 2.6), np.floor(y / 3.3), 61) < 0.3)
        albedo[k] = np.array([0.05, 0.03, 0.02], np.float32)
        emission[k] = np.where(lit_far[:, None], WINDOW_WARM * 1.2, 0.0)

    # Light: a dim warm sky glow from above plus the lamps (no shadows; the haze hides the lack).
    light = np.zeros((len(q), 3), np.float32)
    sky = np.clip(N[:, 1] * 0.5 + 0.5, 0, 1)[:, None] * np.array([0.03, 0.022, 0.018], np.float32) + 0.01
    light += sky
    for pos, power in scene.lamps:
        near = np.abs(P[:, 2] - pos[2]) < 70
        if not near.any():
            continue
        idx = np.nonzero(near)[0]
        L = pos[None, :] - P[idx]
        d2 = np.sum(L * L, axis=1)
        d = np.sqrt(d2)
        ndl = np.clip(np.sum(N[idx] * L, axis=1) / d, 0, 1)
        # The lamp throws its light down and out; little goes above its own height.
        down = np.clip((L[:, 1] / d) * 1.2 + 0.35, 0, 1)
        light[idx] += (power * ndl * down / (d2 + 2.0))[:, None] * AMBER
    # Lit windows and shop fronts warm the pavement in front of them.
    colour[sel] = albedo * light + emission
    return colour, sel, P, ray_len, m


def in_scatter(scene, cam, ray_len_full):
    """Light scattered toward the eye by the haze around each lamp (integrated along the ray)."""
    h, w = ray_len_full.shape
    dx, dy = cam.rays()
    norm = np.sqrt(dx[None, :] ** 2 + dy[:, None] ** 2 + 1)
    dxn = dx[None, :] / norm
    dyn = dy[:, None] / norm
    dzn = 1.0 / norm
    total = np.zeros((h, w), np.float32)
    eye = cam.eye
    for pos, power in scene.lamps:
        vx, vy, vz = eye - pos
        b = dxn * vx + dyn * vy + dzn * vz
        c2 = np.maximum(vx * vx + vy * vy + vz * vz - b * b, 0.02)
        c = np.sqrt(c2)
        tt = np.minimum(ray_len_full, 600.0)
        glow = (np.arctan((tt + b) / c) - np.arctan(b / c)) / c
        # Light from a far lamp is dimmed by the haze on its way to the eye.
        fade = np.exp(-np.sqrt(vx * vx + vy * vy + vz * vz) / 70.0)
        total += power * glow * fade
    return total[:, :, None] * AMBER


def sky(cam):
    h, w = cam.h, cam.w
    dx, dy = cam.rays()
    elev = np.broadcast_to(dy[:, None], (h, w))
    xs = np.broadcast_to(dx[None, :], (h, w))
    glow = np.exp(-np.clip(elev, 0, None) * 5.0)
    base = np.array([0.004, 0.004, 0.006], np.float32) + glow[:, :, None] * np.array([0.05, 0.028, 0.014], np.float32)
    cloud = fbm(xs * 3.0 / np.maximum(elev + 0.15, 0.05), 1.0 / np.maximum(elev + 0.15, 0.05) * 1.5, 71, 5)
    cloud = np.clip((cloud - 0.42) * 2.2, 0, 1)
    base = base + cloud[:, :, None] * (0.3 + glow[:, :, None]) * np.array([0.030, 0.020, 0.013], np.float32)
    return base


def render(scene, cam, skip_ground):
    depth, qid, uu, vv = rasterise(scene, cam, skip_ground)
    colour, sel, P, ray_len, mats = shade(scene, cam, depth, qid, uu, vv)
    ray_full = np.full(depth.shape, 600.0, np.float32)
    ray_full[sel] = ray_len
    hit = qid >= 0
    colour = np.where(hit[:, :, None], colour, sky(cam))
    return colour, ray_full, hit, qid


def blur(img, sx, sy):
    """Separable Gaussian blur with reflected edges (axis 1 by sx, axis 0 by sy), in pixels."""
    out = img
    for axis, sigma in ((1, sx), (0, sy)):
        if sigma <= 0:
            continue
        r = int(sigma * 3) + 1
        k = np.exp(-0.5 * (np.arange(-r, r + 1) / sigma) ** 2).astype(np.float32)
        k /= k.sum()
        pad = [(0, 0)] * out.ndim
        pad[axis] = (r, r)
        padded = np.pad(out, pad, mode="reflect")
        acc = np.zeros_like(out)
        for i, kv in enumerate(k):
            sl = [slice(None)] * out.ndim
            sl[axis] = slice(i, i + out.shape[axis])
            acc += kv * padded[tuple(sl)]
        out = acc
    return out


def smear_down(img, length):
    """A one-sided streak toward the bottom of the picture, as light on wet asphalt runs to the eye."""
    acc = img.copy()
    decay = np.float32(np.exp(-1.0 / length))
    for y in range(1, img.shape[0]):
        acc[y] += acc[y - 1] * decay
    return acc * (1.0 - decay)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", type=Path)
    ap.add_argument("--scale", type=int, default=2, help="supersampling factor (quality, not size)")
    args = ap.parse_args()

    rng = np.random.default_rng(SEED)
    scene = build_scene(rng)
    ss = args.scale
    W, H = WIDTH * ss, HEIGHT * ss

    cam = Camera(W, H, 1.65)
    colour, ray_len, hit, qid = render(scene, cam, skip_ground=False)
    mats = np.array([qd[5] for qd in scene.quads], np.int32)

    # The wet street: the scene seen from the eye's mirror image below the road, blurred by the
    # road's roughness, mixed in where the road and pavements are, strongest at grazing angles.
    rs = 2
    mcam = Camera(W // rs, H // rs, -1.65, mirror=True)
    refl, rlen, _, _ = render(scene, mcam, skip_ground=True)
    rfog = np.exp(-rlen / 160.0)[:, :, None]
    refl = refl * rfog + in_scatter(scene, mcam, rlen) * 0.0012 + (1 - rfog) * FOG
    rough = smear_down(blur(refl, 2.0, 6.0), 40.0)
    sharp = blur(refl, 1.0, 2.5)
    refl = np.repeat(np.repeat(rough, rs, axis=0), rs, axis=1)[:H, :W]
    sharp = np.repeat(np.repeat(sharp, rs, axis=0), rs, axis=1)[:H, :W]
    ground = hit & np.isin(qid, np.nonzero((mats == ROAD) | (mats == SIDEWALK))[0])
    gy, gx = np.nonzero(ground)
    dx, dy = cam.rays()
    t = ray_len[gy, gx]
    wx = cam.eye[0] + dx[gx] * t / np.sqrt(dx[gx] ** 2 + dy[gy] ** 2 + 1)
    wz = t / np.sqrt(dx[gx] ** 2 + dy[gy] ** 2 + 1)
    puddle = np.clip((fbm(wx * 0.3, wz * 0.1, 81, 4) - 0.44) * 5.0, 0, 1)
    on_road = np.isin(qid[gy, gx], np.nonzero(mats == ROAD)[0])
    grazing = np.clip(-dy[gy] * 6.0, 0, 1)
    fresnel = 0.35 + 0.55 * (1 - grazing)
    wet = np.where(on_road, 1.0, 0.55)
    r = refl[gy, gx] * (1 - puddle)[:, None] + sharp[gy, gx] * puddle[:, None]
    colour[gy, gx] += r * (fresnel * wet * (0.55 + 0.45 * puddle))[:, None]

    # Haze: light lost with distance, and the lamps' glow scattered in the air.
    trans = np.exp(-ray_len / 160.0)[:, :, None]
    colour = colour * trans + (1 - trans) * FOG + in_scatter(scene, cam, ray_len) * 0.0012

    # Bloom: the brightest light spills softly over its surroundings.
    bright = np.clip(colour - 0.6, 0, None)
    bloom = blur(bright, 4 * ss, 4 * ss) * 0.5 + blur(bright, 18 * ss, 18 * ss) * 0.35 + blur(bright, 60 * ss, 60 * ss) * 0.25
    colour = colour + bloom

    # Tone: a filmic curve, then down to the final size with a soft vignette and a trace of grain
    # (enough to keep the dark gradients from banding).
    x = colour * 1.25
    mapped = (x * (2.51 * x + 0.03)) / (x * (2.43 * x + 0.59) + 0.14)
    mapped = np.clip(mapped, 0, 1)
    img = mapped ** (1 / 2.2)
    img = img.reshape(HEIGHT, ss, WIDTH, ss, 3).mean(axis=(1, 3))
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    vig = ((xx - WIDTH * 0.53) / (WIDTH * 0.75)) ** 2 + ((yy - HEIGHT * 0.5) / (HEIGHT * 0.85)) ** 2
    img *= np.clip(1.0 - 0.45 * vig, 0.4, 1)[:, :, None]
    grain = (hash2(xx, yy, 91) - 0.5)[:, :, None] * (1.2 / 255)
    img = np.clip(img + grain, 0, 1)
    Image.fromarray((img * 255 + 0.5).astype(np.uint8), "RGB").save(args.out, optimize=True)


if __name__ == "__main__":
    main()
