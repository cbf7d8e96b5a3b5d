"""EfficientNetModified and embedding_concat, as vorndal and kestrune expose them."""
import os
import pathlib
import pickle
import sys

import pytest
import torch

from morvane import kestrune, vorndal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "testmodels"))
import make_efficientnet_weights as weights  # noqa: E402
from child_process import run_child  # noqa: E402
from torch2_archive import rewrite_as_torch2  # noqa: E402

BLOCK_NUM = {"b0": [3, 5, 11], "b1": [5, 8, 16], "b4": [3, 7, 17], "b7": [11, 18, 38]}


@pytest.fixture(scope="module")
def torch_home(tmp_path_factory):
    home = tmp_path_factory.mktemp("torch_home")
    weights.write_weights(home, "b0", seed=1)
    weights.write_weights(home, "b4", seed=2)
    return home


@pytest.fixture(autouse=True)
def use_torch_home(torch_home, monkeypatch):
    monkeypatch.setenv("TORCH_HOME", str(torch_home))


@pytest.fixture(scope="module")
def b0(torch_home):
    os.environ["TORCH_HOME"] = str(torch_home)
    return kestrune.EfficientNetModified.from_pretrained("efficientnet-b0").eval()


@pytest.mark.parametrize("legacy", [False, True])
@pytest.mark.parametrize("module", [kestrune, vorndal])
def test_state_dict_round_trip_uses_every_key(tmp_path, monkeypatch, legacy, module):
    monkeypatch.setenv("TORCH_HOME", str(tmp_path))
    path = weights.write_weights(tmp_path, "b0", seed=7, legacy=legacy)
    stored = torch.load(path, weights_only=True)
    model = module.EfficientNetModified.from_pretrained("efficientnet-b0")
    loaded = model.state_dict()
    assert list(loaded) == list(stored)
    for key, value in stored.items():
        assert loaded[key].shape == value.shape, key
        assert torch.equal(loaded[key], value), key


def _shared(state):
    """The tensors of each dtype as views of one storage, each at its own offset."""
    views = {}
    for dtype in {t.dtype for t in state.values()}:
        names = [name for name, t in state.items() if t.dtype == dtype]
        flat, offset = torch.cat([state[name].flatten() for name in names]), 0
        for name in names:
            views[name] = flat[offset:offset + state[name].numel()].view(state[name].shape)
            offset += state[name].numel()
    return {name: views[name] for name in state}


def _strided(state):
    """Each tensor as every other element of a storage twice its size."""
    return {name: torch.stack([t, torch.zeros_like(t)], -1)[..., 0] for name, t in state.items()}


def _as(dtype):
    return lambda state: {name: t.to(dtype) if t.is_floating_point() else t for name, t in state.items()}


def _parameters(state):
    return {name: torch.nn.Parameter(t, requires_grad=False) for name, t in state.items()}


def _saved_as(name):
    """torch.save to a file of another name, whose archive folder that name gives, or to a buffer."""
    def save(state, path, **options):
        if name:
            torch.save(state, path.with_name(name), **options)
            path.with_name(name).replace(path)
        else:
            buffer = __import__("io").BytesIO()
            torch.save(state, buffer, **options)
            path.write_bytes(buffer.getvalue())
    return save


def _saved_by_torch2(version_record):
    """torch.save's archive laid out as torch 2.x's torch.save writes it, which torch.load here
    reads as the weights saved."""
    def save(state, path, **options):
        torch.save(state, path, **options)
        rewrite_as_torch2(path, version_record=version_record)
        loaded = torch.load(path, weights_only=True)
        assert list(loaded) == list(state) and all(torch.equal(loaded[k], t) for k, t in state.items())
    return save


LEGACY = {"_use_new_zipfile_serialization": False}


# The weight file is opened once, for the check and torch.load alike, and every form torch.save
# writes loads as torch.load reads it, torch 2.x's archives too; a dtype of its own is converted
# as the network copies it.
@pytest.mark.parametrize("layout,save,options", [
    pytest.param(dict, torch.save, {}, id="zip"),
    pytest.param(dict, torch.save, {"pickle_protocol": 3}, id="zip, pickle protocol 3"),
    pytest.param(dict, torch.save, LEGACY, id="legacy"),
    pytest.param(dict, torch.save, {**LEGACY, "pickle_protocol": 3}, id="legacy, pickle protocol 3"),
    pytest.param(_shared, torch.save, {}, id="zip, shared storages at offsets"),
    pytest.param(_shared, torch.save, LEGACY, id="legacy, shared storages at offsets"),
    pytest.param(_strided, torch.save, {}, id="zip, non-contiguous"),
    pytest.param(_strided, torch.save, LEGACY, id="legacy, non-contiguous"),
    pytest.param(_as(torch.float16), torch.save, {}, id="zip, float16"),
    pytest.param(_as(torch.float64), torch.save, LEGACY, id="legacy, float64"),
    pytest.param(_as(torch.bfloat16), torch.save, {}, id="zip, bfloat16"),
    pytest.param(_parameters, torch.save, {}, id="zip, parameters"),
    pytest.param(dict, _saved_as("weights of b0.tar"), {}, id="zip saved under another name"),
    pytest.param(dict, _saved_as(None), {}, id="zip saved to a buffer"),
    pytest.param(dict, _saved_by_torch2("version"), {}, id="zip as torch 2 saves it"),
    pytest.param(_shared, _saved_by_torch2(".data/version"), {}, id="zip as torch 2 saves it, .data/version")])
def test_weight_file_as_torch_saves_it_loads_through_one_open(tmp_path, layout, save, options):
    path = tmp_path / "weights.pth"
    save(layout(weights.random_network("b0", seed=7).state_dict()), path, **options)
    result, _ = run_child(f"""
    import sys, torch
    opened = []
    sys.addaudithook(lambda event, args: opened.append(event) if event == "open" and args[0] == {str(path)!r} else None)
    from morvane import kestrune
    loaded = kestrune.EfficientNetModified.from_pretrained('efficientnet-b0', weights_path={str(path)!r}).state_dict()
    assert len(opened) == 1, opened
    stored = torch.load({str(path)!r}, weights_only=True)
    assert list(loaded) == list(stored)
    for name, t in stored.items():
        assert loaded[name].shape == t.shape and torch.equal(loaded[name], t.to(loaded[name].dtype)), name
    """, tmp_path)
    assert result == "RETURNED", result


@pytest.mark.parametrize("arch", ["b0", "b4"])
def test_features_equal_the_python_network_bit_for_bit(arch, torch_home):
    model = kestrune.EfficientNetModified.from_pretrained(f"efficientnet-{arch}").eval()
    reference = weights.random_network(arch, seed={"b0": 1, "b4": 2}[arch])
    x = torch.randn(2, 3, 128, 128, generator=torch.Generator().manual_seed(3))
    with torch.no_grad():
        ours = model.extract_features(x, torch.tensor(BLOCK_NUM[arch]))
        theirs = reference.extract_features(x, BLOCK_NUM[arch])
        entire = model.extract_entire_features(x)
        entire_ref = reference.extract_entire_features(x)
    assert len(ours) == 3
    assert all(torch.equal(a, b) for a, b in zip(ours, theirs))
    assert len(entire) == len(model._blocks) + 2
    assert all(torch.equal(a, b) for a, b in zip(entire, entire_ref))
    assert all(torch.isfinite(t).all() and t.std() > 0.1 for t in ours)


# (variant, blocks, (channels, grid) of the three taken outputs at side 128)
VARIANT_TABLE = [("b0", 16, [(24, 32), (40, 16), (112, 8)]),
                 ("b1", 23, [(24, 32), (40, 16), (112, 8)]),
                 ("b4", 32, [(32, 32), (56, 16), (160, 8)]),
                 ("b7", 55, [(48, 32), (80, 16), (224, 8)])]


@pytest.mark.parametrize("arch,blocks,taken", VARIANT_TABLE)
def test_grids_and_channels_per_variant_at_128(arch, blocks, taken):
    model = kestrune.EfficientNetModified.from_name(f"efficientnet-{arch}").eval()
    assert len(model._blocks) == blocks
    with torch.no_grad():
        feats = model.extract_features(torch.zeros(1, 3, 128, 128), torch.tensor(BLOCK_NUM[arch]))
    assert [(f.shape[1], f.shape[2]) for f in feats] == taken
    assert all(f.shape[2] == f.shape[3] for f in feats)


@pytest.mark.parametrize("block_num,expected", [
    ([11, 5, 3], [3, 5, 11]),
    ([3, 3, 5], [3, 5]),
    (torch.tensor([5, 3]), [3, 5]),
    ((16,), [16]),
    ([0, 17, -1], []),
    ({5, 11}, [5, 11]),           # any container works; membership decides
    (range(2, 4), [2, 3]),
])
def test_block_selection_rules(b0, block_num, expected):
    x = torch.randn(1, 3, 64, 64, generator=torch.Generator().manual_seed(0))
    with torch.no_grad():
        entire = b0.extract_entire_features(x)
        feats = b0.extract_features(x, block_num)
    assert len(feats) == len(expected)
    assert all(torch.equal(f, entire[n]) for f, n in zip(feats, expected))


def test_block_num_without_membership_is_a_type_error(b0):
    with torch.no_grad(), pytest.raises(TypeError):
        b0.extract_features(torch.zeros(1, 3, 32, 32), 5)


def test_arguments_by_keyword_and_wrong_counts(b0):
    x = torch.zeros(1, 3, 32, 32)
    with torch.no_grad():
        assert len(b0.extract_features(inputs=x, block_num=[1])) == 1
    with pytest.raises(TypeError):
        b0.extract_features(x)
    with pytest.raises(TypeError):
        b0.extract_features(x, [1], [2])
    with pytest.raises(TypeError):
        b0.extract_entire_features(x, inputs=x)


def raised(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the type and text are what is compared
        return type(e), str(e)
    return None


@pytest.mark.parametrize("shape", [(3, 128, 128), (3, 33, 40), (128, 128), (1, 1, 3, 32, 32), (5,)])
@pytest.mark.parametrize("method", ["extract_features", "extract_entire_features"])
def test_inputs_that_are_not_batches_fail_as_the_python_network_does(b0, shape, method):
    reference = weights.random_network("b0", seed=1)
    x = torch.zeros(shape)
    args = (x, [3, 5, 11]) if method == "extract_features" else (x,)
    with torch.no_grad():
        expected = raised(lambda: getattr(reference, method)(*args))
        assert expected is not None
        assert raised(lambda: getattr(b0, method)(*args)) == expected
    if len(shape) == 3:
        assert expected == (ValueError, "expected 4D input (got 3D input)")


def test_drop_connect_rate_is_checked_on_residual_blocks(torch_home):
    model = kestrune.EfficientNetModified.from_pretrained("efficientnet-b0").eval()
    x = torch.zeros(1, 3, 32, 32)
    for rate in (0, None, 0.2, 1.0):
        model._global_params = model._global_params._replace(drop_connect_rate=rate)
        with torch.no_grad():
            assert len(model.extract_features(x, [16])) == 1
    # Block 2 (index 1) is the first to add its input; 5 * 1/16 leaves [0, 1] there.
    model._global_params = model._global_params._replace(drop_connect_rate=5)
    with torch.no_grad(), pytest.raises(AssertionError, match=r"p must be in range of \[0,1\]"):
        model.extract_features(x, [16])
    with torch.no_grad():
        assert len(model.extract_features(x, [1])) == 1  # block 1 receives 0 and never adds


def test_members_and_modes(b0):
    assert issubclass(kestrune.EfficientNetModified, kestrune.EfficientNet)
    assert kestrune.EfficientNetModified is not vorndal.EfficientNetModified
    assert "pull out the features that we want" in kestrune.EfficientNetModified.__doc__
    assert b0._global_params.drop_connect_rate == 0.2
    assert b0._global_params.batch_norm_epsilon == 1e-3
    assert b0._global_params.image_size == 224
    assert b0.to("cpu") is b0 and b0.eval() is b0 and not b0.training
    x = torch.randn(1, 3, 32, 32)
    with torch.no_grad():
        stem = b0._swish(b0._bn0(b0._conv_stem(x)))
        first = b0._blocks[0](stem, drop_connect_rate=0.0)
        assert torch.equal(first, b0.extract_features(x, [1])[0])
    with pytest.raises(AssertionError) as theirs:
        torch.nn.Linear(1, 1).to("cuda:0")
    for device in ("cuda:0", torch.device("cuda", 0), 0):
        with pytest.raises(AssertionError) as ours:
            b0.to(device)
        assert str(ours.value) == str(theirs.value)
    assert b0.state_dict()["_bn0.weight"].device.type == "cpu"


def test_unknown_and_unpublished_names():
    with pytest.raises(ValueError, match="model_name should be one of: efficientnet-b0, efficientnet-b1"):
        kestrune.EfficientNetModified.from_pretrained("efficientnet-B0")
    with pytest.raises(KeyError, match="efficientnet-b8"):
        kestrune.EfficientNetModified.from_pretrained("efficientnet-b8")


def test_missing_file_offline_names_file_and_folder(tmp_path, monkeypatch):
    monkeypatch.setenv("TORCH_HOME", str(tmp_path))
    monkeypatch.setitem(kestrune.EfficientNet._url_map, "efficientnet-b0",
                        "http://127.0.0.1:9/efficientnet-b0-355c32eb.pth")
    with pytest.raises(RuntimeError) as err:
        kestrune.EfficientNetModified.from_pretrained("efficientnet-b0")
    folder = tmp_path / "hub" / "checkpoints"
    assert "efficientnet-b0-355c32eb.pth" in str(err.value) and str(folder) in str(err.value)
    assert list(folder.iterdir()) == []


def test_missing_file_is_fetched_and_cached(tmp_path, monkeypatch, served, capsys):
    root, url = served
    weights.write_weights(root / "home", "b0", seed=5)
    (root / "efficientnet-b0-355c32eb.pth").write_bytes(
        (root / "home" / "hub" / "checkpoints" / "efficientnet-b0-355c32eb.pth").read_bytes())
    home = tmp_path / "cache"
    monkeypatch.setenv("TORCH_HOME", str(home))
    monkeypatch.setitem(kestrune.EfficientNet._url_map, "efficientnet-b0", url + "efficientnet-b0-355c32eb.pth")
    model = kestrune.EfficientNetModified.from_pretrained("efficientnet-b0")
    assert "Loaded pretrained weights for efficientnet-b0" in capsys.readouterr().out
    cached = home / "hub" / "checkpoints" / "efficientnet-b0-355c32eb.pth"
    assert sorted(p.name for p in cached.parent.iterdir()) == [cached.name]
    assert torch.equal(model.state_dict()["_conv_stem.weight"],
                       torch.load(cached, weights_only=True)["_conv_stem.weight"])


def test_download_that_is_not_the_variant_never_reaches_the_cache(tmp_path, monkeypatch, served):
    root, url = served
    torch.save({"_conv_stem.weight": torch.zeros(1)}, root / "bad.pth")
    home = tmp_path / "cache"
    monkeypatch.setenv("TORCH_HOME", str(home))
    monkeypatch.setitem(kestrune.EfficientNet._url_map, "efficientnet-b0", url + "bad.pth")
    with pytest.raises(AssertionError, match="Missing keys when loading pretrained weights"):
        kestrune.EfficientNetModified.from_pretrained("efficientnet-b0")
    assert list((home / "hub" / "checkpoints").iterdir()) == []


def test_weight_file_problems(tmp_path, monkeypatch):
    monkeypatch.setenv("TORCH_HOME", str(tmp_path))
    path = weights.write_weights(tmp_path, "b0")
    state = torch.load(path, weights_only=True)
    del state["_blocks.3._bn1.weight"]
    torch.save(state, path)
    with pytest.raises(AssertionError, match=r"Missing keys .*_blocks\.3\._bn1\.weight"):
        kestrune.EfficientNetModified.from_pretrained("efficientnet-b0")
    state["_blocks.3._bn1.weight"] = torch.ones(7)
    torch.save(state, path)
    with pytest.raises(RuntimeError, match="size mismatch for _blocks.3._bn1.weight"):
        kestrune.EfficientNetModified.from_pretrained("efficientnet-b0")


# A value that is no tensor meets what any key meets: under a name the network lacks it is an
# unexpected key, and under a name the network owns it fails as torch's own load_state_dict fails.
@pytest.mark.parametrize("name,value", [
    pytest.param("epoch", 3, id="int beside the weights"),
    pytest.param("optimizer", {"lr": [1, 2]}, id="dict beside the weights"),
    pytest.param("_bn0.weight", 3, id="int as a parameter"),
    pytest.param("_bn0.weight", "text", id="text as a parameter"),
    pytest.param("_blocks.3._bn1.running_mean", None, id="None as a buffer"),
    pytest.param("_conv_head.weight", [1, 2], id="list as a parameter"),
    pytest.param("_bn0.bias", torch.zeros(32).storage(), id="storage as a parameter")])
def test_weight_file_entry_that_is_no_tensor(tmp_path, name, value):
    state = weights.random_network("b0").state_dict()
    owned = name in state
    state[name] = value
    path = tmp_path / "weights.pth"
    torch.save(state, path)
    with pytest.raises(RuntimeError if owned else AssertionError) as ours:
        kestrune.EfficientNetModified.from_pretrained("efficientnet-b0", weights_path=str(path))
    if not owned:
        assert str(ours.value) == f"Missing keys when loading pretrained weights: [{name!r}]"
        return
    with pytest.raises(RuntimeError) as theirs:
        weights.random_network("b0").load_state_dict(torch.load(path, weights_only=True))
    assert str(ours.value).split(":\n", 1)[1] == str(theirs.value).split(":\n", 1)[1]
    assert str(ours.value).startswith("Error(s) in loading state_dict for EfficientNetModified:\n\tWhile copying")


# torch.load(weights_only=True) cannot read protocols 4 and 5 either: the file is intact, and the
# refusal says how to save it again.
@pytest.mark.parametrize("legacy", [False, True])
@pytest.mark.parametrize("protocol", [4, 5])
def test_weight_file_of_a_pickle_protocol_torch_cannot_read_says_so(tmp_path, protocol, legacy):
    path = tmp_path / "weights.pth"
    torch.save(weights.random_network("b0").state_dict(), path, pickle_protocol=protocol,
               _use_new_zipfile_serialization=not legacy)
    with pytest.raises(RuntimeError) as err:
        kestrune.EfficientNetModified.from_pretrained("efficientnet-b0", weights_path=str(path))
    assert str(err.value) == (f"the weight file {path} is pickled with protocol {protocol}, which "
                              "torch.load(weights_only=True) cannot read: save it again with "
                              "torch.save(state_dict, file, pickle_protocol=2), torch's default")
    with pytest.raises(pickle.UnpicklingError, match="Unsupported operand 149"):
        torch.load(path, weights_only=True)


class _Planted:
    def __reduce__(self):
        return (os.system, ("touch planted-marker",))


def test_weight_file_that_runs_code_is_refused(tmp_path, monkeypatch):
    monkeypatch.setenv("TORCH_HOME", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    path = weights.write_weights(tmp_path, "b0")
    torch.save({"x": _Planted()}, path)
    with pytest.raises(RuntimeError, match=r"is damaged: Unsupported class posix\.system"):
        kestrune.EfficientNetModified.from_pretrained("efficientnet-b0")
    assert not (tmp_path / "planted-marker").exists()


def test_embedding_concat_quadrants():
    x = torch.arange(16, dtype=torch.float32).view(1, 1, 4, 4)
    y = torch.tensor([100.0, 101, 102, 103]).view(1, 1, 2, 2)
    out = kestrune.embedding_concat(x, y)
    assert out.shape == (1, 2, 4, 4)
    assert torch.equal(out[0, 0], x[0, 0])
    assert torch.equal(out[0, 1], torch.tensor([[100.0, 100, 101, 101], [100, 100, 101, 101],
                                                [102, 102, 103, 103], [102, 102, 103, 103]]))


@pytest.mark.parametrize("module", [kestrune, vorndal])
def test_embedding_concat_general_rule(module):
    g = torch.Generator().manual_seed(0)
    x, y = torch.randn(2, 3, 8, 8, generator=g), torch.randn(2, 5, 2, 2, generator=g)
    out = module.embedding_concat(x=x, y=y)
    assert torch.equal(out[:, :3], x)
    assert torch.equal(out[:, 3:], y.repeat_interleave(4, 2).repeat_interleave(4, 3))


def test_embedding_concat_edges():
    same = kestrune.embedding_concat(torch.ones(1, 2, 3, 3), torch.zeros(1, 1, 3, 3))
    assert torch.equal(same, torch.cat([torch.ones(1, 2, 3, 3), torch.zeros(1, 1, 3, 3)], 1))
    odd = kestrune.embedding_concat(torch.ones(1, 1, 33, 33), torch.ones(1, 1, 16, 16))
    assert odd.shape == (1, 2, 33, 33)
    assert odd[:, :, 32, :].abs().sum() == 0 and odd[:, :, :, 32].abs().sum() == 0
    assert odd[:, :, :32, :32].min() == 1
    assert kestrune.embedding_concat(torch.ones(1, 1, 4, 4, dtype=torch.float64),
                                     torch.ones(1, 1, 2, 2, dtype=torch.float64)).dtype == torch.float32


@pytest.mark.parametrize("x,y", [
    (torch.ones(1, 1, 2, 2), torch.ones(1, 1, 4, 4)),      # y taller than x
    (torch.ones(2, 1, 4, 4), torch.ones(3, 1, 2, 2)),      # batch sizes differ
    (torch.ones(1, 1, 4, 4), torch.ones(1, 1, 2, 3)),      # widths do not nest
])
def test_embedding_concat_shape_errors(x, y):
    with pytest.raises(RuntimeError):
        kestrune.embedding_concat(x, y)


def test_embedding_concat_arguments():
    with pytest.raises(TypeError):
        kestrune.embedding_concat(torch.ones(1, 1, 2, 2))
    with pytest.raises(AttributeError):
        kestrune.embedding_concat([1], torch.ones(1, 1, 2, 2))


def test_explicit_weights_path_and_other_class_counts(tmp_path, monkeypatch):
    monkeypatch.setenv("TORCH_HOME", str(tmp_path / "empty"))  # nothing cached there
    path = weights.write_weights(tmp_path, "b0", seed=3)
    stored = torch.load(path, weights_only=True)
    model = kestrune.EfficientNetModified.from_pretrained("efficientnet-b0", weights_path=str(path))
    assert torch.equal(model.state_dict()["_fc.weight"], stored["_fc.weight"])
    ten = kestrune.EfficientNetModified.from_pretrained("efficientnet-b0", str(path), num_classes=10)
    assert ten.state_dict()["_fc.weight"].shape == (10, 1280)
    assert torch.equal(ten.state_dict()["_blocks.15._bn2.running_var"], stored["_blocks.15._bn2.running_var"])
    assert not (tmp_path / "empty").exists()
