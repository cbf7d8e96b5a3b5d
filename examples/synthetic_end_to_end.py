"""End-to-end RFID inspection on synthetic photographs, on a machine without a trained detector
or pretrained EfficientNet weights.

1. Synthetic grey photographs of two or three tags each (some tags with painted defects).
2. A rule-based tag detector, saved as a TorchScript model in the exported-detector layout and
   loaded through the detector code folder like any export.
3. Seeded random EfficientNet weights in a private TORCH_HOME (never the user's cache).
4. An anomaly model trained with vorndal.train on good tag crops cut by brisca.Brisca.
5. tamberlin.Detector on unseen photographs with show=True: verdicts printed, pictures saved,
   and the confusion matrix of the verdicts.

    /usr/bin/python3 examples/synthetic_end_to_end.py [--run-dir DIR] [--train-photos N] [--test-photos N]
"""
import argparse
import contextlib
import os
import pathlib
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "src"))
sys.path.insert(0, str(REPO / "tools" / "synthetic"))

ARCH = "b0"
NAMES = {"names": ["missing_coil", "scratch", "smudge"]}

DISCLAIMER = """\
NOTE: this run uses stand-ins, so its verdicts show that the pipeline works, not field accuracy:
  * the tag detector is rule-based (thresholds and morphology written as a TorchScript model),
    not a trained detector;
  * the EfficientNet features come from seeded random weights, not the published ImageNet ones.
For real photographs supply instead:
  * an exported detector (TorchScript with config.txt, or ONNX) trained on your tags, and the
    detector code folder as `yolov5` in the working folder;
  * the published EfficientNet weights in $TORCH_HOME/hub/checkpoints (e.g.
    efficientnet-b0-355c32eb.pth), and an anomaly model trained on your good tags."""


@contextlib.contextmanager
def command_line(argv):
    """vorndal.train reads the process's command line: give it only the program name."""
    saved = sys.argv
    sys.argv = argv
    try:
        yield
    finally:
        sys.argv = saved


def prepare_run_folder(run_dir):
    """The detector code folder, the detector file and the random EfficientNet weights. The two
    files are written by the tools' own command lines, as a user would run them."""
    run_dir.mkdir(parents=True, exist_ok=True)
    code_folder = run_dir / "yolov5"
    if not code_folder.exists():
        code_folder.symlink_to(REPO / "tools" / "yolov5", target_is_directory=True)
    detector_file = run_dir / "kp_detector.torchscript"
    subprocess.run([sys.executable, str(REPO / "tools" / "synthetic" / "rule_detector.py"),
                    str(detector_file)], check=True)
    torch_home = run_dir / "torch_home"
    subprocess.run([sys.executable, str(REPO / "tools" / "testmodels" /
                    "make_efficientnet_weights.py"), str(torch_home), ARCH], check=True,
                   stdout=subprocess.DEVNULL)
    os.environ["TORCH_HOME"] = str(torch_home)  # this process only: never the user's cache
    return detector_file


def write_training_crops(brisca, photographs, folder):
    """Good tags only: every crop of a photograph without defects."""
    import cv2

    folder.mkdir(parents=True, exist_ok=True)
    count = 0
    for photo in photographs:
        if photo.abnormal:
            continue
        crops = brisca(cv2.resize(photo.image, (640, 640)))[0]
        for crop in crops:
            cv2.imwrite(str(folder / f"{count:04d}.png"), crop)
            count += 1
    return count


def train_anomaly_model(run_dir, train_photos, seed):
    """Detector file, good crops and the train feature file in `run_dir`; returns the detector
    file. The working folder becomes `run_dir` (the detector code folder is looked up there)."""
    detector_file = prepare_run_folder(run_dir)
    os.chdir(run_dir)
    import rfid_photographs
    from morvane import brisca, vorndal

    cutter = brisca.Brisca(model_path=str(detector_file), device="cpu")

    print(f"\n[1/4] cutting good tag crops from {train_photos} synthetic photographs")
    train_set = rfid_photographs.photograph_set(seed, train_photos, defect_rate=0.0)
    crops = write_training_crops(cutter, train_set, run_dir / "data" / "rfid" / "train" / "good")
    print(f"      {crops} crops in data/rfid/train/good")

    print(f"\n[2/4] training the anomaly model (efficientnet-{ARCH}, random weights)")
    with command_line([sys.argv[0]]):
        vorndal.train(str(run_dir / "data"), str(run_dir / "results"), batch_size=32,
                      resize=128, arch=ARCH)
    return detector_file


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--run-dir", type=pathlib.Path, default=None,
                        help="working folder of the run (default: a new temporary folder)")
    parser.add_argument("--train-photos", type=int, default=160)
    parser.add_argument("--test-photos", type=int, default=24)
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args(argv)

    run_dir = (args.run_dir or pathlib.Path(tempfile.mkdtemp(prefix="morvane-example-"))).resolve()
    print(f"run folder: {run_dir}")
    print(DISCLAIMER)
    start = time.perf_counter()
    detector_file = train_anomaly_model(run_dir, args.train_photos, args.seed)

    import numpy as np

    import rfid_photographs
    from morvane import image, other, tamberlin

    print("\n[3/4] inspecting unseen photographs")
    detector = tamberlin.Detector(str(run_dir / "results"), ARCH, str(detector_file), NAMES, "cpu")
    test_set = rfid_photographs.photograph_set(args.seed + 1, args.test_photos, defect_rate=0.25)
    (run_dir / "pictures").mkdir(exist_ok=True)
    verdicts, truths = [], []
    for i, photo in enumerate(test_set):
        flag, picture = detector(photo.image, show=True)
        verdicts.append(int(bool(flag)))
        truths.append(int(photo.abnormal))
        name = f"pictures/photo_{i:03d}.png"
        image.save_image(name, picture)
        defects = ", ".join(t.defect for t in photo.tags if t.defect) or "none"
        print(f"      photo {i:03d} {photo.image.shape[1]}x{photo.image.shape[0]} "
              f"tags {len(photo.tags)} defects: {defects:<22} verdict: "
              f"{'abnormal' if flag else 'normal':<8} -> {name}")

    # The two rules that need no score: one crop is abnormal (a tag is missing), and so is a
    # photograph where no tag could be cut at all.
    rng = np.random.default_rng(args.seed + 2)
    lone = rfid_photographs.make_photograph(rng, (640, 480), n_tags=1, defect_rate=0.0)
    flag, picture = detector(lone.image)
    print(f"      one good tag only        -> {'abnormal' if flag else 'normal'} (one crop)")
    empty = rfid_photographs.make_photograph(rng, (640, 480), n_tags=0)
    flag, picture = detector(empty.image)
    print(f"      no tag at all            -> {'abnormal' if flag else 'normal'} "
          f"(picture {picture.shape[1]}x{picture.shape[0]}, {picture.ndim}-D)")

    print("\n[4/4] confusion matrix of the verdicts (saved as confusion_matrix.png)")
    other.draw_confusion_matrix(verdicts, truths)
    print(f"\ndone in {time.perf_counter() - start:.0f} s; pictures and figure in {run_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
