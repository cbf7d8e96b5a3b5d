"""Rules of one inspection call of morvane.tamberlin.Detector, with stand-in models."""
import importlib
import sys
import types

import cv2
import numpy as np
import pytest

SIDE = 128


def load_tamberlin():
    try:
        return importlib.import_module("morvane.tamberlin")
    except ImportError:
        pass
    # A sibling without its public names yet: satisfy the load with placeholders; every test
    # below substitutes the names it uses.
    placeholders = {
        "brisca": ["Brisca"],
        "kestrune": ["ADet"],
        "image": ["load_image", "show_image", "overlay_heatmap_on_image", "align_img"],
    }
    saved = {name: sys.modules.get(name) for name in placeholders}
    try:
        for name, attrs in placeholders.items():
            module = types.ModuleType(name)
            for attr in attrs:
                setattr(module, attr, None)
            sys.modules[name] = module
        return importlib.import_module("morvane.tamberlin")
    finally:
        for name, module in saved.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module


tamberlin = load_tamberlin()


def score_map(count):
    m = np.zeros((SIDE, SIDE), np.uint8)
    m.flat[:count] = 255
    return m


def quad(i):
    x = 40 + 200 * i
    return np.float32([[x, 60], [x + 150, 70], [x + 140, 200], [x + 5, 190]])


class FakeBrisca:
    """Crops and quads as configured; refuses what the real stage's equalisation refuses."""

    built = []
    crop_count = 2

    def __init__(self, **kwargs):
        FakeBrisca.built.append(kwargs)
        self.frames = []

    def __call__(self, image):
        self.frames.append(image)
        cv2.createCLAHE().apply(image)
        crops = [np.full((SIDE, SIDE, 3), 60 + 40 * i, np.uint8) for i in range(self.crop_count)]
        return crops, [quad(i) for i in range(self.crop_count)], [0] * self.crop_count


class FakeADet:
    built = []
    counts = [0, 0]

    def __init__(self, **kwargs):
        FakeADet.built.append(kwargs)
        self.calls = []

    def __call__(self, crops):
        self.calls.append(crops)
        return [score_map(c) for c in self.counts]


@pytest.fixture
def fakes(monkeypatch):
    FakeBrisca.built, FakeADet.built = [], []
    monkeypatch.setattr(tamberlin, "Brisca", FakeBrisca)
    monkeypatch.setattr(tamberlin, "ADet", FakeADet)
    return monkeypatch


def build():
    return tamberlin.Detector("ckpt", "b0", "det.torchscript", {"names": ["scratch"]}, "cpu")


def photo(rows=480, cols=640, channels=None):
    rng = np.random.default_rng(rows + cols)
    shape = (rows, cols) if channels is None else (rows, cols, channels)
    return rng.integers(0, 256, shape, dtype=np.uint8)


def test_construction_builds_anomaly_model_first_with_keywords(fakes):
    det = build()
    assert FakeADet.built == [{"save_path": "ckpt", "device": "cpu", "arch": "b0"}]
    assert FakeBrisca.built == [{"model_path": "det.torchscript", "device": "cpu",
                                 "anomaly_classes": {"names": ["scratch"]}}]
    assert isinstance(det.ad, FakeADet) and isinstance(det.brisca, FakeBrisca)


def test_failing_anomaly_model_loads_no_detector(fakes):
    class Broken:
        def __init__(self, **kwargs):
            raise UnboundLocalError("block table")

    fakes.setattr(tamberlin, "ADet", Broken)
    with pytest.raises(UnboundLocalError):
        build()
    assert FakeBrisca.built == []
    with pytest.raises(TypeError):
        tamberlin.Detector("ckpt", "b0", "det", None)


@pytest.mark.parametrize("counts,expected", [
    ([], True),
    ([0], True),
    ([0, 0], False),
    ([819, 0], False),
    ([0, 820], True),
    ([0, 820, 5], True),
    ([819, 819, 819], False),
    ([16384, 16384], True),
])
def test_verdict(fakes, counts, expected):
    FakeBrisca.crop_count, FakeADet.counts = len(counts), counts
    det = build()
    flag, bkg = det(photo())
    assert flag == expected
    # Compared with the threshold it is NumPy's boolean; by rule Python's own True.
    assert type(flag) is (np.bool_ if len(counts) > 1 else bool)
    assert len(det.ad.calls) == (1 if counts else 0)
    if counts:
        assert det.ad.calls[0] is not None and len(det.ad.calls[0]) == len(counts)
    assert bkg.shape == (640, 640) and bkg.dtype == np.uint8


@pytest.mark.parametrize("rows,cols", [(480, 640), (480, 1280), (640, 640), (1000, 300)])
def test_photograph_is_stretched_to_the_frame_and_left_unchanged(fakes, rows, cols):
    FakeBrisca.crop_count, FakeADet.counts = 2, [0, 0]
    det = build()
    image = photo(rows, cols)
    before = image.copy()
    flag, bkg = det(image, show=False)
    want = cv2.resize(before, (640, 640))
    np.testing.assert_array_equal(det.brisca.frames[0], want)
    np.testing.assert_array_equal(bkg, want)
    assert bkg is not det.brisca.frames[0]
    np.testing.assert_array_equal(image, before)


def test_three_channel_photograph_is_refused_by_the_keypoint_stage(fakes):
    det = build()
    with pytest.raises(cv2.error):
        det(photo(channels=3))
    assert det.brisca.frames[0].shape == (640, 640, 3) and det.ad.calls == []


def test_keypoint_stage_must_give_crops_and_quads(fakes):
    det = build()
    det.brisca = lambda image: ([],)
    with pytest.raises(ValueError, match="expected at least 2, got 1"):
        det(photo())


def test_keypoint_detector_failure_reaches_the_caller_unchanged(fakes, tmp_path):
    import torch
    from morvane import brisca

    (tmp_path / "yolov5").mkdir()
    (tmp_path / "yolov5" / "hubconf.py").write_text(
        "class Model:\n    def to(self, device):\n        return self\n\n"
        "def custom(path):\n    return Model()\n")
    fakes.chdir(tmp_path)
    det = build()
    det.brisca = brisca.Brisca("w.pt", device="cpu")
    det.brisca.model = {}.__getitem__  # a C callable: its error carries no traceback
    with pytest.raises(TypeError, match="unhashable type: 'numpy.ndarray'"):
        det(photo())
    assert torch.is_grad_enabled() and det.ad.calls == []


class DrawLog:
    def __init__(self):
        self.overlays, self.aligns = [], []

    def overlay(self, image, heatmap):
        self.overlays.append((image, heatmap))
        return np.full(image.shape, len(self.overlays), np.uint8)

    def align(self, im1, kp1, im2, kp2):
        self.aligns.append((im1, kp1, im2, kp2))
        return np.full((640, 640, 3), 100 + len(self.aligns), np.uint8)


@pytest.mark.parametrize("show,drawn", [(False, False), (True, True), ([1], True), ([], False),
                                        (0, False)])
def test_overlays_drawn_back_only_when_asked(fakes, show, drawn):
    log = DrawLog()
    fakes.setattr(tamberlin, "overlay_heatmap_on_image", log.overlay)
    fakes.setattr(tamberlin, "align_img", log.align)
    FakeBrisca.crop_count, FakeADet.counts = 2, [3, 900]
    det = build()
    flag, bkg = det(photo(), show)
    assert flag  # drawing does not change the verdict
    if not drawn:
        assert log.overlays == [] and bkg.ndim == 2
        return
    assert [int(h.sum() // 255) for _, h in log.overlays] == [3, 900]
    square = np.float32([[0, 0], [1, 0], [1, 1], [0, 1]]) * SIDE
    first, second = log.aligns
    np.testing.assert_array_equal(first[2], cv2.resize(photo(), (640, 640)))
    assert second[2][0, 0, 0] == 101  # each overlay goes onto the picture the last one made
    for (im1, kp1, _, kp2), i in zip(log.aligns, range(2)):
        assert im1[0, 0, 0] == i + 1 and kp1.dtype == np.float32
        np.testing.assert_array_equal(kp1, square)
        np.testing.assert_array_equal(kp2, quad(i))
    assert bkg[0, 0, 0] == 102


def test_real_overlay_lands_inside_the_quads_only(fakes):
    from morvane import image as image_module

    if not hasattr(image_module, "align_img") or not hasattr(image_module,
                                                            "overlay_heatmap_on_image"):
        pytest.skip("image module without align_img / overlay_heatmap_on_image yet")
    fakes.setattr(tamberlin, "overlay_heatmap_on_image", image_module.overlay_heatmap_on_image)
    fakes.setattr(tamberlin, "align_img", image_module.align_img)
    FakeBrisca.crop_count, FakeADet.counts = 2, [0, 3000]
    det = build()
    flag, bkg = det(photo(), show=True)
    frame = cv2.resize(photo(), (640, 640))
    assert bkg.shape == (640, 640, 3) and bkg.dtype == np.uint8
    want = np.dstack([frame] * 3)
    for i in range(2):
        crop = np.full((SIDE, SIDE, 3), 60 + 40 * i, np.uint8)
        out = image_module.overlay_heatmap_on_image(image=crop, heatmap=score_map([0, 3000][i]))
        want = image_module.align_img(im1=out, kp1=np.float32([[0, 0], [1, 0], [1, 1], [0, 1]])
                                      * SIDE, im2=want, kp2=quad(i))
    np.testing.assert_array_equal(bkg, want)
    outside = np.ones((640, 640), np.uint8)
    for i in range(2):
        cv2.fillConvexPoly(outside, np.int32(np.round(quad(i))), 0)
        cv2.polylines(outside, [np.int32(np.round(quad(i)))], True, 0, 3)
    for c in range(3):
        np.testing.assert_array_equal(bkg[..., c][outside == 1], frame[outside == 1])


def test_score_maps_of_many_channels_are_drawn(fakes):
    from morvane import image as image_module

    fakes.setattr(tamberlin, "overlay_heatmap_on_image", image_module.overlay_heatmap_on_image)
    fakes.setattr(tamberlin, "align_img", image_module.align_img)
    maps = [np.zeros((SIDE, SIDE, 600), np.uint8) for _ in range(2)]
    maps[1][:10] = 255  # a share of 10 / 128 rows
    fakes.setattr(FakeADet, "__call__", lambda self, crops: maps)
    FakeBrisca.crop_count = 2
    flag, bkg = build()(photo(), show=True)
    assert flag and bkg.shape == (640, 640, 3) and bkg.dtype == np.uint8


def test_module_surface_and_sibling_load_order(repo_root):
    import subprocess

    code = (
        "import sys; sys.path.insert(0, 'src')\n"
        "import morvane.tamberlin as t\n"
        "order = [n for n in sys.modules if n.startswith('morvane.')]\n"
        "print(' '.join(order))\n"
        "print(' '.join(n for n in vars(t) if not n.startswith('__')))\n"
        "import os; print(sys.path.count(os.path.dirname(t.__file__)))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], cwd=repo_root, capture_output=True,
                          text=True, timeout=120)
    if proc.returncode != 0 and "cannot import name" in proc.stderr:
        pytest.skip("a sibling module lacks its public names yet")
    assert proc.returncode == 0, proc.stderr
    loaded, names, own_folder_entries = proc.stdout.splitlines()[-3:]
    assert int(own_folder_entries) >= 1  # its own folder was appended to the search path
    loaded = loaded.split()
    # brisca loads image, image loads pellisar: all three before kestrune.
    positions = [loaded.index("morvane." + n) for n in
                 ("pellisar", "image", "brisca", "kestrune", "tamberlin")]
    assert positions == sorted(positions)
    assert names.split() == ["sys", "os", "torch", "glob", "cv2", "np", "Brisca", "ADet",
                             "load_image", "show_image", "overlay_heatmap_on_image", "align_img",
                             "Detector"]
