"""Writes resample_cases.txt: Pillow's own results for the resample test.

Usage: /usr/bin/python3 tests/cpp/common/make_resample_cases.py
Each line: channels in_w in_h out_w out_h filter fnv1a64(output bytes). The inputs are the
same pseudo-random pictures that test_pil_resample.cpp generates (a 32-bit LCG).
"""
import pathlib

import numpy as np
from PIL import Image

FILTERS = {"nearest": Image.NEAREST, "box": Image.BOX, "bilinear": Image.BILINEAR,
           "hamming": Image.HAMMING, "bicubic": Image.BICUBIC, "lanczos": Image.LANCZOS}
SIZES = [((23, 17), (7, 5)), ((23, 17), (23, 9)), ((23, 17), (40, 17)), ((23, 17), (61, 44)),
         ((300, 200), (128, 128)), ((97, 131), (128, 128)), ((20, 15), (128, 128)),
         ((64, 200), (128, 128)), ((5, 3), (1, 1)), ((1, 1), (3, 2)), ((640, 480), (320, 320))]


def picture(w, h, c):
    s = (w * 1000003 + h * 101 + c) & 0xFFFFFFFF
    out = bytearray(w * h * c)
    for i in range(len(out)):
        s = (s * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (s >> 16) & 0xFF
    return np.frombuffer(bytes(out), np.uint8).reshape((h, w, c) if c > 1 else (h, w))


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def main():
    lines = []
    for c in (1, 2, 3, 4):
        for (w, h), (ow, oh) in SIZES:
            im = Image.fromarray(picture(w, h, c))
            for name, f in FILTERS.items():
                out = np.asarray(im.resize((ow, oh), f))
                lines.append(f"{c} {w} {h} {ow} {oh} {name} {fnv1a64(out.tobytes()):016x}")
    path = pathlib.Path(__file__).with_name("resample_cases.txt")
    path.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
