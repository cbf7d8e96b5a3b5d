"""train: command line, printed lines, the train feature file and the failures that must leave
an older model in place."""
import os
import pickle
import sys

import numpy as np
import pytest
import torch
from PIL import Image, ImageDraw

from morvane import vorndal

BLOCKS_B0 = [3, 5, 11]


@pytest.fixture(scope="module")
def torch_home(tmp_path_factory, repo_root):
    sys.path.insert(0, str(repo_root / "tools" / "testmodels"))
    from make_efficientnet_weights import write_weights
    home = tmp_path_factory.mktemp("torch_home")
    for arch in ("b0", "b2", "b4"):
        write_weights(home, arch)
    return home


@pytest.fixture(autouse=True)
def isolated_run(torch_home, monkeypatch):
    monkeypatch.setenv("TORCH_HOME", str(torch_home))
    monkeypatch.setattr(sys, "argv", ["train"])


def tag_picture(seed, size=(96, 96), mode="L"):
    """A bright tag with a dark frame and a little noise."""
    rng = np.random.default_rng(seed)
    w, h = size
    pixels = np.full((h, w), 200, np.float64)
    pixels[h // 8:-h // 8, w // 8:w // 8 + 4] = 40
    pixels[h // 8:-h // 8, -w // 8 - 4:-w // 8] = 40
    pixels += rng.normal(0, 3, pixels.shape)
    return Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8), "L").convert(mode)


def make_tree(root, count, start=0):
    good = root / "rfid" / "train" / "good"
    good.mkdir(parents=True, exist_ok=True)
    for i in range(start, start + count):
        size = (96, 96) if i % 3 else (80, 104)
        tag_picture(i, size, mode="RGB" if i % 2 else "L").save(good / f"{i:03d}.png")
    return root


def feature_file(out, arch):
    return out / f"model_pkl_efficientnet-{arch}" / "train_rfid.pkl"


def load(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def test_statistics_match_the_numpy_formula_and_the_printed_lines(tmp_path, capsys):
    data = make_tree(tmp_path / "data", 6)
    out = tmp_path / "out"
    assert vorndal.train(str(data), str(out), batch_size=4, resize=64, arch="b0") is None
    lines = capsys.readouterr().out.splitlines()
    assert "('training: ', True)" in lines
    assert "embedding vector's size: 6, 176, 16, 16" in lines
    assert lines.index("('training: ', True)") < lines.index("embedding vector's size: 6, 176, 16, 16")

    train_outputs = load(feature_file(out, "b0"))
    assert isinstance(train_outputs, list) and len(train_outputs) == 2
    mean, cov_inv = train_outputs
    assert mean.dtype == np.float32 and mean.shape == (256, 176)
    assert cov_inv.dtype == np.float32 and cov_inv.shape == (256, 176, 176)

    ds = vorndal.MVTecDataset(str(data), class_name="rfid", is_train=True, resize=64)
    x = torch.stack([ds[i][0] for i in range(len(ds))])
    model = vorndal.EfficientNetModified.from_pretrained("efficientnet-b0").eval()
    with torch.no_grad():
        l1, l2, l3 = model.extract_features(x, torch.tensor(BLOCKS_B0))
    emb = vorndal.embedding_concat(vorndal.embedding_concat(l1, l2), l3).view(6, 176, 256)
    # The run extracts in batches of 4, the oracle in one batch of 6: the network's sums may differ
    # in their last bits.
    expected_mean = torch.mean(emb, dim=0).numpy().T
    np.testing.assert_allclose(mean, expected_mean, rtol=1e-4, atol=1e-5 * np.abs(expected_mean).max())
    identity = np.identity(176)
    for p in (0, 17, 135, 255):
        expected = np.linalg.inv(np.cov(emb[:, :, p].numpy(), rowvar=False) + 0.01 * identity)
        np.testing.assert_allclose(cov_inv[p], expected, rtol=1e-4, atol=1e-5 * np.abs(expected).max())


def test_a_trained_model_passes_its_own_images_and_flags_a_painted_defect(tmp_path):
    kestrune = pytest.importorskip("morvane.kestrune")
    data = make_tree(tmp_path / "data", 8)
    out = tmp_path / "out"
    vorndal.train(str(data), str(out), batch_size=8, arch="b0")
    detector = kestrune.ADet(arch="b0", save_path=str(out))
    own = [Image.open(p).convert("RGB") for p in sorted((data / "rfid" / "train" / "good").iterdir())[:3]]
    blotted = own[1].copy()
    w, h = blotted.size
    ImageDraw.Draw(blotted).ellipse([w // 3, h // 3, w // 3 + w // 4, h // 3 + h // 4], fill=(0, 0, 0))
    maps = detector([np.asarray(p) for p in own + [blotted]])
    assert [m.shape for m in maps] == [(128, 128)] * 4
    assert all(not m.any() for m in maps[:3])
    assert maps[3].any()


@pytest.mark.parametrize("argv, folder, printed", [
    (["-a", "b0", "-b", "2"], "b0", "('training: ', True)"),
    (["--training", "x", "--arch", "b0"], "b0", "('training: ', 'x')"),
    (["--seed", "5", "--model_print", "--img_print", "-a", "b0"], "b0", "('training: ', True)"),
    (["-d", "{data}", "-s", "{out}/elsewhere", "--resize", "32", "-a", "b0"], "b0", "('training: ', True)"),
])
def test_command_line_options_override_the_arguments(tmp_path, capsys, monkeypatch, argv, folder, printed):
    data = make_tree(tmp_path / "data", 3)
    out = tmp_path / "out"
    argv = [a.format(data=data, out=out) for a in argv]
    monkeypatch.setattr(sys, "argv", ["train"] + argv)
    data_argument = "/nonexistent" if "-d" in argv else str(data)
    vorndal.train(data_argument, str(out), batch_size=128, resize=64, arch="b7")
    captured = capsys.readouterr()
    assert printed in captured.out.splitlines()
    if "--resize" in argv:
        assert "embedding vector's size: 3, 176, 8, 8" in captured.out
        assert feature_file(out / "elsewhere", folder).exists()
    else:
        assert "embedding vector's size: 3, 176, 16, 16" in captured.out
        assert feature_file(out, folder).exists()
    if "-b" in argv:  # three images in batches of two
        assert "2/2" in captured.err


def test_defaults_are_b4_batch_128_side_128(tmp_path, capsys):
    data = make_tree(tmp_path / "data", 2)
    vorndal.train(str(data), str(tmp_path / "out"))
    assert "embedding vector's size: 2, 248, 32, 32" in capsys.readouterr().out
    mean, cov_inv = load(feature_file(tmp_path / "out", "b4"))
    assert mean.shape == (1024, 248) and cov_inv.shape == (1024, 248, 248)


@pytest.mark.parametrize("argv, status, stream, text", [
    (["-a", "b2"], 2, "err", "argument -a/--arch: invalid choice: 'b2'"),
    (["-b", "many"], 2, "err", "argument -b/--batch_size: invalid int value: 'many'"),
    (["--resize", "1.5"], 2, "err", "argument --resize: invalid int value: '1.5'"),
    (["--unknown"], 2, "err", "unrecognized arguments: --unknown"),
    (["-h"], 0, "out", "mvtec data location"),
])
def test_command_line_errors_end_the_process_before_any_work(tmp_path, capsys, monkeypatch, argv, status,
                                                             stream, text):
    monkeypatch.setattr(sys, "argv", ["train"] + argv)
    with pytest.raises(SystemExit) as info:
        vorndal.train(str(tmp_path / "data"), str(tmp_path / "out"))
    assert info.value.code == status
    captured = capsys.readouterr()
    assert text in getattr(captured, stream)
    assert "PaDiM Parameters" in getattr(captured, stream)
    assert not (tmp_path / "out").exists()


@pytest.fixture
def previous_model(tmp_path):
    """An older train feature file at the b0 path of `out`."""
    path = feature_file(tmp_path / "out", "b0")
    path.parent.mkdir(parents=True)
    path.write_bytes(b"previous model")
    return path


def assert_untouched(previous_model):
    assert previous_model.read_bytes() == b"previous model"
    assert os.listdir(previous_model.parent) == [previous_model.name]


@pytest.mark.parametrize("count", [0, 1])
def test_fewer_than_two_images_is_refused_before_the_old_model_is_touched(tmp_path, previous_model, count):
    data = make_tree(tmp_path / "data", count)
    with pytest.raises(ValueError, match=f"at least 2 training images are required, got {count}"):
        vorndal.train(str(data), str(tmp_path / "out"), arch="b0", resize=32)
    assert_untouched(previous_model)


def test_a_failure_during_extraction_keeps_the_old_model(tmp_path, previous_model):
    data = make_tree(tmp_path / "data", 3)
    (data / "rfid" / "train" / "good" / "001.png").write_bytes(b"not a png")
    with pytest.raises(Image.UnidentifiedImageError):
        vorndal.train(str(data), str(tmp_path / "out"), arch="b0", resize=32)
    assert_untouched(previous_model)


def test_a_successful_run_replaces_the_old_model(tmp_path, previous_model):
    data = make_tree(tmp_path / "data", 2)
    vorndal.train(str(data), str(tmp_path / "out"), arch="b0", resize=32)
    assert len(load(previous_model)) == 2
    assert os.listdir(previous_model.parent) == [previous_model.name]


def test_a_folder_at_the_feature_file_path_fails_before_extraction(tmp_path, capsys):
    data = make_tree(tmp_path / "data", 2)
    path = feature_file(tmp_path / "out", "b0")
    path.mkdir(parents=True)
    with pytest.raises(OSError) as theirs:
        open(path, "wb")
    with pytest.raises(IsADirectoryError) as ours:
        vorndal.train(str(data), str(tmp_path / "out"), arch="b0", resize=32)
    assert (ours.value.errno, ours.value.strerror, ours.value.filename) == \
        (theirs.value.errno, theirs.value.strerror, theirs.value.filename)
    assert str(ours.value) == str(theirs.value)
    captured = capsys.readouterr()
    assert "embedding vector's size" not in captured.out and "feature extraction" not in captured.err
    assert os.listdir(path.parent) == [path.name] and os.listdir(path) == []


def test_a_folder_made_at_the_path_during_the_run_fails_as_the_file_system_says(tmp_path, monkeypatch):
    import tqdm
    data = make_tree(tmp_path / "data", 2)
    path = feature_file(tmp_path / "out", "b0")
    real_trange = tqdm.trange

    def trange_then_folder(*args, **kwargs):
        path.mkdir()
        return real_trange(*args, **kwargs)

    monkeypatch.setattr(tqdm, "trange", trange_then_folder)
    with pytest.raises(IsADirectoryError) as ours:
        vorndal.train(str(data), str(tmp_path / "out"), arch="b0", resize=32)
    assert ours.value.filename == str(path)
    assert os.listdir(path.parent) == [path.name]  # no temporary file left


def test_missing_data_root_fails_in_the_listing(tmp_path, previous_model):
    with pytest.raises(FileNotFoundError):
        vorndal.train(str(tmp_path / "missing"), str(tmp_path / "out"), arch="b0")
    assert_untouched(previous_model)


def test_a_variant_outside_the_table_fails_at_the_first_batch(tmp_path, capsys):
    data = make_tree(tmp_path / "data", 2)
    with pytest.raises(UnboundLocalError, match="local variable 'block_num' referenced before assignment"):
        vorndal.train(str(data), str(tmp_path / "out"), resize=32, arch="b2")
    assert (tmp_path / "out" / "model_pkl_efficientnet-b2").is_dir()
    assert "('training: ', True)" in capsys.readouterr().out
    assert not feature_file(tmp_path / "out", "b2").exists()


def test_an_unknown_variant_fails_in_the_network_library_before_the_folder(tmp_path):
    with pytest.raises(ValueError, match="model_name should be one of"):
        vorndal.train(str(tmp_path), str(tmp_path / "out"), arch="b9")
    assert not (tmp_path / "out").exists()


def test_wrong_calling_arguments_raise_type_error(tmp_path):
    with pytest.raises(TypeError):
        vorndal.train(str(tmp_path))
    with pytest.raises(TypeError):
        vorndal.train(str(tmp_path), str(tmp_path), 1, 2, "b0", 6)
    with pytest.raises(TypeError):
        vorndal.train(str(tmp_path), str(tmp_path), epochs=3)
