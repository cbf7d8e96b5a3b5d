"""ONNX models as torch.onnx.export writes them, read and prepared for OpenCV DNN: segmentation
networks through pellisar.ort, detectors through the detector stand-in, each against torch on the
same input; the ONNX Runtime behaviours of pellisar.ort for callers who open sessions themselves."""
import copy
import os
import pathlib
import sys
import threading
import warnings

import numpy as np
import pytest
import torch
from torch import nn

from child_process import run_models
from morvane import pellisar as p

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS / "testmodels"))
import detector_reference as reference  # noqa: E402
import make_detector_models as makers  # noqa: E402
import make_u2net_onnx as u2  # noqa: E402


class Twice(nn.Module):
    """Returns one tensor twice: the exporter lists the same graph output name two times."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv = nn.Conv2d(3, 2, 3, padding=1)

    def forward(self, x):
        y = torch.sigmoid(self.conv(x))
        return y, y


class Normed(nn.Module):
    """A layer normalisation, which opset 17 exports as one LayerNormalization node."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 1)
        self.norm = nn.LayerNorm(8)

    def forward(self, x):
        return self.norm(self.conv(x))


class ConvThen(nn.Module):
    """A convolution, then the layer under test: an exporter writes that layer as one node."""

    def __init__(self, tail, head=False):
        super().__init__()
        torch.manual_seed(0)
        self.conv = nn.Conv2d(3, 6, 3, padding=1)
        self.head = nn.Linear(6, 5) if head else None
        self.tail = tail

    def forward(self, x):
        y = self.conv(x) * 4
        if self.head is not None:  # a classifier: pooled features, scores, then the tail
            y = self.head(y.mean((2, 3)))
        return self.tail(y)


# The layers OpenCV computes as the newer opsets mean them, or after a move of their constant
# inputs into attributes: ReLU6 and clamp are Clip with constant bounds.
LAYERS = {
    "hardswish": lambda: ConvThen(nn.Hardswish()),
    "relu6": lambda: ConvThen(nn.ReLU6()),
    "clamp_min": lambda: ConvThen(lambda y: torch.clamp(y, min=-0.5)),
    "softmax_dim1": lambda: ConvThen(nn.Softmax(dim=1)),
    "softmax_last": lambda: ConvThen(nn.Softmax(dim=-1)),
    "log_softmax_dim1": lambda: ConvThen(nn.LogSoftmax(dim=1)),
    "softmax_head": lambda: ConvThen(nn.Softmax(dim=1), head=True),
    "cumsum_last": lambda: ConvThen(lambda y: torch.cumsum(y, -1)),
}


def export_layer(kind):
    def export(path, opset, dynamic):
        net = LAYERS[kind]().eval()
        axes = {"x": {2: "height", 3: "width"}} if dynamic else None
        torch.onnx.export(net, torch.zeros(1, 3, 16, 16), str(path), opset_version=opset, input_names=["x"],
                          dynamic_axes=axes)
        return net, "x", [(1, 3, 16, 16)] + ([(1, 3, 12, 20)] if dynamic else [])
    return export


def export_u2net(path, opset, dynamic):
    return u2.export("u2net_mini", path, opset=opset, dynamic=dynamic), "input.1", [(1, 3, 320, 320)] + (
        [(1, 3, 256, 384)] if dynamic else [])


def export_detector(path, opset, dynamic):
    net = makers.MiniYolo(objectness_bias=-4.0, seed=3)
    makers.save_onnx(net, path, opset=opset)
    return net, "images", [(1, 3, 640, 640)]


def export_twice(path, opset, dynamic):
    net = Twice().eval()
    torch.onnx.export(net, torch.zeros(1, 3, 16, 16), str(path), opset_version=opset, input_names=["x"])
    return net, "x", [(1, 3, 16, 16)]


EXPORTS = {"u2net": export_u2net, "detector": export_detector, "twice": export_twice,
           **{kind: export_layer(kind) for kind in LAYERS}}

EXPORT_TABLE = [
    ("u2net", 11, False), ("u2net", 11, True), ("u2net", 12, False), ("u2net", 12, True),
    ("detector", 11, False), ("detector", 12, False), ("detector", 13, False), ("detector", 17, False),
    ("twice", 11, False), ("twice", 13, False),
    ("hardswish", 14, False), ("hardswish", 17, False), ("hardswish", 14, True),
    ("relu6", 11, False), ("relu6", 12, False), ("relu6", 13, False), ("relu6", 17, False),
    ("relu6", 11, True), ("clamp_min", 11, False), ("clamp_min", 14, False),
    ("softmax_dim1", 13, False), ("softmax_dim1", 17, False), ("softmax_dim1", 13, True),
    ("softmax_last", 13, False), ("log_softmax_dim1", 13, False), ("log_softmax_dim1", 17, False),
    ("softmax_head", 13, False), ("softmax_head", 17, False),
    ("cumsum_last", 11, False), ("cumsum_last", 14, False),
]


def torch_outputs(net, x):
    with torch.no_grad():
        out = net(torch.from_numpy(x))
    return [t.numpy() for t in (out if isinstance(out, (tuple, list)) else (out,))]


def assert_within_float_rounding(got, net, x):
    """No further from the exact (double precision) result than torch's own float32 pass is,
    with a factor of two for a different order of summation."""
    single = torch_outputs(net, x)
    exact = torch_outputs(copy.deepcopy(net).double(), x.astype(np.float64))
    assert len(got) == len(single)
    for ours, f32, f64 in zip(got, single, exact):
        assert ours.shape == f32.shape and ours.dtype == np.float32
        bound = 2 * np.abs(f32 - f64).max() + 1e-7
        assert np.abs(ours - f64).max() <= bound


@pytest.mark.parametrize("kind, opset, dynamic", EXPORT_TABLE,
                         ids=["%s-opset%d%s" % (k, o, "-dynamic" if d else "") for k, o, d in EXPORT_TABLE])
def test_export_loads_and_matches_torch(tmp_path, kind, opset, dynamic):
    net, input_name, shapes = EXPORTS[kind](tmp_path / "m.onnx", opset, dynamic)
    session = p.ort.InferenceSession(str(tmp_path / "m.onnx"))
    for shape in shapes:
        x = np.random.RandomState(1).rand(*shape).astype(np.float32)
        assert_within_float_rounding(session.run(None, {input_name: x}), net, x)


# ---- exports that OpenCV or the checker died of or refused: opened in a child, from a path and as bytes ----

def export_select(dim):
    """x.select(dim, k) after a convolution, which the exporter writes as Gather along `dim`."""
    def export(path, opset):
        net = ConvThen(lambda y: y.select(dim, 0 if dim == -4 else 2)).eval()
        torch.onnx.export(net, torch.zeros(1, 3, 16, 16), str(path), opset_version=opset, input_names=["x"])
        return net, {"x": np.random.RandomState(1).rand(1, 3, 16, 16).astype(np.float32)}
    return export


def export_stamped(kind, ir_version):
    """An export of `kind` stamped with a later IR version, as tools built on onnx 1.14 and later,
    and graph simplifiers, write it."""
    def export(path, opset):
        import onnx
        net, input_name, shapes = EXPORTS[kind](path, opset, False)
        model = onnx.load(str(path))
        model.ir_version = ir_version
        onnx.save(model, str(path))
        return net, {input_name: np.random.RandomState(1).rand(*shapes[0]).astype(np.float32)}
    return export


LATER_EXPORTS = {**{"select%d" % d: export_select(d) for d in (-1, -2, -3, -4)},
                 **{"%s_ir%d" % (k, ir): export_stamped(k, ir) for k in ("twice", "detector") for ir in (9, 10)}}

LATER_EXPORT_TABLE = [
    *(("select%d" % d, opset) for d in (-1, -2, -3, -4) for opset in (11, 13)),
    ("twice_ir9", 12), ("twice_ir10", 13), ("detector_ir9", 12), ("detector_ir10", 17),
]


@pytest.mark.parametrize("kind, opset", LATER_EXPORT_TABLE, ids=["%s-opset%d" % c for c in LATER_EXPORT_TABLE])
def test_export_that_failed_to_load_loads_and_matches_torch(kind, opset, tmp_path):
    net, feeds = LATER_EXPORTS[kind](tmp_path / "export.onnx", opset)
    runs = run_models(tmp_path, {"m": ((tmp_path / "export.onnx").read_bytes(), feeds)})["m"]
    for way, got in runs.items():
        assert not isinstance(got, str), (way, got)
        assert_within_float_rounding(got, net, next(iter(feeds.values())))
    np.testing.assert_array_equal(runs["path"][0], runs["bytes"][0])


@pytest.mark.parametrize("opset", range(11, 18))
def test_detector_with_an_open_batch_axis_gives_the_fixed_exports_outputs(opset, tmp_path):
    net = makers.MiniYolo(objectness_bias=-4.0, seed=3, batch_from_input=True)
    makers.save_onnx(net, tmp_path / "open.onnx", opset=opset, dynamic_batch=True)
    makers.save_onnx(net, tmp_path / "fixed.onnx", opset=opset)
    x = np.random.RandomState(1).rand(1, 3, 640, 640).astype(np.float32)
    runs = run_models(tmp_path, {name: ((tmp_path / (name + ".onnx")).read_bytes(), {"images": x})
                                 for name in ("open", "fixed")})
    for way in ("path", "bytes"):
        assert not isinstance(runs["open"][way], str), runs["open"][way]
        np.testing.assert_array_equal(runs["open"][way][0], runs["fixed"]["path"][0])
    assert_within_float_rounding(runs["open"]["path"], net, x)


@pytest.fixture
def run_dir(tmp_path, monkeypatch):
    os.symlink(TOOLS / "yolov5", tmp_path / "yolov5")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def hub_load(path):
    return torch.hub.load("yolov5", "custom", path=str(path), force_reload=True, source="local")


def detector_file(folder, fmt, net):
    if fmt == "torchscript":
        return makers.save_torchscript(net, folder / "det.torchscript")
    return makers.save_onnx(net, folder / ("det%d.onnx" % fmt), opset=fmt)


@pytest.mark.parametrize("fmt", [11, 12, 13, 17, "torchscript"])
def test_detector_exports_give_the_reference_detections(run_dir, fmt):
    net = makers.MiniYolo(objectness_bias=-6.0, seed=3)
    model = hub_load(detector_file(run_dir, fmt, net))
    image = np.random.default_rng(7).integers(0, 256, (640, 640), dtype=np.uint8)
    ours = model(image).xyxy[0]
    ref = reference.detect(net, image, (640, 640))
    assert 0 < len(ref) and ours.shape == ref.shape
    torch.testing.assert_close(ours[:, 5], ref[:, 5], rtol=0, atol=0)
    # OpenCV sums in another order than torch: its rows differ from torch's by rounding, which
    # the box arithmetic scales up to a few thousandths of a pixel.
    torch.testing.assert_close(ours[:, :5], ref[:, :5], rtol=0, atol=1e-3 if fmt == "torchscript" else 1e-2)


def test_one_onnx_detector_serves_four_threads_as_it_serves_one(run_dir):
    model = hub_load(detector_file(run_dir, 12, makers.MiniYolo(objectness_bias=-3.0, seed=3)))
    rng = np.random.default_rng(3)
    images = [rng.integers(0, 256, (640, 640), dtype=np.uint8) for _ in range(4)]
    serial = [model(im).xyxy[0] for im in images]
    assert all(len(s) > 0 for s in serial)
    results = {}

    def work(i):
        results[i] = [model(images[i]).xyxy[0] for _ in range(8)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(4):
        for got in results[i]:
            torch.testing.assert_close(got, serial[i], rtol=0, atol=0)


@pytest.fixture
def layer_norm_model(tmp_path):
    path = tmp_path / "normed.onnx"
    torch.onnx.export(Normed().eval(), torch.zeros(1, 3, 8, 8), str(path), opset_version=17,
                      input_names=["images"], output_names=["output0"])
    return path


def assert_names_the_node(message):
    assert '(LayerNormalization) of this opset-17 model has no exact form in opset 16' in message
    assert "OpenCV DNN 4.6 reads models of opset 12 and older" in message


def test_a_model_that_cannot_be_prepared_names_its_node(layer_norm_model, run_dir):
    with pytest.raises(p.ort.Fail) as raised:
        p.ort.InferenceSession(str(layer_norm_model))
    assert_names_the_node(str(raised.value))
    import onnx
    model = onnx.load(str(layer_norm_model))
    entry = model.metadata_props.add()
    entry.key, entry.value = "names", "{0: 'KP'}"
    onnx.save(model, str(layer_norm_model))
    with pytest.raises(ValueError) as raised:
        hub_load(layer_norm_model)
    assert_names_the_node(str(raised.value))


# ---- pellisar.ort as ONNX Runtime behaves for callers who open sessions themselves ----

@pytest.fixture(scope="module")
def small_model(tmp_path_factory):
    path = tmp_path_factory.mktemp("ort") / "twice.onnx"
    net, _, _ = export_twice(path, 12, False)
    return path, net


@pytest.mark.parametrize("providers, warned", [
    (["CUDAExecutionProvider", "CPUExecutionProvider"], ["CUDAExecutionProvider"]),
    (["CUDAExecutionProvider"], ["CUDAExecutionProvider"]),
    ([("CUDAExecutionProvider", {"device_id": 0}), ("CPUExecutionProvider", {})], ["CUDAExecutionProvider"]),
    (["CPUExecutionProvider"], []),
    (None, []),
])
def test_unavailable_providers_warn_and_fall_back_to_the_cpu(small_model, providers, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        session = p.ort.InferenceSession(str(small_model[0]), providers=providers)
    assert [str(w.message) for w in caught] == [
        "Specified provider '%s' is not in available provider names.Available providers: "
        "'CPUExecutionProvider'" % name for name in warned]
    assert all(w.category is UserWarning for w in caught)
    assert session.get_providers() == ["CPUExecutionProvider"]
    assert len(session.run(None, {"x": np.zeros((1, 3, 16, 16), np.float32)})) == 2


@pytest.mark.parametrize("source", [str, pathlib.Path, lambda path: pathlib.Path(path).read_bytes()],
                         ids=["str", "PathLike", "bytes"])
def test_model_as_path_pathlike_or_bytes(small_model, source):
    path, net = small_model
    session = p.ort.InferenceSession(source(str(path)))
    x = np.random.RandomState(2).rand(1, 3, 16, 16).astype(np.float32)
    assert_within_float_rounding(session.run(None, {"x": x}), net, x)


@pytest.mark.parametrize("call, error", [
    (lambda m, t: p.ort.InferenceSession(123), TypeError),
    (lambda m, t: p.ort.InferenceSession(str(m), providers=[1]), ValueError),
    (lambda m, t: p.ort.InferenceSession(str(t / "absent.onnx")), p.ort.NoSuchFile),
    (lambda m, t: p.ort.InferenceSession(b"<html>quota exceeded</html>"), p.ort.InvalidProtobuf),
    (lambda m, t: p.ort.InferenceSession(str(m)).run(None, {"y": np.zeros((1, 3, 16, 16), np.float32)}),
     p.ort.InvalidArgument),
    (lambda m, t: p.ort.InferenceSession(str(m)).run(["z"], {"x": np.zeros((1, 3, 16, 16), np.float32)}),
     p.ort.InvalidArgument),
    (lambda m, t: p.ort.InferenceSession(str(m)).run(None, {"x": np.zeros((1, 3, 16, 17), np.float32)}),
     p.ort.InvalidArgument),
], ids=["type", "provider value", "missing file", "not a model", "input name", "output name", "shape"])
def test_every_failure_has_a_message(small_model, tmp_path, call, error):
    with pytest.raises(error) as raised:
        call(small_model[0], tmp_path)
    assert str(raised.value).strip()
