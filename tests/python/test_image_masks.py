"""Contours, contour masks and the foreground mask made from a cut-out."""
import cv2
import numpy as np
import pytest

from morvane import image


def two_blocks(gap):
    img = np.zeros((60, 100), np.uint8)
    img[10:50, 10:40] = 1
    img[10:50, 40 + gap:90] = 1
    return img


def cv_contours(img):
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (11, 11))
    closed = cv2.morphologyEx(img, cv2.MORPH_CLOSE, kernel)
    return cv2.findContours(closed, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)[-2]


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_contours_match_opencv(seed):
    rng = np.random.default_rng(seed)
    img = (rng.random((80, 90)) > 0.93).astype(np.uint8) * 255
    img[20:40, 30:70] = 255
    got, want = image.find_contours(img), cv_contours(img)
    assert isinstance(got, list) and len(got) == len(want)
    for a, b in zip(got, want):
        assert a.dtype == np.int32 and a.shape == b.shape
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("gap, regions", [(9, 1), (10, 1), (11, 2), (12, 2)])
def test_closing_bridges_gaps_up_to_ten_pixels(gap, regions):
    assert len(image.find_contours(two_blocks(gap))) == regions


def test_no_object_no_contours():
    assert image.find_contours(np.zeros((20, 20), np.uint8)) == []


def test_contours_need_one_channel_8_bit():
    with pytest.raises(cv2.error):
        image.find_contours(np.zeros((20, 20, 3), np.uint8))


def test_mask_from_contours_fills_them():
    ref = np.zeros((60, 100, 3), np.uint8)
    contours = [np.array([[[10, 10]], [[30, 10]], [[30, 40]], [[10, 40]]], np.int32),
                np.array([[60, 5], [90, 5], [75, 50]], np.int32)]
    mask = image.mask_from_contours(ref, contours)
    want = cv2.cvtColor(cv2.drawContours(np.zeros_like(ref), contours, -1, (1, 1, 1), -1), cv2.COLOR_BGR2GRAY)
    assert mask.shape == (60, 100) and mask.dtype == np.uint8
    np.testing.assert_array_equal(mask, want)
    assert mask[10, 10] == 1 and mask[25, 20] == 1 and mask[55, 50] == 0
    assert set(np.unique(mask)) == {0, 1}


@pytest.mark.parametrize("ref", [np.zeros((7, 9, 3)), np.zeros((7, 9, 4), np.uint8)])
def test_mask_from_no_contours_is_zero(ref):
    mask = image.mask_from_contours(ref_img=ref, contours=[])
    assert mask.shape == (7, 9) and not mask.any()


def test_mask_from_contours_needs_a_colour_reference():
    with pytest.raises(cv2.error):
        image.mask_from_contours(np.zeros((7, 9)), [])


# ---- the foreground mask, with a stand-in for the segmentation cut-out -------------------------

def cutout_of(img, mask):
    """A cut-out as the foreground extraction makes it: colour x mask / 255, mask as alpha."""
    colour = img if img.ndim == 3 else np.repeat(img[..., None], 3, axis=-1)
    colour = np.round(colour[..., :3] * (mask[..., None] / 255.0)).astype(np.uint8)
    return np.dstack([colour, mask.astype(np.uint8)])


@pytest.fixture
def fake_remove(monkeypatch):
    state = {"mask": None, "calls": []}

    def remove(data):
        state["calls"].append(data)
        return cutout_of(data, state["mask"])

    monkeypatch.setattr(image, "remove", remove)
    return state


def colour_photo(h=60, w=80):
    return np.random.default_rng(5).integers(20, 256, (h, w, 3)).astype(np.uint8)


def test_no_foreground_gives_zero_colour_mask(fake_remove):
    fake_remove["mask"] = np.zeros((60, 80), np.uint8)
    mask = image.pellisar(colour_photo())
    assert mask.shape == (60, 80, 3) and mask.dtype == np.uint8 and not mask.any()


def test_colour_input_gives_equal_zero_one_channels(fake_remove):
    photo = colour_photo()
    seg = np.zeros((60, 80), np.uint8)
    seg[10:40, 20:60] = 255
    seg[45:50, 5:10] = 90
    fake_remove["mask"] = seg
    mask = image.pellisar(photo)
    assert fake_remove["calls"][0] is photo
    assert mask.shape == (60, 80, 3) and set(np.unique(mask)) == {0, 1}
    assert (mask[..., 0] == mask[..., 1]).all() and (mask[..., 1] == mask[..., 2]).all()
    np.testing.assert_array_equal(mask[..., 0], (seg > 0).astype(np.uint8))


def test_grey_input_gives_a_grey_mask(fake_remove):
    fake_remove["mask"] = np.full((30, 40), 255, np.uint8)
    mask = image.pellisar(np.full((30, 40), 70, np.uint8))
    assert mask.shape == (30, 40) and (mask == 1).all()


def test_black_object_pixels_are_background(fake_remove):
    photo = colour_photo()
    photo[20, 30] = 0
    fake_remove["mask"] = np.full((60, 80), 255, np.uint8)
    mask = image.pellisar(photo)
    assert mask[20, 30, 0] == 0 and mask[20, 31, 0] == 1


def test_margin_stretches_the_centre_to_full_size(fake_remove):
    photo = colour_photo(50, 90)
    seg = np.zeros((50, 90), np.uint8)
    seg[5:45, 45:90] = 255
    fake_remove["mask"] = seg
    mask = image.pellisar(photo, margin=5)
    centre = (seg > 0).astype(np.uint8)[5:45, 5:85]
    want = cv2.resize(centre, (90, 50))
    assert mask.shape == (50, 90, 3)
    np.testing.assert_array_equal(mask[..., 0], want)
    assert mask[0, 89, 0] == 1 and mask[49, 0, 0] == 0


@pytest.mark.parametrize("gap, regions", [(10, 1), (11, 2)])
def test_convex_fills_holes_and_bridges_small_gaps(fake_remove, gap, regions):
    seg = two_blocks(gap) * 255
    seg[20:30, 20:30] = 0  # a hole
    fake_remove["mask"] = seg
    mask = image.pellisar(colour_photo(60, 100), 0, True)
    assert mask.shape == (60, 100, 3) and mask[25, 25, 0] == 1
    count, _ = cv2.connectedComponents(mask[..., 0])
    assert count - 1 == regions


def test_convex_turns_a_ring_into_a_disc(fake_remove):
    seg = np.zeros((80, 80), np.uint8)
    cv2.circle(seg, (40, 40), 30, 255, 6)
    fake_remove["mask"] = seg
    mask = image.pellisar(colour_photo(80, 80), convex=True)
    yy, xx = np.mgrid[:80, :80]
    radius = np.hypot(yy - 40, xx - 40)
    assert (mask[..., 0][radius <= 31] == 1).all()
    assert (mask[..., 0][radius > 34] == 0).all()


@pytest.mark.parametrize(
    "img, kwargs, error",
    [
        (np.full((30, 40), 70, np.uint8), {"convex": True}, cv2.error),
        (colour_photo(), {"margin": None}, TypeError),
        (colour_photo(), {"margin": 2.5}, TypeError),
        (colour_photo(), {"margin": 30}, cv2.error),
    ],
)
def test_errors_come_after_the_cut_out(fake_remove, img, kwargs, error):
    fake_remove["mask"] = np.full(img.shape[:2], 255, np.uint8)
    with pytest.raises(error):
        image.pellisar(img, **kwargs)
    assert len(fake_remove["calls"]) == 1
