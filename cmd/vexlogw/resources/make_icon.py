"""Writes a small neutral application icon (16x16 and 32x32, 32-bit)."""
import math
import struct
import sys

BG = (0x3A, 0x5A, 0x78)    # slate blue
FG = (0xF4, 0xF6, 0xF8)    # near white

def coverage(size, x, y, ss=4):
    """Fraction of pixel (x, y) inside the rounded square, and inside the glyph."""
    box = glyph = 0
    r = size * 0.22
    nodes = [(0.30, 0.30), (0.70, 0.30), (0.50, 0.72)]
    node_r = 0.12
    line_w = 0.055
    for sy in range(ss):
        for sx in range(ss):
            px = (x + (sx + 0.5) / ss) / size
            py = (y + (sy + 0.5) / ss) / size
            # rounded square with a 1/32 margin
            m = 1 / 32
            cx = min(max(px, m + r / size), 1 - m - r / size)
            cy = min(max(py, m + r / size), 1 - m - r / size)
            inside = m <= px <= 1 - m and m <= py <= 1 - m and math.hypot(px - cx, py - cy) <= r / size
            if not inside:
                continue
            box += 1
            hit = any(math.hypot(px - nx, py - ny) <= node_r for nx, ny in nodes)
            if not hit:
                for i in range(3):
                    (ax, ay), (bx, by) = nodes[i], nodes[(i + 1) % 3]
                    dx, dy = bx - ax, by - ay
                    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
                    if math.hypot(px - (ax + t * dx), py - (ay + t * dy)) <= line_w / 2:
                        hit = True
                        break
            glyph += hit
    n = ss * ss
    return box / n, glyph / n

def image(size):
    rows = []
    mask_rows = []
    for y in range(size - 1, -1, -1):  # bottom-up
        row = bytearray()
        bits = 0
        mask = bytearray()
        for x in range(size):
            box, glyph = coverage(size, x, y)
            frac = glyph / box if box else 0.0
            r, g, b = (round(BG[i] * (1 - frac) + FG[i] * frac) for i in range(3))
            a = round(255 * box)
            row += bytes((b, g, r, a))
            bits = (bits << 1) | (1 if a == 0 else 0)
            if x % 8 == 7:
                mask.append(bits)
                bits = 0
        while len(mask) % 4:
            mask.append(0)
        rows.append(bytes(row))
        mask_rows.append(bytes(mask))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + b"".join(mask_rows)

def main(path):
    sizes = (16, 32)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(path, "wb") as f:
        f.write(out)

if __name__ == "__main__":
    main(sys.argv[1])
