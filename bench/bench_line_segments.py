"""LineSegmentDetector call on 640 x 480 grey photographs (exchange file included), and on
hostile drawn images (a fine rotated grating, a zone plate) up to 1920 x 1080, next to OpenCV's
own detector on the same image; prints milliseconds per call.

Run: /usr/bin/python3 bench/bench_line_segments.py [runs]
"""
import pathlib
import statistics
import sys
import time

import cv2
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))
from morvane import image  # noqa: E402

PHOTOS = pathlib.Path("/usr/lib/python3/dist-packages/skimage/data")


def photographs():
    """Grey 640 x 480 photographs from scikit-image's data folder, and a drawn picture (30 filled
    rectangles over faint noise) that needs no data folder."""
    found = []
    for name in ("camera.png", "astronaut.png", "coffee.png", "chelsea.png"):
        img = cv2.imread(str(PHOTOS / name), cv2.IMREAD_GRAYSCALE)
        if img is not None:
            found.append((name, cv2.resize(img, (640, 480), interpolation=cv2.INTER_AREA)))
    rng = np.random.default_rng(0)
    img = rng.integers(0, 20, (480, 640)).astype(np.uint8)
    for _ in range(30):
        x, y, w, h = (int(v) for v in rng.integers(0, 600, 4) % [600, 440, 120, 120])
        cv2.rectangle(img, (x, y), (x + w + 10, y + h + 10), int(rng.integers(60, 255)), -1)
    found.append(("drawn rectangles", img))
    return found


def hostile():
    """Images whose large curved regions are cut down and regrown: a grating of period 2.1 px at 30
    degrees, near the sampling limit, and a zone plate whose frequency reaches it at the corners."""
    found = []
    for w, h in ((320, 240), (640, 480), (1920, 1080)):
        ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
        t = np.deg2rad(30)
        phase = 2 * np.pi * (xs * np.cos(t) + ys * np.sin(t)) / 2.1
        found.append((f"grating {w}x{h}", np.round(127.5 + 127.5 * np.cos(phase)).astype(np.uint8)))
    for w, h in ((640, 480), (1920, 1080)):
        ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
        k = np.pi / (2 * np.hypot(w / 2, h / 2))
        r2 = (xs - w / 2) ** 2 + (ys - h / 2) ** 2
        found.append((f"zone plate {w}x{h}", np.round(127.5 + 127.5 * np.cos(k * r2)).astype(np.uint8)))
    return found


def timed(fn, runs):
    fn()
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        samples.append((time.perf_counter() - start) * 1000)
    return min(samples), statistics.median(samples), result


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    ours = image.LineSegmentDetector()
    theirs = cv2.createLineSegmentDetector(cv2.LSD_REFINE_ADV)
    print(f"{'image':<22} {'ours min/median ms':>20} {'segments':>9} {'OpenCV min/median ms':>22} {'segments':>9} {'ratio':>6}")
    for name, img in photographs() + hostile():
        n = runs if img.size <= 640 * 480 else max(1, runs // 10)  # OpenCV needs seconds on some
        o_min, o_med, o_res = timed(lambda: ours(img), n)
        c_min, c_med, c_res = timed(lambda: theirs.detect(img)[0], n)
        c_count = 0 if c_res is None else len(c_res)
        print(f"{name:<22} {o_min:9.1f} / {o_med:7.1f} {len(o_res):9d} {c_min:11.1f} / {c_med:7.1f} "
              f"{c_count:9d} {o_med / c_med:6.2f}")


if __name__ == "__main__":
    main()
