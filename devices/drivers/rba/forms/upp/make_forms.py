#!/usr/bin/env python3
"""Writes the forms, images and approval videos the driver pushes to UPP
terminals, one set per model class, into the folder beside this script.

The forms are the terminal's form designer markup; the idle image is a PNG;
the approval videos are short WebM clips (EBML container, one VP8 video
track, a few key frames) written here byte by byte, since no WebM writer is
part of the build.  Run it again after a change and commit what it writes:
the build embeds the files, it never runs this script.

    python3 devices/drivers/rba/forms/upp/make_forms.py
"""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# folder, terminal name, width, height, the form types the class has
CLASSES = [
    ("l7000", "Lane/7000", 800, 480, range(1, 10)),
    ("l5000", "Lane/5000", 800, 480, range(1, 10)),
    ("l3000", "Lane/3000", 320, 240, range(1, 7)),
    ("m5000", "Move/5000", 480, 272, range(1, 10)),
    ("lk2500", "Link/2500", 320, 240, range(1, 7)),
    ("s5000", "Self/5000", 480, 272, range(1, 7)),
    ("s4000", "Self/4000", 128, 64, (3, 5, 6)),
]
# Videos: the large Lane models share one set, the Move models have theirs.
VIDEOS = [("lane", 800, 480), ("m5000", 480, 272)]
BRANDS = [("MC", "Mastercard", 3), ("VI", "Visa", 2), ("DI", "Discover", 4)]

KEYS = ('timeout="0" enterenabled="0" entertone="0" clearenabled="0" cleartone="0" cancelenabled="{cancel}" '
        'canceltone="{cancel}" tonetype="1" clesslogo="0" f1enabled="0" f2enabled="0" f3enabled="0" '
        'f4enabled="0"')


def form(form_id, terminal, w, h, background, cancel, controls):
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<Form id="{id}" terminalname="{t}" designerversion="1.0" x="0" y="0" width="{w}" height="{h}" '
            'template="TEMPLLD.HTM" backgroundcolor="{bg}" '.format(id=form_id, t=terminal, w=w, h=h,
                                                                   bg=background))
    head += KEYS.format(cancel=cancel) + '>\n'
    return head + ''.join('  ' + c + '\n' for c in controls) + '</Form>\n'


def label(name, x, y, w, h):
    return ('<Label name="{n}" x="{x}" y="{y}" width="{w}" height="{h}" text="&lt;?iv{n}?&gt;"/>'
            .format(n=name, x=x, y=y, w=w, h=h))


def button(name, x, y, w, h):
    return ('<Button name="{n}" x="{x}" y="{y}" width="{w}" height="{h}" text="&lt;?iv{n}?&gt;"/>'
            .format(n=name, x=x, y=y, w=w, h=h))


def buttons(names, w, h):
    bw, bh = w // len(names), h // 5
    return [button(n, i * bw, h - bh, bw, bh) for i, n in enumerate(names)]


def prompts(w, h, lines=2):
    lh = max(h // 20, 8)
    return [label("PROMPTLINE%d" % i, 0, i * (lh + 2), w, lh) for i in range(lines)]


def forms_of(folder, terminal, w, h, types):
    grey = "D7D7D7" if folder == "l7000" else "FFFFFF"
    out = {}
    if 1 in types:
        out["VQCSEL.K3Z"] = form("VQCSEL", terminal, w, h, "FFFFFF", 1,
                                 prompts(w, h) + buttons(["btncredit", "btndebit", "btnebt", "btngift"], w, h))
    if 2 in types:
        out["VQASEL.K3Z"] = form("VQASEL", terminal, w, h, grey, 1,
                                 prompts(w, h) + buttons(["btna", "btnb", "btnc", "btno", "btnn"], w, h))
    if 3 in types:
        out["VQCCOD.K3Z"] = form("VQCCOD", terminal, w, h, "FFFFFF", 1,
                                 ['<LineDisplay name="linedisplay1" x="0" y="0" rows="2" columns="21"/>',
                                  label("PROMPTLINE1", 0, h // 2, w, max(h // 20, 8))])
    if 4 in types:
        out["VQAMTV.K3Z"] = form("VQAMTV", terminal, w, h, "FFFFFF", 1,
                                 prompts(w, h, 3) + buttons(["btnyes", "btnno"], w, h))
    if 5 in types:
        out["VQAD.K3Z"] = form("VQAD", terminal, w, h, grey, 0,
                               ['<Image name="image1" x="0" y="0" width="{w}" height="{h}" src="VQAD.PNG"/>'
                                .format(w=w, h=h)])
    if 6 in types:
        out["VQAD.PNG"] = png(w, h)
    for code, brand, _ in BRANDS:
        if 7 in types:
            out["VQAPPR%s.K3Z" % code] = form(
                "VQAPPR" + code, terminal, w, h, "FFFFFF", 0,
                [label("PROMPTLINE0", 0, 0, w, max(h // 20, 8)),
                 '<Video name="video1" x="0" y="{y}" width="{w}" height="{vh}" src="VQAPPR{c}.WEBM" loop="0"/>'
                 .format(y=h // 10, w=w, vh=h - h // 10, c=code),
                 '<Label name="brand" x="0" y="{y}" width="{w}" height="{lh}" text="{b} APPROVED"/>'
                 .format(y=h - h // 10, w=w, lh=h // 10, b=brand.upper())])
    return out


def png(w, h):
    """A grey-scale image: a light background with a darker band."""
    rows = bytearray()
    for y in range(h):
        rows.append(0)  # filter: none
        shade = 0x60 if h // 3 <= y < 2 * h // 3 else 0xE8
        rows.extend(bytes([shade]) * w)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
            chunk(b"IEND", b""))


# ---- WebM ----

def ebml_id(i):
    n = (i.bit_length() + 7) // 8
    return i.to_bytes(n, "big")


def ebml_size(n):
    for length in range(1, 9):
        if n < (1 << (7 * length)) - 1:
            return (n | (1 << (7 * length))).to_bytes(length, "big")
    raise ValueError(n)


def el(i, payload):
    return ebml_id(i) + ebml_size(len(payload)) + payload


def uint(i, v):
    n = max(1, (v.bit_length() + 7) // 8)
    return el(i, v.to_bytes(n, "big"))


def text(i, s):
    return el(i, s.encode("ascii"))


def vp8_key_frame(w, h, seed):
    """A VP8 key frame header (frame tag, start code, size) and a first
    partition of the stated length."""
    part = bytes((seed * 31 + k * 7) & 0xFF for k in range(1500))
    tag = (0 | (0 << 1) | (1 << 4) | (len(part) << 5))  # key frame, version 0, shown
    return (struct.pack("<I", tag)[:3] + b"\x9d\x01\x2a" + struct.pack("<HH", w & 0x3FFF, h & 0x3FFF) + part)


def webm(w, h, seconds, title):
    frames_per_second = 5
    frames = seconds * frames_per_second
    header = el(0x1A45DFA3, uint(0x4286, 1) + uint(0x42F7, 1) + uint(0x42F2, 4) + uint(0x42F3, 8) +
                text(0x4282, "webm") + uint(0x4287, 2) + uint(0x4285, 2))
    info = el(0x1549A966, uint(0x2AD7B1, 1000000) + text(0x4D80, "ordanel forms") +
              text(0x5741, "ordanel forms") + el(0x4489, struct.pack(">f", seconds * 1000.0)) +
              text(0x7BA9, title))
    video = el(0xE0, uint(0xB0, w) + uint(0xBA, h))
    tracks = el(0x1654AE6B, el(0xAE, uint(0xD7, 1) + uint(0x73C5, 1) + uint(0x83, 1) + text(0x86, "V_VP8") +
                               video))
    blocks = b""
    for f in range(frames):
        rel = f * 1000 // frames_per_second
        blocks += el(0xA3, b"\x81" + struct.pack(">hB", rel, 0x80) + vp8_key_frame(w, h, f))
    cluster = el(0x1F43B675, uint(0xE7, 0) + blocks)
    return header + el(0x18538067, info + tracks + cluster)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = "wb"
    with open(path, mode) as f:
        f.write(data if isinstance(data, bytes) else data.encode("ascii"))


def main():
    for folder, terminal, w, h, types in CLASSES:
        for name, data in forms_of(folder, terminal, w, h, set(types)).items():
            write(os.path.join(HERE, folder, name), data)
    for folder, w, h in VIDEOS:
        for code, brand, seconds in BRANDS:
            write(os.path.join(HERE, folder, "VQAPPR%s.WEBM" % code), webm(w, h, seconds, brand + " approved"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
