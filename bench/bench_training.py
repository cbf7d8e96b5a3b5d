"""Training-run figures: statistics speed against the NumPy loop, peak memory of a whole run,
and feature-extraction throughput.

    /usr/bin/python3 bench/bench_training.py --build build-training [--images 200] [--skip-numpy]

Figures are printed; nothing is asserted.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "src"))
sys.path.insert(0, str(REPO / "tools" / "testmodels"))

CHANNELS = {"b0": 176, "b4": 248}


def numpy_loop(embedding, positions):
    """The per-position loop the C++ statistics replace: np.cov + 0.01 I + np.linalg.inv."""
    c = embedding.shape[1]
    identity = np.identity(c)
    out = np.empty((positions, c, c), np.float32)
    for i in range(positions):
        out[i] = np.linalg.inv(np.cov(embedding[:, :, i], rowvar=False) + 0.01 * identity)
    return out


def bench_statistics(binary, images, skip_numpy):
    print(f"== statistics, N = {images}, 1024 positions (32 x 32)")
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        for arch, c in CHANNELS.items():
            # Correlated channels, as block outputs are.
            mixing = rng.standard_normal((c, c)).astype(np.float32) / np.sqrt(c)
            base = rng.standard_normal((images, 1024, c)).astype(np.float32)
            embedding = np.ascontiguousarray(np.einsum("npc,cd->ndp", base, mixing), np.float32)
            emb_path, out_path = os.path.join(tmp, "emb.f32"), os.path.join(tmp, "cov.f32")
            embedding.tofile(emb_path)
            run = subprocess.run([binary, str(images), str(c), "1024", emb_path, out_path],
                                 capture_output=True, text=True, check=True)
            line = run.stdout.strip()
            cpp_seconds = float(line.split(": ")[1].split(" s")[0])
            print(f"{arch} C={c}: C++ {line}")
            if skip_numpy:
                continue
            start = time.perf_counter()
            expected = numpy_loop(embedding, 1024)
            numpy_seconds = time.perf_counter() - start
            got = np.fromfile(out_path, np.float32).reshape(1024, c, c)
            scale = np.abs(expected).max()
            print(f"{arch} C={c}: NumPy loop {numpy_seconds:.3f} s; speed-up {numpy_seconds / cpp_seconds:.1f}x; "
                  f"max |diff| / max |cov_inv| = {np.abs(got - expected).max() / scale:.2e}")


def write_tree(root, images):
    from PIL import Image
    good = root / "rfid" / "train" / "good"
    good.mkdir(parents=True)
    rng = np.random.default_rng(1)
    for i in range(images):
        pixels = np.clip(180 + rng.normal(0, 20, (128, 128)), 0, 255).astype(np.uint8)
        Image.fromarray(pixels, "L").save(good / f"{i:04d}.png")


def status_kib(field):
    """VmRSS (now) or VmHWM (peak) of this process; unlike ru_maxrss, the peak does not carry over
    the parent's from before exec."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def child_run(data, out, arch):
    """Runs one training in this process and prints its memory figures (kilobytes)."""
    import torch
    from morvane import vorndal
    sys.argv = ["train"]
    before = status_kib("VmRSS")
    start = time.perf_counter()
    vorndal.train(data, out, batch_size=32, resize=128, arch=arch)
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM")
    print(f"RESULT {before} {peak} {seconds:.2f} {torch.get_num_threads()}")


def bench_memory(images):
    """Peak resident growth of whole runs over N and 2N images: the difference isolates what the
    run holds per image (the fixed part is the network, its activations for one batch and the
    statistics)."""
    from make_efficientnet_weights import write_weights
    print(f"== whole training run at 128, batch 32: N = {images} and {2 * images} images")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        write_tree(tmp / "data", 2 * images)
        write_tree(tmp / "half", images)
        env = dict(os.environ, TORCH_HOME=str(tmp / "torch"))
        for arch, c in CHANNELS.items():
            write_weights(tmp / "torch", arch)
            growth = {}
            for n, data in ((images, tmp / "half"), (2 * images, tmp / "data")):
                run = subprocess.run([sys.executable, __file__, "--child", str(data), str(tmp / "out"), arch],
                                     capture_output=True, text=True, env=env, check=True)
                before, peak, seconds, threads = run.stdout.strip().splitlines()[-1].split()[1:]
                growth[n] = (int(peak) - int(before)) * 1024
                print(f"{arch} N={n}: run {float(seconds):.1f} s on {threads} threads, "
                      f"peak RSS growth {growth[n] / 2**20:.0f} MiB")
            per_n = images * c * 32 * 32 * 4
            weights = os.path.getsize(next((tmp / "torch" / "hub" / "checkpoints").glob(f"efficientnet-{arch}-*")))
            model = weights + 1024 * c * c * 4 + 1024 * c * 4
            beyond = ", ".join(f"N={n}: {(g - model) / (per_n * n // images):.2f}" for n, g in growth.items())
            print(f"{arch}: model (weights and statistics) {model / 2**20:.0f} MiB, embedding of N images "
                  f"{per_n / 2**20:.0f} MiB; growth beyond the model in embeddings: {beyond}; "
                  f"from N to 2N the peak grows by {(growth[2 * images] - growth[images]) / per_n:.2f} x the added "
                  f"embedding")


def bench_extraction():
    import torch
    from make_efficientnet_weights import write_weights
    from morvane import vorndal
    print("== feature extraction, batches of 32 x 3 x 128 x 128")
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["TORCH_HOME"] = tmp
        for arch, blocks in {"b0": [3, 5, 11], "b4": [3, 7, 17]}.items():
            write_weights(tmp, arch)
            model = vorndal.EfficientNetModified.from_pretrained(f"efficientnet-{arch}").eval()
            x = torch.randn(32, 3, 128, 128)
            block_num = torch.tensor(blocks)
            with torch.no_grad():
                model.extract_features(x, block_num)
                start = time.perf_counter()
                for _ in range(5):
                    model.extract_features(x, block_num)
                seconds = (time.perf_counter() - start) / 5
            print(f"{arch}: {32 / seconds:.0f} images/s ({seconds * 1e3:.0f} ms per batch, "
                  f"{torch.get_num_threads()} threads)")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child_run(*sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build folder holding bench/training_statistics")
    parser.add_argument("--images", type=int, default=200)
    parser.add_argument("--skip-numpy", action="store_true", help="leave out the slow NumPy baseline")
    args = parser.parse_args()
    binary = REPO / args.build / "bench" / "training_statistics" / "bench_training_statistics"
    bench_statistics(str(binary), args.images, args.skip_numpy)
    bench_extraction()
    bench_memory(args.images)


if __name__ == "__main__":
    main()
