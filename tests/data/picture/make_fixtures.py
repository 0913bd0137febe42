#!/usr/bin/env python3
"""Writes the picture fixtures of tests/test_picture*.cpp into this folder.

Most files are written byte by byte here so that every header field is known; the JPEG files and
one animated GIF come from cjpeg and ImageMagick (real encoders). Run it again after a change:
    python3 tests/data/picture/make_fixtures.py
The pictures are 32 x 32 with four quadrants: red top left, green top right, blue bottom left,
white bottom right (colour files), or black/white halves where only two colours exist.
"""
import os
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
W = H = 32
RED, GREEN, BLUE, WHITE, BLACK = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0)
QUAD = [RED, GREEN, BLUE, WHITE]


def quad_index(x, y):
    return (1 if x >= W // 2 else 0) + (2 if y >= H // 2 else 0)


def mono_index(x, y):  # left half black (0), right half white (1)
    return 1 if x >= W // 2 else 0


def save(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


# --- BMP

def pack_rows(rows_bytes):
    out = b""
    for r in rows_bytes:
        out += r + b"\0" * ((-len(r)) % 4)
    return out


def index_row(y, bpp, index):
    bits = []
    for x in range(W):
        bits.append(index(x, y))
    if bpp == 8:
        return bytes(bits)
    per = 8 // bpp
    out = bytearray()
    for i in range(0, W, per):
        v = 0
        for j in range(per):
            v = (v << bpp) | bits[i + j]
        out.append(v)
    return bytes(out)


def info_header(bpp, compression, height=H, colors=0, size=40, masks=None, width=W):
    h = struct.pack("<IiiHHIIiiII", size, width, height, 1, bpp, compression, 0, 2835, 2835, colors, 0)
    if size > 40:
        extra = b""
        m = list(masks or [0, 0, 0, 0])
        extra += struct.pack("<IIII", *m)
        extra += b"\0" * (size - 40 - len(extra))
        h += extra
    return h


def bmp_file(header, palette, pixels, extra_before_pixels=b""):
    off = 14 + len(header) + len(palette) + len(extra_before_pixels)
    body = header + palette + extra_before_pixels + pixels
    return b"BM" + struct.pack("<IHHI", 14 + len(body), 0, 0, off) + body


def palette_bytes(colors, entry=4):
    out = b""
    for r, g, b in colors:
        out += bytes([b, g, r]) + (b"\0" if entry == 4 else b"")
    return out


def bottom_up(fn):
    return [fn(y) for y in range(H - 1, -1, -1)]


def make_bmps():
    quad_pal = QUAD + [BLACK] * 12
    # 1 bit
    save("bmp_1bit.bmp", bmp_file(info_header(1, 0, colors=2), palette_bytes([BLACK, WHITE]),
                                   pack_rows(bottom_up(lambda y: index_row(y, 1, mono_index)))))
    # 4 bit, 8 bit
    save("bmp_4bit.bmp", bmp_file(info_header(4, 0), palette_bytes(quad_pal),
                                   pack_rows(bottom_up(lambda y: index_row(y, 4, quad_index)))))
    save("bmp_8bit.bmp", bmp_file(info_header(8, 0, colors=4), palette_bytes(QUAD),
                                   pack_rows(bottom_up(lambda y: index_row(y, 8, quad_index)))))
    # palette claiming more entries than 256 (clamped), pixels right after 256 entries
    save("bmp_8bit_bigpalette.bmp", bmp_file(info_header(8, 0, colors=100000), palette_bytes(QUAD + [BLACK] * 252),
                                             pack_rows(bottom_up(lambda y: index_row(y, 8, quad_index)))))
    # top-down 8 bit
    save("bmp_8bit_topdown.bmp", bmp_file(info_header(8, 0, height=-H, colors=4), palette_bytes(QUAD),
                                          pack_rows([index_row(y, 8, quad_index) for y in range(H)])))
    # 24 bit
    def rgb24(y):
        return b"".join(bytes([c[2], c[1], c[0]]) for c in (QUAD[quad_index(x, y)] for x in range(W)))
    save("bmp_24bit.bmp", bmp_file(info_header(24, 0), b"", pack_rows(bottom_up(rgb24))))
    # 32 bit BI_RGB, fourth byte unused (zero)
    def rgb32(y, alpha=0):
        return b"".join(bytes([c[2], c[1], c[0], alpha]) for c in (QUAD[quad_index(x, y)] for x in range(W)))
    save("bmp_32bit.bmp", bmp_file(info_header(32, 0), b"", pack_rows(bottom_up(rgb32))))
    # 32 bit V5 with BI_BITFIELDS and an alpha mask: left half opaque, right half alpha 128
    def rgba32(y):
        out = b""
        for x in range(W):
            c = QUAD[quad_index(x, y)]
            a = 255 if x < W // 2 else 128
            out += bytes([c[2], c[1], c[0], a])
        return out
    save("bmp_32bit_v5_alpha.bmp", bmp_file(info_header(32, 3, size=124, masks=[0xFF0000, 0xFF00, 0xFF, 0xFF000000]),
                                            b"", pack_rows(bottom_up(rgba32))))
    # 16 bit: BI_RGB 5-5-5, BI_BITFIELDS 5-6-5 (masks after a 40-byte header), V4 5-6-5
    def p555(c):
        return (c[0] >> 3) << 10 | (c[1] >> 3) << 5 | (c[2] >> 3)
    def p565(c):
        return (c[0] >> 3) << 11 | (c[1] >> 2) << 5 | (c[2] >> 3)
    def row16(y, f):
        return b"".join(struct.pack("<H", f(QUAD[quad_index(x, y)])) for x in range(W))
    save("bmp_16bit_555.bmp", bmp_file(info_header(16, 0), b"", pack_rows(bottom_up(lambda y: row16(y, p555)))))
    save("bmp_16bit_565.bmp", bmp_file(info_header(16, 3), b"", pack_rows(bottom_up(lambda y: row16(y, p565))),
                                       extra_before_pixels=struct.pack("<III", 0xF800, 0x07E0, 0x001F)))
    save("bmp_16bit_v4_565.bmp", bmp_file(info_header(16, 3, size=108, masks=[0xF800, 0x07E0, 0x001F, 0]), b"",
                                          pack_rows(bottom_up(lambda y: row16(y, p565)))))
    # OS/2 core header, 24 bit and 8 bit (3-byte palette entries)
    core24 = struct.pack("<IHHHH", 12, W, H, 1, 24)
    save("bmp_os2_24bit.bmp", bmp_file(core24, b"", pack_rows(bottom_up(rgb24))))
    core8 = struct.pack("<IHHHH", 12, W, H, 1, 8)
    save("bmp_os2_8bit.bmp", bmp_file(core8, palette_bytes(QUAD + [BLACK] * 252, entry=3),
                                      pack_rows(bottom_up(lambda y: index_row(y, 8, quad_index)))))
    # RLE8: each row two runs of 16, then end of line; the last row ends with end of bitmap
    rle8 = b""
    for y in range(H - 1, -1, -1):
        rle8 += bytes([16, quad_index(0, y), 16, quad_index(W - 1, y), 0, 0])
    rle8 = rle8[:-2] + b"\0\1"
    save("bmp_rle8.bmp", bmp_file(info_header(8, 1, colors=4), palette_bytes(QUAD), rle8))
    # RLE8 with absolute runs and a delta that skips the bottom 2 rows (left transparent)
    rle8d = bytes([0, 2, 0, 2])  # delta: 0 right, 2 up
    for y in range(H - 3, -1, -1):
        left = [quad_index(x, y) for x in range(4)]
        rle8d += bytes([0, 4]) + bytes(left)  # absolute mode, 4 pixels (even, no pad)
        rle8d += bytes([12, quad_index(0, y), 16, quad_index(W - 1, y), 0, 0])
    rle8d += b"\0\1"
    save("bmp_rle8_delta.bmp", bmp_file(info_header(8, 1, colors=4), palette_bytes(QUAD), rle8d))
    # RLE4: runs of 16 pixels of one colour (both nibbles the same)
    rle4 = b""
    for y in range(H - 1, -1, -1):
        a, b = quad_index(0, y), quad_index(W - 1, y)
        rle4 += bytes([16, a << 4 | a, 16, b << 4 | b, 0, 0])
    rle4 += b"\0\1"
    save("bmp_rle4.bmp", bmp_file(info_header(4, 2, colors=16), palette_bytes(quad_pal), rle4))


# --- ICO / CUR

def dib_for_icon(bpp, alpha_quadrant_transparent=True):
    """A 32x32 bitmap entry; the AND mask makes the bottom right quadrant transparent."""
    if bpp == 32:
        def row(y):
            out = b""
            for x in range(W):
                c = QUAD[quad_index(x, y)]
                a = 0 if quad_index(x, y) == 3 else 255
                out += bytes([c[2], c[1], c[0], a])
            return out
        xor = pack_rows(bottom_up(row))
        pal = b""
    elif bpp == 8:
        xor = pack_rows(bottom_up(lambda y: index_row(y, 8, quad_index)))
        pal = palette_bytes(QUAD + [BLACK] * 252)
    else:  # 4
        xor = pack_rows(bottom_up(lambda y: index_row(y, 4, quad_index)))
        pal = palette_bytes(QUAD + [BLACK] * 12)
    def mask_row(y):
        return index_row(y, 1, lambda x, yy: 1 if quad_index(x, yy) == 3 else 0)
    andmask = pack_rows(bottom_up(mask_row))
    header = info_header(bpp, 0, height=2 * H)
    return header + pal + xor + andmask


def png_bytes(w, h, pixel):
    raw = b""
    for y in range(h):
        raw += b"\0" + b"".join(bytes(pixel(x, y)) for x in range(w))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def icon_file(kind, entries):
    """entries: list of (width, height, bpp_or_hotspot, data)."""
    out = struct.pack("<HHH", 0, kind, len(entries))
    offset = 6 + 16 * len(entries)
    dirs, blobs = b"", b""
    for w, h, extra, data in entries:
        dirs += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1 if kind == 1 else extra[0],
                            extra if kind == 1 else extra[1], len(data), offset)
        blobs += data
        offset += len(data)
    return out + dirs + blobs


def make_icons():
    small4 = (struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 4, 0, 0, 0, 0, 0, 0) + palette_bytes([GREEN] * 16) +
              b"\0" * (8 * 16) + b"\0" * (4 * 16))
    save("ico_bmp.ico", icon_file(1, [(16, 16, 4, small4), (32, 32, 4, dib_for_icon(4)), (32, 32, 8, dib_for_icon(8))]))
    save("ico_32bit.ico", icon_file(1, [(32, 32, 32, dib_for_icon(32))]))
    png = png_bytes(48, 40, lambda x, y: (0, 0, 255, 255) if x < 24 else (255, 255, 0, 0))
    save("ico_png.ico", icon_file(1, [(32, 32, 8, dib_for_icon(8)), (48, 40, 32, png)]))
    save("cur_bmp.cur", icon_file(2, [(32, 32, (3, 5), dib_for_icon(8))]))


# --- GIF

def lzw_encode(indices, min_size):
    clear, end = 1 << min_size, (1 << min_size) + 1
    out, buf, nbits = bytearray(), 0, 0
    size = min_size + 1
    def emit(code):
        nonlocal buf, nbits
        buf |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(buf & 255)
            buf >>= 8
            nbits -= 8
    table = {(i,): i for i in range(clear)}
    nxt = end + 1
    emit(clear)
    w = ()
    for k in indices:
        wk = w + (k,)
        if wk in table:
            w = wk
            continue
        emit(table[w])
        if nxt < 4096:
            table[wk] = nxt
            nxt += 1
            if nxt - 1 == (1 << size) and size < 12:
                size += 1
        else:
            emit(clear)
            table = {(i,): i for i in range(clear)}
            nxt = end + 1
            size = min_size + 1
        w = (k,)
    if w:
        emit(table[w])
    emit(end)
    if nbits:
        out.append(buf & 255)
    blocks = bytearray([min_size])
    for i in range(0, len(out), 255):
        part = out[i:i + 255]
        blocks += bytes([len(part)]) + part
    blocks += b"\0"
    return bytes(blocks)


def gif_image(left, top, w, h, pixels, interlace=False, local_palette=None):
    rows = [pixels[y * w:(y + 1) * w] for y in range(h)]
    if interlace:
        order = list(range(0, h, 8)) + list(range(4, h, 8)) + list(range(2, h, 4)) + list(range(1, h, 2))
        rows = [rows[y] for y in order]
    flat = [p for r in rows for p in r]
    packed = (0x40 if interlace else 0)
    pal = b""
    if local_palette:
        packed |= 0x80 | 1  # 4 entries
        pal = b"".join(bytes(c) for c in local_palette)
    return b"\x2c" + struct.pack("<HHHHB", left, top, w, h, packed) + pal + lzw_encode(flat, 2)


def gce(delay, disposal, transparent=None):
    packed = (disposal << 2) | (1 if transparent is not None else 0)
    return b"\x21\xf9\x04" + struct.pack("<BHB", packed, delay, transparent or 0) + b"\0"


def make_gifs():
    quad = [quad_index(x, y) for y in range(H) for x in range(W)]
    gpal = b"".join(bytes(c) for c in QUAD)
    header = lambda v: v + struct.pack("<HHBBB", W, H, 0x80 | 1, 0, 0) + gpal
    save("gif87a.gif", header(b"GIF87a") + gif_image(0, 0, W, H, quad) + b"\x3b")
    save("gif89a_interlaced.gif", header(b"GIF89a") + gif_image(0, 0, W, H, quad, interlace=True) + b"\x3b")
    # Animation: frame 1 full quadrants, shown 0.5 s, then restored to background (transparent);
    # frame 2 an 8x8 square of colour 0 (red) at (4,4) whose centre 4x4 is transparent (index 3),
    # delay 0 (shown 100 ms), disposal "restore previous"; frame 3 a 2x2 green square at (0,0),
    # local palette, delay 7 (70 ms).
    netscape = b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    sq = [3 if 2 <= x < 6 and 2 <= y < 6 else 0 for y in range(8) for x in range(8)]
    anim = (header(b"GIF89a") + netscape + gce(50, 2) + gif_image(0, 0, W, H, quad) +
            gce(0, 3, transparent=3) + gif_image(4, 4, 8, 8, sq, interlace=True) +
            gce(7, 1) + gif_image(0, 0, 2, 2, [1, 1, 1, 1], local_palette=[BLACK, (0, 128, 0), BLACK, BLACK]) +
            b"\x3b")
    save("gif89a_animated.gif", anim)


# --- PCX

def pcx_rle(data):
    out = bytearray()
    i = 0
    while i < len(data):
        v = data[i]
        n = 1
        while i + n < len(data) and data[i + n] == v and n < 63:
            n += 1
        if n > 1 or v >= 0xC0:
            out += bytes([0xC0 | n, v])
        else:
            out.append(v)
        i += n
    return bytes(out)


def pcx_header(version, bpp, planes, bpl, pal16=b""):
    h = struct.pack("<BBBBHHHHHH", 0x0A, version, 1, bpp, 0, 0, W - 1, H - 1, 72, 72)
    h += (pal16 + b"\0" * 48)[:48] + b"\0" + bytes([planes]) + struct.pack("<HH", bpl, 1)
    return h + b"\0" * (128 - len(h))


def make_pcx():
    data = b"".join(pcx_rle(bytes(quad_index(x, y) for x in range(W))) for y in range(H))
    pal = b"\x0c" + b"".join(bytes(c) for c in QUAD) + b"\0" * (768 - 12)
    save("pcx_8bit.pcx", pcx_header(5, 8, 1, W) + data + pal)
    save("pcx_8bit_grey.pcx", pcx_header(5, 8, 1, W) + data)
    planes = b""
    for y in range(H):
        row = [QUAD[quad_index(x, y)] for x in range(W)]
        line = bytes(c[0] for c in row) + bytes(c[1] for c in row) + bytes(c[2] for c in row)
        planes += pcx_rle(line)
    save("pcx_24bit.pcx", pcx_header(5, 8, 3, W) + planes)
    mono = b"".join(pcx_rle(index_row(y, 1, mono_index)) for y in range(H))
    save("pcx_1bit.pcx", pcx_header(3, 1, 1, W // 8) + mono)


# --- JPEG and others

def make_jpegs():
    ppm = b"P6\n%d %d\n255\n" % (W, H) + b"".join(bytes(QUAD[quad_index(x, y)]) for y in range(H) for x in range(W))
    ppm_path = os.path.join(HERE, "quad.ppm")
    with open(ppm_path, "wb") as f:
        f.write(ppm)
    def run(args, name):
        with open(os.path.join(HERE, name), "wb") as f:
            subprocess.run(args, stdout=f, check=True)
    run(["cjpeg", "-quality", "95", "-sample", "1x1", ppm_path], "jpeg_color.jpg")
    run(["cjpeg", "-quality", "95", "-grayscale", ppm_path], "jpeg_grey.jpg")
    run(["cjpeg", "-quality", "95", "-sample", "1x1", "-progressive", ppm_path], "jpeg_progressive.jpg")
    subprocess.run(["convert", ppm_path, "-colorspace", "CMYK", "-quality", "95",
                    os.path.join(HERE, "jpeg_cmyk.jpg")], check=True)
    # A 64 x 48 JPEG for the scaled decoding (1/2, 1/4, 1/8).
    big = b"P6\n64 48\n255\n" + b"".join(bytes(QUAD[(1 if x >= 32 else 0) + (2 if y >= 24 else 0)])
                                          for y in range(48) for x in range(64))
    with open(ppm_path, "wb") as f:
        f.write(big)
    run(["cjpeg", "-quality", "95", "-sample", "1x1", ppm_path], "jpeg_64x48.jpg")
    os.remove(ppm_path)
    # An animated GIF from ImageMagick, with its own LZW encoder.
    subprocess.run(["convert", "-delay", "20", "-size", "20x10", "xc:red", "xc:blue",
                    "-loop", "0", os.path.join(HERE, "gif_imagemagick.gif")], check=True)
    save("png.png", png_bytes(4, 4, lambda x, y: (255, 0, 0, 255)))
    save("text.txt", b"This is not a picture at all.\n")
    save("empty.bin", b"")
    save("five_bytes.jpg", b"\xff\xd8\xff\xe0\x00")


if __name__ == "__main__":
    make_bmps()
    make_icons()
    make_gifs()
    make_pcx()
    make_jpegs()
