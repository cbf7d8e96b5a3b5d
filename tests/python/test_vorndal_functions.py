"""create_seed, show_feat_list, denormalize, calc_covinv and what loading vorndal does."""
import inspect
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch

from morvane import vorndal


def draws():
    return random.random(), torch.rand(3).tolist()


def test_create_seed_seeds_random_and_torch_with_the_seed_only():
    state = np.random.get_state()[1].copy()
    assert vorndal.create_seed(176) is None
    first = draws()
    vorndal.create_seed(0, seed=0, use_cuda=False)
    assert draws() == first
    vorndal.create_seed(filters=248, seed=5)
    assert draws() != first
    assert np.array_equal(np.random.get_state()[1], state)


def test_create_seed_errors_come_from_the_seeding_libraries():
    with pytest.raises(TypeError):
        vorndal.create_seed(1, seed=None)  # random accepts None, torch does not
    with pytest.raises(TypeError):
        vorndal.create_seed(1, [1])
    with pytest.raises(TypeError):
        vorndal.create_seed()


class RecordingModel:
    def __init__(self):
        self.inputs = []

    def extract_entire_features(self, inputs):
        self.inputs.append(inputs)
        return [inputs]


def test_show_feat_list_runs_a_zero_batch_and_returns_nothing(capsys):
    model = RecordingModel()
    assert vorndal.show_feat_list(model) is None
    assert vorndal.show_feat_list(model, size=(2, 3, 8, 8)) is None
    assert [tuple(t.shape) for t in model.inputs] == [(1, 3, 224, 224), (2, 3, 8, 8)]
    assert all(t.dtype == torch.float32 and not t.any() for t in model.inputs)
    assert capsys.readouterr().out == ""
    with pytest.raises(AttributeError):
        vorndal.show_feat_list(object())


MEAN = torch.tensor([0.485, 0.456, 0.406])
STD = torch.tensor([0.229, 0.224, 0.225])


@pytest.mark.parametrize("fill, expected", [(0.0, MEAN), (1.0, STD + MEAN), (-2.0, -2.0 * STD + MEAN)])
def test_denormalize_works_in_place_along_the_last_axis(fill, expected):
    img = torch.full((2, 2, 3), fill)
    assert vorndal.denormalize(img) is img
    assert torch.allclose(img, expected.expand(2, 2, 3), rtol=0, atol=1e-7)


def test_denormalize_errors():
    with pytest.raises(TypeError):
        vorndal.denormalize(img=torch.zeros(3))
    with pytest.raises(AttributeError):
        vorndal.denormalize(np.zeros(3))
    img = torch.zeros(2, 4)
    with pytest.raises(RuntimeError):
        vorndal.denormalize(img)
    assert not img.any()


def numpy_covinv(ev, p, c):
    return np.linalg.inv(np.cov(ev[:, :, p].numpy(), rowvar=False) + 0.01 * np.identity(c))


@pytest.mark.parametrize("n, c, h, w", [(7, 5, 2, 3), (3, 6, 1, 4), (40, 4, 1, 1)])
def test_calc_covinv_yields_numpy_inverse_covariances_in_position_order(n, c, h, w):
    ev = torch.randn(n, c, h * w, generator=torch.Generator().manual_seed(n))
    items = list(vorndal.calc_covinv(ev, h, w, c))
    assert len(items) == h * w
    for p, item in enumerate(items):
        assert item.dtype == np.float64 and item.shape == (c, c)
        np.testing.assert_allclose(item, numpy_covinv(ev, p, c), rtol=1e-9, atol=1e-9)


def test_calc_covinv_of_equal_rows_is_hundred_times_identity():
    ev = torch.rand(1, 3, 4).repeat(5, 1, 1)
    for item in vorndal.calc_covinv(ev, 2, 2, C=3):
        np.testing.assert_allclose(item, 100 * np.identity(3), rtol=1e-12)


def test_calc_covinv_single_image_follows_numpy():
    ev = torch.tensor([[[1.0], [2.0], [4.0]]])
    (item,) = vorndal.calc_covinv(ev, 1, 1, 3)
    np.testing.assert_allclose(item, numpy_covinv(ev, 0, 3), rtol=1e-9)


@pytest.mark.parametrize("n, c", [(0, 3), (1, 1)])
def test_calc_covinv_without_degrees_of_freedom_gives_numpy_nan(n, c):
    ev = torch.ones(n, c, 2)
    with pytest.warns(RuntimeWarning, match="Degrees of freedom <= 0"):
        expected = [numpy_covinv(ev, p, c) for p in range(2)]
    with pytest.warns(RuntimeWarning, match="Degrees of freedom <= 0"):
        items = list(vorndal.calc_covinv(ev, 1, 2, c))
    assert len(items) == 2
    for item, want in zip(items, expected):
        assert item.dtype == np.float64 and item.shape == (c, c) and np.isnan(want).all()
        np.testing.assert_array_equal(item, want)


def test_calc_covinv_is_lazy_and_ends_after_a_failed_step():
    steps = vorndal.calc_covinv("not a tensor", 1, 2, 3)
    assert iter(steps) is steps
    with pytest.raises((TypeError, AttributeError)):
        next(steps)
    with pytest.raises(StopIteration):
        next(steps)
    with pytest.raises(TypeError):
        vorndal.calc_covinv(torch.zeros(2, 3, 2), 1, 2)


def test_calc_covinv_channel_count_must_match():
    with pytest.raises(ValueError):
        next(vorndal.calc_covinv(torch.rand(4, 3, 1), 1, 1, 5))


def test_public_names_signatures_and_order():
    names = [n for n in vars(vorndal) if n in {
        "EfficientNetModified", "MVTecDataset", "create_seed", "embedding_concat",
        "show_feat_list", "denormalize", "calc_covinv", "train"}]
    assert names == ["EfficientNetModified", "MVTecDataset", "create_seed", "embedding_concat",
                     "show_feat_list", "denormalize", "calc_covinv", "train"]
    assert str(inspect.signature(vorndal.train)) == \
        "(data_path, save_path, batch_size=128, resize=128, arch='b4')"
    assert str(inspect.signature(vorndal.create_seed)) == "(filters, seed=0, use_cuda=True)"
    assert str(inspect.signature(vorndal.show_feat_list)) == "(model, size=(1, 3, 224, 224))"
    assert str(inspect.signature(vorndal.denormalize)) == "(img, /)"
    assert str(inspect.signature(vorndal.calc_covinv)) == "(embedding_vectors, H, W, C)"


def test_loading_does_no_work(repo_root):
    code = textwrap.dedent(f"""
        import random, sys
        sys.path.insert(0, {str(repo_root / "src")!r})
        import torch
        state = random.getstate(); seed = torch.initial_seed()
        import morvane.vorndal
        assert random.getstate() == state and torch.initial_seed() == seed
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_loading_binds_its_libraries_in_order():
    imported = ["random", "os", "sample", "np", "pickle", "time", "sys", "copy", "warnings",
                "matplotlib", "plt", "Image", "tqdm", "trange", "OrderedDict", "roc_auc_score",
                "roc_curve", "f1_score", "accuracy_score", "recall_score", "precision_score",
                "confusion_matrix", "precision_recall_curve", "gaussian_filter", "morphology",
                "mark_boundaries", "cv2", "torch", "nn", "F", "DataLoader", "Dataset", "T"]
    names = [n for n in vars(vorndal) if n in set(imported)]
    assert names == imported
    import skimage.morphology
    import torchvision.transforms
    assert vorndal.morphology is skimage.morphology
    assert vorndal.T is torchvision.transforms
