"""BlobDetector: circular blobs in an area range, over OpenCV's simple blob detector."""
import cv2
import numpy as np
import pytest

from morvane import image


def disc(radius, dark=True, side=200):
    img = np.full((side, side), 255 if dark else 0, np.uint8)
    cv2.circle(img, (side // 2, side // 2), radius, 0 if dark else 255, -1)
    return img


def as_tuples(keypoints):
    return [(k.pt, k.size, k.angle, k.response, k.octave, k.class_id) for k in keypoints]


@pytest.mark.parametrize("img, areas, found", [
    (disc(20), (500, 2000), 1),                 # area about 1257: inside the range
    (disc(20), (1500, 3000), 0),                # below the minimum
    (disc(20), (100, 1000), 0),                 # above the maximum
    (disc(20, dark=False), (500, 2000), 0),     # light blobs are not looked for
    (np.full((100, 100), 128, np.uint8), (10, 5000), 0),
    (disc(20), (2000, 500), 0),                 # inverted bounds: OpenCV finds nothing, no error
])
def test_blobs_inside_the_area_range_are_found(img, areas, found):
    keypoints = image.BlobDetector(*areas)(img)
    assert isinstance(keypoints, tuple) and len(keypoints) == found
    if found:
        (k,) = keypoints
        assert np.hypot(k.pt[0] - 100, k.pt[1] - 100) < 1 and abs(k.size - 41) < 1.5


def test_result_equals_opencvs_own_detector_with_the_same_settings():
    img = np.full((240, 320), 230, np.uint8)
    for (x, y), r in [((40, 50), 8), ((120, 60), 15), ((220, 70), 25), ((80, 170), 12), ((250, 180), 30)]:
        cv2.circle(img, (x, y), r, 20, -1)
    cv2.rectangle(img, (150, 150), (200, 200), 20, -1)  # not circular enough
    params = cv2.SimpleBlobDetector_Params()
    params.filterByArea, params.minArea, params.maxArea = True, 150, 2500
    params.filterByCircularity = True
    expected = cv2.SimpleBlobDetector_create(params).detect(img)
    det = image.BlobDetector(min_circle_area=150, max_circle_area=2500)
    for call in range(2):  # the same instance gives the same answer again
        assert as_tuples(det(img)) == as_tuples(expected)
    assert len(expected) == 3
    colour = cv2.cvtColor(img, cv2.COLOR_GRAY2BGR)
    assert as_tuples(det(image=colour)) == as_tuples(expected)


def test_the_class_holds_one_detector_and_refuses_what_opencv_refuses():
    det = image.BlobDetector(500, 2000)
    assert type(det).__bases__ == (object,) and list(vars(det)) == ["detector"]
    with pytest.raises(cv2.error):
        det(np.zeros((50, 50), np.float32))
    for bad in [lambda: image.BlobDetector("a", 10), lambda: image.BlobDetector(1),
                lambda: det(), lambda: det(np.zeros((5, 5), np.uint8), None)]:
        with pytest.raises(TypeError):
            bad()


def test_both_detectors_work_when_the_module_is_loaded_under_two_names(repo_root):
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(repo_root / "src")!r})
        import cv2, numpy as np
        import morvane.image as packaged
        import image as top_level
        img = np.full((200, 200), 255, np.uint8)
        cv2.circle(img, (100, 100), 20, 0, -1)
        for module in (packaged, top_level):
            assert len(module.BlobDetector(500, 2000)(img)) == 1
            assert module.LineSegmentDetector()(img).shape[1] == 7
            assert "_BlobDetectorHandle" not in vars(module)
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def opencv_detector(min_area, max_area):
    """What the blob detector is, built with OpenCV's own binding."""
    params = cv2.SimpleBlobDetector_Params()
    params.filterByArea = True
    params.minArea = min_area
    params.maxArea = max_area
    params.filterByCircularity = True
    return cv2.SimpleBlobDetector_create(params)


def outcome(make):
    try:
        return make()
    except Exception as e:  # noqa: BLE001 - the exception itself is compared
        return type(e), str(e)


@pytest.mark.parametrize("areas", [
    (500, 2000), (500.5, 2000.25), (np.float32(500), np.int64(2000)),
    (True, 2000), (500, False),            # OpenCV's binding refuses a bool
    (None, 2000), (500, None),             # ... and keeps its default for None
    (None, None),
    ("a", 10), (500, [2000]), (1e40, 2000),
])
def test_the_areas_are_taken_as_opencvs_binding_takes_them(areas):
    ours, theirs = outcome(lambda: image.BlobDetector(*areas)), outcome(lambda: opencv_detector(*areas))
    if isinstance(theirs, tuple):
        assert outcome(lambda: image.BlobDetector(*areas)) == theirs
        return
    assert type(ours.detector) is type(theirs)
    # discs of areas about 50 to 7500 tell the stored bounds apart
    img = np.full((120, 900), 255, np.uint8)
    for i, r in enumerate((4, 9, 13, 20, 30, 40, 49)):
        cv2.circle(img, (60 + 125 * i, 60), r, 0, -1)
    assert as_tuples(ours(img)) == as_tuples(theirs.detect(img))


@pytest.mark.parametrize("img", [None, np.zeros((6, 6, 0), np.uint8), np.zeros((0, 0), np.uint8)])
def test_images_reach_opencvs_detector_as_its_binding_passes_them(img):
    assert outcome(lambda: image.BlobDetector(500, 2000)(img)) == \
        outcome(lambda: opencv_detector(500, 2000).detect(img))


def test_the_detector_is_opencvs_own_with_its_mask_argument():
    assert isinstance(image.BlobDetector(500, 2000).detector, cv2.SimpleBlobDetector)
    det = image.BlobDetector(500, 2000)
    img = np.full((200, 400), 255, np.uint8)
    cv2.circle(img, (100, 100), 20, 0, -1)
    cv2.circle(img, (300, 100), 20, 0, -1)
    left = np.zeros_like(img)
    left[:, :200] = 255
    (k,) = det.detector.detect(img, left)
    assert abs(k.pt[0] - 100) < 1
    assert len(det(img)) == 2
