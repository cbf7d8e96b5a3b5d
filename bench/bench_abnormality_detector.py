"""End-to-end inspection speed on synthetic photographs (efficientnet-b0, CPU), show false and
true, with the time of one call split into its stages.

    /usr/bin/python3 bench/bench_abnormality_detector.py [--run-dir DIR] [--photos N]

DIR is a finished run of examples/synthetic_end_to_end.py (trained model, detector file); without
it a small run is prepared first. The stage figures time each stage through the public methods
of the two models, on the same photographs and crops as the whole calls.
"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "examples"))

import synthetic_end_to_end as example  # noqa: E402  (sets up the import paths)


def best_of(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--run-dir", type=pathlib.Path)
    parser.add_argument("--photos", type=int, default=12)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=4, help="torch threads (shared machine)")
    args = parser.parse_args()
    reasons = example.missing_pieces_in_child()
    if reasons:
        print("bench skipped:", "; ".join(reasons))
        return 0

    run_dir = (args.run_dir or pathlib.Path(tempfile.mkdtemp(prefix="morvane-bench-"))).resolve()
    detector_file = run_dir / "kp_detector.torchscript"
    if not (run_dir / "results").exists():
        example.train_anomaly_model(run_dir, 120, 2026)
    else:
        os.environ["TORCH_HOME"] = str(run_dir / "torch_home")
        os.chdir(run_dir)
        from morvane import brisca  # built first and kept, as in the example

        example._KEPT_FOR_THE_PROCESS.append(
            brisca.Brisca(model_path=str(detector_file), device="cpu"))

    import cv2
    import torch

    torch.set_num_threads(args.threads)
    import rfid_photographs
    from morvane import image, tamberlin
    detector = tamberlin.Detector(str(run_dir / "results"), example.ARCH, str(detector_file),
                                  example.NAMES, "cpu")
    photos = rfid_photographs.photograph_set(77, args.photos, defect_rate=0.25)
    threads = torch.get_num_threads()

    for show in (False, True):
        detector(photos[0].image, show=show)  # warm-up
        t = time.perf_counter()
        for _ in range(args.repeats):
            for p in photos:
                detector(p.image, show=show)
        elapsed = time.perf_counter() - t
        n = args.repeats * len(photos)
        print(f"whole call, show={show!s:<5}: {n / elapsed:6.2f} photographs/s "
              f"({1000 * elapsed / n:7.1f} ms each; {threads} torch threads)")

    brisca, ad = detector.brisca, detector.ad
    split = {k: [] for k in ("resize", "equalisation", "detector", "pairing and crops",
                             "network", "scoring", "overlays")}
    crop_total = 0
    for p in photos:
        frame = cv2.resize(p.image, (640, 640))
        split["resize"].append(best_of(lambda: cv2.resize(p.image, (640, 640)), args.repeats))
        equalised = brisca.preprocess_image_for_det(frame)
        split["equalisation"].append(
            best_of(lambda: brisca.preprocess_image_for_det(frame), args.repeats))
        split["detector"].append(
            best_of(lambda: brisca.load_obj_det_result(equalised), args.repeats))
        whole_brisca = best_of(lambda: brisca(frame), args.repeats)
        split["pairing and crops"].append(
            max(0.0, whole_brisca - split["equalisation"][-1] - split["detector"][-1]))
        crops, quads = brisca(frame)[:2]
        crop_total += len(crops)
        if not crops:
            for k in ("network", "scoring", "overlays"):
                split[k].append(0.0)
            continue
        batch = torch.stack([ad.transform_x(image_module_rgb(c)) for c in crops])

        def network():
            with torch.no_grad():
                ad.model.extract_features(batch, ad.block_num)

        split["network"].append(best_of(network, args.repeats))
        whole_ad = best_of(lambda: ad(crops), args.repeats)
        split["scoring"].append(max(0.0, whole_ad - split["network"][-1]))
        maps = ad(crops)
        square = (torch.tensor([[0, 0], [1, 0], [1, 1], [0, 1]], dtype=torch.float32) * 128).numpy()

        def overlays():
            bkg = frame
            for c, m, q in zip(crops, maps, quads):
                out = image.overlay_heatmap_on_image(image=c, heatmap=m)
                bkg = image.align_img(im1=out, kp1=square, im2=bkg, kp2=q)

        split["overlays"].append(best_of(overlays, args.repeats))

    total = sum(statistics.mean(v) for v in split.values())
    print(f"\nsplit of one call (mean over {len(photos)} photographs, "
          f"{crop_total / len(photos):.1f} crops each; best of {args.repeats}):")
    for name, values in split.items():
        mean = statistics.mean(values)
        print(f"  {name:<18} {1000 * mean:8.2f} ms  {100 * mean / total:5.1f} %")
    print("  (scoring = the anomaly model's call less the network: input transform, embedding, "
          "Mahalanobis distances, upsampling, threshold; overlays only with show=True)")
    return 0


def image_module_rgb(crop):
    from PIL import Image

    return Image.fromarray(crop).convert("RGB")


if __name__ == "__main__":
    sys.exit(main())
