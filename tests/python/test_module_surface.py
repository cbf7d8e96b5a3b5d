"""The public functions and classes of every module, as Python code reaches them: each pickles by
reference (so process pools can send it), every function shows its signature, and the training
dataset pickles by value."""
import concurrent.futures
import copy
import importlib
import inspect
import multiprocessing
import pickle
import pydoc
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch
from PIL import Image

MODULES = ["vorndal", "kestrune", "pellisar", "image", "brisca", "tamberlin", "other"]


def public_names(module):
    """The module's own public functions and classes (what it defines, not what it imports)."""
    return [name for name, value in vars(module).items()
            if not name.startswith("_") and callable(value)
            and getattr(value, "__module__", None) == module.__name__]


SURFACE = [(name, attr) for name in MODULES
           for attr in public_names(importlib.import_module("morvane." + name))]
FUNCTIONS = [(name, attr) for name, attr in SURFACE
             if not isinstance(getattr(importlib.import_module("morvane." + name), attr), type)]


def test_every_module_has_public_functions():
    assert {name for name, _ in FUNCTIONS} == set(MODULES) - {"tamberlin"}


@pytest.mark.parametrize("module, name", SURFACE)
def test_pickles_by_reference(module, name):
    obj = getattr(importlib.import_module("morvane." + module), name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(obj, protocol)) is obj
    assert copy.deepcopy(obj) is obj


@pytest.mark.parametrize("module", MODULES)
def test_pickles_under_the_name_it_was_imported_by(module, repo_root):
    code = textwrap.dedent(f"""
        import os, pickle, sys
        sys.path.insert(0, os.path.join({str(repo_root)!r}, "src"))
        import morvane.{module} as a
        sys.path.append(os.path.dirname(a.__file__))
        import {module} as b
        for m in (a, b):
            for name, value in vars(m).items():
                if not name.startswith("_") and callable(value) and value.__module__ == m.__name__:
                    assert pickle.loads(pickle.dumps(value)) is value, (m.__name__, name)
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and result.stdout.strip().endswith("ok"), result.stderr[-3000:]


@pytest.mark.parametrize("module, name", FUNCTIONS)
def test_signature_of_every_function(module, name):
    fn = getattr(importlib.import_module("morvane." + module), name)
    signature = inspect.signature(fn)
    assert "PyCapsule" not in pydoc.render_doc(fn)
    assert f"{name}{signature}\n" in pydoc.render_doc(fn, renderer=pydoc.plaintext)


@pytest.mark.parametrize("module, name, signature", [
    ("image", "align_img", "(im1, kp1, im2_w=128, im2=None, kp2=None)"),
    ("image", "load_image", "(path, mode='BGR')"),
    ("image", "pellisar", "(img, margin=0, convex=False)"),
    ("image", "crop_image", "(image, row_id, column_id, height, width)"),
    ("brisca", "check_bbox_overlapping", "(box1, box2)"),
    ("other", "copy_move_file", "(source, target)"),
    ("pellisar", "post_process", "(mask, /)"),
    ("vorndal", "show_feat_list", "(model, size=(1, 3, 224, 224))"),
])
def test_signatures_give_the_parameters_and_defaults(module, name, signature):
    assert str(inspect.signature(getattr(importlib.import_module("morvane." + module), name))) == signature


def test_functions_without_a_doc_keep_none_and_docs_stay():
    from morvane import image
    assert image.align_img.__doc__ is None
    assert "theta" in image.rotate_image_around_center_with_theta.__doc__


def test_spawned_workers_run_module_functions():
    from morvane import image
    grey, colour = np.zeros((4, 4), np.uint8), np.zeros((4, 4, 3), np.uint8)
    context = multiprocessing.get_context("spawn")
    with context.Pool(2) as pool:
        assert pool.map(image.check_is_gray, [grey, colour, grey]) == [True, False, True]
    quad = np.float32([[0, 0], [3, 0], [3, 3], [0, 3]])
    picture = np.arange(16, dtype=np.uint8).reshape(4, 4)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        result = pool.submit(image.align_img, picture, quad, 4).result()
    np.testing.assert_array_equal(result, image.align_img(picture, quad, 4))


# ---- the training dataset, by value ----

def write_png(path, mode, seed):
    path.parent.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    shape = (12, 10, 3) if mode == "RGB" else (12, 10)
    Image.fromarray(rng.integers(0, 256, shape, dtype=np.uint8), mode).save(path)


@pytest.fixture
def dataset(tmp_path):
    from morvane import vorndal
    root = tmp_path / "rfid"
    for i, kind in enumerate(["good", "good", "scratch", "scratch"]):
        write_png(root / "test" / kind / f"{i}.png", "RGB", i)
        if kind != "good":
            write_png(root / "ground_truth" / kind / f"{i}_mask.png", "L", 10 + i)
    return vorndal.MVTecDataset(str(tmp_path), class_name="rfid", is_train=False, resize=16)


def assert_same_items(a, b):
    assert len(a) == len(b)
    for i in range(len(a)):
        for left, right in zip(a[i], b[i]):
            assert torch.equal(left, right) if torch.is_tensor(left) else left == right


@pytest.mark.parametrize("copy_of", [lambda ds: pickle.loads(pickle.dumps(ds)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_dataset_copies_by_value(dataset, copy_of):
    twin = copy_of(dataset)
    assert twin is not dataset and type(twin) is type(dataset)
    assert (twin.x, twin.y, twin.mask) == (dataset.x, dataset.y, dataset.mask)
    assert_same_items(twin, dataset)


def test_spawned_data_loader_workers_give_the_same_batches(dataset):
    def batches(**workers):
        loader = torch.utils.data.DataLoader(dataset, batch_size=2, **workers)
        return list(loader)
    serial = batches()
    spawned = batches(num_workers=2, multiprocessing_context="spawn")
    assert len(spawned) == len(serial) == 2
    for got, want in zip(spawned, serial):
        for left, right in zip(got, want):
            assert torch.equal(left, right)
