"""Registration speed: a 640 x 640 grey photograph to a 128 x 128 crop and the crop back onto it,
through image.align_img and through the same OpenCV calls made from python3-opencv.

Run: /usr/bin/python3 bench/bench_align_img.py   (with src/ on PYTHONPATH or from the repo root)
"""
import os
import sys
import timeit

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
from morvane import image  # noqa: E402

SQUARE = np.float32([[0, 0], [1, 0], [1, 1], [0, 1]])


def opencv_align(im1, kp1, im2_w=128, im2=None, kp2=None):
    if im1.ndim == 2:
        im1 = np.repeat(im1[..., None], 3, axis=-1)
    if im2 is not None and im2.ndim == 2:
        im2 = np.repeat(im2[..., None], 3, axis=-1)
    kp1 = np.float32(kp1)
    kp2 = SQUARE * im2_w if kp2 is None else np.float32(kp2)
    if im2 is None:
        im2 = np.zeros((im2_w, im2_w, 3))
    h = cv2.getPerspectiveTransform(kp1, kp2)
    out = cv2.warpPerspective(im1, h, (im2.shape[1], im2.shape[0]))
    out[out == 0] = im2[out == 0]
    return out


def per_call_us(fn, repeat=7, number=200):
    return min(timeit.repeat(fn, repeat=repeat, number=number)) / number * 1e6


def main():
    rng = np.random.default_rng(0)
    photo = rng.integers(0, 256, (640, 640)).astype(np.uint8)
    quad = np.float32([[300, 200], [420, 210], [430, 330], [295, 320]])
    crop = image.align_img(photo, quad)
    assert (crop == opencv_align(photo, quad)).all()
    back_kwargs = dict(im1=crop, kp1=SQUARE * 128, im2=photo, kp2=quad)
    assert (image.align_img(**back_kwargs) == opencv_align(**back_kwargs)).all()

    print(f"OpenCV {cv2.__version__}, threads {cv2.getNumThreads()}; microseconds per call (best of 7 x 200)")
    print(f"{'road':<34}{'image.align_img':>16}{'python3-opencv':>16}{'ratio':>8}")
    for road, ours, theirs in [
        ("forward: 640x640 grey -> 128x128", lambda: image.align_img(photo, quad), lambda: opencv_align(photo, quad)),
        ("backward: 128x128x3 -> 640x640", lambda: image.align_img(**back_kwargs), lambda: opencv_align(**back_kwargs)),
    ]:
        a, b = per_call_us(ours), per_call_us(theirs)
        print(f"{road:<34}{a:>16.1f}{b:>16.1f}{a / b:>8.2f}")


if __name__ == "__main__":
    main()
