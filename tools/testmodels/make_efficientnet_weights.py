"""Writes seeded random EfficientNet weight files under their published names.

Usage: /usr/bin/python3 tools/testmodels/make_efficientnet_weights.py TORCH_HOME b0 [b4 ...]
       [--seed N] [--legacy]
Writes <TORCH_HOME>/hub/checkpoints/efficientnet-bX-<hash>.pth for each variant: the exact
state-dict keys and shapes of the published files, in the zip format (or the legacy pre-1.6
format with --legacy). The batch-norm statistics are calibrated on random inputs, so activations
stay finite and of order one through every block. From Python: write_weights(torch_home, "b0").
"""
import argparse
import os
import pathlib
import sys

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from efficientnet_reference import ReferenceEfficientNet  # noqa: E402

PUBLISHED = {"b0": "355c32eb", "b1": "f1951068", "b2": "8bb594d6", "b3": "5fb5a3c3",
             "b4": "6ed6700e", "b5": "b6417697", "b6": "c76e70fd", "b7": "dcc49843"}


def file_name(arch):
    return f"efficientnet-{arch}-{PUBLISHED[arch]}.pth"


def random_network(arch, seed=0):
    """A ReferenceEfficientNet with seeded weights and calibrated batch norms, in eval mode."""
    gen_state = torch.random.get_rng_state()
    torch.manual_seed(seed)
    try:
        net = ReferenceEfficientNet(f"efficientnet-{arch}")
        with torch.no_grad():
            for m in net.modules():
                if isinstance(m, torch.nn.BatchNorm2d):
                    m.weight.uniform_(0.5, 1.5)
                    m.bias.uniform_(-0.2, 0.2)
                    m.momentum = None  # cumulative: one calibration batch sets the statistics
            net.train()
            net.extract_entire_features(torch.randn(4, 3, 96, 96))
            for m in net.modules():
                if isinstance(m, torch.nn.BatchNorm2d):
                    m.momentum = 0.01
        return net.eval()
    finally:
        torch.random.set_rng_state(gen_state)


def write_weights(torch_home, arch, seed=0, legacy=False):
    """Writes the weight file of `arch` and returns its path."""
    folder = pathlib.Path(torch_home) / "hub" / "checkpoints"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / file_name(arch)
    state = random_network(arch, seed).state_dict()
    tmp = path.with_name(path.name + ".partial")
    torch.save(state, tmp, _use_new_zipfile_serialization=not legacy)
    os.replace(tmp, path)
    return path


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("torch_home")
    p.add_argument("arch", nargs="+", choices=sorted(PUBLISHED))
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--legacy", action="store_true", help="pre-1.6 torch.save format")
    args = p.parse_args()
    for arch in args.arch:
        print(write_weights(args.torch_home, arch, args.seed, args.legacy))


if __name__ == "__main__":
    main()
