"""The costs of what the preparation rewrites for OpenCV DNN 4.6: Expand of one 1 x 3 x 8 x 8 image
to growing batches, by OpenCV alone (one layer per copy) and through a session (doubling Concat),
each open and first forward in a fresh process; and opening the u2net stand-in, whose Shape,
Slice and Concat nodes OpenCV computes as ONNX does, so that it reads the file as it stands,
against OpenCV's own reading (through bench_pellisar.py --only open).

Usage: bench_onnx_rewrites.py [--opencv-up-to N]
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]

EXPAND_CHILD = """
import sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import cv2
from onnx import helper, numpy_helper
from morvane import pellisar as p
how, n = sys.argv[2], int(sys.argv[3])
shape = [n, 3, 8, 8]
graph = helper.make_graph([helper.make_node("Expand", ["x", "s"], ["y"], name="expand")], "g",
                          [helper.make_tensor_value_info("x", 1, [1, 3, 8, 8])], [helper.make_tensor_value_info("y", 1, shape)],
                          initializer=[numpy_helper.from_array(np.array(shape, np.int64), "s")])
data = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]).SerializeToString()
x = np.ones((1, 3, 8, 8), np.float32)
t = time.perf_counter()
if how == "opencv":
    net = cv2.dnn.readNetFromONNX(np.frombuffer(data, np.uint8))
    net.setInput(x, "x")
    y = net.forward("y")
else:
    y = p.ort.InferenceSession(data).run(None, {"x": x})[0]
print(time.perf_counter() - t, len(data), y.nbytes)
"""


def expand(opencv_up_to):
    print("Expand of 1 x 3 x 8 x 8 to a batch of N: open and first forward, fresh process")
    print("  %8s %9s %10s %14s %14s" % ("N", "file", "output", "OpenCV alone", "session"))
    for n in (1000, 4000, 16000, 100000):
        times = {}
        for how in ("opencv", "session"):
            if how == "opencv" and n > opencv_up_to:
                times[how] = None
                continue
            out = subprocess.run([sys.executable, "-c", EXPAND_CHILD, str(ROOT / "src"), how, str(n)],
                                 capture_output=True, text=True, check=True).stdout.split()
            times[how], size, output = float(out[0]), int(out[1]), int(out[2])
        opencv = "(not run)" if times["opencv"] is None else "%.2f s" % times["opencv"]
        print("  %8d %7d B %7.1f MB %14s %12.2f s" % (n, size, output / 1e6, opencv, times["session"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--opencv-up-to", type=int, default=16000,
                        help="the largest batch OpenCV alone expands (its time grows with the square)")
    args = parser.parse_args()
    expand(args.opencv_up_to)
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([sys.executable, str(ROOT / "bench" / "bench_pellisar.py"), "--model", "u2net", "--only", "open",
                        "--repeat", "3"], check=True, cwd=folder)


if __name__ == "__main__":
    main()
