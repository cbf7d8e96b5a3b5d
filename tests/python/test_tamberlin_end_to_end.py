"""One inspection road through the real stack on synthetic photographs: rule-based detector
export, seeded random EfficientNet weights, an anomaly model trained with vorndal.train."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = """
import json, sys
sys.argv = ["synthetic_end_to_end.py"]
sys.path.insert(0, {examples!r})
import synthetic_end_to_end as example
example.main(["--run-dir", {run_dir!r}, "--train-photos", "36", "--test-photos", "3"])

import cv2, numpy as np, rfid_photographs
from morvane import tamberlin
det = tamberlin.Detector({run_dir!r} + "/results", "b0", {run_dir!r} + "/kp_detector.torchscript",
                         None, "cpu")
rng = np.random.default_rng(5)
# Wide tags, so that they keep their marks when squeezed into the 640 x 640 frame.
photo = rfid_photographs.make_photograph(rng, (1280, 480), n_tags=2, defect_rate=0.0, tag_scale=1.6)
flag, bkg = det(photo.image, show=False)
crops, quads = det.brisca(cv2.resize(photo.image, (640, 640)))[:2]
flag_shown, shown = det(photo.image, show=True)
result = {{"stretched_bkg": list(bkg.shape), "stretched_equal": bool((bkg == cv2.resize(photo.image, (640, 640))).all()),
          "crops": len(crops), "quad_max": float(np.max(quads)) if quads else 0.0,
          "shown": list(shown.shape), "same_verdict": bool(flag) == bool(flag_shown)}}
try:
    det(np.dstack([photo.image] * 3))
    result["three_channel"] = "accepted"
except cv2.error:
    result["three_channel"] = "cv2.error"
# Without its train feature file the detector is built, and each call fails in the anomaly model.
unfitted = tamberlin.Detector({run_dir!r} + "/no-model", "b0", {run_dir!r} + "/kp_detector.torchscript",
                              None, "cpu")
try:
    unfitted(photo.image)
    result["unfitted"] = "returned"
except AttributeError as error:
    result["unfitted"] = "AttributeError"
print("RESULT " + json.dumps(result))
"""


@pytest.fixture(scope="module")
def run(tmp_path_factory, repo_root):
    run_dir = tmp_path_factory.mktemp("example")
    code = SCRIPT.format(examples=str(repo_root / "examples"), run_dir=str(run_dir))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=run_dir, timeout=600, env=dict(os.environ, MPLBACKEND="Agg"))
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return run_dir, proc.stdout


def test_example_inspects_every_photograph_and_reports(run):
    run_dir, out = run
    verdict_lines = [l for l in out.splitlines() if "verdict:" in l]
    assert len(verdict_lines) == 3
    assert all(("abnormal" in l) or ("normal" in l) for l in verdict_lines)
    assert "one good tag only        -> abnormal" in out
    assert "no tag at all            -> abnormal (picture 640x640, 2-D)" in out
    assert [l.split(":")[0] for l in out.splitlines() if l.startswith(("Num.", "Precision",
            "Recall", "Accuracy", "F1"))] == ["Num. of Obj.", "Num. Pos./ Num. Neg.",
                                              "Precision", "Recall", "Accuracy", "F1 Score"]
    assert "rule-based" in out and "random weights" in out
    assert (run_dir / "confusion_matrix.png").exists()
    assert (run_dir / "results" / "model_pkl_efficientnet-b0" / "train_rfid.pkl").exists()
    assert len(list((run_dir / "pictures").glob("*.png"))) == 3
    # The random weights live in the run's own TORCH_HOME.
    assert list((run_dir / "torch_home" / "hub" / "checkpoints").glob("efficientnet-b0-*.pth"))


def test_stretched_and_three_channel_photographs_through_the_real_stack(run):
    _, out = run
    result = json.loads(out.split("RESULT ", 1)[1].splitlines()[0])
    assert result["stretched_bkg"] == [640, 640] and result["stretched_equal"]
    assert result["crops"] == 2 and result["quad_max"] <= 640
    assert result["shown"] == [640, 640, 3] and result["same_verdict"]
    assert result["three_channel"] == "cv2.error"


def test_detector_without_its_feature_file_is_built_and_fails_per_call(run):
    run_dir, out = run
    assert f"train set feature file not exists: {run_dir}/no-model/model_pkl_efficientnet-b0/" \
           "train_rfid.pkl" in out
    assert json.loads(out.split("RESULT ", 1)[1].splitlines()[0])["unfitted"] == "AttributeError"
