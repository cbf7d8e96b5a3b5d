"""Perspective registration: a tag's quad onto a square crop, and a crop back onto a photograph."""
import cv2
import numpy as np
import pytest

from morvane import image

SQUARE = np.float32([[0, 0], [1, 0], [1, 1], [0, 1]])
TAG_QUAD = np.float32([[40, 30], [170, 42], [160, 150], [35, 140]])


def reference(im1, kp1, im2_w=128, im2=None, kp2=None):
    """The registration composed from python3-opencv and NumPy, step by step."""
    if im1.ndim == 2:
        im1 = np.repeat(im1[..., None], 3, axis=-1)
    if im2 is not None and im2.ndim == 2:
        im2 = np.repeat(im2[..., None], 3, axis=-1)
    kp2 = SQUARE * im2_w if kp2 is None else np.float32(kp2)
    if im2 is None:
        im2 = np.zeros((im2_w, im2_w, 3))
    h = cv2.getPerspectiveTransform(np.float32(kp1), kp2)
    out = cv2.warpPerspective(im1, h, (im2.shape[1], im2.shape[0]))
    out[out == 0] = im2[out == 0]
    return out


def photograph(dtype=np.uint8, shape=(200, 220), seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, shape).astype(dtype)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
@pytest.mark.parametrize("canvas", ["none", "grey", "colour"])
@pytest.mark.parametrize("seed", [1, 2])
def test_matches_opencv_composition(dtype, canvas, seed):
    rng = np.random.default_rng(seed)
    im1 = photograph(dtype, seed=seed)
    kp1 = TAG_QUAD + rng.uniform(-8, 8, TAG_QUAD.shape).astype(np.float32)
    kwargs = {}
    if canvas != "none":
        shape = (240, 260) if canvas == "grey" else (240, 260, 3)
        kwargs["im2"] = photograph(dtype, shape, seed + 10)
        kwargs["kp2"] = np.float32([[20, 20], [200, 30], [210, 220], [15, 200]])
    got = image.align_img(im1, kp1, **kwargs)
    want = reference(im1, kp1, **kwargs)
    assert got.dtype == want.dtype == dtype
    np.testing.assert_array_equal(got, want)


def test_forward_crop_of_a_grey_tag():
    photo = photograph()
    crop = image.align_img(photo, TAG_QUAD)
    assert crop.shape == (128, 128, 3) and crop.dtype == np.uint8
    assert (crop[..., 0] == crop[..., 1]).all() and (crop[..., 1] == crop[..., 2]).all()
    # the quad's corners land on the square's corners: the top-left source pixel at (0, 0)
    assert crop[0, 0, 0] == photo[30, 40]


def test_pixels_from_outside_the_image_are_zero():
    photo = np.full((50, 50), 200, np.uint8)
    crop = image.align_img(photo, [[-50, -50], [49, 0], [49, 49], [0, 49]])
    assert (crop[:20, :20] == 0).all() and crop[100, 100, 0] == 200


def test_backward_overlay_into_a_grey_photograph():
    photo = photograph(shape=(640, 640))
    quad = np.float32([[300, 200], [420, 210], [430, 330], [295, 320]])
    crop = image.align_img(photo, quad)
    back = image.align_img(im1=crop, kp1=SQUARE * 128, im2=photo, kp2=quad)
    assert back.shape == (640, 640, 3) and back.dtype == np.uint8
    np.testing.assert_array_equal(back, reference(crop, SQUARE * 128, im2=photo, kp2=quad))
    # outside the quad the photograph shows through; inside it the tag comes back within the
    # interpolation error of two bilinear warps
    assert (back[:150, :, 0] == photo[:150]).all()
    inside = np.abs(back[240:290, 330:390, 0].astype(int) - photo[240:290, 330:390])
    assert np.median(inside) < 40


def test_zero_elements_take_the_canvas_channel_by_channel():
    im1 = np.full((128, 128, 3), 90, np.uint8)
    im1[40:80, 40:80, 1] = 0
    canvas = np.dstack([np.full((128, 128), v, np.uint8) for v in (11, 22, 33)])
    out = image.align_img(im1, SQUARE * 128, im2=canvas)
    assert tuple(out[60, 60]) == (90, 22, 90)
    assert tuple(out[10, 10]) == (90, 90, 90)


def test_colour_image_on_grey_canvas_carries_the_grey_value():
    im1 = np.zeros((64, 64, 3), np.uint8)
    canvas = np.full((100, 120), 77, np.uint8)
    out = image.align_img(im1, SQUARE * 64, im2=canvas, kp2=SQUARE * 64)
    assert out.shape == (100, 120, 3) and (out == 77).all()


def test_canvas_without_target_points_uses_the_square_of_im2_w():
    im1 = np.full((64, 64), 50, np.uint8)
    canvas = np.full((90, 70, 3), 5, np.uint8)
    out = image.align_img(im1, SQUARE * 64, im2_w=32, im2=canvas)
    assert out.shape == (90, 70, 3)
    assert out[20, 20, 0] == 50 and out[40, 40, 0] == 5


def test_canvas_of_another_dtype_is_cast_into_the_result():
    im1 = np.zeros((32, 32), np.uint8)
    canvas = np.full((32, 32, 3), 300.7)
    out = image.align_img(im1, SQUARE * 32, im2=canvas)
    assert out.dtype == np.uint8 and (out == np.float64(300.7).astype(np.uint8)).all()


def test_arguments_are_left_unchanged():
    im1, im2 = photograph(), photograph(shape=(150, 150), seed=3)
    kp1, kp2 = TAG_QUAD.copy(), SQUARE * 100
    copies = [a.copy() for a in (im1, im2, kp1, kp2)]
    image.align_img(im1, kp1, im2=im2, kp2=kp2)
    for before, after in zip(copies, (im1, im2, kp1, kp2)):
        np.testing.assert_array_equal(before, after)
    assert im2.ndim == 2


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"im1": np.zeros((8, 8, 4), np.uint8), "kp1": SQUARE * 8, "im2": np.zeros((8, 8, 3), np.uint8)}, IndexError),
        ({"im1": np.zeros((8, 8, 4), np.uint8), "kp1": SQUARE * 8, "im2": np.zeros((8, 8), np.uint8)}, IndexError),
        ({"im1": np.zeros((8, 8, 1), np.uint8), "kp1": SQUARE * 8, "im2": np.zeros((8, 8, 3), np.uint8)}, TypeError),
        ({"im1": np.zeros((8, 8), np.uint8), "kp1": SQUARE[:3]}, cv2.error),
        ({"im1": np.zeros((8, 8), np.uint8), "kp1": SQUARE.reshape(8)}, cv2.error),
        ({"im1": [[1, 2], [3, 4]], "kp1": SQUARE}, AttributeError),
        ({"im1": np.zeros((8, 8), np.uint8), "kp1": SQUARE, "im2_w": 10.5}, TypeError),
        ({"im1": np.zeros((8, 8), np.uint8)}, TypeError),
        ({"im1": np.zeros((8, 8), np.uint8), "kp1": SQUARE, "size": 3}, TypeError),
    ],
)
def test_errors(kwargs, error):
    with pytest.raises(error):
        image.align_img(**kwargs)


@pytest.mark.parametrize(
    "im1, canvas",
    [
        (np.ones((64, 64, 3), np.uint8), np.zeros((0, 64, 3), np.uint8)),
        (np.ones((64, 64, 3), np.uint8), np.zeros((64, 0, 3), np.uint8)),
        (np.ones((64, 64, 3), np.uint8), np.zeros((0, 0, 3), np.uint8)),
        (np.ones((64, 64), np.uint8), np.zeros((0, 64), np.uint8)),
        (np.ones((64, 64, 3), np.float32), np.zeros((0, 32, 3), np.float32)),
    ],
)
def test_empty_canvas_fails_at_the_fill_as_numpy_does(im1, canvas):
    # OpenCV warps to the source's size when asked for an empty one; the fill then cannot index.
    with pytest.raises(IndexError) as want:
        reference(im1, SQUARE * 64, 32, canvas)
    with pytest.raises(IndexError) as got:
        image.align_img(im1, SQUARE * 64, 32, canvas)
    assert str(got.value) == str(want.value)


# The default canvas has three channels, like any canvas: a warp of other channels fails at the fill.
@pytest.mark.parametrize("shape", [(32, 40, 4), (32, 40, 2), (32, 40, 5), (32, 40, 1)])
@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
def test_warp_whose_channels_differ_from_the_default_canvas_fails_as_numpy_does(shape, dtype):
    im1 = photograph(dtype, shape)
    with pytest.raises((IndexError, TypeError)) as want:
        reference(im1, TAG_QUAD / 5)
    with pytest.raises((IndexError, TypeError)) as got:
        image.align_img(im1, TAG_QUAD / 5)
    assert (type(got.value), str(got.value)) == (type(want.value), str(want.value))


def test_grey_test_is_looked_up_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(image, "check_is_gray", lambda a: calls.append(a.shape) or a.ndim == 2)
    image.align_img(np.zeros((8, 8), np.uint8), SQUARE * 8, im2=np.zeros((8, 8), np.uint8))
    assert calls == [(8, 8), (8, 8)]
