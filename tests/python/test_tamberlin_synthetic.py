"""The synthetic photographs and the rule-based detector that the end-to-end example runs on."""
import json
import pathlib
import sys
import zipfile

import cv2
import numpy as np
import pytest
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "synthetic"))
import rfid_photographs  # noqa: E402
import rule_detector  # noqa: E402


@pytest.fixture(scope="module")
def detector(tmp_path_factory):
    path = rule_detector.save(tmp_path_factory.mktemp("det") / "rule.torchscript")
    return path, torch.jit.load(str(path))


def true_marks(tag):
    """Centres of the four corner marks, through the tag's own perspective map."""
    w, h, d = rfid_photographs.TAG_W, rfid_photographs.TAG_H, rfid_photographs.MARK_INSET
    src = np.float32([[0, 0], [w, 0], [w, h], [0, h]])
    marks = np.float32([[[d, d], [w - d, d], [w - d, h - d], [d, h - d]]])
    return cv2.perspectiveTransform(marks, cv2.getPerspectiveTransform(src, tag.corners))[0]


def detect(model, photo):
    frame = cv2.resize(photo.image, (640, 640))
    equalised = cv2.createCLAHE(clipLimit=2.0, tileGridSize=(8, 8)).apply(frame)
    x = torch.from_numpy(np.stack([equalised] * 3)).float().div(255)[None]
    rows = model(x)[0]
    rows = rows[rows[:, 4] > 0]
    return rows[rows[:, 6] > 0], rows[rows[:, 5] > 0]


def test_export_layout(detector):
    path, model = detector
    with zipfile.ZipFile(path) as archive:
        config = [n for n in archive.namelist() if n.endswith("extra/config.txt")]
        assert json.loads(archive.read(config[0])) == {
            "shape": [1, 3, 640, 640], "stride": 32, "names": {"0": "KP", "1": "RFID"}}
    out = model(torch.zeros(1, 3, 640, 640))
    assert out.shape == (1, 64, 7) and float(out.abs().sum()) == 0.0  # nothing on a blank


@pytest.mark.parametrize("size", [(640, 480), (800, 600)])
def test_every_tag_and_mark_is_found_where_it_was_drawn(detector, size):
    _, model = detector
    rng = np.random.default_rng(size[0])
    for _ in range(4):
        photo = rfid_photographs.make_photograph(rng, size, defect_rate=0.5)
        boxes, marks = detect(model, photo)
        assert len(boxes) == len(photo.tags) and len(marks) == 4 * len(photo.tags)
        scale = np.float32([640 / size[0], 640 / size[1]])
        want = np.concatenate([true_marks(t) for t in photo.tags]) * scale
        found = marks[:, :2].numpy()
        distance = np.linalg.norm(want[:, None] - found[None], axis=2).min(axis=1)
        assert distance.max() < 2.0
        for tag in photo.tags:  # each tag lies inside one box
            corners = tag.corners * scale
            inside = [(b[0] - b[2] / 2 <= corners[:, 0].min()) & (corners[:, 0].max() <= b[0] + b[2] / 2)
                      & (b[1] - b[3] / 2 <= corners[:, 1].min()) & (corners[:, 1].max() <= b[1] + b[3] / 2)
                      for b in boxes.tolist()]
            assert sum(bool(v) for v in inside) == 1


def test_photographs_are_reproducible_and_defects_are_marked():
    a = rfid_photographs.photograph_set(3, 3, defect_rate=1.0)
    b = rfid_photographs.photograph_set(3, 3, defect_rate=1.0)
    assert all((p.image == q.image).all() for p, q in zip(a, b))
    assert all(p.abnormal and all(t.defect in rfid_photographs.DEFECTS for t in p.tags) for p in a)
    good = rfid_photographs.photograph_set(3, 3, defect_rate=0.0)
    assert not any(p.abnormal for p in good)
    assert [p.image.shape for p in good] == [(480, 640), (600, 800), (480, 640)]
