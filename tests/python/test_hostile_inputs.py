"""Hostile files, paths and sizes: each case runs in a child interpreter, so that a crash fails the
case instead of pytest; each asserts the clear error and that nothing outside its place changed."""
import os
import pathlib
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools" / "testmodels"))
import make_efficientnet_weights as weights  # noqa: E402

# The child prints the raised error's type and message; the peak resident size shows memory bombs.
CHILD = """
import resource, sys
sys.path.insert(0, {src!r})
try:
{body}
    print("RETURNED")
except BaseException as e:
    print("RAISED %s: %s" % (type(e).__name__, e))
print("PEAK_KB %d" % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def run_child(body, cwd, env=None):
    code = CHILD.format(src=str(REPO / "src"), body=textwrap.indent(textwrap.dedent(body), "    "))
    proc = subprocess.run([sys.executable, "-c", code], cwd=cwd, env={**os.environ, **(env or {})},
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"child died with {proc.returncode}: {proc.stderr[-2000:]}"
    lines = proc.stdout.splitlines()
    return next(line for line in lines if line.startswith(("RAISED", "RETURNED"))), \
        int(lines[-1].split()[1]) * 1024


def snapshot(folder):
    """Every entry below `folder` with its kind and content, links not followed."""
    out = {}
    for p in sorted(pathlib.Path(folder).rglob("*")):
        out[str(p.relative_to(folder))] = (os.readlink(p) if p.is_symlink() else
                                           p.read_bytes() if p.is_file() else "dir")
    return out


@pytest.fixture(scope="module")
def torch_home(tmp_path_factory):
    home = tmp_path_factory.mktemp("torch_home")
    weights.write_weights(home, "b0", seed=1)
    return home


# ---- train feature file -------------------------------------------------------------------------

class _Reduced:
    """Pickles as the given reduce tuple: a hand-made NumPy array record."""
    def __init__(self, *reduce):
        self.reduce = reduce

    def __reduce__(self):
        return self.reduce


_reconstruct = np.core.multiarray._reconstruct
GIB = 2 ** 30

TRAIN_FILES = {
    # Zero-itemsize items: the tensor library divides by the item size.
    "zero itemsize": (pickle.dumps([np.empty(3, "V0")] * 2), "TypeError", "numeric arrays only"),
    # 2 x 2 GiB declared by _reconstruct, with no data in the file.
    "size without data": (pickle.dumps([_Reduced(_reconstruct, (np.ndarray, (2 * GIB,), b"b"))] * 2),
                          "UnpicklingError", "bytes over 0 bytes of data"),
    # An object array whose state lists fewer items than its shape: NumPy reads past the list.
    "short object list": (pickle.dumps([_Reduced(_reconstruct, (np.ndarray, (0,), b"b"),
                                                 (1, (1000,), np.dtype("O"), False, [1]))] * 2),
                          "TypeError", "numeric arrays only"),
}


@pytest.mark.parametrize("reader", ["ADet", "Detector"])
@pytest.mark.parametrize("case", list(TRAIN_FILES))
def test_hostile_train_feature_file(tmp_path, torch_home, case, reader):
    content, error, fragment = TRAIN_FILES[case]
    folder = tmp_path / "res" / "model_pkl_efficientnet-b0"
    folder.mkdir(parents=True)
    (folder / "train_rfid.pkl").write_bytes(content)
    before = snapshot(tmp_path)
    call = ("from morvane import kestrune; kestrune.ADet(save_path='res')" if reader == "ADet" else
            "from morvane import tamberlin; tamberlin.Detector('res', 'b0', 'none.torchscript', None, 'cpu')")
    result, peak = run_child(call, tmp_path, {"TORCH_HOME": str(torch_home)})
    assert result.startswith(f"RAISED {error}") and fragment in result, result
    assert peak < 2 * GIB
    assert snapshot(tmp_path) == before
