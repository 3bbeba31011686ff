#!/usr/bin/python3
"""Re-makes the sample game's binary content: the sprite sheet and icon (PNG),
the sound effects (WAV), the display font (WOFF2) and the level pack (PCK).

The generated files are committed; run this after changing a shape, a sound or
a wave, from anywhere:  /usr/bin/python3 game/src/make_assets.py

Needs only the standard library, plus Debian's python3-fonttools and
python3-brotli for the font, which is cut from fonts-dejavu-core's DejaVu Sans
Bold down to the characters the game draws.
"""

import math
import random
import struct
import wave
import zlib
from pathlib import Path

GAME = Path(__file__).resolve().parent.parent
ASSETS = GAME / "assets"
DATA = GAME / "data"

FONT_SOURCE = Path("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf")
FONT_COPYRIGHT = Path("/usr/share/doc/fonts-dejavu-core/copyright")


# --------------------------------------------------------------------------
# PNG


def write_png(path, width, height, rgba):
    """rgba: bytes, rows top to bottom, 4 bytes per pixel, not premultiplied."""
    stride = width * 4
    raw = bytearray()
    prev = bytes(stride)
    for y in range(height):
        row = rgba[y * stride:(y + 1) * stride]
        # Up-filtering suits these soft shapes; rows that gain nothing from it
        # (the first one, mostly) go unfiltered.
        up = bytes((row[i] - prev[i]) & 0xFF for i in range(stride))
        if sum(min(b, 256 - b) for b in up) < sum(min(b, 256 - b) for b in row):
            raw += b"\x02" + up
        else:
            raw += b"\x00" + row
        prev = row

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
           chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))
    path.write_bytes(png)


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def hexrgb(text):
    return tuple(int(text[i:i + 2], 16) / 255.0 for i in (1, 3, 5))


def sd_polygon(px, py, pts):
    """Signed distance to a closed polygon: negative inside."""
    d = float("inf")
    inside = False
    n = len(pts)
    for i in range(n):
        ax, ay = pts[i]
        bx, by = pts[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        wx, wy = px - ax, py - ay
        t = clamp((wx * ex + wy * ey) / (ex * ex + ey * ey))
        qx, qy = wx - ex * t, wy - ey * t
        d = min(d, math.hypot(qx, qy))
        if (ay > py) != (by > py) and px < ax + (py - ay) * ex / ey:
            inside = not inside
    return -d if inside else d


def sd_circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def over(dst, src):
    """Porter-Duff over for straight-alpha (r, g, b, a) tuples."""
    sa = src[3]
    da = dst[3] * (1 - sa)
    a = sa + da
    if a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    return tuple((src[i] * sa + dst[i] * da) / a for i in range(3)) + (a,)


def shape(sd, fill, glow, glow_strength, glow_width, scale):
    """A filled shape with a soft halo; sd in sprite units, scale = px per unit."""
    d = sd * scale
    out = (0.0, 0.0, 0.0, 0.0)
    if glow_strength > 0 and d > -1:
        g = glow_strength * math.exp(-max(d, 0.0) / (glow_width * scale))
        out = over(out, glow + (g,))
    cover = clamp(0.5 - d)
    if cover > 0:
        out = over(out, fill + (cover,))
    return out


CYAN_HI, CYAN, CYAN_LO = hexrgb("#b8f8ff"), hexrgb("#38e1ff"), hexrgb("#0f8fb8")
GOLD_HI, GOLD, GOLD_LO = hexrgb("#fff6c4"), hexrgb("#ffc83d"), hexrgb("#c27a00")
CORAL_HI, CORAL, CORAL_LO = hexrgb("#ffc0cb"), hexrgb("#ff4f6d"), hexrgb("#8e1a3c")

GLIDER = [(32, 5), (55, 55), (32, 43), (9, 55)]
SHARD = [(32, 4), (41, 23), (60, 32), (41, 41), (32, 60), (23, 41), (4, 32), (23, 23)]


def sprite_glider(u, v, scale):
    d = sd_polygon(u, v, GLIDER)
    t = clamp((v - 5) / 50)
    fill = mix(CYAN_HI, CYAN_LO, t)
    fill = mix(fill, CYAN_HI, 0.6 * clamp(1 + d * scale / 2.5))  # bright rim
    px = shape(d, fill, CYAN, 0.55, 4.0, scale)
    # Engine core: a small gold dot where the wings meet.
    core = sd_circle(u, v, 32, 36, 4.5)
    if core * scale < 1:
        px = over(px, GOLD + (clamp(0.5 - core * scale),))
    return px


def sprite_orb(u, v, scale):
    d = sd_circle(u, v, 32, 32, 17)
    h = clamp(math.hypot(u - 26, v - 25) / 24)
    fill = mix(GOLD_HI, GOLD, clamp(h * 1.6)) if h < 0.62 else mix(GOLD, GOLD_LO, (h - 0.62) / 0.38)
    px = shape(d, fill, GOLD, 0.6, 5.0, scale)
    ring = abs(sd_circle(u, v, 32, 32, 11)) - 1.0
    if d < 0 and ring * scale < 1:
        px = over(px, GOLD_HI + (0.35 * clamp(0.5 - ring * scale),))
    return px


def sprite_shard(u, v, scale):
    d = sd_polygon(u, v, SHARD)
    t = clamp((u + v - 8) / 112)
    fill = mix(CORAL_HI, CORAL, clamp(t * 2)) if t < 0.5 else mix(CORAL, CORAL_LO, t * 2 - 1)
    # A darker rim that fades in smoothly, so the edge reads against the glow.
    fill = mix(fill, hexrgb("#3a0a1c"), 0.55 * clamp(1 + d * scale / 2.5))
    # A lighter facet on the upper-left half gives the crystal some depth.
    if u + v < 64 and d < -3:
        fill = mix(fill, CORAL_HI, 0.25)
    return shape(d, fill, CORAL, 0.45, 3.5, scale)


def sprite_heart(u, v, scale):
    lobes = min(sd_circle(u, v, 22, 25, 11.5), sd_circle(u, v, 42, 25, 11.5))
    d = min(lobes, sd_polygon(u, v, [(11.2, 29.5), (52.8, 29.5), (32, 53)]))
    fill = mix(CYAN_HI, CYAN, clamp((v - 14) / 36))
    return shape(d, fill, CYAN, 0.4, 3.0, scale)


def sprite_spark(u, v, scale):
    x, y = abs(u - 32), abs(v - 32)
    star = min(x * 0.4 + y, x + y * 0.4) - 6
    d = min(star, sd_circle(u, v, 32, 32, 4))
    return shape(d, mix(GOLD_HI, (1.0, 1.0, 1.0), 0.5), GOLD, 0.6, 4.0, scale)


SPRITES = [sprite_glider, sprite_orb, sprite_shard, sprite_heart, sprite_spark]
CELL = 64


def to_bytes(px):
    r, g, b, a = px
    return bytes((round(clamp(r) * 255), round(clamp(g) * 255),
                  round(clamp(b) * 255), round(clamp(a) * 255)))


def make_sprites():
    width, height = CELL * len(SPRITES), CELL
    buf = bytearray(width * height * 4)
    for i, fn in enumerate(SPRITES):
        for y in range(CELL):
            for x in range(CELL):
                r, g, b, a = fn(x + 0.5, y + 0.5, 1.0)
                # Fade the halo out before the cell's edge, or the cut-off
                # glow shows as a faint square around the sprite.
                edge = min(x + 0.5, y + 0.5, CELL - x - 0.5, CELL - y - 0.5)
                o = (y * width + i * CELL + x) * 4
                buf[o:o + 4] = to_bytes((r, g, b, a * clamp(edge / 4)))
    write_png(ASSETS / "sprites.png", width, height, bytes(buf))


def make_icon():
    size = 32
    unit = CELL / size
    bg = hexrgb("#0b0f1a")
    buf = bytearray(size * size * 4)
    for y in range(size):
        for x in range(size):
            u, v = (x + 0.5) * unit, (y + 0.5) * unit
            # Rounded dark tile with a thin gold edge, the glider on top.
            q = max(abs(u - 32) - 24, 0), max(abs(v - 32) - 24, 0)
            tile = math.hypot(*q) - 7
            px = (0.0, 0.0, 0.0, 0.0)
            px = over(px, mix(GOLD, bg, 0.0) + (clamp(0.5 - tile / unit),))
            px = over(px, bg + (clamp(0.5 - (tile + 2.5) / unit),))
            px = over(px, sprite_glider(32 + (u - 32) * 1.2, 32 + (v - 31) * 1.2, 1.2 / unit))
            o = (y * size + x) * 4
            buf[o:o + 4] = to_bytes(px)
    write_png(ASSETS / "icon.png", size, size, bytes(buf))


# --------------------------------------------------------------------------
# WAV

RATE = 22050


def write_wav(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(clamp(s, -1, 1) * 32000)) for s in samples))


def tone(freq_at, seconds, shape_fn, env_fn, phase=0.0):
    out = []
    for n in range(int(seconds * RATE)):
        t = n / RATE
        phase += 2 * math.pi * freq_at(t) / RATE
        out.append(shape_fn(phase) * env_fn(t))
    return out


def sine(p):
    return math.sin(p)


def soft_square(p):
    return math.tanh(3 * math.sin(p)) * 0.6


def bell(p):
    return 0.7 * math.sin(p) + 0.2 * math.sin(2 * p) + 0.1 * math.sin(3.01 * p)


def decay(rate, attack=0.004):
    return lambda t: min(1.0, t / attack) * math.exp(-t * rate)


def place(track, samples, at, gain=1.0):
    start = int(at * RATE)
    need = start + len(samples)
    if len(track) < need:
        track.extend([0.0] * (need - len(track)))
    for i, s in enumerate(samples):
        track[start + i] += s * gain


def fade_tail(track, seconds=0.01):
    n = int(seconds * RATE)
    for i in range(min(n, len(track))):
        track[-1 - i] *= i / n
    return track


def make_sounds():
    # Collect: a rising two-note chime.
    t = []
    place(t, tone(lambda _: 1046.5, 0.09, bell, decay(30)), 0.0, 0.55)
    place(t, tone(lambda _: 1568.0, 0.12, bell, decay(26)), 0.045, 0.5)
    write_wav(ASSETS / "collect.wav", fade_tail(t))

    # Hit: a falling growl under a short noise burst.
    rng = random.Random(7)
    t = tone(lambda s: 260 * math.exp(-s * 6) + 55, 0.34, soft_square, decay(9))
    noise = [rng.uniform(-1, 1) * math.exp(-n / RATE * 28) for n in range(int(0.12 * RATE))]
    place(t, noise, 0.0, 0.45)
    write_wav(ASSETS / "hit.wav", fade_tail([s * 0.8 for s in t]))

    # Wave: a bright major arpeggio.
    t = []
    for i, f in enumerate((523.25, 659.25, 783.99, 1046.5)):
        place(t, tone(lambda _, f=f: f, 0.32, bell, decay(9)), i * 0.075, 0.42)
    write_wav(ASSETS / "wave.wav", fade_tail(t))

    # Game over: a slow falling minor line.
    t = []
    for i, f in enumerate((440.0, 349.23, 293.66, 220.0)):
        place(t, tone(lambda s, f=f: f * (1 - 0.02 * s), 0.42, bell, decay(5)), i * 0.16, 0.45)
    write_wav(ASSETS / "over.wav", fade_tail(t))


# --------------------------------------------------------------------------
# WOFF2


def make_font():
    from fontTools import subset

    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = ["kern"]
    options.name_IDs = ["*"]
    options.hinting = False
    font = subset.load_font(str(FONT_SOURCE), options)
    sub = subset.Subsetter(options)
    # Printable ASCII plus the multiplication sign of the combo counter.
    sub.populate(unicodes=list(range(0x20, 0x7F)) + [0xD7])
    sub.subset(font)
    subset.save_font(font, str(ASSETS / "display.woff2"), options)

    # The font's licence asks for its notice to travel with every copy.
    text = FONT_COPYRIGHT.read_text()
    stanza = text.split("\nFiles: *\n", 1)[1].split("\n\nFiles:", 1)[0]
    lines = [ln[1:] if ln.startswith(" ") else ln for ln in stanza.splitlines()]
    lines = ["" if ln == "." else ln for ln in lines]
    (ASSETS / "font-license.txt").write_text(
        "display.woff2 is a subset of DejaVu Sans Bold (Debian fonts-dejavu-core).\n\n"
        + "\n".join(lines) + "\n")


# --------------------------------------------------------------------------
# PCK: the wave schedule
#
# Little-endian. Header (12 bytes): "VXPK", u16 version = 1, u16 wave count,
# u32 CRC-32 of every byte after the header. Then one 24-byte record per wave:
#   u16 duration (tenths of a second)  u16 orb interval (ms)
#   u16 shard interval (ms)            u16 fall speed min (px/s)
#   u16 fall speed max (px/s)          u8  sway (px/s)
#   u8  shard pattern (0 random, 1 lanes, 2 sweep, 3 aimed)
#   u8  points per orb                 u8  background tint (0-3)
#   u16 name offset                    u8  name length   u8 reserved
#   u32 wave-clear bonus               u16 reserved
# Then the name table: ASCII names, addressed from the start of the table.

WAVES = [
    # name            secs orb  shard  vmin vmax sway pat pts tint bonus
    ("Dawn Drift",    20,  520, 1500,  110, 170,  20, 0,  10, 0,  250),
    ("Golden Lanes",  22,  460, 1050,  130, 200,  10, 1,  10, 1,  400),
    ("Shard Sweep",   24,  480,  760,  150, 230,  30, 2,  15, 2,  600),
    ("Cyan Storm",    24,  420,  600,  170, 260,  60, 0,  15, 3,  800),
    ("Hunter Rain",   26,  430,  560,  180, 280,  25, 3,  20, 1, 1000),
    ("Event Horizon", 30,  380,  420,  200, 320,  70, 2,  25, 2, 1500),
]


def make_pack():
    names = bytearray()
    records = bytearray()
    for name, secs, orb, shard, vmin, vmax, sway, pat, pts, tint, bonus in WAVES:
        raw = name.encode("ascii")
        records += struct.pack("<HHHHHBBBBHBBIH", secs * 10, orb, shard, vmin, vmax,
                               sway, pat, pts, tint, len(names), len(raw), 0, bonus, 0)
        names += raw
    assert len(records) == 24 * len(WAVES)
    body = bytes(records + names)
    header = b"VXPK" + struct.pack("<HHI", 1, len(WAVES), zlib.crc32(body) & 0xFFFFFFFF)
    (DATA / "levels.pck").write_bytes(header + body)


def main():
    ASSETS.mkdir(exist_ok=True)
    DATA.mkdir(exist_ok=True)
    make_sprites()
    make_icon()
    make_sounds()
    make_font()
    make_pack()
    for p in sorted(list(ASSETS.iterdir()) + list(DATA.glob("*.pck"))):
        print(f"{p.relative_to(GAME)}  {p.stat().st_size} bytes")


if __name__ == "__main__":
    main()
