"""Our LSD library through LineSegmentDetector: geometry on drawn images, checked against the drawn
edges and against OpenCV's non-validating detector, and the a-contrario guarantee on noise."""
import threading

import cv2
import numpy as np
import pytest

from morvane import image


def square():
    img = np.full((200, 200), 200, np.uint8)
    img[50:150, 50:150] = 40
    return img


def step_at_30_degrees():
    img = np.full((200, 300), 50, np.uint8)
    t = np.deg2rad(30)
    c, d, n = np.array([150, 100]), np.array([np.cos(t), np.sin(t)]), np.array([-np.sin(t), np.cos(t)])
    half = np.array([c - 400 * d, c + 400 * d, c + 400 * d + 400 * n, c - 400 * d + 400 * n])
    cv2.fillPoly(img, [half.round().astype(np.int32)], 200)
    # softened like a photographed edge: the bare 8-connected staircase has no straight level
    # lines at full resolution
    return cv2.GaussianBlur(img, (0, 0), 1.0)


def step_at_row_60():
    img = np.full((120, 300), 30, np.uint8)
    img[60:] = 220
    return img


def end_distance(a, b):
    """Largest end-point distance between two segments, whichever way round they are written."""
    same = max(np.hypot(*(a[:2] - b[:2])), np.hypot(*(a[2:4] - b[2:4])))
    swapped = max(np.hypot(*(a[:2] - b[2:4])), np.hypot(*(a[2:4] - b[:2])))
    return min(same, swapped)


def opencv_segments(img, scale=0.8):
    detector = cv2.createLineSegmentDetector(cv2.LSD_REFINE_STD, scale, 0.6, 2.0, 22.5, 0, 0.7, 1024)
    lines, widths, _, _ = detector.detect(img)
    if lines is None:
        return np.zeros((0, 5))
    return np.hstack([lines.reshape(-1, 4), widths.reshape(-1, 1)])


@pytest.fixture(scope="module")
def det():
    return image.LineSegmentDetector()


@pytest.mark.parametrize("make", [square, step_at_30_degrees, step_at_row_60,
                                  lambda: np.ascontiguousarray(step_at_row_60().T)])
@pytest.mark.parametrize("scale", [0.8, 1.0])
def test_segments_match_the_non_validating_detector_within_a_pixel(det, make, scale):
    img = make()
    det.scale = scale
    ours, theirs = det(img), opencv_segments(img, scale)
    det.scale = 0.8
    assert ours.shape[1] == 7 and len(ours) == len(theirs) >= 1
    for segment in theirs:
        nearest = min(ours, key=lambda s: end_distance(s, segment))
        assert end_distance(nearest, segment) < 1.0
        assert abs(nearest[4] - segment[4]) < 1.0


def test_square_edges_lie_on_the_drawn_boundaries(det):
    segments = det(square())
    assert len(segments) == 4
    # pixel-index coordinates: the boundary between pixels 49 and 50 lies at 49.5
    edges = [np.array(e, float) for e in
             [(49.5, 50, 49.5, 150), (149.5, 50, 149.5, 150), (50, 49.5, 150, 49.5), (50, 149.5, 150, 149.5)]]
    for edge in edges:
        nearest = min(segments, key=lambda s: end_distance(s, edge))
        across = [nearest[0], nearest[2]] if edge[0] == edge[2] else [nearest[1], nearest[3]]
        assert np.allclose(across, edge[0] if edge[0] == edge[2] else edge[1], atol=1.0)
        assert abs(np.hypot(*(nearest[2:4] - nearest[:2])) - 100) < 4
        assert nearest[4] >= 1 and nearest[5] == 0.125 and nearest[6] > 0


def test_a_step_edge_keeps_its_angle(det):
    (segment,) = [s for s in det(step_at_30_degrees()) if np.hypot(*(s[2:4] - s[:2])) > 100]
    angle = np.degrees(np.arctan2(segment[3] - segment[1], segment[2] - segment[0])) % 180
    assert abs(angle - 30) < 1


def test_noise_yields_about_one_false_detection_per_image_at_most(det):
    rng = np.random.default_rng(0)
    images = [rng.integers(0, 256, (256, 256)).astype(np.uint8) for _ in range(8)]
    counts = {}
    for eps in (0.0, 1.0, 10.0):
        det.eps = eps
        counts[eps] = sum(len(det(img)) for img in images)
    det.eps = 0.0
    assert counts[0.0] / len(images) <= 1.0
    assert counts[0.0] >= counts[1.0] >= counts[10.0]


@pytest.mark.parametrize("img", [
    np.full((40, 50), 128, np.uint8),
    np.zeros((0, 5)),
    np.arange(30.0).reshape(1, 30),
    np.array([[0, 255], [255, 0]], np.uint8),
    np.where(square() > 100, np.nan, 0.0),
])
def test_images_without_segments_give_an_empty_table(det, img):
    assert det(img).shape == (0, 7)


def test_non_finite_pixels_leave_the_rest_of_the_image_readable(det):
    img = square().astype(np.float64)
    img[5, 5], img[100, 100], img[190, 10] = np.nan, np.inf, -np.inf
    segments = det(img)
    assert len(segments) == 4 and np.isfinite(segments).all()


@pytest.mark.parametrize("attribute, value", [
    ("scale", 0.0), ("sigma_scale", -1.0), ("ang_th", 180.0), ("quant", -0.5),
    ("density_th", 1.5), ("n_bins", 0), ("n_bins", 2**40), ("max_grad", float("nan")),
])
def test_parameters_the_library_refuses_give_an_empty_file_and_a_value_error(attribute, value,
                                                                            tmp_path, monkeypatch):
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    det = image.LineSegmentDetector()
    setattr(det, attribute, value)
    with pytest.raises(ValueError):
        det(square())
    (left,) = tmp_path.iterdir()
    assert left.read_text() == ""


def test_threads_calling_one_detector_get_the_serial_result(det):
    img = square()
    img[20:40, 120:190] = 120
    serial = det(img)
    results = [None] * 4

    def run(i):
        results[i] = det(img)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, serial)


def test_a_link_put_in_place_of_the_exchange_file_is_refused_and_its_target_kept(repo_root, tmp_path):
    # The swap another user of a shared temporary folder can make between the file's creation and
    # the library's write; run in a subprocess, as a crash there must fail the test only.
    import subprocess
    import sys
    import textwrap
    target, link = tmp_path / "target.txt", tmp_path / "lsd-x.ntl.txt"
    target.write_text("keep me")
    link.symlink_to(target)
    library = repo_root / "src" / "morvane" / "lib" / "linux" / "liblsd.so"
    code = textwrap.dedent(f"""
        import ctypes
        import numpy as np
        pixels = np.zeros((40, 40))
        pixels[:, 20:] = 200
        rc = ctypes.CDLL({str(library)!r}).lsdGet(
            pixels.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), 40, 40, {str(link).encode()!r},
            *map(ctypes.c_double, (0.8, 0.6, 22.5, 2.0, 0.0, 0.7)), 1024, ctypes.c_double(255.0))
        print(rc)
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "2"
    assert link.is_symlink() and target.read_text() == "keep me"


@pytest.mark.parametrize("sigma_scale", [0.6, 0.05, 0.01, 1e-3, 1e-300])
def test_a_narrow_sampling_filter_still_finds_the_square(sigma_scale):
    # As sigma goes to 0 the filter tends to nearest-sample picking; its taps must not all vanish.
    det = image.LineSegmentDetector(sigma_scale=sigma_scale)
    segments = det(square())
    assert len(segments) == 4 and np.isfinite(segments).all()


def antialiased_edge(angle, offset, shape=(120, 160), dark=40, light=200, samples=16):
    """A straight edge drawn with exact area coverage: its normal at `angle` degrees from the x
    axis, through (width / 2 + offset, height / 2) in pixel-index coordinates. Returns the image,
    the unit normal and that point."""
    t = np.deg2rad(angle)
    normal, centre = np.array([np.cos(t), np.sin(t)]), np.array([shape[1] / 2 + offset, shape[0] / 2])
    sub = (np.arange(samples) + 0.5) / samples - 0.5
    ys, xs = np.mgrid[0:shape[0], 0:shape[1]]
    x = xs[..., None, None] + sub[None, None, None, :] - centre[0]
    y = ys[..., None, None] + sub[None, None, :, None] - centre[1]
    coverage = (x * normal[0] + y * normal[1] > 0).mean(axis=(2, 3))
    return np.round(dark + (light - dark) * coverage).astype(np.uint8), normal, centre


@pytest.mark.parametrize("scale, bound", [(1.0, 0.05), (0.8, 0.1)])
@pytest.mark.parametrize("angle", [0, 90, 10])
def test_an_antialiased_edge_is_located_to_a_fraction_of_a_pixel(scale, bound, angle):
    det = image.LineSegmentDetector(scale=scale)
    errors = []
    for k in range(16):
        img, normal, centre = antialiased_edge(angle, k / 16)
        segment = max(det(img), key=lambda s: np.hypot(s[2] - s[0], s[3] - s[1]))
        ends = segment[:4].reshape(2, 2) - centre
        errors.extend(np.abs(ends @ normal))
    assert np.mean(errors) < bound and np.max(errors) < 2 * bound
