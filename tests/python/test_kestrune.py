"""ADet: construction from the train feature file and scoring of crops."""
import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest
import torch
import torch.nn.functional as F
import torchvision.transforms as T
from PIL import Image

from morvane import kestrune

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "testmodels"))
import make_efficientnet_weights as weights  # noqa: E402

DEFAULT_PATH = "anomaly_detection/results/model_pkl_efficientnet-b0/train_rfid.pkl"


@pytest.fixture(scope="module")
def torch_home(tmp_path_factory):
    home = tmp_path_factory.mktemp("torch_home")
    weights.write_weights(home, "b0", seed=1)
    weights.write_weights(home, "b2", seed=1)
    return home


@pytest.fixture(autouse=True)
def env(torch_home, monkeypatch, tmp_path):
    monkeypatch.setenv("TORCH_HOME", str(torch_home))
    monkeypatch.chdir(tmp_path)


def crops(n, seed, size=(128, 128, 3)):
    rng = np.random.default_rng(seed)
    base = rng.integers(60, 200, size=size, dtype=np.uint8)
    return [np.clip(base.astype(int) + rng.integers(-25, 25, size=size), 0, 255).astype(np.uint8)
            for _ in range(n)]


def embeddings(model, items):
    """The flattened embedding vectors (B, P, C), computed here with torchvision and torch."""
    tf = T.Compose([T.Resize((128, 128), T.InterpolationMode.LANCZOS), T.ToTensor(),
                    T.Normalize(mean=[0.485, 0.456, 0.406], std=[0.229, 0.224, 0.225])])
    x = torch.stack([tf(Image.fromarray(i).convert("RGB")) for i in items])
    with torch.no_grad():
        l1, l2, l3 = model.extract_features(x, torch.tensor([3, 5, 11]))
    e = kestrune.embedding_concat(kestrune.embedding_concat(l1, l2), l3)
    b, c, h, w = e.shape
    return e.view(b, c, h * w).permute(0, 2, 1)


def oracle_maps(emb, mean, cov_inv, side=128):
    """The per-crop formula: batched matmuls per crop, bilinear upsampling, strict > 1000."""
    h = w = int(round(emb.shape[1] ** 0.5))
    out = []
    for row in emb:
        delta = row - mean
        temp = torch.matmul(cov_inv, delta.unsqueeze(-1))
        dist = torch.matmul(delta.unsqueeze(1), temp).squeeze(1).transpose(1, 0).view(1, h, w)
        out.append(F.interpolate(dist.unsqueeze(1), size=side, mode="bilinear",
                                 align_corners=False).squeeze().numpy())
    return np.asarray(out)


@pytest.fixture(scope="module")
def trained(torch_home, tmp_path_factory):
    """A train feature file made from 12 crops with np.cov / np.linalg.inv, as training does."""
    os.environ["TORCH_HOME"] = str(torch_home)
    model = kestrune.EfficientNetModified.from_pretrained("efficientnet-b0").eval()
    emb = embeddings(model, crops(12, seed=0)).numpy()
    mean = emb.mean(axis=0)
    cov_inv = np.stack([np.linalg.inv(np.cov(emb[:, p, :], rowvar=False) + 0.01 * np.identity(emb.shape[2]))
                        for p in range(emb.shape[1])]).astype(np.float32)
    root = tmp_path_factory.mktemp("results")
    write(root, [mean, cov_inv])
    return root, model, mean, cov_inv


def write(root, obj, arch="b0", class_name="rfid", protocol=pickle.HIGHEST_PROTOCOL):
    folder = pathlib.Path(root) / f"model_pkl_efficientnet-{arch}"
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / f"train_{class_name}.pkl", "wb") as f:
        pickle.dump(obj, f, protocol=protocol)
    return folder / f"train_{class_name}.pkl"


def test_defaults_without_a_file(capsys):
    det = kestrune.ADet()
    out = capsys.readouterr().out
    assert "Loaded pretrained weights for efficientnet-b0\n" in out
    assert out.endswith(f"train set feature file not exists: {DEFAULT_PATH}\n")
    assert list(vars(det)) == ["device", "model", "block_num", "train_outputs", "transform_x"]
    assert det.train_outputs is None and not hasattr(det, "mean") and not hasattr(det, "cov_inv")
    assert det.device == "cpu" and not det.model.training
    assert isinstance(det.model, kestrune.EfficientNetModified)
    assert det.block_num.dtype == torch.int64 and det.block_num.tolist() == [3, 5, 11]


def test_loaded_file_attributes(trained, capsys):
    root, _, mean, cov_inv = trained
    det = kestrune.ADet(save_path=str(root), device="cpu")
    path = os.path.join(str(root), "model_pkl_efficientnet-b0", "train_rfid.pkl")
    assert capsys.readouterr().out.endswith(f"load train set feat file from {path}\n")
    assert list(vars(det)) == ["device", "model", "block_num", "mean", "cov_inv", "transform_x"]
    assert det.mean.dtype == det.cov_inv.dtype == torch.float32
    assert torch.equal(det.mean, torch.from_numpy(mean)) and torch.equal(det.cov_inv, torch.from_numpy(cov_inv))


@pytest.mark.parametrize("stored", [
    lambda m, c: (m, c),
    lambda m, c: [m, c, "ignored"],
    lambda m, c: [m.astype(np.float64), c.astype(np.float64)],
    lambda m, c: [np.asfortranarray(m), c.transpose(0, 2, 1).copy().transpose(0, 2, 1)],
])
def test_stored_variations_read_alike(tmp_path, stored):
    mean = np.arange(6, dtype=np.float32).reshape(2, 3)
    cov = np.stack([np.eye(3, dtype=np.float32) * (p + 1) for p in range(2)])
    write(tmp_path / "out", stored(mean, cov), arch="b0", class_name="tag")
    det = kestrune.ADet("b0", str(tmp_path / "out"), "tag")
    assert det.mean.dtype == torch.float32 and torch.equal(det.mean, torch.from_numpy(mean))
    assert torch.equal(det.cov_inv, torch.from_numpy(cov))


def outcome(make):
    """What `make()` gives: its value, or the type and text of what it raised."""
    try:
        return make()
    except Exception as e:
        return type(e), str(e)


# Protocols 0 to 2 write an array's data through _codecs.encode and an empty array's through
# bytes(); every numeric dtype reads as pickle.load gives it, up to the tensor conversion.
@pytest.mark.parametrize("protocol", [0, 1, 2])
@pytest.mark.parametrize("dtype", ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8",
                                   "g", "c8", "c16", "G", ">f4", ">i8"])
def test_older_protocols_read_as_pickle_load(tmp_path, dtype, protocol):
    stored = [np.zeros((0, 4), dtype), np.arange(12).reshape(3, 4).astype(dtype)]
    path = write(tmp_path / "out", stored, protocol=protocol)
    with open(path, "rb") as f:
        loaded = pickle.load(f)
    expected = outcome(lambda: [torch.Tensor(item) for item in loaded])
    det = outcome(lambda: kestrune.ADet(save_path=str(tmp_path / "out")))
    if isinstance(expected, tuple):
        assert det == expected
    else:
        assert torch.equal(det.mean, expected[0]) and torch.equal(det.cov_inv, expected[1])


class _WithState:
    def __init__(self):
        self.value = 7


def test_loading_leaves_pickles_own_reader_alone(tmp_path):
    # The restricted reader builds on pickle's pure-Python unpickler, which stays as it was.
    write(tmp_path / "out", [np.zeros((1, 1), np.float32)] * 2)
    before = dict(pickle._Unpickler.dispatch)
    kestrune.ADet(save_path=str(tmp_path / "out"))
    assert pickle._Unpickler.dispatch == before
    assert pickle._loads(pickle.dumps(_WithState(), protocol=5)).value == 7


def test_path_follows_arch_save_path_and_class(tmp_path, capsys):
    write(tmp_path / "out", [np.zeros((1, 1), np.float32)] * 2, arch="b0", class_name="tag")
    det = kestrune.ADet(arch="b0", save_path="out", class_name="rfid")
    assert "train set feature file not exists: out/model_pkl_efficientnet-b0/train_rfid.pkl" in capsys.readouterr().out
    assert det.train_outputs is None
    det = kestrune.ADet(save_path="out", class_name="tag")
    assert "load train set feat file from out/model_pkl_efficientnet-b0/train_tag.pkl" in capsys.readouterr().out
    assert hasattr(det, "mean")


def test_variant_failures(capsys):
    with pytest.raises(ValueError, match="model_name should be one of"):
        kestrune.ADet(arch="B0")
    with pytest.raises(ValueError):
        kestrune.ADet(arch=" b0")
    # Known to the network library, outside the table: fails after the weights were loaded.
    with pytest.raises(UnboundLocalError, match="local variable 'block_num' referenced before assignment"):
        kestrune.ADet(arch="b2")
    assert "Loaded pretrained weights for efficientnet-b2" in capsys.readouterr().out
    # The tensor library's own error at the first move, the network's.
    with pytest.raises(AssertionError) as theirs:
        torch.nn.Linear(1, 1).to("cuda:0")
    with pytest.raises(AssertionError) as ours:
        kestrune.ADet(device="cuda:0")
    assert str(ours.value) == str(theirs.value) == "Torch not compiled with CUDA enabled"
    with pytest.raises(TypeError):
        kestrune.ADet("b0", "x", "rfid", 128, "cpu", "extra")
    with pytest.raises(TypeError):
        kestrune.ADet(arch="b0", architecture="b0")


class _Planted:
    def __reduce__(self):
        return (os.system, ("touch planted-marker",))


@pytest.mark.parametrize("content,error", [
    (pickle.dumps([_Planted(), 1]), pickle.UnpicklingError),
    (b"not a pickle at all", pickle.UnpicklingError),
    (pickle.dumps([np.zeros(3, np.float32)])[:-10], (pickle.UnpicklingError, EOFError)),
    (pickle.dumps([np.zeros((2, 2), np.float32)]), IndexError),
    (pickle.dumps(["a", "b"]), (TypeError, ValueError, RuntimeError)),
])
def test_unreadable_files_raise_after_the_load_line(tmp_path, capsys, content, error):
    folder = tmp_path / "res" / "model_pkl_efficientnet-b0"
    folder.mkdir(parents=True)
    (folder / "train_rfid.pkl").write_bytes(content)
    with pytest.raises(error):
        kestrune.ADet(save_path="res")
    assert "load train set feat file from" in capsys.readouterr().out
    assert not (tmp_path / "planted-marker").exists()


def test_folder_at_the_file_path(tmp_path, capsys):
    (tmp_path / "res" / "model_pkl_efficientnet-b0" / "train_rfid.pkl").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        kestrune.ADet(save_path="res")
    assert "load train set feat file from" in capsys.readouterr().out


@pytest.mark.parametrize("size", [(128, 128), (300, 200), (97, 131), (20, 15), (64, 200)])
def test_transform_x_equals_torchvision(size):
    det = kestrune.ADet()
    ref = T.Compose([T.Resize((128, 128), T.InterpolationMode.LANCZOS), T.ToTensor(),
                     T.Normalize(mean=[0.485, 0.456, 0.406], std=[0.229, 0.224, 0.225])])
    rng = np.random.default_rng(size[0])
    pic = Image.fromarray(rng.integers(0, 256, size=(size[1], size[0], 3), dtype=np.uint8))
    assert torch.equal(det.transform_x(pic), ref(pic))


def test_scores_equal_the_per_crop_formula(trained):
    root, model, mean, cov_inv = trained
    det = kestrune.ADet(save_path=str(root))
    items = crops(3, seed=0)[:2] + crops(2, seed=5)
    maps = det(items)
    dist = oracle_maps(embeddings(model, items), torch.from_numpy(mean), torch.from_numpy(cov_inv))
    assert len(maps) == 4
    for m in maps:
        assert m.shape == (128, 128) and m.dtype == np.uint8 and m.flags.c_contiguous
        assert set(np.unique(m)) <= {0, 255}
    expected = ((dist > 1000) * 255).astype(np.uint8)
    # The network pass runs with folded batch norms (1e-6 relative): pixels that close to the
    # threshold may differ, none further away.
    clear = np.abs(dist - 1000) > 0.1
    assert np.array_equal(np.asarray(maps)[clear], expected[clear])
    assert 0 < expected.mean() < 255  # the case has both kinds of pixels
    assert maps[0].base is maps[1].base


def test_order_grey_and_size_rules(trained):
    root = trained[0]
    det = kestrune.ADet(save_path=str(root))
    items = crops(3, seed=9)
    maps = det(items)
    assert all(np.array_equal(a, b) for a, b in zip(det(items[::-1]), maps[::-1]))
    grey = items[0][:, :, 0]
    assert np.array_equal(det([grey])[0], det([np.dstack([grey] * 3)])[0])
    assert det([crops(1, 1, size=(64, 200, 3))[0]])[0].shape == (128, 128)
    assert len(det((items[0], items[0], items[0]))) == 3
    assert all(np.array_equal(a, b) for a, b in zip(det(items), maps))  # calls are independent


def test_pillow_path_for_other_arrays(trained):
    det = kestrune.ADet(save_path=str(trained[0]))
    item = crops(1, 3)[0]
    rgba = np.dstack([item, np.full(item.shape[:2], 7, np.uint8)])
    assert np.array_equal(det([rgba])[0], det([item])[0])
    as_int = item[:, :, 0].astype(np.int32)
    assert np.array_equal(det([as_int])[0], det([item[:, :, 0]])[0])
    with pytest.raises(TypeError):
        det([np.zeros((4, 4, 3), np.float64)])


def test_call_failures(trained, capsys):
    det = kestrune.ADet(save_path=str(trained[0]))
    with pytest.raises(RuntimeError, match="stack expects a non-empty TensorList"):
        det([])
    with pytest.raises(TypeError):
        det(5)
    with pytest.raises(TypeError):
        det()
    with pytest.raises(TypeError):
        det(crops(1, 0), crops(1, 0))
    assert len(det(x_orig=crops(1, 0))) == 1
    bare = kestrune.ADet()
    with pytest.raises(AttributeError, match="mean"):
        bare(crops(1, 0))
    assert bare.train_outputs is None and not hasattr(bare, "mean")
    small = kestrune.ADet(save_path=str(write(pathlib.Path("other"), [np.zeros((4, 176), np.float32)] * 2).parents[1]))
    with pytest.raises(RuntimeError):
        small(crops(1, 0))


def test_two_import_names_in_one_process(repo_root, torch_home, trained):
    code = ("import numpy as np, morvane.kestrune as a, kestrune as b\n"
            "assert a.EfficientNetModified is b.EfficientNetModified\n"
            f"det = b.ADet(save_path={str(trained[0])!r})\n"
            "assert len(det([np.zeros((128, 128, 3), np.uint8)])) == 1\n"
            "print('ok')\n")
    env = dict(os.environ, TORCH_HOME=str(torch_home),
               PYTHONPATH=os.pathsep.join([str(repo_root / "src"), str(repo_root / "src" / "morvane")]))
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith("ok\n")


def test_block_numbers_that_are_not_integers_are_matched_by_value(trained):
    det = kestrune.ADet(save_path=str(trained[0]))
    det.block_num = torch.tensor([3.5, 5.0, 11.0])  # no block is number 3.5: two outputs only
    with pytest.raises(RuntimeError):
        det(crops(1, 4))


def copy_other_weights(sd):
    for key, value in weights.random_network("b0", seed=2).state_dict().items():
        sd[key].copy_(value)


def shift_first_batch_norm(sd):
    sd["_bn0.bias"].fill_(0.5)


def negate_a_block_weight(sd):
    with torch.no_grad():
        sd["_blocks.1._depthwise_conv.weight"].mul_(-1)


@pytest.mark.parametrize("change", [copy_other_weights, shift_first_batch_norm, negate_a_block_weight])
def test_scores_follow_weights_changed_after_a_call(trained, change):
    items = crops(3, seed=0)  # crops of the training set: low distances until the weights change
    det = kestrune.ADet(save_path=str(trained[0]))
    before = det(items)
    change(det.model.state_dict())
    after = det(items)
    fresh = kestrune.ADet(save_path=str(trained[0]))
    change(fresh.model.state_dict())
    expected = fresh(items)
    assert all(np.array_equal(a, b) for a, b in zip(after, expected))
    assert not all(np.array_equal(a, b) for a, b in zip(after, before))


def test_a_model_made_in_inference_mode_scores_alike(trained):
    items = crops(3, seed=0)
    expected = kestrune.ADet(save_path=str(trained[0]))(items)
    with torch.inference_mode():
        det = kestrune.ADet(save_path=str(trained[0]))  # its tensors keep no version counter
        inside = det(items)
    for maps in (inside, det(items)):
        assert all(np.array_equal(a, b) for a, b in zip(maps, expected))
