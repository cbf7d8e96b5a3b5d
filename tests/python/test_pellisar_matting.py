"""pellisar alpha matting: erosion and log-softmax against SciPy, the trimap's known pixels,
closed-form alpha against a sparse direct solve, recovery of a synthetic matte, fallbacks."""
import numpy as np
import pytest
import scipy.ndimage
import scipy.sparse
import scipy.sparse.linalg
from PIL import Image
from scipy.special import log_softmax

from morvane import pellisar as p


@pytest.mark.parametrize("size", [None, 1, 2, 3, 4, 7, 10, 12])
@pytest.mark.parametrize("border", [0, 1])
def test_binary_erosion_matches_scipy(size, border):
    rng = np.random.RandomState(size or 0)
    a = rng.rand(40, 33) > 0.25
    a[5:30, 4:28] = True
    structure = None if size is None else np.ones((size, size), np.uint8)
    want = scipy.ndimage.binary_erosion(a, structure=structure, border_value=border)
    got = p.binary_erosion(a, structure=structure, border_value=border)
    assert got.dtype == bool
    np.testing.assert_array_equal(got, want)


EROSION_RNG = np.random.RandomState(5)
EROSION_INPUTS = [np.ones((6, 6), bool), EROSION_RNG.rand(20, 17) > 0.3, np.zeros((5, 5), bool),
                  np.zeros((0, 5), bool), np.zeros((0, 0), bool), np.ones((1, 9), bool),
                  EROSION_RNG.rand(10, 10)]
# On these inputs every structure, repeated, reaches a fixed point: SciPy's "until nothing
# changes" ends.
EROSION_STRUCTURES = [None, np.zeros((3, 3)), np.zeros((1, 1)), np.ones((1, 1)),
                      np.array([[0, 1, 0], [1, 1, 1], [0, 1, 0]]), np.ones((3, 5)), np.ones((2, 4)),
                      EROSION_RNG.rand(5, 6) > 0.4, np.array([[1, 0, 0], [0, 0, 0], [0, 0, 0]])]


@pytest.mark.parametrize("structure", EROSION_STRUCTURES)
@pytest.mark.parametrize("iterations", [1, 2, 3, 0, -1])
@pytest.mark.parametrize("border", [0, 1])
def test_binary_erosion_matches_scipy_over_structures_and_repetitions(structure, iterations, border):
    for a in EROSION_INPUTS:
        want = scipy.ndimage.binary_erosion(a, structure, iterations, border_value=border)
        got = p.binary_erosion(a, structure, iterations, border_value=border)
        assert got.dtype == bool and got.shape == want.shape
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("args", [
    (np.ones((4, 4)), None, 1.5),
    (np.ones((4, 4)), None, "2"),
    (np.ones((4, 4)), np.zeros((0, 3))),
    (np.zeros((0, 4)), np.zeros((3, 0))),
    (np.ones((4, 4)), np.ones(3)),
    (np.ones((4, 4), complex), None),
])
def test_binary_erosion_refuses_as_scipy_does(args):
    with pytest.raises(Exception) as want:
        scipy.ndimage.binary_erosion(*args)
    with pytest.raises(want.type, match=f"^{want.value}$"):
        p.binary_erosion(*args)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_log_softmax_matches_scipy(dtype):
    x = (np.random.RandomState(1).randn(1, 4, 9, 7) * 20).astype(dtype)
    x[0, :, 0, 0] = [np.inf, 0, 0, 0]
    x[0, :, 0, 1] = [np.nan, 0, 0, 0]  # SciPy warns on the NaN pixel (filtered)
    got = p.log_softmax(x, axis=1)
    want = log_softmax(x, axis=1)
    assert got.dtype == want.dtype
    np.testing.assert_allclose(got, want, rtol=2e-6 if dtype == np.float32 else 1e-12)
    assert np.isnan(got[0, :, 0, 1]).all()


# The module's erosion and log-softmax are SciPy's for every call: its results, its errors.
SCIPY_MASK = np.random.RandomState(2).rand(12, 11) > 0.3
SCIPY_LOGITS = np.random.RandomState(3).randn(2, 3, 4) * 5
SCIPY_CALLS = {
    "erosion border None": ("binary_erosion", (SCIPY_MASK,), {"border_value": None}),
    "erosion border text": ("binary_erosion", (SCIPY_MASK,), {"border_value": "x"}),
    "erosion border 1.5": ("binary_erosion", (SCIPY_MASK,), {"border_value": 1.5}),
    "erosion border 2**32": ("binary_erosion", (SCIPY_MASK,), {"border_value": 2 ** 32}),
    "erosion 3-D": ("binary_erosion", (np.ones((4, 5, 6), bool),), {}),
    "erosion origin": ("binary_erosion", (SCIPY_MASK,), {"origin": 1}),
    "erosion mask": ("binary_erosion", (SCIPY_MASK, None, 2), {"mask": np.random.RandomState(4).rand(12, 11) > 0.5}),
    "erosion output type": ("binary_erosion", (SCIPY_MASK,), {"output": np.uint8}),
    "erosion brute force": ("binary_erosion", (SCIPY_MASK, None, 0), {"brute_force": True}),
    "erosion 2**40 times": ("binary_erosion", (SCIPY_MASK, None, 2 ** 40), {}),
    "erosion 2**100 times": ("binary_erosion", (SCIPY_MASK, None, 2 ** 100), {}),
    "log_softmax 1-D": ("log_softmax", (SCIPY_LOGITS[0, 0],), {}),
    "log_softmax 2-D axis 0": ("log_softmax", (SCIPY_LOGITS[0],), {"axis": 0}),
    "log_softmax 3-D axis -1": ("log_softmax", (SCIPY_LOGITS,), {"axis": -1}),
    "log_softmax axis None": ("log_softmax", (SCIPY_LOGITS,), {}),
    "log_softmax axis tuple": ("log_softmax", (SCIPY_LOGITS,), {"axis": (0, 2)}),
    "log_softmax integers": ("log_softmax", (np.arange(6).reshape(2, 3),), {"axis": 1}),
    "log_softmax axis 3 of 3": ("log_softmax", (SCIPY_LOGITS,), {"axis": 3}),
}
SCIPY_FUNCTIONS = {"binary_erosion": scipy.ndimage.binary_erosion, "log_softmax": log_softmax}


def call_outcome(f, args, kwargs):
    try:
        return f(*args, **kwargs)
    except Exception as e:  # the class is the outcome
        return type(e)


@pytest.mark.parametrize("case", SCIPY_CALLS)
def test_module_erosion_and_log_softmax_give_scipys_outcome(case):
    name, args, kwargs = SCIPY_CALLS[case]
    want = call_outcome(SCIPY_FUNCTIONS[name], args, kwargs)
    got = call_outcome(getattr(p, name), args, kwargs)
    if isinstance(want, type):
        assert got is want
    else:
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


def scipy_trimap(mask, fg_thr, bg_thr, size):
    structure = np.ones((size, size), np.uint8) if size > 0 else None
    fg = scipy.ndimage.binary_erosion(mask > fg_thr, structure=structure)
    bg = scipy.ndimage.binary_erosion(mask < bg_thr, structure=structure, border_value=1)
    t = np.full(mask.shape, 128, np.uint8)
    t[fg] = 255
    t[bg] = 0
    return t


def blob_picture(w=60, h=48, seed=0):
    """A bright disc on a dark textured background and its soft mask."""
    rng = np.random.RandomState(seed)
    yy, xx = np.mgrid[:h, :w]
    r = np.hypot(yy - h / 2, xx - w / 2.5)
    alpha = np.clip((16 - r) / 6, 0, 1)
    fg = np.array([220, 180, 40.0])
    bg = rng.randint(0, 60, (h, w, 3)).astype(float)
    img = alpha[..., None] * fg + (1 - alpha[..., None]) * bg
    mask = (alpha * 255).astype(np.uint8)
    return Image.fromarray(img.round().astype(np.uint8)), Image.fromarray(mask)


@pytest.mark.parametrize("fg_thr, bg_thr, size", [(240, 10, 10), (240, 10, 3), (200, 50, 0),
                                                  (240, 10, -2), (100, 20, 5)])
def test_known_pixels_follow_the_trimap(fg_thr, bg_thr, size):
    img, mask = blob_picture()
    out = np.array(p.alpha_matting_cutout(img, mask, fg_thr, bg_thr, size))
    trimap = scipy_trimap(np.array(mask), fg_thr, bg_thr, size)
    assert out.shape == (48, 60, 4)
    assert (out[..., 3][trimap == 255] == 255).all()
    assert (out[..., 3][trimap == 0] == 0).all()


def levin_alpha(image, trimap, eps=1e-7):
    """Closed-form matte from the matting Laplacian written out window by window."""
    h, w, _ = image.shape
    n = h * w
    rows, cols, vals = [], [], []
    idx = np.arange(n).reshape(h, w)
    for y in range(1, h - 1):
        for x in range(1, w - 1):
            win = image[y - 1:y + 2, x - 1:x + 2].reshape(9, 3)
            ids = idx[y - 1:y + 2, x - 1:x + 2].ravel()
            mu = win.mean(0)
            cov = (win - mu).T @ (win - mu) / 9 + eps / 9 * np.eye(3)
            c = win - mu
            block = np.eye(9) - (1 + c @ np.linalg.inv(cov) @ c.T) / 9
            rows.append(np.repeat(ids, 9))
            cols.append(np.tile(ids, 9))
            vals.append(block.ravel())
    L = scipy.sparse.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), (n, n))
    t = trimap.ravel()
    known = (t >= 0.9) | (t <= 0.1)
    unknown = ~known
    Lu = L[unknown][:, unknown]
    b = -L[unknown][:, known] @ (t[known] >= 0.9).astype(float)
    x = t.copy()
    x[unknown] = scipy.sparse.linalg.spsolve(Lu.tocsc(), b)
    return np.clip(x, 0, 1).reshape(h, w)


def test_closed_form_alpha_matches_a_direct_solve():
    img, mask = blob_picture(30, 26, seed=3)
    image = np.array(img) / 255.0
    trimap = scipy_trimap(np.array(mask), 240, 10, 3) / 255.0
    got = p.estimate_alpha_cf(image, trimap)
    want = levin_alpha(image, trimap)
    np.testing.assert_allclose(got, want, atol=2e-4)


def test_synthetic_matte_is_recovered():
    h, w = 50, 70
    xx = np.tile(np.arange(w), (h, 1))
    alpha = np.clip((xx - 25) / 20, 0, 1)           # a smooth 20-pixel ramp
    F, B = np.array([0.9, 0.3, 0.1]), np.array([0.1, 0.4, 0.8])
    image = alpha[..., None] * F + (1 - alpha[..., None]) * B
    trimap = np.where(alpha >= 1, 1.0, np.where(alpha <= 0, 0.0, 0.5))
    trimap[:, 20:25] = 0.5                             # undecided band wider than the ramp
    trimap[:, 45:50] = 0.5
    est = p.estimate_alpha_cf(image, trimap)
    assert np.abs(est - alpha).max() * 255 <= 2
    fg = p.estimate_foreground_ml(image, est)
    assert fg.shape == (h, w, 3)
    opaque = est > 0.2
    assert np.abs(fg[opaque] - F).max() < 0.03
    stacked = p.stack_images(fg, est)
    assert stacked.shape == (h, w, 4)


def test_cutout_on_rgba_ignores_the_pictures_alpha():
    img, mask = blob_picture()
    rgba = img.convert("RGBA")
    rgba.putalpha(Image.fromarray(np.random.RandomState(2).randint(0, 256, (48, 60)).astype(np.uint8)))
    np.testing.assert_array_equal(np.array(p.alpha_matting_cutout(rgba, mask, 240, 10, 10)),
                                  np.array(p.alpha_matting_cutout(img, mask, 240, 10, 10)))


def hard_mask(value_inside, w=40, h=30):
    m = np.zeros((h, w), np.uint8)
    m[8:22, 10:30] = value_inside
    return Image.fromarray(m)


def soft_mask_far_from_fg():
    m = np.zeros((30, 40), np.uint8)
    m[2:6, 2:6] = 128          # undecided pixels
    m[20:28, 25:38] = 255      # foreground next to background only, out of reach
    return Image.fromarray(m)


@pytest.mark.parametrize("img_mode, mask, size", [
    ("L", hard_mask(255), 3),                    # grey picture: 2-D array
    ("LA", hard_mask(255), 3),                   # two bands
    ("P", hard_mask(255), 3),
    ("RGB", hard_mask(255, 40, 30), 40),         # erosion removes all foreground
    ("RGB", Image.new("L", (40, 30), 255), 1),   # no background
    ("RGB", hard_mask(255), 1),                  # 0/255 mask, no erosion: no unknown pixel
    ("RGB", soft_mask_far_from_fg(), 1),         # unknown pixels do not touch the foreground
])
def test_matting_failures_are_value_errors(img_mode, mask, size):
    img = Image.fromarray(np.random.RandomState(0).randint(0, 256, (30, 40, 3)).astype(np.uint8)).convert(img_mode)
    with pytest.raises(ValueError):
        p.alpha_matting_cutout(img, mask, 240, 10, size)
    # remove falls back to the plain cut-out for each of them
    class Session:
        def predict(self, _):
            return [mask]
    np.testing.assert_array_equal(np.array(p.remove(img, alpha_matting=True, alpha_matting_erode_size=size,
                                                    session=Session())),
                                  np.array(p.naive_cutout(img, mask)))


def test_other_argument_errors_propagate():
    img, mask = blob_picture()
    with pytest.raises(IndexError):
        p.alpha_matting_cutout(img, mask.resize((30, 30)), 240, 10, 10)
    with pytest.raises(TypeError):
        p.alpha_matting_cutout(img, mask, 240, 10, 2.5)


def test_matting_after_post_process_has_only_eroded_band():
    img, mask = blob_picture()
    cleaned = Image.fromarray(p.post_process(np.array(mask)))
    out = np.array(p.alpha_matting_cutout(img, cleaned, 240, 10, 10))
    trimap = scipy_trimap(np.array(cleaned), 240, 10, 10)
    assert (trimap == 128).any()
    assert (out[..., 3][trimap != 128] % 255 == 0).all()
