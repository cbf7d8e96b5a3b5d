"""The detector code folder stand-in: loading exports through the hub, thresholds, suppression,
record order, and equivalence with a torchvision reference on a random detector network."""
import os
import sys

import numpy as np
import pytest
import torch

TOOLS = os.path.join(os.path.dirname(__file__), "..", "..", "tools")
sys.path.insert(0, os.path.join(TOOLS, "testmodels"))
import detector_reference as reference  # noqa: E402
import make_detector_models as makers  # noqa: E402
from worker_processes import ended, workers_of  # noqa: E402

STANDIN = os.path.abspath(os.path.join(TOOLS, "yolov5"))


@pytest.fixture
def run_dir(tmp_path, monkeypatch):
    os.symlink(STANDIN, tmp_path / "yolov5")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def hub_load(path):
    return torch.hub.load("yolov5", "custom", path=str(path), force_reload=True, source="local")


SAVERS = {"torchscript": makers.save_torchscript, "onnx": makers.save_onnx}

# Rows [cx, cy, w, h, objectness, p(KP), p(RFID)], each case far from the others.
FIXED_ROWS = [
    [20.3, 30.6, 10.2, 8.8, 0.9, 0.95, 0.05],      # fractional box, kept
    [100, 30, 10, 10, 0.24, 1.0, 0.0],            # objectness below the threshold
    [130, 30, 10, 10, 0.26, 1.0, 0.0],            # just above: kept at 0.26
    [160, 30, 10, 10, 0.5, 0.5, 0.0],             # score exactly 0.25: not above
    [250, 250, 100, 100, 0.8, 0.0, 0.9],          # kept (0.72)
    [287, 250, 100, 100, 0.7, 0.0, 0.9],          # IoU 0.46 with the one above: suppressed
    [250, 450, 100, 100, 0.85, 0.0, 0.9],         # kept (0.765)
    [289, 450, 100, 100, 0.7, 0.0, 0.9],          # IoU 0.44: kept (0.63)
    [500, 250, 100, 100, 0.9, 0.9, 0.1],          # same box in two classes: both kept
    [500, 250, 100, 100, 0.9, 0.2, 0.75],
    [630, 600, 40, 20, 0.9, 1.0, 0.0],            # past the right edge: clipped
    [400, 100, 10, 10, 0.3, 1.0, 0.0],            # confidences 0.3, 0.6 (0.9 above)
    [450, 100, 10, 10, 0.6, 1.0, 0.0],
]


def expected_fixed():
    rows = np.asarray(FIXED_ROWS, np.float32)
    keep = [0, 2, 4, 6, 7, 8, 9, 10, 11, 12]
    out = []
    for i in keep:
        cx, cy, w, h, obj = rows[i, :5]
        scores = rows[i, 5:] * obj
        cls = int(np.argmax(scores))
        box = np.array([cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2], np.float32)
        box = np.clip(box, 0, 640)
        out.append((float(scores[cls]), cls, box))
    out.sort(key=lambda t: t[0])
    return out


@pytest.mark.parametrize("fmt", ["torchscript", "onnx"])
def test_fixed_rows_give_thresholded_suppressed_records_in_ascending_order(run_dir, fmt):
    path = SAVERS[fmt](makers.fixed_output_net(FIXED_ROWS), run_dir / f"fixed.{fmt}")
    model = hub_load(path).to("cpu")
    assert model.names == {0: "KP", 1: "RFID"}
    records = model(np.zeros((640, 640), np.uint8)).crop(save=False)
    expected = expected_fixed()
    assert len(records) == len(expected)
    for rec, (conf, cls, box) in zip(records, expected):
        assert set(rec) == {"box", "conf", "cls", "label"}
        assert rec["label"] == f"{['KP', 'RFID'][cls]} {conf:.2f}"
        assert rec["cls"].item() == cls and rec["cls"].dim() == 0
        assert rec["conf"].item() == pytest.approx(conf, abs=1e-6)
        assert len(rec["box"]) == 4 and all(v.dim() == 0 and v.dtype == torch.float32 for v in rec["box"])
        np.testing.assert_allclose([v.item() for v in rec["box"]], box, atol=1e-4)


# An ONNX detector runs in a worker process of its own; one that ends between calls is replaced
# by the next call, which gives the same records.
def test_an_onnx_detector_whose_worker_ends_runs_on_in_a_new_one(run_dir):
    import signal
    import time
    before = set(workers_of(os.getpid()))
    model = hub_load(makers.save_onnx(makers.fixed_output_net(FIXED_ROWS), run_dir / "fixed.onnx"))
    labels = [r["label"] for r in model(np.zeros((640, 640), np.uint8)).crop(save=False)]
    worker, = set(workers_of(os.getpid())) - before
    os.kill(worker, signal.SIGKILL)
    while not ended(worker):
        time.sleep(0.01)
    assert [r["label"] for r in model(np.zeros((640, 640), np.uint8)).crop(save=False)] == labels
    assert len(set(workers_of(os.getpid())) - before) == 1


def test_settings_images_and_results_object(run_dir):
    model = hub_load(makers.save_torchscript(makers.fixed_output_net(FIXED_ROWS), run_dir / "f.torchscript"))
    grey = np.zeros((640, 640), np.uint8)
    base = model(grey)
    for image in (np.zeros((640, 640, 3), np.uint8), np.zeros((640, 640, 4), np.uint8)):
        assert [r["label"] for r in model(image).crop(save=False)] == [r["label"] for r in base.crop(save=False)]
    assert tuple(base.xyxy[0].shape) == (len(expected_fixed()), 6)
    assert base.xyxy[0][0, 4].item() == pytest.approx(0.9, abs=1e-6), "highest score first"
    model.conf = 0.5
    assert min(r["conf"].item() for r in model(grey).crop(save=False)) > 0.5
    model.conf, model.classes = 0.25, [1]
    assert {r["label"].split()[0] for r in model(grey).crop(save=False)} == {"RFID"}
    model.classes, model.max_det = None, 2
    for classes in ("RFID", [2 ** 31]):
        with pytest.raises(TypeError, match="expected a list of int"):
            model.classes = classes
    assert [r["conf"].item() for r in model(grey).crop(save=False)] == pytest.approx([0.855, 0.9], abs=1e-6)
    with pytest.raises(NotImplementedError):
        base.crop()
    with pytest.raises(RuntimeError, match="cuda:0"):
        model.to("cuda:0")
    with pytest.raises(TypeError):
        model(np.zeros((640, 640), np.float32))


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda d: makers.save_torchscript(makers.fixed_output_net(FIXED_ROWS), d / "a.pt", config=False),
                     id="torchscript without config.txt"),
        pytest.param(lambda d: makers.save_torchscript(makers.fixed_output_net(FIXED_ROWS), d / "b.pt", names=None),
                     id="config.txt without names"),
        pytest.param(lambda d: makers.save_onnx(makers.fixed_output_net(FIXED_ROWS), d / "c.onnx", names=None),
                     id="onnx without names"),
    ],
)
def test_files_without_class_names_are_refused(run_dir, make):
    with pytest.raises(ValueError, match="names"):
        hub_load(make(run_dir))


@pytest.mark.parametrize(
    "text, names",
    [
        ("{0: 'KP', 1: 'RFID'}", {0: "KP", 1: "RFID"}),
        ('{"0": "KP", "1": "RFID"}', {0: "KP", 1: "RFID"}),
        ('["KP", "RFID"]', {0: "KP", 1: "RFID"}),
        ("{1: 'RFID', 0: 'K\\'P'}", {0: "K'P", 1: "RFID"}),
        ("KP, RFID", ValueError),
        ("{0: KP}", ValueError),
    ],
)
def test_onnx_names_metadata_forms(run_dir, text, names):
    path = makers.save_onnx(makers.fixed_output_net(FIXED_ROWS), run_dir / "n.onnx", names=text)
    if names is ValueError:
        with pytest.raises(ValueError, match="names"):
            hub_load(path)
    else:
        assert hub_load(path).names == names


def test_a_damaged_onnx_file_is_refused(run_dir):
    path = makers.save_onnx(makers.fixed_output_net(FIXED_ROWS), run_dir / "d.onnx")
    data = path.read_bytes()
    with open(run_dir / "cut.onnx", "wb") as f:
        f.write(data[: len(data) // 2])
    with pytest.raises(ValueError, match="not a readable ONNX model"):
        hub_load(run_dir / "cut.onnx")


def test_names_list_and_missing_file(run_dir):
    path = makers.save_torchscript(makers.fixed_output_net(FIXED_ROWS), run_dir / "l.torchscript", names_as_list=True)
    assert hub_load(path).names == {0: "KP", 1: "RFID"}
    with pytest.raises(FileNotFoundError):
        hub_load(run_dir / "missing.torchscript")


@pytest.mark.parametrize(
    "bias, image_shape",
    [(-2.0, (640, 640)), (-7.0, (640, 640)), (-3.0, (480, 1280)), (-6.0, (500, 333, 3))],
)
def test_random_network_matches_the_torchvision_reference(run_dir, bias, image_shape):
    net = makers.MiniYolo(objectness_bias=bias, seed=3)
    model = hub_load(makers.save_torchscript(net, run_dir / "mini.torchscript"))
    image = np.random.default_rng(7).integers(0, 256, image_shape, dtype=np.uint8)
    ours = model(image).xyxy[0]
    ref = reference.detect(net, image, (640, 640))
    assert 0 < len(ref) and ours.shape == ref.shape
    torch.testing.assert_close(ours[:, 5], ref[:, 5], rtol=0, atol=0)
    torch.testing.assert_close(ours[:, :5], ref[:, :5], rtol=0, atol=1e-3)
