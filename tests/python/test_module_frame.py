"""Every module loads as a package member and as a top-level module in one process; caller values
that the frame converts (arrays it copies, integers and other arguments) fail as the library steps
the functions stand for fail on them."""
import os
import subprocess
import sys
import textwrap

import pytest

MODULES = ["vorndal", "kestrune", "pellisar", "image", "brisca", "tamberlin", "other"]


def run_python(code, cwd):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("name", MODULES)
def test_import_under_two_names_exits_cleanly(name, repo_root):
    result = run_python(f"""
        import sys, os
        sys.path.insert(0, os.path.join({str(repo_root)!r}, "src"))
        import morvane.{name} as a
        sys.path.append(os.path.dirname(a.__file__))
        import {name} as b
        assert a is not b
        assert sorted(n for n in dir(a) if not n.startswith("__")) == \\
               sorted(n for n in dir(b) if not n.startswith("__"))
        print("ok")
    """, cwd=repo_root)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("ok")


# ---- caller values the frame converts ------------------------------------------------------------
# Each case runs in a child interpreter (run_child), ours and, where the machine has them, the
# library steps the function stands for on the same value: the two must raise the same type of
# error, and ours never pybind11's "Unable to cast" RuntimeError.

sys.path.insert(0, os.path.dirname(__file__))
from test_hostile_inputs import run_child, torch_home  # noqa: E402,F401

PICTURE_FOLDER = """
import os
from PIL import Image
os.makedirs('data/rfid/train/good', exist_ok=True)
Image.new('RGB', (4, 4)).save('data/rfid/train/good/a.png')
"""
BIG = "big = np.broadcast_to(np.uint8(7), (100000, 100000, 3))\n"

# A contiguous copy that cannot be made: NumPy's MemoryError, as Pillow meets it.
COPIES = {
    "ADet batch": (BIG + "from morvane import kestrune\nkestrune.ADet(save_path='res')([big] * 2)",
                   BIG + "from PIL import Image\nImage.fromarray(big).convert('RGB')"),
    "transform_x": (PICTURE_FOLDER + BIG + "from morvane import vorndal\n"
                    "vorndal.MVTecDataset('data', 'rfid', True, 8).transform_x(big)",
                    BIG + "from PIL import Image\nImage.fromarray(big).convert('RGB')"),
    "calc_covinv": ("import torch\nfrom morvane import vorndal\n"
                    "next(vorndal.calc_covinv(torch.zeros(()).expand(100000, 100000, 1), 1, 1, 100000))",
                    "import torch\ne = torch.zeros(()).expand(100000, 100000, 1)\n"
                    "np.linalg.inv(np.cov(e[:, :, 0].numpy(), rowvar=False) + 0.01 * np.identity(100000))"),
}


@pytest.mark.parametrize("case", COPIES)
def test_copy_that_cannot_be_made_is_a_memory_error(tmp_path, torch_home, case):
    ours, reference = COPIES[case]
    env = {"TORCH_HOME": str(torch_home)}
    expected, _ = run_child("import numpy as np\n" + reference, tmp_path, env)
    result, peak = run_child("import numpy as np\n" + ours, tmp_path, env)
    assert expected.startswith("RAISED MemoryError") and result.startswith("RAISED MemoryError"), (result, expected)
    assert peak < 2 ** 31
