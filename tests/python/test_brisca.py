"""brisca: detector intake, pairing and corner ordering, tag crops, ground-truth marks, module
functions and the module's load."""
import os
import subprocess
import sys
import textwrap

import cv2
import numpy as np
import pytest
import torch

TOOLS = os.path.join(os.path.dirname(__file__), "..", "..", "tools")
sys.path.insert(0, os.path.join(TOOLS, "testmodels"))
import make_detector_models as makers  # noqa: E402

from morvane import brisca  # noqa: E402

STANDIN = os.path.abspath(os.path.join(TOOLS, "yolov5"))

# A hub folder whose detector yields the records a test hands it, and notes how it was used.
FAKE_HUBCONF = textwrap.dedent(
    """
    import torch
    calls = []

    class Results:
        def __init__(self, records):
            self.records = records

        def crop(self, **kwargs):
            calls.append(("crop", kwargs))
            return list(self.records)

    class Model:
        calls = calls
        records = []

        def to(self, device):
            calls.append(("to", device))
            return self

        def __call__(self, *args, **kwargs):
            calls.append(("call", torch.is_grad_enabled(), args[0].copy(), kwargs))
            return Results(self.records)

    def custom(*args, **kwargs):
        calls.append(("custom", args, kwargs))
        return Model()
    """
)


def record(label, box, cls=0.0):
    return {"label": label, "cls": torch.tensor(cls), "box": [torch.tensor(float(v)) for v in box],
            "conf": torch.tensor(0.5)}


@pytest.fixture
def fake_hub(tmp_path, monkeypatch):
    (tmp_path / "yolov5").mkdir()
    (tmp_path / "yolov5" / "hubconf.py").write_text(FAKE_HUBCONF)
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def run_dir(tmp_path, monkeypatch):
    os.symlink(STANDIN, tmp_path / "yolov5")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def fixed_detector(path, detections):
    """A stand-in detector file that reports `detections` [(name, x1, y1, x2, y2)] in this order."""
    rows = []
    for i, (name, x1, y1, x2, y2) in enumerate(detections):
        conf = 0.3 + 0.005 * i  # records come lowest score first
        rows.append([(x1 + x2) / 2, (y1 + y2) / 2, x2 - x1, y2 - y1, conf] + ([1, 0] if name == "KP" else [0, 1]))
    return makers.save_torchscript(makers.fixed_output_net(rows or [[0, 0, 1, 1, 0, 0, 0]]), path)


# ---- intake -------------------------------------------------------------------------------------

def test_construction_loads_through_the_hub_and_keeps_state_in_order(fake_hub):
    b = brisca.Brisca("weights.pt", {"names": ["OK"]}, "cpu")
    calls = b.model.calls
    assert calls[0] == ("custom", (), {"path": "weights.pt"})
    assert calls[1] == ("to", "cpu")
    assert list(vars(b)) == ["anomaly_classes", "model", "clahe", "img_size"]
    assert b.img_size == 640 and b.anomaly_classes == {"names": ["OK"]}
    assert b.clahe.getClipLimit() == 2.0 and b.clahe.getTilesGridSize() == (8, 8)
    for name in ("keypoint_list", "crop_xy_list", "crop_kp_dict"):
        with pytest.raises(AttributeError):
            getattr(b, name)


@pytest.mark.parametrize(
    "records, keypoints, boxes",
    [
        ([record("KP 0.87", (10.9, 20.2, 13.1, 25.7), 0)], [[0.0, 11.5, 22.5]], []),
        ([record("RFID 0.90", (10.6, 5.2, 30.9, 21.4), 1)], [], [[10, 30, 5, 21]]),
        ([record(lab, (1, 1, 3, 3)) for lab in ("kp 0.5", "KPX 0.5", " KP 0.5", "RFID0.5")], [], []),
        ([record("KP", (-0.5, 0, 1.5, 2), 2)], [[2.0, 0.5, 1.0]], []),
        ([record("RFID 0.9", (0, 0, 9, 9)), record("RFID 0.8", (1, 1, 8, 8)), record("KP 0.7", (2, 2, 4, 4))],
         [[0.0, 3.0, 3.0]], [[0, 9, 0, 9], [1, 8, 1, 8]]),
        ([], [], []),
    ],
    ids=["mark", "tag box", "other labels", "bare KP label", "record order", "nothing"],
)
def test_records_become_marks_and_boxes(fake_hub, records, keypoints, boxes):
    b = brisca.Brisca("w.pt", device="cpu")
    b.model.records = records
    b.load_obj_det_result(np.zeros((640, 640), np.uint8))
    assert b.keypoint_list == keypoints and b.crop_xy_list == boxes
    assert all(type(v) is int for box in b.crop_xy_list for v in box)
    assert list(vars(b))[-2:] == ["crop_xy_list", "keypoint_list"]


def test_intake_runs_without_gradients_and_replaces_the_lists(fake_hub):
    b = brisca.Brisca("w.pt", device="cpu")
    b.model.records = [record("KP 1", (0, 0, 2, 2))]
    b.load_obj_det_result(np.zeros((640, 640), np.uint8))
    call = [c for c in b.model.calls if c[0] == "call"][0]
    assert call[1] is False and call[3] == {}
    assert ("crop", {"save": False}) in b.model.calls
    b.model.records = [record("RFID 1", (0, 0, 2, 2))]
    b.load_obj_det_result(np.zeros((640, 640), np.uint8))
    assert b.keypoint_list == [] and b.crop_xy_list == [[0, 2, 0, 2]]


@pytest.mark.parametrize(
    "bad, error",
    [({"cls": torch.tensor(0.0), "box": [1, 2, 3, 4]}, KeyError),
     ({"label": "X 1", "cls": torch.tensor(0.0), "box": [1, 2, 3]}, ValueError),
     ({"label": "X 1", "box": [1, 2, 3, 4]}, KeyError)],
    ids=["no label", "three box values in another class", "no cls"],
)
def test_malformed_records_fail_and_leave_the_lists_partly_filled(fake_hub, bad, error):
    b = brisca.Brisca("w.pt", device="cpu")
    b.model.records = [record("KP 1", (0, 0, 2, 2)), bad]
    with pytest.raises(error):
        b.load_obj_det_result(np.zeros((640, 640), np.uint8))
    assert b.keypoint_list == [[0.0, 1.0, 1.0]]


class RaisingDetector:
    """A detector written in Python that fails during the run with an error of its own."""

    def __init__(self, error):
        self.error = error

    def __call__(self, img):
        raise self.error


@pytest.fixture
def keep_grad_mode():
    before = torch.is_grad_enabled()
    yield
    torch.set_grad_enabled(before)


@pytest.mark.parametrize("grad_before", [True, False], ids=["grad on", "grad off"])
@pytest.mark.parametrize("source", ["python code", "C builtin"])
def test_detector_failure_reaches_the_caller_unchanged(fake_hub, keep_grad_mode, source, grad_before):
    b = brisca.Brisca("w.pt", device="cpu")
    b.model.records = [record("KP 1", (0, 0, 2, 2)), record("RFID 1", (0, 0, 9, 9))]
    photo = np.zeros((640, 640), np.uint8)
    b.load_obj_det_result(photo)
    lists = b.keypoint_list, b.crop_xy_list
    # Errors raised by C callables carry no traceback; the Python one is raised with one.
    b.model = RaisingDetector(LookupError("no such class")) if source == "python code" else {}.__getitem__
    with pytest.raises(Exception) as direct:
        b.model(photo)
    torch.set_grad_enabled(grad_before)
    for run in (b.load_obj_det_result, b):
        with pytest.raises(Exception) as info:
            run(photo)
        assert (type(info.value), info.value.args) == (type(direct.value), direct.value.args)
        assert torch.is_grad_enabled() is grad_before
        assert (b.keypoint_list, b.crop_xy_list) == lists
        assert b.keypoint_list is lists[0] and b.crop_xy_list is lists[1]


def test_stand_in_refusing_a_16_bit_photograph_reaches_the_caller_unchanged(run_dir, keep_grad_mode):
    b = brisca.Brisca(str(fixed_detector(run_dir / "d.torchscript", [mark(20, 20)])), device="cpu")
    b(photograph())
    lists = b.keypoint_list, b.crop_xy_list
    deep = photograph().astype(np.uint16) * 256  # the equaliser takes 16 bits, the detector does not
    with pytest.raises(TypeError, match="uint8"):
        b(deep)
    assert torch.is_grad_enabled()
    assert b.keypoint_list is lists[0] and b.keypoint_list == [[0.0, 20.0, 20.0]]
    assert b.crop_xy_list is lists[1]


# An empty photograph reaches the stand-in's OpenCV steps, which refuse it in their own words: no
# message names a source file of ours.
@pytest.mark.parametrize("shape, step", [
    ((0, 640), lambda im: cv2.cvtColor(im, cv2.COLOR_GRAY2BGR)),
    ((0, 0, 4), lambda im: cv2.cvtColor(im, cv2.COLOR_BGRA2BGR)),
    ((0, 640, 3), lambda im: cv2.resize(im, (640, 640))),
    ((640, 0, 3), lambda im: cv2.resize(im, (640, 640))),
])
def test_stand_in_refuses_an_empty_photograph_as_its_opencv_steps_do(run_dir, shape, step):
    b = brisca.Brisca(str(fixed_detector(run_dir / "d.torchscript", [mark(20, 20)])), device="cpu")
    empty = np.zeros(shape, np.uint8)
    with pytest.raises(cv2.error) as direct:
        step(empty)
    with pytest.raises(cv2.error) as info:
        b.load_obj_det_result(empty)
    assert str(info.value) == str(direct.value)


@pytest.mark.parametrize(
    "shape, error",
    [((640, 640), None), ((640, 641), AssertionError), ((641, 640), AssertionError), ((640, 640, 3), cv2.error)],
)
def test_preprocess_demands_one_640_square_channel(fake_hub, shape, error):
    b = brisca.Brisca("w.pt", device="cpu", img_size=512)
    image = np.random.default_rng(0).integers(0, 256, shape, dtype=np.uint8)
    before = image.copy()
    if error is None:
        out = b.preprocess_image_for_det(image)
        np.testing.assert_array_equal(out, cv2.createCLAHE(2.0, (8, 8)).apply(before))
    else:
        with pytest.raises(error) as info:
            b.preprocess_image_for_det(image)
        if error is AssertionError:
            assert info.value.args == ()
    np.testing.assert_array_equal(image, before)


# ---- pairing and corner ordering ----------------------------------------------------------------

BOX = [100, 200, 50, 150]
SQUARE = [[110, 60], [190, 60], [190, 140], [110, 140]]


def kps_of(points, box=BOX):
    return [[x - box[0], y - box[2]] for x, y in points]


@pytest.mark.parametrize(
    "marks, boxes, expected",
    [
        (SQUARE, [BOX], {0: SQUARE}),
        ([SQUARE[2], SQUARE[0], SQUARE[3], SQUARE[1]], [BOX], {0: SQUARE}),
        (SQUARE[:3] + [[100, 140]], [BOX], {}),
        (SQUARE[:3] + [[110, 150]], [BOX], {}),
        (SQUARE[:3], [BOX], {}),
        (SQUARE + [[110.5, 60.5]], [BOX], {0: [[110.25, 60.25]] + SQUARE[1:]}),
        ([[110, 60], [110, 60], [110, 60], [190, 140], [110, 140]], [BOX], {0: None}),
        ([[110, 60], [120, 62], [190, 140], [110, 140]], [BOX], {0: None}),
        ([[310, 60]] + SQUARE + [[390, 60], [390, 140], [310, 140]], [BOX, [300, 400, 50, 150], [105, 195, 55, 145]],
         {1: [[310, 60], [390, 60], [390, 140], [310, 140]], 0: SQUARE, 2: SQUARE}),
        ([], [BOX], {}),
        (SQUARE, [], {}),
    ],
    ids=["square", "shuffled", "mark on x edge", "mark on y edge", "three marks", "five marks merged",
         "three distinct of five", "empty quadrant", "order and shared marks", "no marks", "no boxes"],
)
def test_pairing_gives_ordered_entries(fake_hub, marks, boxes, expected):
    b = brisca.Brisca("w.pt", device="cpu")
    b.keypoint_list = [[0.0, float(x), float(y)] for x, y in marks]
    b.crop_xy_list = boxes
    b.gen_crop_kp_dict()
    d = b.crop_kp_dict
    assert list(d) == list(expected)
    for crop_id, quad in expected.items():
        entry = d[crop_id]
        assert list(entry) == ["crop", "kps", "kps_orig", "is_anomaly"]
        assert entry["crop"] is b.crop_xy_list[crop_id] and entry["is_anomaly"] == 0
        if quad is None:
            assert entry["kps"] is None and entry["kps_orig"] is None
        else:
            assert entry["kps_orig"].dtype == np.float64
            np.testing.assert_allclose(entry["kps_orig"], quad, atol=1e-9)
            np.testing.assert_allclose(entry["kps"], kps_of(quad, boxes[crop_id]), atol=1e-9)


def turned_rectangle(degrees, w=120, h=80, centre=(320, 320)):
    t = np.radians(degrees)
    corners = np.array([[-w / 2, -h / 2], [w / 2, -h / 2], [w / 2, h / 2], [-w / 2, h / 2]])
    return corners @ np.array([[np.cos(t), np.sin(t)], [-np.sin(t), np.cos(t)]]) + centre


@pytest.mark.parametrize(
    "corners, ordered",
    [
        (turned_rectangle(10), True),
        (turned_rectangle(-30), True),
        (turned_rectangle(33), True),
        (turned_rectangle(35), False),  # past atan(80 / 120): two corners share a quadrant
        (turned_rectangle(45, 100, 100), False),
        (np.array([[270, 280], [370, 290], [390, 370], [250, 365]]), True),  # perspective
    ],
    ids=["10 deg", "-30 deg", "33 deg", "35 deg", "diamond", "perspective"],
)
def test_turned_and_perspective_tags(fake_hub, corners, ordered):
    b = brisca.Brisca("w.pt", device="cpu")
    rng = np.random.default_rng(0)
    b.keypoint_list = [[0.0, x, y] for x, y in corners[rng.permutation(4)]]
    b.crop_xy_list = [[200, 440, 200, 440]]
    b.gen_crop_kp_dict()
    entry = b.crop_kp_dict[0]
    if ordered:
        np.testing.assert_allclose(entry["kps_orig"], corners)
        np.testing.assert_allclose(entry["kps"], corners - 200)
    else:
        assert entry["kps"] is None and entry["kps_orig"] is None


@pytest.mark.parametrize(
    "keypoints, boxes, error",
    [([[0.0, 1.0]], [BOX], ValueError), ([[0.0, 110.0, 60.0]], [[100, 200, 50]], ValueError),
     ([[0.0, "x", 60.0]], [BOX], TypeError)],
    ids=["mark of two values", "box of three values", "a mark that is not a number"],
)
def test_pairing_of_malformed_items_fails(fake_hub, keypoints, boxes, error):
    b = brisca.Brisca("w.pt", device="cpu")
    b.keypoint_list, b.crop_xy_list = keypoints, boxes
    with pytest.raises(error):
        b.gen_crop_kp_dict()


@pytest.mark.parametrize("seed", range(6))
def test_kmeans_corners_match_scikit_learn(fake_hub, seed):
    from sklearn.cluster import KMeans

    rng = np.random.default_rng(seed)
    corners = np.array(SQUARE, float) + rng.uniform(-8, 8, (4, 2))
    extra = rng.integers(1, 4)
    marks = np.concatenate([corners, corners[rng.integers(0, 4, extra)] + rng.uniform(-2, 2, (extra, 2))])
    rng.shuffle(marks)
    b = brisca.Brisca("w.pt", device="cpu")
    b.keypoint_list = [[0.0, x, y] for x, y in marks]
    b.crop_xy_list = [[80, 220, 30, 170]]
    b.gen_crop_kp_dict()
    oracle = brisca.rotate_kps(KMeans(n_clusters=4, n_init=10, random_state=0).fit(marks).cluster_centers_)
    np.testing.assert_allclose(b.crop_kp_dict[0]["kps_orig"], oracle, atol=1e-9)


@pytest.mark.parametrize(
    "points, expected",
    [
        ([[5, 0], [10, 5], [5, 10], [0, 5]], None),
        ([[0, 0], [1, 0], [10, 0], [10, 10], [0, 10]], [[1, 0], [10, 0], [10, 10], [0, 10]]),
        ([[1.5, 2.5]], None),
        ([[0, 0], [4, 0]], None),
        ([[0, 0], [4, 0], [4, 4]], None),
        (np.array([[4.0, 4.0], [0.0, 0.0], [4.0, 0.0], [0.0, 4.0]]), [[0, 0], [4, 0], [4, 4], [0, 4]]),
    ],
)
def test_rotate_kps(points, expected):
    original = np.array(points, copy=True)
    out = brisca.rotate_kps(points)
    if expected is None:
        assert out is None
    else:
        np.testing.assert_array_equal(out, expected)
        assert out.dtype == np.asarray(points).dtype
    np.testing.assert_array_equal(np.asarray(points), original)


@pytest.mark.parametrize("points", [[[0, 0, 0], [1, 1, 1]], [], [[1], [2]]])
def test_rotate_kps_needs_pairs(points):
    with pytest.raises(ValueError, match="unpack"):
        brisca.rotate_kps(points)


# ---- the call: crops, quads and marks -----------------------------------------------------------

T0 = ("RFID", 100, 80, 250, 200), [(115, 95), (235, 95), (235, 185), (115, 185)]
T1 = ("RFID", 350, 60, 560, 220), [(370, 90), (540, 75), (545, 200), (365, 205)]
T2 = ("RFID", 100, 350, 300, 560), [(120, 370), (130, 372), (280, 540), (120, 540)]  # empty quadrant
T3 = ("RFID", 350, 350, 600, 600), [(370, 370), (371, 371), (580, 370), (580, 580), (370, 580)]


def mark(x, y):
    return ("KP", x - 1, y - 1, x + 1, y + 1)


def three_tag_detections():
    # Boxes first, then one mark of T1 before all the others: T1 comes first.
    marks = [mark(*T1[1][0])] + [mark(*p) for t in (T0, T2, T3) for p in t[1]] + [mark(*p) for p in T1[1][1:]]
    return [T0[0], T1[0], T2[0], T3[0]] + marks


def photograph():
    rng = np.random.default_rng(1)
    photo = (np.linspace(20, 90, 640)[None, :] + rng.normal(0, 3, (640, 640))).clip(0, 255).astype(np.uint8)
    for (_, x1, y1, x2, y2), points in (T0, T1, T2, T3):
        photo[y1 + 5:y2 - 5, x1 + 5:x2 - 5] = 100
        for x, y in points:
            cv2.circle(photo, (x, y), 4, 0, -1)
    return photo


@pytest.fixture
def three_tags(run_dir):
    path = fixed_detector(run_dir / "tags.torchscript", three_tag_detections())
    names = {"names": ["OK", "scratch", "KT", "KTMD"]}
    return brisca.Brisca(model_path=str(path), anomaly_classes=names, device="cpu")


def warp_oracle(photo, box, kps):
    x1, y1, x2, y2 = box
    piece = np.repeat(photo[y1:y2, x1:x2][..., None], 3, -1)
    h = cv2.getPerspectiveTransform(np.float32(kps), np.float32([[0, 0], [128, 0], [128, 128], [0, 128]]))
    return cv2.warpPerspective(piece, h, (128, 128))


def test_call_cuts_tags_in_first_mark_order_from_the_unequalised_photograph(three_tags):
    photo = photograph()
    before = photo.copy()
    crops, quads, marks = three_tags(photo)
    np.testing.assert_array_equal(photo, before)
    assert marks == [0, 0, 0]
    t3_quad = [[370.5, 370.5], [580, 370], [580, 580], [370, 580]]
    expected = [(T1[0], T1[1]), (T0[0], T0[1]), (T3[0], t3_quad)]
    assert len(crops) == len(quads) == 3
    for crop, quad, ((_, x1, y1, x2, y2), corners) in zip(crops, quads, expected):
        np.testing.assert_allclose(quad, corners)
        assert crop.shape == (128, 128, 3) and crop.dtype == np.uint8
        assert (crop[..., 0] == crop[..., 1]).all() and (crop[..., 1] == crop[..., 2]).all()
        kps = np.asarray(corners, float) - [x1, y1]
        np.testing.assert_array_equal(crop, warp_oracle(photo, (x1, y1, x2, y2), kps))
        assert crop[64, 64, 0] == 100, "the tag's own grey value, not the equalised one"
    assert list(three_tags.crop_kp_dict) == [1, 0, 2, 3] and three_tags.crop_kp_dict[2]["kps"] is None
    other = 255 - photo
    crops2, _, _ = three_tags(other)
    np.testing.assert_array_equal(crops2[0], warp_oracle(other, T1[0][1:], np.asarray(T1[1], float) - T1[0][1:3]))
    np.testing.assert_array_equal(crops[0], warp_oracle(photo, T1[0][1:], np.asarray(T1[1], float) - T1[0][1:3]))


LINE_T0 = "1 0.2734375 0.21875 0.03125 0.03125"  # a 20-pixel box in the middle of T0


@pytest.mark.parametrize(
    "label, marks",
    [
        (None, [0, 0, 0]),
        ([], [0, 0, 0]),
        (["0 0.5 0.5 1 1", "2 0.5 0.5 1 1", "3 0.5 0.5 1 1"], [0, 0, 0]),
        (["1 0.5 0.5 0.25 0.25"], [0, 0, 1]),
        ([LINE_T0 + "\n"], [0, 1, 0]),
        ([LINE_T0, LINE_T0 + " 7 8"], [0, 1, 0]),
        (("1 0.2 0.5 0.05 1", LINE_T0), [0, 1, 0]),
    ],
    ids=["no label", "empty", "unmarked types", "centre box", "newline", "twice, extra numbers", "miss then hit"],
)
def test_label_lines_mark_the_tags_they_cover(three_tags, label, marks):
    _, _, got = three_tags(photograph(), label)
    assert got == marks and all(type(v) is int for v in got)


@pytest.mark.parametrize(
    "anomaly_classes, line, error",
    [
        (None, LINE_T0, TypeError),
        ({}, LINE_T0, KeyError),
        ({"names": ["OK", "x"]}, "one 0.5 0.5 0.1 0.1", ValueError),
        ({"names": ["OK", "x"]}, "", ValueError),
        ({"names": ["OK", "x"]}, "9 0.5 0.5 0.1 0.1", IndexError),
        ({"names": ["OK", "x"]}, "1 0.5 0.5 0.1", IndexError),
        ({"names": ["OK", "x"]}, "1 0.5  0.5 0.1 0.1", ValueError),
        ({"names": ["OK", "x"]}, "0 0.5 0.5 abc 0.1", ValueError),
    ],
    ids=["no classes", "no names", "bad id", "blank line", "unknown id", "three numbers", "two blanks",
         "bad number on an unmarked type"],
)
def test_malformed_label_lines_fail(run_dir, anomaly_classes, line, error):
    path = fixed_detector(run_dir / "tags.torchscript", three_tag_detections())
    b = brisca.Brisca(str(path), anomaly_classes, "cpu")
    with pytest.raises(error):
        b(photograph(), [line])


def test_call_without_tags_and_with_wrong_photographs(run_dir):
    b = brisca.Brisca(str(fixed_detector(run_dir / "none.torchscript", [])), device="cpu")
    assert b(photograph()) == ([], [], [])
    with pytest.raises(AssertionError):
        b(np.zeros((480, 640), np.uint8))
    with pytest.raises(cv2.error):
        b(np.zeros((640, 640, 3), np.uint8))


def test_align_crop_is_the_warp_of_the_box_slice(fake_hub):
    b = brisca.Brisca("w.pt", device="cpu")
    photo = photograph()
    kps = np.array([[-5.0, -5.0], [110, 0], [110, 90], [0, 90]])
    crop = b.align_crop(photo, [100, 200, 50, 150], kps)
    np.testing.assert_array_equal(crop, warp_oracle(photo, (100, 50, 200, 150), kps))
    assert (crop[0, 0] == 0).all()
    with pytest.raises(TypeError):
        b.align_crop(photo, [100.0, 200, 50, 150], kps)


def test_default_device_needs_cuda(run_dir):
    with pytest.raises(RuntimeError):
        brisca.Brisca(str(fixed_detector(run_dir / "d.torchscript", [])))


# ---- module functions ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "box1, box2, expected",
    [
        ({"x": (0, 10), "y": (0, 10)}, {"x": (10, 20), "y": (0, 10)}, False),
        ({"x": (0, 10), "y": (0, 10)}, {"x": (9, 20), "y": (0, 10)}, True),
        ({"x": (0, 10), "y": (0, 10)}, {"x": (9, 20), "y": (10, 20)}, False),
        ({"x": (0, 10), "y": (0, 10)}, {"x": (6, 4), "y": (0, 10)}, True),
        ({"x": (5, 10), "y": (0, 10)}, {"x": (6, 4), "y": (0, 10)}, False),
        ({"x": (0, 10)}, {"x": (20, 30)}, False),
    ],
)
def test_check_bbox_overlapping(box1, box2, expected):
    assert brisca.check_bbox_overlapping(box1, box2) is expected


@pytest.mark.parametrize(
    "box1, box2, error",
    [({"y": (0, 1)}, {"x": (0, 1)}, KeyError), ({"x": (0, 10)}, {"x": (5, 20)}, KeyError),
     ({"x": (0, 10, 3)}, {"x": (5, 20)}, TypeError)],
)
def test_check_bbox_overlapping_errors(box1, box2, error):
    with pytest.raises(error):
        brisca.check_bbox_overlapping(box1, box2)


def test_draw_bbox_draws_in_place_and_writes_a_time_named_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(brisca.time, "time", lambda: 1766052000.25)
    img = np.zeros((480, 640, 3), np.uint8)
    assert brisca.draw_bbox(img, (0.5, 0.5, 0.5, 0.5)) is None
    expected = cv2.rectangle(np.zeros((480, 640, 3), np.uint8), (160, 120), (480, 360), (255, 0, 0), 2)
    np.testing.assert_array_equal(img, expected)
    assert os.listdir(tmp_path) == ["1766052000.25.png"]
    np.testing.assert_array_equal(cv2.imread("1766052000.25.png"), expected)
    grey = np.zeros((100, 100), np.uint8)
    brisca.draw_bbox(grey, [0.1, 0.5, 0.2 + 1 / 100, 0.2])
    assert grey[50, 0] == 255, "the negative minimum truncates to 0"
    with pytest.raises(IndexError):
        brisca.draw_bbox(grey, [0.5, 0.5, 0.1])


# ---- loading the module -------------------------------------------------------------------------

def run_python(code, repo_root, cwd=None, flags=()):
    env = dict(os.environ, PYTHONPATH=str(repo_root / "src"))
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, cwd=str(cwd or repo_root))


def test_shape_assertion_is_skipped_without_assertions(fake_hub, repo_root):
    result = run_python(
        """
        import numpy as np
        from morvane import brisca
        b = brisca.Brisca("w.pt", device="cpu")
        print(b.preprocess_image_for_det(np.zeros((641, 640), np.uint8)).shape)
        """,
        repo_root, cwd=fake_hub, flags=("-O",),
    )
    assert result.stdout.strip() == "(641, 640)", result.stderr


def test_equaliser_outlives_a_garbage_collection(fake_hub, repo_root):
    # The equaliser's class has no module name: a collection must not take it away.
    result = run_python(
        """
        import gc
        import numpy as np
        from morvane import brisca
        gc.collect()
        b = brisca.Brisca("w.pt", device="cpu")
        print(b.clahe.apply(np.zeros((8, 8), np.uint8)).shape)
        """,
        repo_root, cwd=fake_hub,
    )
    assert result.stdout.strip() == "(8, 8)", result.stderr


def test_module_surface_and_both_import_names(repo_root):
    result = run_python(
        """
        import os, sys
        import morvane.brisca as a
        assert os.path.samefile(sys.path[-1], os.path.dirname(a.__file__)), sys.path[-1]
        import morvane.image
        assert a.align_img is morvane.image.align_img
        names = [n for n in vars(a) if not n.startswith("__")]
        print(names)
        import brisca as b
        import image
        assert b.align_img is image.align_img and b is not a
        assert [n for n in vars(b) if not n.startswith("__")] == names
        assert b.Brisca is a.Brisca
        m = a.Brisca.__dict__
        print([k for k in m if k in ("__init__", "load_obj_det_result", "gen_crop_kp_dict", "align_crop",
                                     "preprocess_image_for_det", "__call__")])
        """,
        repo_root,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == str(["os", "sys", "torch", "time", "glob", "cv2", "np", "plt", "tqdm", "defaultdict",
                            "Pool", "KMeans", "align_img", "draw_bbox", "rotate_kps", "check_bbox_overlapping",
                            "Brisca"])
    assert lines[1] == str(["__init__", "load_obj_det_result", "gen_crop_kp_dict", "align_crop",
                            "preprocess_image_for_det", "__call__"])


def test_module_fails_to_load_without_matplotlib(repo_root):
    result = run_python(
        """
        import sys
        sys.modules["matplotlib.pyplot"] = None
        try:
            import morvane.brisca
        except ImportError as e:
            print("ImportError")
        """,
        repo_root,
    )
    assert result.stdout.strip() == "ImportError", result.stderr
