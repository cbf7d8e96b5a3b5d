"""Call cost of module functions as Python reaches them (the module-function layer forwards each
call to the bound C++ function), on the cheapest functions so that the layer's share shows.

Run: /usr/bin/python3 bench/bench_module_functions.py   (from the repo root)
"""
import os
import sys
import timeit

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
from morvane import image  # noqa: E402

grey = np.zeros((4, 4), np.uint8)
cases = {
    "image.check_is_gray(grey)": lambda: image.check_is_gray(grey),
    "image.check_is_gray(image=grey)": lambda: image.check_is_gray(image=grey),
    "image.crop_image(grey, 0, 0, 2, 2)": lambda: image.crop_image(grey, 0, 0, 2, 2),
}
for label, call in cases.items():
    n = 200_000
    best = min(timeit.repeat(call, number=n, repeat=5)) / n
    print(f"{label:45s} {best * 1e9:8.0f} ns per call")
