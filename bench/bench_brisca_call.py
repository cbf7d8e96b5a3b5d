"""Brisca call on a 640 x 640 photograph with three tags, the network left out (a detector that
hands back prepared records): milliseconds per call, without and with label lines.

    /usr/bin/python3 bench/bench_brisca_call.py [--repeat 200]
"""
import argparse
import os
import sys
import tempfile
import time

import cv2
import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "src"))
from morvane import brisca  # noqa: E402

HUBCONF = '''
class Results:
    def __init__(self, records):
        self.records = records
    def crop(self, save=True):
        return self.records

class Prepared:
    records = []
    def to(self, device):
        return self
    def __call__(self, img):
        return Results(self.records)

def custom(path):
    return Prepared()
'''

TAGS = [
    ((100, 80, 250, 200), [(115, 95), (235, 95), (235, 185), (115, 185)]),
    ((350, 60, 560, 220), [(370, 90), (540, 75), (545, 200), (365, 205)]),
    ((350, 350, 600, 600), [(370, 370), (371, 371), (580, 370), (580, 580), (370, 580)]),
]


def record(label, box, cls):
    return {"label": label, "cls": torch.tensor(float(cls)), "box": [torch.tensor(float(v)) for v in box]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=200)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    photo = rng.integers(0, 256, (640, 640), dtype=np.uint8)
    with tempfile.TemporaryDirectory() as tmp:
        os.mkdir(os.path.join(tmp, "yolov5"))
        with open(os.path.join(tmp, "yolov5", "hubconf.py"), "w") as f:
            f.write(HUBCONF)
        os.chdir(tmp)
        stage = brisca.Brisca("prepared", {"names": ["OK", "scratch"]}, "cpu")
        records = []
        for box, marks in TAGS:
            records.append(record("RFID 0.90", box, 1))
            records += [record("KP 0.80", (x - 3, y - 3, x + 3, y + 3), 0) for x, y in marks]
        stage.model.records = records
        labels = ["1 0.2734375 0.21875 0.03125 0.03125", "0 0.5 0.5 1 1"]
        for name, label in (("without labels", None), ("with two label lines", labels)):
            crops, quads, marks = stage(photo, label)
            assert len(crops) == 3
            times = []
            for _ in range(args.repeat):
                start = time.perf_counter()
                stage(photo, label)
                times.append((time.perf_counter() - start) * 1e3)
            print(f"Brisca call, 3 tags, {name}: median {np.median(times):.3f} ms, min {min(times):.3f} ms "
                  f"({args.repeat} calls)")
        equaliser = cv2.createCLAHE(2.0, (8, 8))
        times = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            equaliser.apply(photo)
            times.append((time.perf_counter() - start) * 1e3)
        print(f"of which the contrast equalisation alone (cv2, for scale): median {np.median(times):.3f} ms")


if __name__ == "__main__":
    main()
