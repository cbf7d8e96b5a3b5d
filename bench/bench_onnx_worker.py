"""What the ONNX worker process costs a session's passes: a 12-layer convolution stack at
320 x 320 run through pellisar.ort (the pass in the session's worker) against OpenCV's own forward
of the same file in this process (cv2.dnn), calls alternated; and the cost per call on a pass
that costs next to nothing (one 1x1 convolution of an 8x8 picture), where the round trip to the
worker and the copies of inputs and outputs are all there is. Peak memory of caller and worker.

    /usr/bin/python3 bench/bench_onnx_worker.py [--repeat 30]
"""
import argparse
import pathlib
import sys
import tempfile
import time

import numpy as np
import torch
from torch import nn

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))

import cv2  # noqa: E402

from morvane import pellisar as p  # noqa: E402
from worker_memory import hwm_kb, workers_hwm_kb  # noqa: E402


def conv_stack(layers=12, width=32):
    torch.manual_seed(0)
    convs = [nn.Conv2d(3, width, 3, padding=1)] + [nn.Conv2d(width, width, 3, padding=1) for _ in range(layers - 1)]
    body = []
    for conv in convs:
        body += [conv, nn.ReLU()]
    return nn.Sequential(*body).eval()


def export(net, side, path):
    torch.onnx.export(net, torch.zeros(1, 3, side, side), str(path), opset_version=11,
                      input_names=["x"], output_names=["y"])
    return path


def alternated(path, side, repeat):
    """Median seconds per pass of the session and of cv2.dnn, interleaved, after a warm-up."""
    x = np.random.RandomState(0).rand(1, 3, side, side).astype(np.float32)
    session = p.ort.InferenceSession(str(path))
    net = cv2.dnn.readNetFromONNX(str(path))

    def ours():
        return session.run(None, {"x": x})[0]

    def opencv():
        net.setInput(x, "x")
        return net.forward("y")

    np.testing.assert_array_equal(ours(), opencv())
    times = {"session": [], "opencv": []}
    for i in range(repeat + 3):
        for name, fn in (("session", ours), ("opencv", opencv)):
            t = time.perf_counter()
            fn()
            if i >= 3:
                times[name].append(time.perf_counter() - t)
    return {k: float(np.median(v)) for k, v in times.items()}, session


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=30)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="worker-bench-") as folder:
        folder = pathlib.Path(folder)
        stack = export(conv_stack(), 320, folder / "stack.onnx")
        med, session = alternated(stack, 320, args.repeat)
        print("12-layer 3x3 convolution stack (32 channels), 1 x 3 x 320 x 320, median of %d" % args.repeat)
        print("  pellisar.ort.InferenceSession.run   %.2f ms" % (med["session"] * 1e3))
        print("  cv2.dnn forward in this process     %.2f ms" % (med["opencv"] * 1e3))
        print("  session / OpenCV                    %.3fx" % (med["session"] / med["opencv"]))
        print("  peak RSS: this process %.0f MB, its workers %.0f MB" % (hwm_kb() / 1024, workers_hwm_kb() / 1024))
        del session

        point = folder / "point.onnx"
        torch.onnx.export(nn.Conv2d(3, 1, 1).eval(), torch.zeros(1, 3, 8, 8), str(point), opset_version=11,
                          input_names=["x"], output_names=["y"])
        med, _ = alternated(point, 8, 2000)
        print("1x1 convolution of 1 x 3 x 8 x 8, median of 2000: the round trip to the worker")
        print("  session %.1f us, cv2.dnn %.1f us, cost per call %.1f us" % (
            med["session"] * 1e6, med["opencv"] * 1e6, (med["session"] - med["opencv"]) * 1e6))


if __name__ == "__main__":
    main()
