"""Paths from Python into C and C++: every module takes them as the interpreter's file functions
do (str, bytes, path objects; non-UTF-8 names as their bytes) and refuses an embedded NUL with
ValueError before anything on disk is touched."""
import hashlib
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image

from morvane import other

# (module, setup run in an empty working folder, call with a NUL in one of its paths).
NUL_CASES = {
    "make_path_if_not_exist": ("other", "", "other.make_path_if_not_exist('a\\0b')"),
    "remove_make_path": ("other", "", "other.remove_make_path('proj\\0/results')"),
    "copy_move_file source": ("other", "open('src.txt', 'w').write('x')",
                              "other.copy_move_file('src.txt\\0x', 'dst.txt')"),
    "copy_move_file target": ("other", "open('src.txt', 'w').write('x')",
                              "other.copy_move_file('src.txt', 'e\\0f')"),
    "load_image": ("image", "import cv2, numpy as np; cv2.imwrite('pic.png', np.zeros((2, 2), np.uint8))",
                   "image.load_image('pic.png\\0x')"),
    "save_image": ("image", "import numpy as np",
                   "image.save_image('out.png\\0x', np.zeros((2, 2), np.uint8))"),
    "MVTecDataset": ("vorndal",
                     "import os; os.makedirs('root/rfid/train/good'); open('root/rfid/train/good/a.png', 'wb')",
                     "vorndal.MVTecDataset('root\\0x', class_name='rfid')"),
    "InferenceSession": ("pellisar", "open('model.onnx', 'wb')",
                         "pellisar.ort.InferenceSession('model.onnx\\0x')"),
    "Brisca": ("brisca", f"import os; os.symlink({os.path.join(os.path.dirname(__file__), '..', '..', 'tools', 'yolov5')!r}, 'yolov5'); "
                         "open('weights.pt', 'wb')",
               "brisca.Brisca('weights.pt\\0x', device='cpu')"),
}

CHILD = """
import os, resource, sys
os.chdir(sys.argv[1])
from morvane import {module}
{setup}

def tree():
    return sorted((root, sorted(dirs), sorted(files)) for root, dirs, files in os.walk("."))

before = tree()
# A call that loses itself (a path cut at the NUL can make a removal recurse without end) stops
# at 2 GB more address space instead of at the machine's memory.
with open("/proc/self/statm") as f:
    pages = int(f.read().split()[0])
limit = pages * os.sysconf("SC_PAGE_SIZE") + (2 << 30)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    {call}
except ValueError as e:
    assert str(e) == "embedded null byte", repr(e)
else:
    raise SystemExit("no error")
assert tree() == before, (before, tree())
print("ok")
"""


@pytest.mark.parametrize("case", NUL_CASES)
def test_embedded_nul_is_refused_before_anything_is_touched(case, tmp_path, repo_root):
    module, setup, call = NUL_CASES[case]
    code = textwrap.dedent(CHILD).format(module=module, setup=setup, call=call)
    env = dict(os.environ, PYTHONPATH=str(repo_root / "src"))
    result = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True,
                            text=True, timeout=300, env=env)
    assert result.returncode == 0 and result.stdout.strip().endswith("ok"), result.stderr[-3000:]


# ---- names that are not UTF-8 ----

NAME = b"caf\xe9"  # Latin-1 "café": a name os.listdir gives back as "caf\udce9"


@pytest.fixture(params=["bytes", "surrogate-escaped str"])
def form(request):
    return (lambda p: p) if request.param == "bytes" else os.fsdecode


def test_make_path_if_not_exist_takes_non_utf8_names(tmp_path, form):
    target = os.path.join(os.fsencode(tmp_path), NAME, b"sub")
    other.make_path_if_not_exist(form(target))
    assert os.path.isdir(target)
    reference = os.path.join(os.fsencode(tmp_path), b"ref" + NAME, b"sub")
    os.makedirs(reference)
    assert os.stat(target).st_mode == os.stat(reference).st_mode


def test_remove_make_path_takes_non_utf8_names(tmp_path, form):
    folder = os.path.join(os.fsencode(tmp_path), NAME)
    os.makedirs(os.path.join(folder, NAME))
    open(os.path.join(folder, NAME + b".txt"), "w").close()
    other.remove_make_path(form(folder))
    assert os.listdir(folder) == []


def test_copy_move_file_takes_non_utf8_names(tmp_path, form):
    base = os.fsencode(tmp_path)
    source = os.path.join(base, NAME + b".txt")
    with open(source, "wb") as f:
        f.write(b"content")
    os.chmod(source, 0o640)
    other.copy_move_file(form(source), form(os.path.join(base, b"copy-" + NAME)))
    shutil.copy(source, os.path.join(base, b"reference"))
    for made in [b"copy-" + NAME, b"reference"]:
        with open(os.path.join(base, made), "rb") as f:
            assert f.read() == b"content"
        assert os.stat(os.path.join(base, made)).st_mode == os.stat(source).st_mode
    os.mkdir(os.path.join(base, NAME))
    other.copy_move_file(form(source), form(os.path.join(base, NAME)))
    assert os.listdir(os.path.join(base, NAME)) == [NAME + b".txt"]


def test_errors_name_non_utf8_paths_as_the_file_system_decodes_them(tmp_path, form):
    missing = os.path.join(os.fsencode(tmp_path), b"missing-" + NAME)
    with pytest.raises(FileNotFoundError) as info:
        other.copy_move_file(form(missing), form(os.path.join(os.fsencode(tmp_path), b"x")))
    assert info.value.filename == os.fsdecode(missing)


@pytest.mark.parametrize("fn, args", [(other.make_path_if_not_exist, (3,)),
                                      (other.copy_move_file, ("a", 2.5))])
def test_other_types_are_refused_as_os_fspath_refuses_them(fn, args):
    with pytest.raises(TypeError) as info:
        fn(*args)
    with pytest.raises(TypeError) as reference:
        os.fspath(args[-1])
    assert str(info.value) == str(reference.value)


def test_image_files_take_non_utf8_names(tmp_path):
    from morvane import image
    picture = np.arange(12, dtype=np.uint8).reshape(3, 4)
    name = os.fsdecode(os.path.join(os.fsencode(tmp_path), NAME + b".png"))
    image.save_image(name, picture)
    np.testing.assert_array_equal(image.load_image(name, "grey"), picture)
    assert os.listdir(tmp_path) == [os.fsdecode(NAME + b".png")]


def test_dataset_lists_a_non_utf8_root(tmp_path):
    from morvane import vorndal
    root = os.path.join(os.fsencode(tmp_path), NAME)
    good = os.path.join(root, b"rfid", b"train", b"good")
    os.makedirs(good)
    Image.new("RGB", (4, 4)).save(os.fsdecode(os.path.join(good, NAME + b".png")))
    ds = vorndal.MVTecDataset(os.fsdecode(root), class_name="rfid", resize=4)
    assert ds.x == [os.fsdecode(os.path.join(good, NAME + b".png"))]
    assert ds[0][0].shape == (3, 4, 4)


def test_model_folder_may_have_a_non_utf8_name(tmp_path, monkeypatch, repo_root):
    from morvane import pellisar
    sys.path.insert(0, str(repo_root / "tools" / "testmodels"))
    import make_u2net_onnx as maker
    home = os.path.join(os.fsencode(tmp_path), NAME)
    os.makedirs(home)
    model = os.path.join(home, b"u2netp.onnx")
    maker.export("tiny", tmp_path / "exported.onnx")  # the exporter itself takes UTF-8 names only
    os.rename(tmp_path / "exported.onnx", model)
    with open(model, "rb") as f:
        monkeypatch.setitem(pellisar._model_digests, "u2netp", hashlib.md5(f.read()).hexdigest())
    monkeypatch.setenv("U2NET_HOME", os.fsdecode(home))
    session = pellisar.new_session("u2netp")
    assert session.predict(Image.new("RGB", (8, 8)))[0].size == (8, 8)
