"""Heat-map overlay colours and blend, and the grey test."""
import cv2
import numpy as np
import pytest

from morvane import image


def reference(img, heatmap):
    """The overlay composed from python3-opencv and NumPy, in double precision."""
    img = (np.asarray(img, np.float64) / (0.001 + np.max(img)) * 255).astype(np.uint8)
    heatmap = (np.asarray(heatmap, np.float64) / (0.001 + np.max(heatmap)) * 255).astype(np.uint8)
    if img.ndim == 2:
        img = np.repeat(img[..., None], 3, axis=-1)
    blur = cv2.GaussianBlur(heatmap, (13, 13), 11)
    colour = cv2.applyColorMap(255 - blur, cv2.COLORMAP_JET)
    return cv2.addWeighted(colour, 0.5, img, 0.5, 0)


def crop(value=200):
    return np.full((128, 128, 3), value, np.uint8)


@pytest.mark.parametrize(
    "img, heatmap, pixel",
    [
        (crop(200), np.zeros((128, 128), np.uint8), (127, 127, 191)),
        (crop(200), np.full((128, 128), 255, np.uint8), (193, 127, 127)),
        (crop(0), np.zeros((128, 128), np.uint8), (0, 0, 64)),
        (np.full((128, 128), 200, np.uint8), np.zeros((128, 128), np.uint8), (127, 127, 191)),
    ],
)
def test_known_colours(img, heatmap, pixel):
    out = image.overlay_heatmap_on_image(image=img, heatmap=heatmap)
    assert out.shape == (128, 128, 3) and out.dtype == np.uint8
    assert (out == np.array(pixel, np.uint8)).all()


@pytest.mark.parametrize("grey", [False, True])
@pytest.mark.parametrize("dtype", [np.uint8, np.float64])
def test_matches_opencv_composition(grey, dtype):
    rng = np.random.default_rng(7)
    shape = (128, 128) if grey else (128, 128, 3)
    img = rng.integers(0, 256, shape).astype(dtype)
    if dtype == np.float64:
        img = img * 0.37
    score_map = np.zeros((128, 128), dtype)
    score_map[30:70, 50:100] = 255
    score_map[rng.random((128, 128)) > 0.97] = 255
    np.testing.assert_array_equal(image.overlay_heatmap_on_image(img, score_map), reference(img, score_map))


def test_upper_end_is_stretched_to_254_and_truncated():
    img = np.zeros((16, 16), np.uint8)
    img[0, 0], img[0, 1] = 100, 50
    heatmap = np.zeros((16, 16), np.uint8)
    blend = image.overlay_heatmap_on_image(img, heatmap)
    colour = cv2.applyColorMap(np.full((1, 1), 255, np.uint8), cv2.COLORMAP_JET)[0, 0]
    scaled = [254, 127]  # 255 * 50 / 100.001 lies just below 127.5
    for pixel, value in zip(blend[0, :2], scaled):
        want = cv2.addWeighted(colour[None, None], 0.5, np.full((1, 1, 3), value, np.uint8), 0.5, 0)
        assert (pixel == want[0, 0]).all()


def test_channels_are_used_unswapped_and_inputs_unchanged():
    img = np.zeros((32, 32, 3), np.uint8)
    img[..., 0] = 200
    heatmap = np.zeros((32, 32), np.uint8)
    before = img.copy(), heatmap.copy()
    out = image.overlay_heatmap_on_image(img, heatmap)
    assert tuple(out[5, 5]) == (127, 0, 64)
    np.testing.assert_array_equal(img, before[0])
    np.testing.assert_array_equal(heatmap, before[1])


@pytest.mark.parametrize(
    "img, heatmap, error",
    [
        (crop(), np.zeros((64, 64), np.uint8), cv2.error),
        (np.zeros((128, 128, 1), np.uint8), np.zeros((128, 128), np.uint8), cv2.error),
        (np.zeros((128, 128, 4), np.uint8), np.zeros((128, 128), np.uint8), cv2.error),
        (np.zeros((0, 3), np.uint8), np.zeros((0, 3), np.uint8), ValueError),
        (crop(), np.zeros((0,), np.uint8), ValueError),
    ],
)
def test_errors(img, heatmap, error):
    with pytest.raises(error):
        image.overlay_heatmap_on_image(img, heatmap)


@pytest.mark.parametrize(
    "img_shape, heat_shape",
    [
        ((64, 64, 3), (64, 64, 600)),  # more channels than OpenCV's binding takes: an n-d array
        ((64, 64, 3), (64, 64, 513)),
        ((64, 64, 3), (64, 64, 2, 2)),
        ((64, 64), (64, 64, 600)),
        ((64, 64, 3), (64, 64, 1)),
    ],
)
def test_unusual_shapes_give_the_composition_picture(img_shape, heat_shape):
    rng = np.random.default_rng(3)
    img, heatmap = rng.integers(0, 256, img_shape), rng.random(heat_shape)
    np.testing.assert_array_equal(image.overlay_heatmap_on_image(img, heatmap), reference(img, heatmap))


@pytest.mark.parametrize(
    "img_shape, heat_shape",
    [
        ((2, 64, 64, 3), (64, 64)),
        ((1, 64, 64, 3), (64, 64)),
        ((64, 64, 3, 1), (64, 64)),
        ((64, 64, 600), (64, 64)),
        ((64, 64, 3), (64, 64, 512)),
        ((64, 64, 3), (64, 64, 5)),
        ((64, 64, 3), (2, 64, 64)),
    ],
)
def test_unusual_shapes_fail_as_the_composition_does(img_shape, heat_shape):
    img, heatmap = np.ones(img_shape), np.ones(heat_shape)
    with pytest.raises(cv2.error) as want:
        reference(img, heatmap)
    with pytest.raises(cv2.error) as got:
        image.overlay_heatmap_on_image(img, heatmap)
    assert str(got.value) == str(want.value)


@pytest.mark.parametrize(
    "shape, grey", [((128, 128), True), ((128, 128, 3), False), ((128, 128, 1), False), ((4,), False)]
)
def test_check_is_gray(shape, grey):
    assert image.check_is_gray(np.zeros(shape)) is grey


def test_check_is_gray_needs_a_shape():
    with pytest.raises(AttributeError):
        image.check_is_gray([[1, 2], [3, 4]])
