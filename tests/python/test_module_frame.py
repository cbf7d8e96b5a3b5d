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


ALIGN = "im1 = np.full((8, 8, 3), 7, np.uint8)\nkp = [[0, 0], [8, 0], [8, 8], [0, 8]]\n"
ALIGN_STEPS = ALIGN + """import cv2
im2 = np.repeat(canvas[..., None], 3, axis=-1)
h = cv2.getPerspectiveTransform(np.float32(kp), np.float32([[0, 0], [32, 0], [32, 32], [0, 32]]))
height, width = im2.shape[:2]
cv2.warpPerspective(im1, h, (width, height))
"""
MASK_STEPS = """import cv2
mask = cv2.drawContours(np.zeros(ref.shape, dtype='uint8'), [], -1, (1, 1, 1), -1)
cv2.cvtColor(mask, cv2.COLOR_BGR2GRAY)
"""
LOGITS = "x = np.zeros((1, 3, 4, 4), np.float32)\n"
MATTING = """from PIL import Image
img, mask = Image.new('RGB', (8, 8)), Image.new('L', (8, 8), 255)
"""
MATTING_STEPS = """from scipy.ndimage import binary_erosion
is_foreground = np.asarray(mask) > 240
structure = None
if size > 0:
    structure = np.ones((size, size), dtype=np.uint8)
binary_erosion(is_foreground, structure=structure)
"""
RESIZE_STEPS = """import warnings, torchvision.transforms as T
from PIL import Image
warnings.simplefilter('ignore')
T.Compose([T.Resize((side, side), Image.ANTIALIAS), T.ToTensor()])(Image.new('RGB', (8, 8)))
"""
COVINV_STEPS = """import torch
e = torch.zeros(2, 3, 6)
np.linalg.inv(np.cov(e[:, :, 0].numpy(), rowvar=False) + 0.01 * np.identity(C))
"""
DUCK = "class Duck:\n    ndim = None\n"
CONCAT_STEPS = DUCK + """img0, img1 = np.zeros((2, 2)), Duck()
if img0.ndim != img1.ndim:
    img0 = np.repeat(img0[..., None], repeats=3, axis=-1)
np.concatenate([img0, img1], axis=0)
"""
WIDE = "class Wide:\n    width, height = 2 ** 31, 1\n"
CROP = "img = np.arange(400, dtype=np.uint8).reshape(20, 20)\nkps = [[1, 1], [9, 2], [8, 9], [2, 8]]\n"


def case(ours, reference, error, fragment=""):
    return ours, reference, error, fragment


def cases(name, setup, ours, reference, values):
    """One function over several values, (value, error, fragment) each; the value fills the `{}`
    of the setup, of our call and of the reference steps."""
    return {f"{name} {value!r}": case(setup.format(value) + ours.format(value),
                                      reference and setup.format(value) + reference.format(value), error, fragment)
            for value, error, fragment in values}


# Per case: our call, the library steps it stands for (None where the library is not on this
# machine), the error both give, and a fragment of our message where the message matters.
ARGUMENT_ERRORS = {
    "align_img canvas height": case(
        ALIGN + "canvas = np.empty((2 ** 31, 0), np.uint8)\nfrom morvane import image\n"
        "image.align_img(im1, kp, 32, canvas)",
        ALIGN_STEPS.replace("canvas[", "np.empty((2 ** 31, 0), np.uint8)["), "error",
        "Can't parse 'dsize'. Sequence item with index 1 has a wrong type"),
    "align_img canvas width": case(
        ALIGN + "from morvane import image\nimage.align_img(im1, kp, 32, np.empty((0, 2 ** 32 + 1), np.uint8))",
        ALIGN_STEPS.replace("canvas[", "np.empty((0, 2 ** 32 + 1), np.uint8)["), "error",
        "Can't parse 'dsize'. Sequence item with index 0 has a wrong type"),
    **cases("mask_from_contours of shape", "ref = type('Ref', (), {{'shape': {}}})()\n",
            "from morvane import image\nimage.mask_from_contours(ref, [])", MASK_STEPS, [
                ((2 ** 31, 0), "error", "2147483648"),
                ((2 ** 40, 2 ** 40, 3), "ValueError", "array is too big")]),
    "array side beyond int": case(
        "from morvane import image\nimage.find_contours(np.zeros((2 ** 32 + 1, 1), np.uint8))",
        None, "error", "4294967297"),
    **cases("log_softmax axis", LOGITS, "from morvane import pellisar\npellisar.log_softmax(x, axis={})",
            "from scipy.special import log_softmax\nlog_softmax(x, axis={})", [
                (1.0, "TypeError", "'float' object cannot be interpreted as an integer"),
                (2 ** 31, "ValueError", "integer won't fit into a C int"),
                (2 ** 63, "OverflowError", ""),
                (True, "TypeError", "")]),
    **cases("alpha_matting_cutout erosion square", MATTING,
            "from morvane import pellisar\npellisar.alpha_matting_cutout(img, mask, 240, 10, {})",
            "size = {}\n" + MATTING_STEPS, [
                (2 ** 31, "MemoryError", ""),
                (2 ** 63, "ValueError", "Maximum allowed dimension exceeded")]),
    # ONNX Runtime takes any false options as the defaults; it is not on this machine.
    **cases("InferenceSession sess_options", "",
            "from morvane import pellisar\npellisar.ort.InferenceSession('absent.onnx', sess_options={})", None, [
                ({"threads": 1}, "TypeError", "SessionOptions"),
                ({}, "NoSuchFile", "")]),
    **cases("from_name num_classes", "",
            "from morvane import kestrune\nkestrune.EfficientNet.from_name('efficientnet-b0', {})",
            "import torch\ntorch.nn.Linear(1280, {})", [
                (None, "TypeError", ""),
                (2 ** 63, "TypeError", ""),
                (2 ** 31, "RuntimeError", "can't allocate memory")]),
    "ADet resize beyond int": case(
        "from morvane import kestrune\nkestrune.ADet(save_path='res', resize=2 ** 31)([np.zeros((8, 8, 3), np.uint8)])",
        "side = 2 ** 31\n" + RESIZE_STEPS, "OverflowError", "signed integer is greater than maximum"),
    "MVTecDataset resize beyond long": case(
        PICTURE_FOLDER + "from morvane import vorndal\n"
        "vorndal.MVTecDataset('data', 'rfid', True, 2 ** 63).transform_x(Image.new('RGB', (8, 8)))",
        "side = 2 ** 63\n" + RESIZE_STEPS, "OverflowError", "Python int too large to convert to C long"),
    "ADet transform giving no tensor": case(
        "from morvane import kestrune\ndet = kestrune.ADet(save_path='res')\ndet.transform_x = lambda pic: 5\n"
        "det([np.zeros((8, 8, 3), np.uint8)])",
        "import torch\ntorch.stack([5])", "TypeError"),
    **cases("calc_covinv C", "C = {}\n",
            "import torch\nfrom morvane import vorndal\nnext(vorndal.calc_covinv(torch.zeros(2, 3, 6), 3, 2, C))",
            COVINV_STEPS, [
                (2 ** 63, "ValueError", "Maximum allowed dimension exceeded"),
                (2 ** 31, "ValueError", "array is too big")]),
    "EfficientNet method on another object": case(
        "from morvane import kestrune\nkestrune.EfficientNet.eval(5)", None, "TypeError", "EfficientNet"),
    "extract_features block number beyond int64": case(
        "import torch\nfrom morvane import kestrune\n"
        "net = kestrune.EfficientNetModified.from_name('efficientnet-b0')\n"
        "assert net.extract_features(torch.zeros(1, 3, 32, 32), [10 ** 30]) == []",
        "assert 1 not in [10 ** 30]", "RETURNED"),
    "align_crop bounds beyond ssize_t": case(
        CROP + "from morvane import brisca\n"
        "got = brisca.Brisca.align_crop(brisca.Brisca.__new__(brisca.Brisca), img, [0, 10 ** 30, 0, 10 ** 30], kps)\n"
        "assert (got == brisca.align_img(img[0:10 ** 30, 0:10 ** 30], kps)).all()",
        CROP + "img[0:10 ** 30, 0:10 ** 30]", "RETURNED"),
    "concatenate_two_image ndim of another type": case(
        DUCK + "from morvane import image\nimage.concatenate_two_image(np.zeros((2, 2)), Duck(), 0)",
        CONCAT_STEPS, "ValueError", "all the input arrays must have same number of dimensions"),
    "get_concat_v picture side beyond int": case(
        WIDE + "from morvane import pellisar\npellisar.get_concat_v(Wide(), Wide())",
        WIDE + "from PIL import Image\nImage.new('RGBA', (Wide.width, Wide.height + Wide.height))",
        "OverflowError", "signed integer is greater than maximum"),
}


@pytest.mark.parametrize("name", ARGUMENT_ERRORS)
def test_caller_value_gets_the_error_of_the_steps_it_stands_for(tmp_path, torch_home, name):
    ours, reference, error, fragment = ARGUMENT_ERRORS[name]
    env = {"TORCH_HOME": str(torch_home)}
    outcome = "RETURNED" if error == "RETURNED" else f"RAISED {error}"
    if reference is not None:
        expected, _ = run_child("import numpy as np\n" + reference, tmp_path, env)
        assert expected.startswith(outcome), expected
    result, _ = run_child("import numpy as np\nfrom PIL import Image\n" + ours, tmp_path, env)
    assert result.startswith(outcome) and fragment in result, result
    assert "Unable to cast" not in result
