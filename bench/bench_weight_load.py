"""Figures of a pretrained-weight load: from_pretrained of b0 and b4 against torch.load of the same
file, each timed in one process and measured for its peak memory in a fresh one.

Usage: bench_weight_load.py [--repeat N] [--legacy]
The weight files are seeded random ones written by tools/testmodels/make_efficientnet_weights.py
into a temporary TORCH_HOME; nothing is fetched.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "testmodels"))

import make_efficientnet_weights as weights  # noqa: E402

# The child builds the network once, then loads the file `repeat` times and prints its best time
# and the growth of its peak resident size over its size before the first load.
CHILD = """
import sys, time
sys.path.insert(0, {src!r})
import torch
from morvane import kestrune

def kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])

def load():
    if {how!r} == "torch.load":
        torch.load({path!r}, map_location="cpu", weights_only=True)
    else:
        kestrune.EfficientNetModified.from_pretrained("efficientnet-" + {arch!r})

kestrune.EfficientNetModified.from_name("efficientnet-" + {arch!r})  # the library and its allocations warm
before = kib("VmRSS:")
best = float("inf")
for _ in range({repeat}):
    start = time.perf_counter()
    load()
    best = min(best, time.perf_counter() - start)
print(best, kib("VmHWM:") - before)
"""


def measure(home, arch, path, how, repeat):
    env = {**os.environ, "TORCH_HOME": str(home)}
    run = lambda n: subprocess.run(  # noqa: E731
        [sys.executable, "-c", CHILD.format(src=str(ROOT / "src"), how=how, arch=arch, path=str(path), repeat=n)],
        env=env, capture_output=True, text=True, check=True).stdout.splitlines()[-1].split()
    best, _ = run(repeat)
    _, peak = run(1)  # a fresh process: its peak is that of one load
    return float(best), int(peak)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--legacy", action="store_true", help="files in the pre-1.6 torch.save format")
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as home:
        for arch, seed in (("b0", 1), ("b4", 2)):
            path = weights.write_weights(home, arch, seed=seed, legacy=args.legacy)
            size = path.stat().st_size
            print(f"{arch}: file {size / 2 ** 20:.1f} MiB")
            for how in ("torch.load", "from_pretrained"):
                best, peak = measure(home, arch, path, how, args.repeat)
                print(f"  {how:16s} best {best * 1000:7.1f} ms   peak growth {peak / 1024:6.1f} MiB")


if __name__ == "__main__":
    main()
