"""pellisar: module surface, session base and kinds on fake inference objects, cut-outs, remove."""
import inspect
import io

import numpy as np
import pytest
from PIL import Image

from morvane import pellisar as p

MEAN = (0.485, 0.456, 0.406)
STD = (0.229, 0.224, 0.225)


def reference_tensor(img, mean, std, size):
    """The model input computed with Pillow and NumPy."""
    a = np.array(img.convert("RGB").resize(size, Image.Resampling.LANCZOS))
    a = a / np.max(a)
    t = np.zeros(a.shape)
    for c in range(3):
        t[:, :, c] = (a[:, :, c] - mean[c]) / std[c]
    return np.expand_dims(t.transpose((2, 0, 1)), 0).astype(np.float32)


class FakeInput:
    def __init__(self, name):
        self.name = name


class FakeInner:
    """An inference object that records its feed and answers with chosen arrays."""

    def __init__(self, outputs, name="input.1"):
        self.outputs = outputs
        self.name = name
        self.feeds = []

    def get_inputs(self):
        return [FakeInput(self.name)]

    def run(self, names, feed):
        self.feeds.append((names, feed))
        return self.outputs


class FakeSession:
    def __init__(self, masks):
        self.masks = masks
        self.calls = 0

    def predict(self, img):
        self.calls += 1
        return list(self.masks)


def random_picture(w, h, mode="RGB", seed=0):
    rng = np.random.RandomState(seed)
    bands = {"RGB": 3, "RGBA": 4, "L": None}[mode]
    shape = (h, w) if bands is None else (h, w, bands)
    return Image.fromarray(rng.randint(0, 256, shape).astype(np.uint8), mode)


def ramp_mask(w, h):
    return Image.fromarray((np.arange(w * h) % 256).astype(np.uint8).reshape(h, w), "L")


# ---- module load and public names ----

def test_constants_and_enum():
    assert p.kernel.dtype == np.uint8
    assert p.kernel.tolist() == [[0, 1, 0], [1, 1, 1], [0, 1, 0]]
    for k, pal in enumerate([p.pallete1, p.pallete2, p.pallete3], start=1):
        assert isinstance(pal, list) and len(pal) == 12
        assert pal[3 * k:3 * k + 3] == [255, 255, 255]
        assert sum(pal) == 765
    assert p.pallete1 is not p.pallete2
    assert [m.name for m in p.ReturnType] == ["BYTES", "PILLOW", "NDARRAY"]
    assert p.ReturnType(1) is p.ReturnType.PILLOW
    assert issubclass(p.ReturnType, p.Enum)


def test_classes_and_module_names():
    assert p.BaseSession.__bases__ == (object,)
    assert issubclass(p.SimpleSession, p.BaseSession) and issubclass(p.ClothSession, p.BaseSession)
    assert "__init__" not in vars(p.SimpleSession) and "__init__" not in vars(p.ClothSession)
    for obj in [p.BaseSession, p.SimpleSession, p.ClothSession, p.ReturnType, p.remove,
                p.new_session, p.naive_cutout, p.post_process]:
        assert obj.__module__ == "morvane.pellisar"
    assert p.PILImage is Image.Image


def test_signatures():
    sig = inspect.signature(p.remove)
    assert tuple(v.default for v in list(sig.parameters.values())[1:]) == (
        False, 240, 10, 10, None, False, False)
    assert p.remove.__defaults__ == (False, 240, 10, 10, None, False, False)
    assert p.remove.__annotations__["session"] == p.Optional[p.BaseSession]
    with pytest.raises(TypeError):
        p.remove()
    with pytest.raises(TypeError):
        p.remove(np.zeros((2, 2), np.uint8), nonsense=1)
    for fn in [p.new_session, p.get_concat_v_multi, p.post_process]:
        (param,) = inspect.signature(fn).parameters.values()
        assert param.kind is inspect.Parameter.POSITIONAL_ONLY
    with pytest.raises(TypeError):
        p.post_process(mask=np.zeros((3, 3), np.uint8))
    with pytest.raises(TypeError):
        p.new_session(model_name="u2net")
    out = p.naive_cutout(img=random_picture(4, 3), mask=ramp_mask(4, 3))
    assert out.mode == "RGBA"


# ---- session base ----

@pytest.mark.parametrize("name", ["u2net", None])
def test_base_session_accepts_str_or_none(name):
    s = p.BaseSession(name, None)
    assert s.__dict__ == {"model_name": name, "inner_session": None}


class StrChild(str):
    pass


@pytest.mark.parametrize("value, tp", [(b"u2net", "bytes"), (3, "int"), (StrChild("u2net"), "StrChild")])
def test_base_session_refuses_other_types(value, tp):
    with pytest.raises(TypeError) as e:
        p.SimpleSession(value, object())
    assert str(e.value) == f"Argument 'model_name' has incorrect type (expected str, got {tp})"


def test_base_predict_raises_without_message():
    with pytest.raises(NotImplementedError) as e:
        p.BaseSession("u2net", None).predict(None)
    assert e.value.args == ()


@pytest.mark.parametrize("mode, size, target", [
    ("RGB", (64, 48), (320, 320)),
    ("RGBA", (37, 50), (24, 16)),
    ("L", (30, 30), (30, 30)),
    ("RGB", (320, 320), (320, 320)),
])
def test_normalize_matches_pillow_and_numpy(mode, size, target):
    img = random_picture(*size, mode=mode, seed=3)
    inner = FakeInner([])
    out = p.BaseSession("u2net", inner).normalize(img, MEAN, STD, target)
    assert list(out) == ["input.1"]
    got = out["input.1"]
    assert got.dtype == np.float32 and got.shape == (1, 3, target[1], target[0])
    np.testing.assert_array_equal(got, reference_tensor(img, MEAN, STD, target))


def test_normalize_edge_inputs():
    black = Image.new("RGB", (8, 8))
    t = p.BaseSession("u2net", FakeInner([])).normalize(black, MEAN, STD, (8, 8))["input.1"]
    assert np.isnan(t).all()
    with pytest.raises(IndexError):
        p.BaseSession("u2net", FakeInner([])).normalize(black, (0.5, 0.5), STD, (8, 8))
    with pytest.raises(AttributeError):
        p.BaseSession("u2net", None).normalize(black, MEAN, STD, (8, 8))


@pytest.mark.parametrize("size", [(10.0, 8.0), [24, 16], (np.int64(24), 16), (320.0, 320),
                                  ("a", 3), (5,), (5, 5, 5), 5, None, (0, 4), (2 ** 40, 3)])
def test_normalize_reads_size_as_pillow_does(size):
    img = random_picture(10, 8, seed=4)
    try:
        resized = img.resize(size, Image.Resampling.LANCZOS)
    except Exception as e:  # the kind of error Pillow gives is the one expected
        with pytest.raises(type(e)):
            p.BaseSession("u2net", FakeInner([])).normalize(img, MEAN, STD, size)
    else:
        out = p.BaseSession("u2net", FakeInner([])).normalize(img, MEAN, STD, size)["input.1"]
        np.testing.assert_array_equal(out, reference_tensor(img, MEAN, STD, resized.size))


# ---- mask prediction on fake inference objects ----

def reference_simple_mask(out, size):
    pred = out[:, 0, :, :]
    pred = (pred - pred.min()) / (pred.max() - pred.min())
    m = Image.fromarray((np.squeeze(pred) * 255).astype(np.uint8), mode="L")
    return np.array(m.resize(size, Image.Resampling.LANCZOS))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("size", [(640, 480), (1, 1), (320, 320)])
def test_simple_predict_matches_reference(dtype, size):
    rng = np.random.RandomState(1)
    out = (rng.rand(1, 1, 320, 320) * 0.01 + 0.5).astype(dtype)  # narrow range still spans 0..255
    inner = FakeInner([out] + [out] * 6)
    masks = p.SimpleSession("u2net", inner).predict(random_picture(*size))
    assert len(masks) == 1 and masks[0].mode == "L" and masks[0].size == size
    np.testing.assert_array_equal(np.array(masks[0]), reference_simple_mask(out, size))
    names, feed = inner.feeds[0]
    assert names is None and feed["input.1"].shape == (1, 3, 320, 320)


def test_simple_predict_extremes_and_flat_outputs():
    out = np.zeros((1, 1, 320, 320), np.float32)
    out[0, 0, 0, 0] = 1
    out[0, 0, 0, 1] = -1
    m = np.array(p.SimpleSession("x", FakeInner([out])).predict(random_picture(320, 320))[0])
    assert m[0, 0] == 255 and m[0, 1] == 0
    for flat in [np.full((1, 1, 320, 320), 0.3, np.float32), np.full((1, 1, 320, 320), np.nan, np.float32)]:
        m = np.array(p.SimpleSession("x", FakeInner([flat])).predict(random_picture(50, 40))[0])
        assert m.shape == (40, 50) and not m.any()


def reference_cloth_masks(out, size):
    from scipy.special import log_softmax
    pred = np.argmax(log_softmax(out, 1), axis=1, keepdims=True).squeeze(0).squeeze(0)
    cmap = Image.fromarray(pred.astype(np.uint8), mode="L").resize(size, Image.Resampling.LANCZOS)
    masks = []
    for pal in [p.pallete1, p.pallete2, p.pallete3]:
        m = cmap.copy()
        m.putpalette(pal)
        masks.append(np.array(m.convert("RGB").convert("L")))
    return masks


def test_cloth_predict_matches_palette_path():
    rng = np.random.RandomState(2)
    out = np.zeros((1, 4, 768, 768), np.float32)
    out[0, :, :, :] = rng.randn(4, 1, 1)  # blocks of classes with sharp edges
    for k, (y, x) in enumerate([(0, 0), (0, 384), (384, 0), (384, 384)]):
        out[0, k, y:y + 384, x:x + 384] += 10
    size = (300, 200)
    masks = p.ClothSession("u2net_cloth_seg", FakeInner([out])).predict(random_picture(*size))
    ref = reference_cloth_masks(out, size)
    assert len(masks) == 3
    for got, want in zip(masks, ref):
        assert got.size == size
        np.testing.assert_array_equal(np.array(got), want)
    stacked = np.stack([np.array(m) for m in masks])
    assert set(np.unique(stacked)) <= {0, 255}
    assert (stacked == 255).sum(axis=0).max() <= 1


@pytest.mark.parametrize("logits, cls", [
    ([0, 0, 1e-9, 0], 0),          # below the resolution of the log-softmax: a tie, lower class wins
    ([0, 0, 5, 0], 2),
    ([0, float("nan"), 5, 0], 0),  # any NaN makes the whole pixel NaN: class 0
    ([3, 3, 3, 3], 0),
])
def test_cloth_class_rules(logits, cls):
    out = np.broadcast_to(np.array(logits, np.float32)[None, :, None, None], (1, 4, 768, 768)).copy()
    masks = p.ClothSession("c", FakeInner([out])).predict(random_picture(768, 768))
    for k, m in enumerate(masks, start=1):
        assert (np.array(m) == (255 if k == cls else 0)).all()


def test_cloth_boundary_between_classes_0_and_2_shows_in_mask1():
    out = np.zeros((1, 4, 768, 768), np.float32)
    out[0, 2, :, 385:] = 10
    masks = p.ClothSession("c", FakeInner([out])).predict(random_picture(500, 500))
    assert np.array(masks[0]).any()
    np.testing.assert_array_equal(np.array(masks[0]), reference_cloth_masks(out, (500, 500))[0])


# ---- cut-outs ----

@pytest.mark.parametrize("mode", ["RGB", "RGBA", "L", "P", "LA"])
def test_naive_cutout_matches_pillow_composite(mode):
    img = random_picture(23, 17).convert(mode)
    mask = ramp_mask(23, 17)
    got = p.naive_cutout(img, mask)
    want = Image.composite(img, Image.new("RGBA", img.size, 0), mask)
    assert got.mode == "RGBA"
    np.testing.assert_array_equal(np.array(got), np.array(want))


def test_naive_cutout_binary_mask_and_mismatch():
    img = random_picture(8, 6)
    m = np.zeros((6, 8), np.uint8)
    m[2:4, 3:7] = 255
    out = np.array(p.naive_cutout(img, Image.fromarray(m)))
    np.testing.assert_array_equal(out[m == 255][:, :3], np.array(img)[m == 255])
    assert (out[m == 255][:, 3] == 255).all() and not out[m == 0].any()
    with pytest.raises(ValueError, match="images do not match"):
        p.naive_cutout(img, ramp_mask(5, 5))


def test_concat_functions():
    a, b = ramp_mask(10, 4), Image.new("L", (10, 3), 7)
    out = p.get_concat_v(a, b)
    assert out.mode == "RGBA" and out.size == (10, 7)
    arr = np.array(out)
    np.testing.assert_array_equal(arr[:4, :, 0], np.array(a))
    assert (arr[4:, :, :3] == 7).all() and (arr[..., 3] == 255).all()
    wide = p.get_concat_v(Image.new("RGB", (4, 2), (1, 2, 3)), Image.new("RGB", (9, 2), (4, 5, 6)))
    assert wide.size == (4, 4)
    narrow = np.array(p.get_concat_v(Image.new("RGB", (6, 2)), Image.new("RGB", (3, 2), (9, 9, 9))))
    assert not narrow[2:, 3:].any()
    lst = [a]
    assert p.get_concat_v_multi(lst) is a and lst == []
    with pytest.raises(IndexError):
        p.get_concat_v_multi([])
    assert p.get_concat_v_multi([a, a, b]).size == (10, 11)


def reference_post_process(mask):
    import cv2
    m = cv2.morphologyEx(mask, cv2.MORPH_OPEN, p.kernel)
    m = cv2.GaussianBlur(m, (5, 5), sigmaX=2, sigmaY=2, borderType=cv2.BORDER_DEFAULT)
    return np.where(m < 127, 0, 255).astype(np.uint8)


@pytest.mark.parametrize("dtype, shape", [(np.uint8, (40, 30)), (np.float32, (20, 20)),
                                          (np.uint16, (12, 9)), (np.uint8, (16, 16, 3))])
def test_post_process_matches_opencv(dtype, shape):
    rng = np.random.RandomState(4)
    mask = (rng.rand(*shape) > 0.4).astype(dtype) * (255 if dtype != np.float32 else 200.0)
    got = p.post_process(mask.astype(dtype))
    want = reference_post_process(mask.astype(dtype))
    assert got.dtype == np.uint8 and got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    assert not p.post_process(np.zeros((5, 5), np.uint8)).any()


def test_post_process_threshold_is_127():
    # A flat field keeps its value through opening and blur.
    assert (p.post_process(np.full((6, 6), 127, np.uint8)) == 255).all()
    assert not p.post_process(np.full((6, 6), 126, np.uint8)).any()


def test_post_process_unsupported_array_raises_cv2_error():
    import cv2
    with pytest.raises(cv2.error):
        p.post_process(np.zeros((4, 4), np.int64))


# ---- remove ----

@pytest.fixture
def half_mask():
    m = np.zeros((6, 8), np.uint8)
    m[:, 4:] = 255
    m[:, 3] = 100
    return Image.fromarray(m)


def expected_cutout(arr, m):
    m = m.astype(np.uint32)[..., None]
    rgba = arr if arr.shape[-1] == 4 else np.dstack([arr, np.full(arr.shape[:2], 255, arr.dtype)])
    return ((rgba.astype(np.uint32) * m + 127) // 255).astype(np.uint8)


def test_remove_array_contract(half_mask):
    bgr = np.random.RandomState(5).randint(0, 256, (6, 8, 3)).astype(np.uint8)
    out = p.remove(bgr, session=FakeSession([half_mask]))
    m = np.array(half_mask)
    assert out.shape == (6, 8, 4) and out.dtype == np.uint8 and not out.flags.writeable
    np.testing.assert_array_equal(out[..., 3], m)
    np.testing.assert_array_equal(out[m == 255][:, :3], bgr[m == 255])
    assert not out[m == 0].any()
    np.testing.assert_array_equal(out, np.round(np.dstack([bgr, np.full((6, 8), 255)]) * m[..., None] / 255))


@pytest.mark.parametrize("shape", [(6, 8), (6, 8, 4)])
def test_remove_grey_and_rgba_arrays(half_mask, shape):
    arr = np.random.RandomState(6).randint(0, 256, shape).astype(np.uint8)
    out = p.remove(arr, session=FakeSession([half_mask]))
    full = arr if arr.ndim == 3 else np.dstack([arr] * 3 + [np.full(arr.shape, 255, np.uint8)])
    np.testing.assert_array_equal(out, np.round(full * (np.array(half_mask)[..., None] / 255)))


def test_remove_bytes_and_pictures(half_mask):
    img = random_picture(8, 6)
    buf = io.BytesIO()
    img.save(buf, "PNG")
    out = p.remove(buf.getvalue(), session=FakeSession([half_mask]))
    assert out.startswith(b"\x89PNG\r\n\x1a\n")
    decoded = Image.open(io.BytesIO(out))
    assert decoded.mode == "RGBA" and decoded.size == (8, 6)
    before = np.array(img)
    pic = p.remove(img, session=FakeSession([half_mask]))
    assert pic.mode == "RGBA" and pic is not img
    np.testing.assert_array_equal(np.array(img), before)
    np.testing.assert_array_equal(np.array(pic), np.array(decoded))


@pytest.mark.parametrize("data", [bytearray(b"\x89PNG"), "text", None, [1, 2], memoryview(b"ab")])
def test_remove_refuses_other_inputs_before_any_model_work(data, monkeypatch):
    monkeypatch.setattr(p, "new_session", lambda name: pytest.fail("no session expected"))
    with pytest.raises(ValueError) as e:
        p.remove(data)
    assert str(e.value) == "Input type {} is not supported.".format(type(data))


def test_remove_without_masks_returns_input_kind():
    img = random_picture(5, 4)
    assert p.remove(img, session=FakeSession([])) is img
    arr = np.array(img)
    np.testing.assert_array_equal(p.remove(arr, session=FakeSession([])), arr)
    buf = io.BytesIO()
    img.save(buf, "PNG")
    out = p.remove(buf.getvalue(), session=FakeSession([]))
    assert Image.open(io.BytesIO(out)).mode == "RGB"


def test_remove_only_mask_and_post_process(half_mask):
    arr = np.array(random_picture(8, 6))
    m = p.remove(arr, session=FakeSession([half_mask]), only_mask=True, alpha_matting=True)
    np.testing.assert_array_equal(m, np.array(half_mask))
    m = p.remove(arr, session=FakeSession([half_mask]), only_mask=True, post_process_mask=True)
    np.testing.assert_array_equal(m, reference_post_process(np.array(half_mask)))


def test_remove_stacks_several_masks(half_mask):
    img = random_picture(8, 6)
    other = Image.new("L", (8, 6), 255)
    out = p.remove(img, session=FakeSession([half_mask, other, half_mask]))
    assert out.size == (8, 18)
    bands = p.remove(img, session=FakeSession([half_mask, other, half_mask]), only_mask=True)
    arr = np.array(bands)
    assert bands.mode == "RGBA" and (arr[..., 3] == 255).all()
    np.testing.assert_array_equal(arr[6:12, :, 0], 255)


def test_remove_without_session_makes_a_u2net_session(monkeypatch, half_mask):
    names = []

    def fake_new_session(name):
        names.append(name)
        return FakeSession([half_mask])

    monkeypatch.setattr(p, "new_session", fake_new_session)
    p.remove(np.zeros((6, 8, 3), np.uint8))
    p.remove(np.zeros((6, 8, 3), np.uint8))
    assert names == ["u2net", "u2net"]


class MattingTrouble(ValueError):
    pass


@pytest.mark.parametrize("error, falls_back", [(MattingTrouble, True), (ValueError, True),
                                               (IndexError, False), (AssertionError, False)])
def test_remove_falls_back_only_on_value_errors(monkeypatch, half_mask, error, falls_back):
    def failing(*args):
        assert len(args) == 5 and args[2:] == (240, 10, 10)
        raise error("no matte")

    monkeypatch.setattr(p, "alpha_matting_cutout", failing)
    arr = np.array(random_picture(8, 6))
    if falls_back:
        np.testing.assert_array_equal(p.remove(arr, alpha_matting=True, session=FakeSession([half_mask])),
                                      p.remove(arr, session=FakeSession([half_mask])))
    else:
        with pytest.raises(error):
            p.remove(arr, alpha_matting=True, session=FakeSession([half_mask]))


def test_remove_flags_are_truth_tested_per_mask(half_mask):
    ambiguous = np.array([True, False])
    with pytest.raises(ValueError, match="ambiguous"):
        p.remove(np.zeros((6, 8, 3), np.uint8), only_mask=ambiguous, session=FakeSession([half_mask]))
    out = p.remove(np.zeros((6, 8, 3), np.uint8), only_mask=ambiguous, session=FakeSession([]))
    assert out.shape == (6, 8, 3)


def png_bytes(img):
    buf = io.BytesIO()
    img.save(buf, "PNG")
    return buf.getvalue()


@pytest.mark.parametrize("data, error", [
    (b"not a picture", "UnidentifiedImageError"),
    (png_bytes(random_picture(64, 64))[:200], "OSError"),     # decoded only when first read
    (np.zeros((4, 4), np.complex64), "TypeError"),
])
def test_remove_propagates_picture_errors(data, error):
    import PIL
    expected = {"UnidentifiedImageError": PIL.UnidentifiedImageError, "OSError": OSError,
                "TypeError": TypeError}[error]
    session = p.SimpleSession("u2net", FakeInner([np.zeros((1, 1, 320, 320), np.float32)]))
    with pytest.raises(expected):
        p.remove(data, session=session)
