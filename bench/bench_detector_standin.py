"""Detector stand-in on a 640 x 640 photograph with a random network of a small production
detector's size: milliseconds for pre-processing, network and post-processing, and the
post-processing against the same rows through torchvision's nms in Python.

    /usr/bin/python3 bench/bench_detector_standin.py [--repeat 10]
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "testmodels"))
import detector_reference as reference  # noqa: E402
import make_detector_models as makers  # noqa: E402


def median_ms(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1e3)
    return float(np.median(times))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=10)
    args = parser.parse_args()
    torch.set_num_threads(8)
    photo = np.random.default_rng(0).integers(0, 256, (640, 640), dtype=np.uint8)
    with tempfile.TemporaryDirectory() as tmp:
        os.symlink(os.path.join(HERE, "..", "tools", "yolov5"), os.path.join(tmp, "yolov5"))
        os.chdir(tmp)
        print(f"threads: {torch.get_num_threads()}, repeats: {args.repeat} (medians)")
        for label, gain, bias in (("fewer candidates", 2.5, -9.0), ("many candidates", 3.0, -2.0)):
            net = makers.MiniYolo(widths=(32, 64, 128, 256, 512), depth=3, objectness_bias=bias, seed=0,
                                  feature_gain=gain)
            params = sum(p.numel() for p in net.parameters()) / 1e6
            makers.save_torchscript(net, "det.torchscript")
            model = torch.hub.load("yolov5", "custom", path="det.torchscript", source="local")
            model(photo)
            stages = {"preprocess": [], "network": [], "postprocess": []}
            for _ in range(args.repeat):
                results = model(photo)
                for k, v in model.last_times_ms.items():
                    stages[k].append(v)
            x = torch.from_numpy(np.repeat(photo[None], 3, 0)).float()[None] / 255
            with torch.no_grad():
                rows = net(x)[0][0]
            candidates = int(((rows[:, 5:] * rows[:, 4:5]).max(1)[0] > 0.25).sum())
            ref = reference.postprocess(rows)
            assert len(ref) == len(results), (len(ref), len(results))
            py_ms = median_ms(lambda: reference.postprocess(rows), args.repeat)
            print(f"{label}: network {params:.1f} M parameters, {rows.shape[0]} rows, {candidates} candidates, "
                  f"{len(results)} kept")
            for k, v in stages.items():
                print(f"  {k:12s} {np.median(v):8.2f} ms")
            print(f"  python+torchvision post-processing on the same rows {py_ms:8.2f} ms")


if __name__ == "__main__":
    main()
