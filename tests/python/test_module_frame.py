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
from child_process import REPO, run_child  # noqa: E402
from test_hostile_inputs import torch_home  # noqa: E402,F401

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
    # OpenCV's own binding makes that copy unchecked and crashes on the null array.
    "BlobDetector": (BIG + "from morvane import image\nimage.BlobDetector(10, 500)(big)",
                     BIG + "np.ascontiguousarray(big)"),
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


# Arrays that are views: each function gives on the view what it gives on its C-contiguous copy
# (the erosion, SciPy's, the input itself for a 1 x 1 structure). The child runs with
# MALLOC_PERTURB_, so a read of a copy already freed changes the numbers.
VIEWS = {"transposed": "a.T", "strided": "a[::2, ::2]", "reversed": "a[::-1, ::-1]",
         "Fortran-ordered": "np.asfortranarray(a)"}
ON_VIEWS = """
from morvane import image, pellisar
rng = np.random.RandomState(7)
mask, grey = (view(a) for a in (rng.rand(78, 74) > 0.3, (rng.rand(78, 74) * 255).astype(np.uint8)))
assert not grey.flags.c_contiguous
kept = pellisar.binary_erosion(mask, np.ones((1, 1), bool), 1, border_value=1)
assert (kept == mask).all(), (kept.sum(), mask.sum())
blobs = lambda g: [(k.pt, k.size) for k in image.BlobDetector(4, 500)(g)]
steps = {
    "post_process": pellisar.post_process,
    "find_contours": lambda g: [c.tolist() for c in image.find_contours(g)],
    "rotate": lambda g: image.rotate_image_around_center_with_theta(g, (18, 19), 30),
    "overlay": lambda g: image.overlay_heatmap_on_image(g, g),
    "align_img": lambda g: image.align_img(g, [[2, 3], [30, 1], [33, 35], [1, 30]], 32),
    "BlobDetector": blobs,
}
for name, step in steps.items():
    got, want = step(grey), step(np.ascontiguousarray(grey))
    assert np.array_equal(np.asarray(got, dtype=object), np.asarray(want, dtype=object)), name
"""


@pytest.mark.parametrize("kind", VIEWS)
def test_views_give_what_their_contiguous_copies_give(tmp_path, kind):
    result, _ = run_child(f"import numpy as np\nview = lambda a: {VIEWS[kind]}\n" + ON_VIEWS, tmp_path,
                          {"MALLOC_PERTURB_": "165"})
    assert result == "RETURNED", result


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


# Texts holding a lone surrogate, as os.listdir gives for names that are not UTF-8: each goes where
# the steps it stands for take it. A name looked up in a table is one the table lacks; a path is
# printed by Python's print, under sys.stdout's own error handler, and used as the file system
# names it; a device is parsed by torch.
STAND_IN_DETECTOR = f"""
import os, sys
os.symlink({str(REPO / "tools" / "yolov5")!r}, "yolov5")
sys.path.insert(0, {str(REPO / "tools" / "testmodels")!r})
import make_detector_models as makers
makers.save_torchscript(makers.fixed_output_net([[0, 0, 1, 1, 0, 0, 0]]), "det.torchscript")
"""
NOT_FOUND = "import os\nprint('train set feature file not exists: {}'.format(os.path.join({})))"
SURROGATE_TEXTS = {
    "ADet arch": ("from morvane import kestrune\nkestrune.ADet(arch='b0\\udcff', save_path='res')",
                  None, "RAISED ValueError: model_name should be one of"),
    "ADet save_path": ("from morvane import kestrune\nkestrune.ADet(save_path='r\\udcff')",
                       NOT_FOUND.format("{}", "'r\\udcff', 'model_pkl_efficientnet-b0', 'train_rfid.pkl'"), None),
    "ADet class_name": ("from morvane import kestrune\nkestrune.ADet(save_path='r', class_name='c\\udcff')",
                        NOT_FOUND.format("{}", "'r', 'model_pkl_efficientnet-b0', 'train_c\\udcff.pkl'"), None),
    "ADet save_path of a stored model": (
        "import os, pickle\nfolder = os.path.join('r\\udcff', 'model_pkl_efficientnet-b0')\nos.makedirs(folder)\n"
        "with open(os.path.join(folder, 'train_rfid.pkl'), 'wb') as f:\n"
        "    pickle.dump([np.zeros((4, 2), np.float32), np.zeros((4, 2, 2), np.float32)], f)\n"
        "from morvane import kestrune\nassert kestrune.ADet(save_path='r\\udcff').mean.shape == (4, 2)",
        "import os\nprint('load train set feat file from %s' % os.path.join('r\\udcff', 'model_pkl_efficientnet-b0', "
        "'train_rfid.pkl'))", None),
    "train arch": ("import sys\nsys.argv = ['train']\nfrom morvane import vorndal\n"
                   "vorndal.train('data', 'res', arch='b0\\udcff')",
                   None, "RAISED ValueError: model_name should be one of"),
    "Detector ad_ckpt_path": (STAND_IN_DETECTOR + "from morvane import tamberlin\n"
                              "tamberlin.Detector('p\\udcff', 'b0', 'det.torchscript', {'names': ['a']}, 'cpu')",
                              NOT_FOUND.format("{}", "'p\\udcff', 'model_pkl_efficientnet-b0', 'train_rfid.pkl'"),
                              None),
    "Detector ad_ckpt_arch": (STAND_IN_DETECTOR + "from morvane import tamberlin\n"
                              "tamberlin.Detector('p', 'b0\\udcff', 'det.torchscript', {'names': ['a']}, 'cpu')",
                              None, "RAISED ValueError: model_name should be one of"),
    "Brisca device": (STAND_IN_DETECTOR + "from morvane import brisca\n"
                      "brisca.Brisca('det.torchscript', device='cpu\\udcff')",
                      "import torch\ntorch.zeros(1).to('cpu\\udcff')", None),
    "new_session name": ("from morvane import pellisar\npellisar.new_session('u2\\udcff')",
                         None, "RAISED AssertionError: Choose between u2net"),
}


@pytest.mark.parametrize("stdout_errors", ["strict", "surrogateescape"])
@pytest.mark.parametrize("name", SURROGATE_TEXTS)
def test_text_with_a_lone_surrogate_goes_where_its_steps_take_it(tmp_path, torch_home, name, stdout_errors):
    ours, reference, outcome = SURROGATE_TEXTS[name]
    env = {"TORCH_HOME": str(torch_home), "PYTHONIOENCODING": f"utf-8:{stdout_errors}"}
    if reference is not None:
        outcome, _ = run_child(reference, tmp_path, env, errors="backslashreplace")
        outcome = outcome.split(":")[0]
    result, _ = run_child("import numpy as np\n" + ours, tmp_path, env, errors="backslashreplace")
    assert result.startswith(outcome) and "Unable to cast" not in result, (result, outcome)
