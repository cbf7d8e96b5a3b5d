"""Array helpers: binarising, cropping, rotating and joining images."""
import subprocess
import sys
import textwrap

import cv2
import numpy as np
import pytest

from morvane import image


def test_binarize_zeroes_below_the_limit_in_place_and_inverts():
    img = np.array([[100, 128, 255], [0, 127, 200]], np.uint8)
    out = image.binarize_image(img, 128)
    np.testing.assert_array_equal(img, [[0, 128, 255], [0, 0, 200]])
    np.testing.assert_array_equal(out, [[255, 127, 0], [255, 255, 55]])
    assert out.dtype == np.uint8 and not np.shares_memory(out, img)


def test_binarize_tests_each_channel_on_its_own():
    img = np.array([[[10, 200, 90]]], np.uint8)
    out = image.binarize_image(image=img, upper_limit=100)
    np.testing.assert_array_equal(out, [[[255, 55, 255]]])


def test_binarize_refuses_a_zero_one_mask_unchanged():
    mask = np.array([[0, 1], [1, 0]], np.uint8)
    with pytest.raises(AssertionError) as info:
        image.binarize_image(mask, 1)
    assert info.value.args == ()
    np.testing.assert_array_equal(mask, [[0, 1], [1, 0]])
    np.testing.assert_array_equal(image.binarize_image(np.array([[0, 2]], np.uint8), 1), [[255, 253]])


@pytest.mark.parametrize("arg, error", [(np.zeros((0,), np.uint8), ValueError), ("text", TypeError)])
def test_binarize_errors(arg, error):
    with pytest.raises(error):
        image.binarize_image(arg, 3)


def test_binarize_skips_its_assertion_under_optimisation(repo_root):
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(repo_root / "src")!r})
        import numpy as np
        from morvane import image
        mask = np.array([[0, 1]], np.uint8)
        print(image.binarize_image(mask, 1).tolist(), mask.tolist())
    """)
    result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[[255, 254]] [[0, 1]]"


@pytest.mark.parametrize(
    "args, shape, origin",
    [
        ((10, 20, 5.9, 7.2), (5, 7, 3), (10, 20)),
        ((10, 20, "5", 7), (5, 7, 3), (10, 20)),
        ((45, 70, 10, 10), (5, 10, 3), (45, 70)),  # clipped at the bottom edge
        ((60, 0, 3, 3), (0, 3, 3), None),
        ((-5, -10, 5, 10), (0, 0, 3), None),  # ends at 0: empty, as NumPy slices are
        ((-5, -10, 3, 4), (3, 4, 3), (45, 70)),
    ],
)
def test_crop_is_a_numpy_view(args, shape, origin):
    img = np.arange(50 * 80 * 3, dtype=np.int32).reshape(50, 80, 3)
    out = image.crop_image(img, *args)
    assert out.shape == shape
    if origin is not None:
        assert np.shares_memory(out, img)
        assert (out[0, 0] == img[origin]).all()
        out[0, 0] = -1
        assert (img[origin] == -1).all()


@pytest.mark.parametrize("args, error", [((10.0, 20, 5, 7), TypeError), ((10, 20, "five", 7), ValueError),
                                         ((10, 20, None, 7), TypeError)])
def test_crop_errors(args, error):
    with pytest.raises(error):
        image.crop_image(np.zeros((50, 80), np.uint8), *args)


@pytest.mark.parametrize(
    "shape, dtype, center, theta",
    [
        ((60, 90, 3), np.uint8, (45, 30), 90),
        ((60, 90), np.uint8, (10.3, 20.7), 33.3),
        ((41, 37), np.float32, (18.5, 20.0), -12),
        ((60, 90, 3), np.uint16, np.array([44.7, 29.2]), 180),
    ],
)
def test_rotation_matches_opencv(shape, dtype, center, theta):
    img = np.random.default_rng(2).integers(1, 256, shape).astype(dtype)
    out = image.rotate_image_around_center_with_theta(img, center, theta)
    matrix = cv2.getRotationMatrix2D(center=tuple(map(float, center)), angle=theta, scale=1)
    want = cv2.warpAffine(src=img, M=matrix, dsize=(shape[1], shape[0]))
    assert out.shape == img.shape and out.dtype == img.dtype
    np.testing.assert_array_equal(out, want)


def test_rotation_by_zero_is_the_identity_and_by_ninety_loses_the_corners():
    img = np.random.default_rng(4).integers(1, 256, (40, 100, 3)).astype(np.uint8)
    np.testing.assert_array_equal(image.rotate_image_around_center_with_theta(img, (50, 20), 0), img)
    turned = image.rotate_image_around_center_with_theta(img, (50, 20), 90)
    assert turned.shape == img.shape
    assert (turned[:, :25] == 0).all() and (turned[:, 76:] == 0).all()
    # counter-clockwise on screen: the right end of the middle row goes to the top
    assert (turned[0, 50] == img[20, 70]).all()


@pytest.mark.parametrize(
    "img, center, error",
    [
        (np.zeros(5, np.uint8), (1, 1), ValueError),
        (np.zeros((5, 5), np.uint8), (1, 2, 3), TypeError),
        (np.zeros((5, 5), np.uint8), ("a", 2), TypeError),
        (np.zeros((5, 5), np.int8), (1, 2), cv2.error),
    ],
)
def test_rotation_errors(img, center, error):
    with pytest.raises(error):
        image.rotate_image_around_center_with_theta(img, center, 10)


def test_concatenate_gives_a_grey_image_three_channels():
    grey = np.random.default_rng(1).integers(0, 256, (100, 80)).astype(np.uint8)
    colour = np.random.default_rng(2).integers(0, 256, (100, 60, 3)).astype(np.uint8)
    joined = image.concatenate_two_image(grey, colour, 1)
    assert joined.shape == (100, 140, 3) and joined.dtype == np.uint8
    assert (joined[:, :80] == grey[..., None]).all() and (joined[:, 80:] == colour).all()
    other_way = image.concatenate_two_image(img0=colour, img1=grey, axis=1)
    assert (other_way[:, 60:] == grey[..., None]).all()
    assert grey.ndim == 2


@pytest.mark.parametrize(
    "a, b, axis, shape",
    [
        ((10, 8), (4, 8), 0, (14, 8)),
        ((10, 8, 3), (10, 8, 3), -1, (10, 8, 6)),
        ((10, 8), (10, 8, 3), 2, (10, 8, 6)),
        ((10, 8, 3), (5, 8), 0, (15, 8, 3)),
    ],
)
def test_concatenate_shapes(a, b, axis, shape):
    assert image.concatenate_two_image(np.zeros(a), np.ones(b), axis).shape == shape


@pytest.mark.parametrize("a, b, axis", [((10, 8), (9, 8), 1), ((4, 4, 3), (4, 4, 3, 1), 0), ((4, 4), (4, 4), 2)])
def test_concatenate_errors(a, b, axis):
    with pytest.raises((ValueError, np.AxisError)):
        image.concatenate_two_image(np.zeros(a), np.zeros(b), axis)


ODD_ARRAYS = {
    "int64": np.arange(60 * 90).reshape(60, 90) % 251,
    "bool": np.eye(60, 90, dtype=bool),
    "float16": np.ones((60, 90), np.float16),
    "uint32": np.ones((60, 90), np.uint32),
    "strided view": np.arange(120 * 90 * 3, dtype=np.uint8).reshape(120, 90, 3)[::2],
    "transposed": np.arange(90 * 60, dtype=np.float32).reshape(90, 60).T,
    "one channel": np.arange(60 * 90, dtype=np.uint8).reshape(60, 90, 1),
}


@pytest.mark.parametrize("name", ODD_ARRAYS)
def test_arrays_reach_opencv_as_they_do_from_python3_opencv(name):
    img = ODD_ARRAYS[name]
    matrix = cv2.getRotationMatrix2D((40.0, 25.0), 30, 1)
    try:
        want = cv2.warpAffine(img, matrix, (90, 60))
    except cv2.error:
        with pytest.raises(cv2.error):
            image.rotate_image_around_center_with_theta(img, (40, 25), 30)
        return
    got = image.rotate_image_around_center_with_theta(img, (40, 25), 30)
    assert got.shape == want.shape and got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)


NO_CHANNELS = np.zeros((6, 6, 0), np.uint8)


@pytest.mark.parametrize("call", [
    lambda: image.rotate_image_around_center_with_theta(NO_CHANNELS, (1, 1), 10),
    lambda: image.align_img(NO_CHANNELS, np.float32([[0, 0], [5, 0], [5, 5], [0, 5]])),
    lambda: image.find_contours(NO_CHANNELS),
], ids=["rotate", "align", "contours"])
def test_an_array_without_channels_is_refused_not_read_past_its_end(call):
    # Taken as it is, OpenCV wraps a channel count of 0 into its largest one (512).
    with pytest.raises(cv2.error, match="no channels"):
        call()
