"""Foreground extraction figures: opening a session against OpenCV's own reading of the same
file, remove with a kept session (inference, resampling and compositing split out, inference
against torch on the same network), alpha matting of a 1-megapixel picture, and new_session with
the model file present (with and without the digest cache).

Usage: bench_pellisar.py [--model u2net|u2netp|tiny] [--repeat N] [--only PART]
The model is exported with random weights by tools/testmodels/make_u2net_onnx.py into a
temporary folder; nothing is fetched.
"""
import argparse
import hashlib
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))
sys.path.insert(0, str(ROOT / "tools" / "testmodels"))

from PIL import Image  # noqa: E402

from morvane import pellisar as p  # noqa: E402


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), sum(times) / len(times)


def soft_disc_picture(w, h, radius, soft, seed=0):
    rng = np.random.RandomState(seed)
    yy, xx = np.mgrid[:h, :w]
    alpha = np.clip((radius - np.hypot(yy - h / 2, xx - w / 2)) / soft, 0, 1)
    fg = rng.rand(h, w, 3) * 0.3 + 0.6
    bg = rng.rand(h, w, 3) * 0.3
    img = (alpha[..., None] * fg + (1 - alpha[..., None]) * bg) * 255
    return Image.fromarray(img.astype(np.uint8)), Image.fromarray((alpha * 255).astype(np.uint8))


def bench_remove(model_path, net, repeat):
    import torch
    inner = p.ort.InferenceSession(str(model_path), providers=p.ort.get_available_providers())
    session = p.SimpleSession("u2net", inner)
    rng = np.random.RandomState(1)
    arr = rng.randint(0, 256, (768, 1024, 3)).astype(np.uint8)
    img = Image.fromarray(arr)
    session.predict(img)  # first forward allocates the network's buffers

    mean, std = (0.485, 0.456, 0.406), (0.229, 0.224, 0.225)
    feed = session.normalize(img, mean, std, (320, 320))
    x = torch.from_numpy(next(iter(feed.values())))
    phases = {k: [] for k in ["total", "picture", "resample_in", "inference", "mask_out",
                              "composite", "torch"]}
    # The phases are timed back to back in every round, so that a busy machine shifts them alike.
    for _ in range(repeat):
        t0 = time.perf_counter()
        p.remove(arr, session=session)
        t1 = time.perf_counter()
        picture = Image.fromarray(arr)
        t2 = time.perf_counter()
        f = session.normalize(picture, mean, std, (320, 320))
        t3 = time.perf_counter()
        inner.run(None, f)
        t4 = time.perf_counter()
        mask = session.predict(picture)[0]
        t5 = time.perf_counter()
        cut = p.naive_cutout(picture, mask)
        np.asarray(cut)
        t6 = time.perf_counter()
        with torch.no_grad():
            net(x)
        t7 = time.perf_counter()
        phases["total"].append(t1 - t0)
        phases["picture"].append(t2 - t1)
        phases["resample_in"].append(t3 - t2)
        phases["inference"].append(t4 - t3)
        phases["mask_out"].append((t5 - t4) - (t4 - t2))  # predict minus its normalize and run
        phases["composite"].append(t6 - t5)
        phases["torch"].append(t7 - t6)
    med = {k: float(np.median(v)) for k, v in phases.items()}
    print("remove, kept session, 1024 x 768 RGB array (median of %d rounds)" % repeat)
    print("  total per call                                  %.3f s" % med["total"])
    print("  inference, OpenCV DNN                           %.3f s" % med["inference"])
    print("  inference, torch %s (%d threads)          %.3f s" % (torch.__version__,
                                                                 torch.get_num_threads(), med["torch"]))
    print("  resampling in: convert, Lanczos to 320x320, tensor  %.4f s" % med["resample_in"])
    print("  resampling out: mask read-out, Lanczos to 1024x768  %.4f s" % max(0.0, med["mask_out"]))
    print("  compositing: naive_cutout + array                   %.4f s" % med["composite"])
    print("  array -> picture                                    %.4f s" % med["picture"])


MATTING_CHILD = r"""
import sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import bench_pellisar as b
from morvane import pellisar as p
img, mask = b.soft_disc_picture(1000, 1000, 300, float(sys.argv[3]))
arr = np.array(img) / 255.0
t = time.perf_counter()
out = p.alpha_matting_cutout(img, mask, 240, 10, 10)
total = time.perf_counter() - t
import scipy.ndimage as nd
m = np.array(mask)
fg = nd.binary_erosion(m > 240, structure=np.ones((10, 10)))
bg = nd.binary_erosion(m < 10, structure=np.ones((10, 10)), border_value=1)
trimap = np.full(m.shape, 0.5); trimap[fg] = 1; trimap[bg] = 0
t = time.perf_counter(); alpha = p.estimate_alpha_cf(arr, trimap); t_alpha = time.perf_counter() - t
t = time.perf_counter(); p.estimate_foreground_ml(arr, alpha); t_fg = time.perf_counter() - t
unknown = (trimap == 0.5).mean()
# VmHWM, not ru_maxrss: the latter survives exec and would report the parent's peak.
hwm = [l for l in open("/proc/self/status") if l.startswith("VmHWM")][0].split()[1]
print("%.4f %.4f %.4f %.4f %.1f" % (unknown, total, t_alpha, t_fg, int(hwm) / 1024))
"""


def bench_matting():
    print("alpha matting, 1000 x 1000 picture, erode size 10 (own process for the peak)")
    for soft in [8.0, 18.0, 30.0]:
        out = subprocess.run([sys.executable, "-c", MATTING_CHILD, str(ROOT / "src"),
                              str(ROOT / "bench"), str(soft)],
                             capture_output=True, text=True, check=True).stdout.split()
        unknown, total, t_alpha, t_fg, rss = map(float, out)
        print("  undecided %.1f %%: alpha_matting_cutout %.3f s (alpha %.3f s, foreground %.3f s),"
              " peak RSS %.0f MB" % (unknown * 100, total, t_alpha, t_fg, rss))


OPEN_CHILD = r"""
import os, sys, time
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(sys.argv[1], "..", "bench"))
import cv2
from worker_memory import hwm_kb, workers_hwm_kb
from morvane import pellisar as p
how, path = sys.argv[2], sys.argv[3]
t = time.perf_counter()
if how == "opencv":
    kept = cv2.dnn.readNetFromONNX(path)
else:
    kept = p.ort.InferenceSession(path)
elapsed = time.perf_counter() - t
# The session's worker process counts with this one: the peaks of both, added.
peak = hwm_kb() + workers_hwm_kb()
print("%.4f %.1f" % (elapsed, peak / 1024))
"""


def bench_open(model_path, repeat):
    """Each open in a fresh process that has imported the same modules, the two kinds alternated
    so that a busy machine slows both alike."""
    figures = {"opencv": [], "session": []}
    for _ in range(repeat):
        for how in figures:
            out = subprocess.run([sys.executable, "-c", OPEN_CHILD, str(ROOT / "src"), how, str(model_path)],
                                 capture_output=True, text=True, check=True).stdout.split()
            figures[how].append(tuple(map(float, out)))
    size_mb = pathlib.Path(model_path).stat().st_size / 1e6
    print("opening the %.1f MB model, fresh processes, alternated (median of %d; range)" % (size_mb, repeat))
    print("  %-31s %-22s %s" % ("", "open time", "peak RSS (caller + worker)"))
    med = {}
    for how, label in [("opencv", "cv2.dnn.readNetFromONNX"), ("session", "pellisar.ort.InferenceSession")]:
        times, peaks = zip(*figures[how])
        med[how] = (float(np.median(times)), float(np.median(peaks)))
        print("  %-31s %.3f s (%.3f-%.3f)  %.0f MB (%.0f-%.0f)" % (
            label, med[how][0], min(times), max(times), med[how][1], min(peaks), max(peaks)))
    print("  %-31s %.2fx %-16s %.2fx" % ("session / OpenCV", med["session"][0] / med["opencv"][0], "",
                                          med["session"][1] / med["opencv"][1]))


def bench_new_session(model_path, repeat, home):
    target = pathlib.Path(home) / "u2net.onnx"
    target.write_bytes(pathlib.Path(model_path).read_bytes())
    digest = hashlib.md5(target.read_bytes()).hexdigest()
    p._model_digests["u2net"] = digest
    os.environ["U2NET_HOME"] = home
    p.new_session("u2net")
    cached, _ = best_of(lambda: p.new_session("u2net"), repeat)
    tick = [0]

    def uncached():
        tick[0] += 1
        os.utime(target, ns=(tick[0] * 1_000_000_000, tick[0] * 1_000_000_000))  # new stat key
        p.new_session("u2net")

    fresh, _ = best_of(uncached, repeat)
    size_mb = target.stat().st_size / 1e6
    print("new_session('u2net') with the %.1f MB file present (best of %d)" % (size_mb, repeat))
    print("  digest cached     %.3f s" % cached)
    print("  digest computed   %.3f s" % fresh)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default="u2net", choices=["u2net", "u2netp", "tiny"])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", choices=["open", "matting", "remove", "new_session"])
    args = parser.parse_args()
    import make_u2net_onnx as maker
    with tempfile.TemporaryDirectory(prefix="u2net-bench-") as folder:
        run(maker, args, pathlib.Path(folder))


def run(maker, args, folder):
    path = folder / (args.model + ".onnx")
    t = time.perf_counter()
    net = maker.export(args.model, path)
    print("exported %s stand-in (%.1f MB) in %.1f s" % (args.model, path.stat().st_size / 1e6,
                                                        time.perf_counter() - t))
    wanted = lambda part: args.only in (None, part)  # noqa: E731
    if wanted("open"):
        bench_open(path, args.repeat)
    if wanted("matting"):
        bench_matting()
    if wanted("remove"):
        bench_remove(path, net, args.repeat)
    if wanted("new_session"):
        home = folder / "home"
        home.mkdir()
        bench_new_session(path, args.repeat, str(home))


if __name__ == "__main__":
    main()
