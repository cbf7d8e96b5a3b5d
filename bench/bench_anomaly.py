"""Figures of the anomaly model: feature extraction, scoring and the memory of an ADet.

Usage: /usr/bin/python3 bench/bench_anomaly.py [--build build-features] [--threads 4]
Needs the bench_anomaly program (cmake --build <build> --target bench_anomaly) and the kestrune
module. Weights are synthetic (tools/testmodels); the figures do not depend on their values.
"""
import argparse
import os
import pathlib
import pickle
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "testmodels"))
import make_efficientnet_weights as weights  # noqa: E402

BLOCK_NUM = {"b0": [3, 5, 11], "b4": [3, 7, 17]}


def best_ms(repeats, fn):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, (time.perf_counter() - t0) * 1e3)
    return best


def bench_features(exe, threads, tmp):
    print(f"== feature extraction, batch 32 x 3 x 128 x 128, {threads} threads")
    torch.set_num_threads(threads)
    for arch in ("b0", "b4"):
        net = weights.random_network(arch, seed=0)
        plain = pathlib.Path(tmp) / f"{arch}.pt"
        torch.save(dict(net.state_dict()), plain)
        out = pathlib.Path(tmp) / f"{arch}-out.pt"
        print(f"-- {arch}")
        run = subprocess.run([str(exe), "features", str(plain), arch, str(threads), "32", str(out)],
                             check=True, capture_output=True, text=True)
        print(run.stdout, end="")
        cpp = torch.load(out)
        x = cpp[-1]
        with torch.no_grad():
            ms = best_ms(5, lambda: net.extract_features(x, BLOCK_NUM[arch]))
            ref = net.extract_features(x, BLOCK_NUM[arch])
        print(f"python torch eager (all blocks, as extract_features runs them): {ms:.1f} ms")
        for name, outs in (("reference", cpp[:3]), ("folded", cpp[3:6])):
            rel = max(float((a - b).abs().max() / b.abs().max()) for a, b in zip(outs, ref))
            equal = all(torch.equal(a, b) for a, b in zip(outs, ref))
            print(f"   {name}: max relative difference {rel:.2e}, bit-identical: {equal}")


def bench_scoring(exe, threads):
    print(f"== scoring of 8 crops, b0 statistics (1024 x 176 x 176), network excluded, {threads} threads")
    run = subprocess.run([str(exe), "scoring", str(threads), "8", "176"], check=True,
                         capture_output=True, text=True)
    print(run.stdout, end="")
    torch.set_num_threads(threads)
    g = torch.Generator().manual_seed(0)
    P, C = 1024, 176
    emb = torch.randn(8, P, C, generator=g)
    mean = torch.randn(P, C, generator=g)
    cov_inv = torch.randn(P, C, C, generator=g) * 0.05

    def per_crop():
        maps = []
        for row in emb:
            delta = row - mean
            temp = torch.matmul(cov_inv, delta.unsqueeze(-1))
            dist = torch.matmul(delta.unsqueeze(1), temp).squeeze(1).transpose(1, 0).view(1, 32, 32)
            maps.append(torch.nn.functional.interpolate(dist.unsqueeze(1), size=128, mode="bilinear",
                                                        align_corners=False).squeeze().numpy())
        return ((np.asarray(maps) > 1000) * 255).astype(np.uint8)

    ms = best_ms(3, per_crop)
    print(f"python per-crop torch.matmul formula: {ms:.1f} ms "
          f"(memory floor of one cov_inv pass: {cov_inv.numel() * 4 / 1e6:.1f} MB)")


MEMORY_CHILD = r"""
import sys
import numpy, torch
from morvane import kestrune

def kb(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])

open("/proc/self/clear_refs", "w").write("5")  # restart the peak (VmHWM) from the current size
base = kb("VmRSS")
det = kestrune.ADet(save_path=sys.argv[1])
print(base, kb("VmHWM"), kb("VmRSS"))
"""


def bench_memory(tmp):
    print("== peak memory of ADet (b0)")
    home = pathlib.Path(tmp) / "home"
    weight_file = weights.write_weights(home, "b0")
    folder = pathlib.Path(tmp) / "res" / "model_pkl_efficientnet-b0"
    folder.mkdir(parents=True)
    rng = np.random.default_rng(0)
    mean = rng.normal(size=(1024, 176)).astype(np.float32)
    cov_inv = rng.normal(size=(1024, 176, 176)).astype(np.float32)
    with open(folder / "train_rfid.pkl", "wb") as f:
        pickle.dump([mean, cov_inv], f, protocol=pickle.HIGHEST_PROTOCOL)
    weight_bytes = sum(t.numel() * t.element_size()
                       for t in torch.load(weight_file, weights_only=True).values())
    stats_bytes = mean.nbytes + cov_inv.nbytes
    env = dict(os.environ, TORCH_HOME=str(home), PYTHONPATH=str(ROOT / "src"))
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(pathlib.Path(tmp) / "res")], env=env,
                         check=True, capture_output=True, text=True).stdout.split()
    base, peak, kept = (int(v) * 1024 for v in out[-3:])
    total = weight_bytes + stats_bytes
    print(f"weights {weight_bytes / 1e6:.1f} MB + statistics {stats_bytes / 1e6:.1f} MB = {total / 1e6:.1f} MB")
    print(f"ADet(): peak RSS growth {(peak - base) / 1e6:.1f} MB ({(peak - base) / total:.2f}x), "
          f"kept after construction {(kept - base) / 1e6:.1f} MB ({(kept - base) / total:.2f}x)")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=str(ROOT / "build-features"))
    p.add_argument("--threads", type=int, default=4)
    args = p.parse_args()
    exe = pathlib.Path(args.build) / "bench" / "anomaly" / "bench_anomaly"
    with tempfile.TemporaryDirectory() as tmp:
        bench_features(exe, args.threads, tmp)
        bench_scoring(exe, args.threads)
        bench_memory(tmp)


if __name__ == "__main__":
    main()
