"""Hostile files, paths and sizes: each case runs in a child interpreter, so that a crash fails the
case instead of pytest; each asserts the clear error and that nothing outside its place changed."""
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import tarfile
import time
import warnings
import zipfile

import numpy as np
import pytest
import torch

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools" / "testmodels"))
import make_efficientnet_weights as weights  # noqa: E402
from child_process import run_child  # noqa: E402
from torch2_archive import rewrite_as_torch2  # noqa: E402


def snapshot(folder):
    """Every entry below `folder` with its kind and content, links not followed."""
    out = {}
    for p in sorted(pathlib.Path(folder).rglob("*")):
        out[str(p.relative_to(folder))] = (os.readlink(p) if p.is_symlink() else
                                           p.read_bytes() if p.is_file() else "dir")
    return out


@pytest.fixture(scope="module")
def torch_home(tmp_path_factory):
    home = tmp_path_factory.mktemp("torch_home")
    weights.write_weights(home, "b0", seed=1)
    return home


# ---- train feature file -------------------------------------------------------------------------

class _Reduced:
    """Pickles as the given reduce tuple: a hand-made NumPy array record."""
    def __init__(self, *reduce):
        self.reduce = reduce

    def __reduce__(self):
        return self.reduce


_reconstruct = np.core.multiarray._reconstruct
GIB = 2 ** 30


def _unicode(text):
    return b"X" + len(text.encode()).to_bytes(4, "little") + text.encode()


def encode_chain(doublings):
    """A protocol-2 pickle calling _codecs.encode on its own output: 'latin1' once, then 'hex'."""
    step = b"q\x020h\x00h\x02h\x01\x86R"  # memo 2 = the output; encode(memo 2, memo 1)
    return (b"\x80\x02c_codecs\nencode\nq\x00" + _unicode("hex") + b"q\x010h\x00" + _unicode("a") +
            _unicode("latin1") + b"\x86R" + step * doublings + b".")


def encode_repeated(times, length):
    """A protocol-2 pickle listing encode(s, 'latin1') `times` times for one memoised string s."""
    return (b"\x80\x02c_codecs\nencode\nq\x00]" + _unicode("a" * length) + b"q\x010" +
            _unicode("latin1") + b"q\x020(" + b"h\x00h\x01h\x02\x86R" * times + b"e.")


TRAIN_FILES = {
    # Zero-itemsize items: the tensor library divides by the item size.
    "zero itemsize": (pickle.dumps([np.empty(3, "V0")] * 2), "TypeError", "numeric arrays only"),
    # 2 x 2 GiB declared by _reconstruct, with no data in the file.
    "size without data": (pickle.dumps([_Reduced(_reconstruct, (np.ndarray, (2 * GIB,), b"b"))] * 2),
                          "UnpicklingError", "bytes over 0 bytes of data"),
    # An object array whose state lists fewer items than its shape: NumPy reads past the list.
    "short object list": (pickle.dumps([_Reduced(_reconstruct, (np.ndarray, (0,), b"b"),
                                                 (1, (1000,), np.dtype("O"), False, [1]))] * 2),
                          "TypeError", "numeric arrays only"),
    # 30 doublings of one byte: 1 GiB from a file of 383 bytes.
    "encode of its own output": (encode_chain(30), "UnpicklingError", "_codecs.encode"),
    # 2500 copies of one 1 MiB string: 2.5 GiB from a file of 1 MiB.
    "encode of one string again and again": (encode_repeated(2500, 2 ** 20), "UnpicklingError",
                                             "more encoded bytes than the file holds"),
    # bytes() of a size: zeros the file does not hold.
    "bytes of a size": (pickle.dumps([_Reduced(bytes, (4 * GIB,))] * 2, protocol=2), "UnpicklingError",
                        "bytes() with arguments"),
}


@pytest.mark.parametrize("reader", ["ADet", "Detector"])
@pytest.mark.parametrize("case", list(TRAIN_FILES))
def test_hostile_train_feature_file(tmp_path, torch_home, case, reader):
    content, error, fragment = TRAIN_FILES[case]
    folder = tmp_path / "res" / "model_pkl_efficientnet-b0"
    folder.mkdir(parents=True)
    (folder / "train_rfid.pkl").write_bytes(content)
    before = snapshot(tmp_path)
    call = ("from morvane import kestrune; kestrune.ADet(save_path='res')" if reader == "ADet" else
            "from morvane import tamberlin; tamberlin.Detector('res', 'b0', 'none.torchscript', None, 'cpu')")
    result, peak = run_child(call, tmp_path, {"TORCH_HOME": str(torch_home)})
    assert result.startswith(f"RAISED {error}") and fragment in result, result
    assert peak < 2 * GIB
    assert snapshot(tmp_path) == before


# ---- paths --------------------------------------------------------------------------------------

def test_training_run_writes_through_no_planted_link(tmp_path, torch_home):
    # A link under the temporary name an earlier version predicted (its pid and counter), and a
    # leftover of a killed run: the link's target stays, the leftover goes, the file is new.
    data = tmp_path / "data" / "rfid" / "train" / "good"
    data.mkdir(parents=True)
    from PIL import Image
    rng = np.random.default_rng(0)
    for i in range(3):
        Image.fromarray(rng.integers(0, 256, (40, 40, 3), dtype=np.uint8)).save(data / f"{i}.png")
    folder = tmp_path / "out" / "model_pkl_efficientnet-b0"
    folder.mkdir(parents=True)
    victim = tmp_path / "victim"
    victim.write_bytes(b"not yours")
    stale = folder / "train_rfid.pkl.tmp-00000000deadbeef"
    stale.write_bytes(b"half a pickle")
    os.utime(stale, (0, 0))
    before = snapshot(tmp_path / "data")
    result, _ = run_child(f"""
    import os, sys
    sys.argv = ["train"]
    os.symlink({str(victim)!r}, os.path.join({str(folder)!r}, "train_rfid.pkl.tmp-%d-0" % os.getpid()))
    from morvane import vorndal
    vorndal.train("data", "out", batch_size=3, resize=32, arch="b0")
    """, tmp_path, {"TORCH_HOME": str(torch_home)})
    assert result == "RETURNED", result
    assert victim.read_bytes() == b"not yours"
    target = folder / "train_rfid.pkl"
    assert not target.is_symlink() and target.stat().st_mode & 0o777 == 0o666 & ~_umask()
    assert sorted(p.name for p in folder.iterdir()) == sorted(["train_rfid.pkl", next(
        p.name for p in folder.iterdir() if p.is_symlink())])
    assert snapshot(tmp_path / "data") == before


def tag_tree(root):
    """Three training pictures under root/rfid/train/good."""
    from PIL import Image
    good = root / "rfid" / "train" / "good"
    good.mkdir(parents=True)
    rng = np.random.default_rng(0)
    for i in range(3):
        Image.fromarray(rng.integers(0, 256, (40, 40, 3), dtype=np.uint8)).save(good / f"{i}.png")
    return root


# A training run whose writer pauses once the pickle is written, until ARGS["go on"] exists.
PAUSED_TRAINING = """
import os, pickle, sys, time
sys.path.insert(0, ARGS["src"])
sys.argv = ["train"]
dump = pickle.dump

def dump_then_pause(obj, f, **kwargs):
    dump(obj, f, **kwargs)
    open(ARGS["writing"], "w").close()
    while not os.path.exists(ARGS["go on"]):
        time.sleep(0.05)

if ARGS["pause"]:
    pickle.dump = dump_then_pause
from morvane import vorndal
vorndal.train("data", "out", batch_size=3, resize=32, arch="b0")
"""


def test_two_trainings_of_one_target_at_once_both_keep_their_files(tmp_path, torch_home):
    # The second run starts while the first is writing, and clears only what no live writer holds:
    # a killed run's file goes; the first run's file and the user's look-alikes stay.
    tag_tree(tmp_path / "data")
    folder = tmp_path / "out" / "model_pkl_efficientnet-b0"
    folder.mkdir(parents=True)
    users = ["train_rfid.pkl.tmp-notes.txt", "train_rfid.pkl.tmp-1", "train_rfid.pkl.tmp-0000000000000000.bak"]
    for name in users + ["train_rfid.pkl.tmp-00000000deadbeef"]:
        (folder / name).write_bytes(b"x")
        os.utime(folder / name, (0, 0))
    env = {**os.environ, "TORCH_HOME": str(torch_home)}

    def start(pause):
        args = {"src": str(REPO / "src"), "pause": pause, "writing": str(tmp_path / "writing"),
                "go on": str(tmp_path / "go on")}
        return subprocess.Popen([sys.executable, "-c", "ARGS = %r\n" % args + PAUSED_TRAINING],
                                cwd=tmp_path, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    first = start(pause=True)
    try:
        for _ in range(1200):
            if (tmp_path / "writing").exists() or first.poll() is not None:
                break
            time.sleep(0.05)
        assert (tmp_path / "writing").exists(), first.communicate()[1][-2000:]
        time.sleep(1.1)  # the first run's file is older than the second run
        second = start(pause=False)
        assert second.wait(300) == 0, second.communicate()[1][-2000:]
        (tmp_path / "go on").touch()
        assert first.wait(300) == 0, first.communicate()[1][-2000:]
    finally:
        first.kill()
    with open(folder / "train_rfid.pkl", "rb") as f:
        assert [a.shape[0] for a in pickle.load(f)] == [64, 64]
    assert sorted(p.name for p in folder.iterdir()) == sorted(users + ["train_rfid.pkl"])


@pytest.mark.parametrize("case", ["link", "link to a link", "dangling link", "read-only folder",
                                  "folder of another user"])
def test_training_file_writer_as_open_for_writing(shared_tmp, torch_home, case):
    # As open(path, 'wb') behaves: a link stays and the file it leads to gets the model; a folder
    # that refuses the file refuses it with the OSError that open gives, and nothing is left.
    from conftest import as_unprivileged_user
    tag_tree(shared_tmp / "data")
    home = shared_tmp / "torch_home"
    shutil.copytree(torch_home, home)
    out = shared_tmp / "out" / "model_pkl_efficientnet-b0"
    out.mkdir(parents=True)
    path = out / "train_rfid.pkl"
    models = shared_tmp / "models"
    models.mkdir()
    linked = models / "rfid.pkl"
    if case != "dangling link":
        linked.write_bytes(b"old model")
    if case == "link to a link":
        os.symlink(linked, models / "hop")
        os.symlink("../../models/hop", path)
    elif "link" in case:
        os.symlink(linked, path)
    for p in [shared_tmp, *shared_tmp.rglob("*")]:
        if not p.is_symlink():
            p.chmod(0o755 if p.is_dir() else 0o644)
    user = as_unprivileged_user() if "folder" in case else {}
    if user and case == "read-only folder":
        os.chown(out, user["user"], user["group"])
    if "folder" in case:
        out.chmod(0o555 if case == "read-only folder" else 0o755)
    before = snapshot(shared_tmp / "out")
    result, _ = run_child("""
    import sys
    sys.argv = ["train"]
    from morvane import vorndal
    vorndal.train("data", "out", batch_size=3, resize=32, arch="b0")
    """, shared_tmp, {"TORCH_HOME": str(home)}, **user)
    if "folder" in case:
        opened, _ = run_child(f"open({str(path.relative_to(shared_tmp))!r}, 'wb')", shared_tmp, **user)
        assert opened.startswith("RAISED PermissionError: [Errno 13] Permission denied: "), opened
        assert result == opened, (result, opened)
        assert snapshot(shared_tmp / "out") == before
        return
    assert result == "RETURNED", result
    assert path.is_symlink() and not list(out.glob("*.tmp-*")) and not list(models.glob("*.tmp-*"))
    with open(linked, "rb") as f:
        assert [a.shape[0] for a in pickle.load(f)] == [64, 64]


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# ---- weight file --------------------------------------------------------------------------------

class _Storage:
    """Stands for a storage of a hand-made weight file, pickled as its persistent id."""
    def __init__(self, pid):
        self.pid = pid


def _pid(key, numel, dtype=torch.float32, legacy=True, view=None):
    """The persistent id torch.save writes for `numel` elements of `dtype` stored as `key`."""
    storage_class = {torch.float32: torch.FloatStorage, torch.int64: torch.LongStorage}[dtype]
    return ("storage", storage_class, key, "cpu", numel) + ((view,) if legacy else ())


def _state_dict_pickle(file, tensors):
    """Pickles a state dict as torch.save does: `tensors` maps each name to its (persistent id,
    storage offset, size, stride), or to an object pickled as it is."""
    class Pickler(pickle.Pickler):
        def persistent_id(self, obj):
            return obj.pid if isinstance(obj, _Storage) else None
    from collections import OrderedDict

    def rebuilt(value):
        if not isinstance(value, (tuple, list)) or len(value) != 4 or not isinstance(value[0], tuple):
            return value
        pid, offset, size, stride = value
        return _Reduced(torch._utils._rebuild_tensor_v2, (_Storage(pid), offset, size, stride, False, OrderedDict()))
    Pickler(file, protocol=2).dump(OrderedDict((name, rebuilt(value)) for name, value in tensors.items()))


def _entries(path):
    """The (name, data) entries of the zip archive at `path`, in its order."""
    with zipfile.ZipFile(path) as z:
        return [(info.filename, z.read(info)) for info in z.infolist()]


def _write_entries(path, entries):
    """Writes the (name or ZipInfo, data) entries as the zip archive at `path`, a name as often as
    it comes."""
    with warnings.catch_warnings(), zipfile.ZipFile(path, "w") as z:
        warnings.simplefilter("ignore")  # zipfile's warning of a repeated name
        for name, data in entries:
            z.writestr(name, data)


def declared_over_short_record(path):
    """Zip format: 10**9 floats declared over a 3 KiB record."""
    buf = __import__("io").BytesIO()
    _state_dict_pickle(buf, {"w": (_pid("0", 10 ** 9, legacy=False), 0, (10 ** 9,), (1,))})
    _write_entries(path, [("archive/data.pkl", buf.getvalue()), ("archive/data/0", bytes(3072)),
                          ("archive/version", "3\n")])
    return "record data/0 holds 3072 bytes"


def record_cut_to_four_bytes(path, edit=None, nth=0):
    """The variant's own weight file with its `nth` record cut to 4 bytes, its pickle passed
    through `edit` when one is given."""
    records = _entries(path)
    victim = [name for name, data in records if "/data/" in name and len(data) > 4][nth]
    entries = []
    for name, data in records:
        if edit and name.endswith("/data.pkl"):
            edited = edit(data)
            assert edited != data
            data = edited
        entries.append((name, data[:4] if name == victim else data))
    _write_entries(path, entries)
    return f"record {victim.split('/', 1)[1]} holds 4 bytes"


def cut_with(edit, nth=0):
    return lambda path: record_cut_to_four_bytes(path, edit, nth)


def first_tensor_as_parameter(data):
    """The edit wrapping the first tensor in a Parameter made by NEWOBJ, as torch's reader allows."""
    start, end = b"ctorch._utils\n_rebuild_tensor_v2\nq\x03", b"tq\x0cRq\r"
    return data.replace(start, b"ctorch.nn.parameter\nParameter\n" + start, 1).replace(end, end + b"\x85\x81", 1)


def storages_named(storage_class):
    """The edit naming the pickle's float storages `storage_class` (module.name)."""
    return lambda data: data.replace(b"ctorch\nFloatStorage\n",
                                     b"c%s\n%s\n" % tuple(storage_class.encode().rsplit(b".", 1)))


def unknown_storage_class(path):
    """The variant's own weight file, its float storages named collections.OrderedDict."""
    record_cut_to_four_bytes(path, storages_named("collections.OrderedDict"))
    return "type object 'collections.OrderedDict' has no attribute 'dtype'"


def legacy_stream(path, tensors, storages, keys, tail=b""):
    """Writes the legacy format as torch.save writes it: the state dict of `tensors` (see
    _state_dict_pickle), the key list `keys`, then for each key listed its (count, data) from
    `storages`, then `tail`."""
    with open(path, "wb") as f:
        for header in (0x1950a86a20f9469cfc6c, 1001, dict(protocol_version=1001, little_endian=True,
                                                           type_sizes=dict(short=2, int=4, long=4))):
            pickle.dump(header, f, protocol=2)
        _state_dict_pickle(f, tensors)
        pickle.dump(keys, f, protocol=2)
        for key in keys:
            count, data = storages[key]
            f.write(count.to_bytes(8, "little", signed=True) + data)
        f.write(tail)


def legacy_file(path, declared, keys, stored):
    """Legacy format: `declared` floats of storage "0", the key list `keys`, `stored` floats."""
    legacy_stream(path, {"w": (_pid("0", declared), 0, (declared,), (1,))}, {"0": (stored, bytes(4 * stored))}, keys)


def legacy_weights(path):
    """The variant's own weights at `path` as the legacy format holds them, for an edit to change:
    per name a list [persistent id, offset, size, stride], per storage key its (count, data), and
    the key list."""
    tensors, storages = {}, {}
    for i, (name, t) in enumerate(torch.load(path, weights_only=True).items()):
        tensors[name] = [_pid(str(i), t.numel(), t.dtype), 0, tuple(t.shape), t.stride()]
        storages[str(i)] = (t.numel(), t.numpy().tobytes())
    return tensors, storages, sorted(storages)


def legacy_as(edit):
    """A maker of the variant's own weights in the legacy format, changed by edit(tensors,
    storages, keys) (see legacy_weights), which returns what the damage message says and may
    return a tail of bytes to follow the data."""
    def make(path):
        tensors, storages, keys = legacy_weights(path)
        said = edit(tensors, storages, keys)
        said, tail = said if isinstance(said, tuple) else (said, b"")
        legacy_stream(path, tensors, storages, keys, tail)
        return said
    return make


def _key(tensors, name):
    return tensors[name][0][2]


def _viewed(tensors, storages, keys):
    """`_conv_stem.weight` over a view of the whole of its storage."""
    pid = tensors["_conv_stem.weight"][0]
    view = (pid[2] + "v", 0, pid[4])
    tensors["_conv_stem.weight"][0] = pid[:5] + (view,)
    return f"a view {view} of storage {pid[2]}, which torch.save never writes"


def _viewed_root_grown_later(tensors, storages, keys):
    """`_conv_stem.weight` over a view of its storage, which `_bn0.weight` then grows to reach its
    own data far beyond: torch would reallocate the root under the view."""
    conv, bn = _key(tensors, "_conv_stem.weight"), _key(tensors, "_bn0.weight")
    root = tensors["_conv_stem.weight"][0]
    said = _viewed(tensors, storages, keys)
    far = 10 ** 6
    tensors["_bn0.weight"][:2] = [root, far]
    count, data = storages[conv]
    storages[conv] = (far + 32, data + bytes(4 * (far - count)) + storages.pop(bn)[1])
    keys.remove(bn)
    return said


def _counted(change):
    """`_fc.bias`'s storage with a count `change` from the 1000 elements it declares."""
    def edit(tensors, storages, keys):
        key = _key(tensors, "_fc.bias")
        count, data = storages[key]
        storages[key] = (count + change, data)
        return f"storage {key} declares 1000 elements, its data {1000 + change}"
    return edit


def _reaching_past(tensors, storages, keys):
    """`_bn0.bias` 16 elements into its storage of 32, so that it reaches 16 past its end."""
    tensors["_bn0.bias"][1] = 16
    return f"a tensor reaches byte 192 of storage {_key(tensors, '_bn0.bias')}, which declares 128"


def _made_of_a_size(where):
    """`_fc.weight` as torch.FloatTensor(1000, 1280), a tensor over memory no file fills: in its
    own place, or beside the weights in a list."""
    def edit(tensors, storages, keys):
        made = _Reduced(torch.FloatTensor, (1000, 1280))
        if where == "in its place":
            key = _key(tensors, "_fc.weight")
            tensors["_fc.weight"] = made
            del storages[key]
            keys.remove(key)
        else:
            tensors["history"] = [made]
        return "a tensor the pickle builds over no storage of the file"
    return edit


def zip_tensor_past_its_storage(path):
    """Zip format: a tensor of 8 floats over a storage of 4."""
    buf = __import__("io").BytesIO()
    _state_dict_pickle(buf, {"w": (_pid("0", 4, legacy=False), 0, (8,), (1,))})
    _write_entries(path, [("archive/data.pkl", buf.getvalue()), ("archive/data/0", bytes(16)),
                          ("archive/version", "3\n")])
    return "a tensor reaches byte 32 of storage 0, which declares 16"


def zip_tensor_left_on_the_stack(path):
    """Zip format: the pickle of an empty state dict that first makes torch.FloatTensor(4) and
    leaves it on the unpickler's stack: torch builds it, though it gives only the dict."""
    _write_entries(path, [("archive/data.pkl", b"\x80\x02ctorch\nFloatTensor\nK\x04\x85Rq\x00}q\x01."),
                          ("archive/version", "3\n")])
    return "a tensor the pickle builds over no storage of the file"


def _listed_twice(tensors, storages, keys):
    keys.append(keys[0])
    return f"the key list names storage {keys[0]} twice"


def _declared_again_otherwise(tensors, storages, keys):
    """`_bn0.bias` over `_bn0.weight`'s storage, whose id it gives with twice the count."""
    weight, bias = _key(tensors, "_bn0.weight"), _key(tensors, "_bn0.bias")
    first = tensors["_bn0.weight"][0]
    tensors["_bn0.bias"][0] = first[:4] + (64,) + first[5:]
    del storages[bias]
    keys.remove(bias)
    return f"storage {weight} is declared as {first}, then as {tensors['_bn0.bias'][0]}"


def legacy_declared_beyond_file(path):
    """Legacy format: 10**9 floats declared, 768 in the file."""
    legacy_file(path, 10 ** 9, ["0"], 768)
    return "storage 0 declares 4000000000 bytes beyond the file's end"


def legacy_storage_left_out_of_the_key_list(path):
    """Legacy format: a storage the key list does not name, which torch would leave unfilled."""
    legacy_file(path, 768, [], 0)
    return "storage 0 is declared, but the key list names no data for it"


def tar_over_pickle_stream(path):
    """A legacy pickle stream of an empty state dict whose first 512 bytes are also the header of
    a tar archive of torch's oldest layout, storages/tensors/pickle, which declares a tensor of a
    million floats over a storage of one."""
    head = pickle.dumps(0x1950a86a20f9469cfc6c, protocol=2) + pickle.dumps(1001, protocol=2) + b"\x80\x02X"
    start, end = len(head) + 4, 500  # the system info: a string over the header's fields
    header = bytearray(512)
    header[:start] = head + (end - start).to_bytes(4, "little")
    header[start:100] = b"a" * (100 - start)  # the name; the numbers after it are zeros
    header[148:157] = b" " * 8 + b"0"
    header[end:end + 9] = b".\x80\x02}.\x80\x02]."  # the state dict and the key list
    header[148:156] = b"%06o\0 " % sum(header)
    members = {"storages": pickle.dumps(1) + pickle.dumps((0, "cpu", torch.FloatStorage), protocol=2) +
               (1).to_bytes(8, "little") + bytes(4) + pickle.dumps([], protocol=2),
               "tensors": pickle.dumps(1) + pickle.dumps((1, 0, None), protocol=2) + (1).to_bytes(8, "little") +
               (10 ** 6).to_bytes(8, "little") + (1).to_bytes(8, "little") + bytes(8),
               "pickle": b"\x80\x02}X\x01\x00\x00\x00wX\x01\x00\x00\x001Qs."}
    with open(path, "wb") as f:
        f.write(bytes(header))
        with tarfile.open(fileobj=f, mode="w", format=tarfile.PAX_FORMAT) as tar:
            for name, data in members.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, __import__("io").BytesIO(data))
    return "it opens as a tar archive"


class _UnflaggedName(zipfile.ZipInfo):
    """An entry whose name is written as its UTF-8 bytes without the flag that says they are."""
    def _encodeFilenameFlags(self):
        return self.filename.encode(), self.flag_bits


def _with_extra(name, extra):
    info = zipfile.ZipInfo(name)
    info.extra = extra
    return info


def _pickled_text(text):
    """`text` as the pickle writes a str (BINUNICODE)."""
    return b"X" + len(text.encode()).to_bytes(4, "little") + text.encode()


def _cut(name, record):
    return f"record {record} holds 4 bytes"


def fc_record_as(here, first=lambda name, cut, full: [], edit=lambda data: data, key=lambda key: key, says=_cut):
    """A maker of the variant's own weight file in which `_fc.weight`'s record (the largest)
    becomes the entries here(name, cut, full) gives, in the record's place, and those first(name,
    cut, full) gives, right after the pickle; `cut` is the record's first 4 bytes, `full` all of
    it. `edit` changes the pickle, `key` renames the record's storage key in it. The maker returns
    what the damage message says, says(the record's entry name, data/<its storage key>)."""
    def make(path):
        records = _entries(path)
        fc, full = max(records, key=lambda entry: len(entry[1]))
        old = fc.rsplit("/", 1)[1]
        entries = []
        for name, data in records:
            if name.endswith("/data.pkl"):
                pickled = edit(data.replace(_pickled_text(old), _pickled_text(key(old)), 1))
                entries += [(name, pickled)] + first(fc, full[:4], full)
            else:
                entries += here(fc, full[:4], full) if name == fc else [(name, data)]
        _write_entries(path, entries)
        return says(fc, f"data/{key(old)}")
    return make


def _short(name, cut, full):
    return [(name, cut)]


def _complete(name, cut, full):
    return [(name, full)]


def _upper_case(entry):
    return lambda name, cut, full: entry(name.replace("/data/", "/DATA/"), cut, full)


def _twice(name, record):
    return f"the archive holds record {record} twice"


def _in_upper_case(name, record):
    return f"the archive holds record {record.upper()}, which torch.save does not write"


def _beside(record, data=b"x"):
    """The `first` of fc_record_as for one more record beside the archive's own."""
    return lambda name, cut, full: [(name.rsplit("/data/", 1)[0] + "/" + record, data)]


def _deflated(name, cut, full):
    info = zipfile.ZipInfo(name)
    info.compress_type = zipfile.ZIP_DEFLATED
    return [(info, full)]


def torch2_archive_with(record, data):
    """The variant's own weights as torch 2.x writes them, with `record` holding `data`."""
    def make(path):
        rewrite_as_torch2(path)
        entries = [(name, data if name.endswith("/" + record) else value) for name, value in _entries(path)]
        said = f"record {record} holds {data!r}, where torch.save writes "
        if not any(name.endswith("/" + record) for name, _ in entries):
            entries.insert(1, (entries[0][0].replace("data.pkl", record), data))
            said = "the archive holds both .data/version and version, where torch.save writes one"
        _write_entries(path, entries)
        return said
    return make


def _negative_stride(tensors, storages, keys):
    """`_bn0.weight` read backwards from the end of its storage."""
    tensors["_bn0.weight"][1:] = [31, (32,), (-1,)]
    return "tensor _bn0.weight has the negative stride -1 in dimension 0"


def zip_negative_stride(path):
    """Zip format: a tensor of 4 floats read backwards from the end of its storage."""
    buf = __import__("io").BytesIO()
    _state_dict_pickle(buf, {"w": (_pid("0", 4, legacy=False), 3, (2, 2), (-2, -1))})
    _write_entries(path, [("archive/data.pkl", buf.getvalue()), ("archive/data/0", bytes(16)),
                          ("archive/version", "3\n")])
    return "tensor w has the negative stride -2 in dimension 0"


def _constructed_over_storage(tensors, storages, keys):
    """`_fc.weight` as torch.FloatTensor over its own storage, as torch.save never writes it."""
    tensors["_fc.weight"] = _Reduced(torch.FloatTensor, (_Storage(tensors["_fc.weight"][0]),))
    return "a tensor the pickle builds by calling torch.FloatTensor over a storage, which torch.save never does"


def zip_quantized_storage(path):
    """Zip format: a tensor over a storage of qint8, which torch.save writes only for quantized tensors."""
    buf = __import__("io").BytesIO()
    _state_dict_pickle(buf, {"w": (("storage", torch.QInt8Storage, "0", "cpu", 4), 0, (4,), (1,))})
    _write_entries(path, [("archive/data.pkl", buf.getvalue()), ("archive/data/0", bytes(4)),
                          ("archive/version", "3\n")])
    return "storage 0 is of the quantized type torch.qint8"


def record_changed_after_writing(path):
    """A byte of `_fc.weight`'s record changed after the archive was written, as a torn read
    leaves it: the record no longer matches its CRC-32."""
    name, data = max(_entries(path), key=lambda entry: len(entry[1]))
    raw = bytearray(path.read_bytes())
    at = raw.index(data) + len(data) // 2
    raw[at] ^= 0xff
    path.write_bytes(bytes(raw))
    return f"Bad CRC-32 for file {name!r}"


def zip_storage_declared_again_otherwise(path):
    """Zip format: two tensors over storage "0", the second giving it twice the size."""
    buf = __import__("io").BytesIO()
    first, again = _pid("0", 4, legacy=False), _pid("0", 8, legacy=False)
    _state_dict_pickle(buf, {"a": (first, 0, (4,), (1,)), "b": (again, 0, (4,), (1,))})
    _write_entries(path, [("archive/data.pkl", buf.getvalue()), ("archive/data/0", bytes(16)),
                          ("archive/version", "3\n")])
    return f"storage 0 is declared as {first}, then as {again}"


@pytest.mark.parametrize("make", [
    declared_over_short_record, record_cut_to_four_bytes, legacy_declared_beyond_file,
    legacy_storage_left_out_of_the_key_list, tar_over_pickle_stream,
    # Legacy layouts torch.save does not write.
    pytest.param(legacy_as(_viewed), id="storage view"),
    pytest.param(legacy_as(_viewed_root_grown_later), id="storage view of a root a later tensor grows"),
    pytest.param(legacy_as(_counted(-1)), id="count below the declared size"),
    pytest.param(legacy_as(_counted(+1)), id="count beyond the declared size"),
    pytest.param(legacy_as(_listed_twice), id="key listed twice"),
    pytest.param(legacy_as(lambda *weights: ("8 bytes follow the last storage's data", bytes(8))),
                 id="bytes after the last storage"),
    pytest.param(legacy_as(_declared_again_otherwise), id="storage declared again otherwise"),
    # Tensors that hold memory the file does not fill.
    pytest.param(legacy_as(_reaching_past), id="tensor past its storage"),
    zip_tensor_past_its_storage,
    pytest.param(legacy_as(_made_of_a_size("in its place")), id="tensor made of a size"),
    pytest.param(legacy_as(_made_of_a_size("in a list")), id="tensor made of a size kept in a list"),
    zip_tensor_left_on_the_stack,
    pytest.param(legacy_as(_constructed_over_storage), id="tensor constructed over a storage"),
    # Tensors torch.load cannot build: the check names them as the file does.
    pytest.param(legacy_as(_negative_stride), id="negative stride"),
    zip_negative_stride, zip_quantized_storage, record_changed_after_writing,
    # A protocol mark no pickler writes, which torch's unpickler reads past.
    pytest.param(fc_record_as(_complete, edit=lambda data: data.replace(b"\x80\x02", b"\x80\xff", 1),
                              says=lambda name, record: "a pickle opens with b'\\x80\\xff', not with the mark "
                                                        "of protocol 2 or 3"), id="protocol torch ignores"),
    # Every storage class torch's restricted loader admits, by its element size (untyped: bytes).
    pytest.param(cut_with(storages_named("torch.storage.UntypedStorage")), id="untyped storage"),
    pytest.param(cut_with(storages_named("torch.cuda.FloatStorage")), id="cuda storage"),
    unknown_storage_class,
    # Steps torch's reader takes and pickle's own refuses or makes costly: the check still runs.
    pytest.param(cut_with(lambda data: data.replace(b"q\x00", b"q\x00r\x00\x00\x00\x10", 1)),
                 id="memo index far out"),
    pytest.param(cut_with(first_tensor_as_parameter, nth=1), id="parameter made by NEWOBJ"),
    pytest.param(cut_with(lambda data: data.replace(b"X\x03\x00\x00\x00cpu", b"U\x04cp\xc3\xbc", 1)),
                 id="location as a UTF-8 short string"),
    # Files that a reader of their own (Python's zipfile, pickle's unpickler) reads otherwise
    # than torch's archive reader and restricted unpickler.
    pytest.param(fc_record_as(_short, edit=lambda data: data.replace(b"Rq\x01", b"Rq\x01}b", 1)),
                 id="state dict built from an empty dict"),
    # An archive torch.save did not write, however whole its records: torch's reader finds a name in
    # any case and, by a binary search over the sorted names, meets the copy placed first here.
    pytest.param(fc_record_as(_upper_case(_short), says=_in_upper_case), id="record name in upper case"),
    pytest.param(fc_record_as(_upper_case(_complete), says=_in_upper_case),
                 id="complete record under an upper-case name"),
    pytest.param(fc_record_as(_complete, first=_short, says=_twice), id="short copy of the record first"),
    pytest.param(fc_record_as(_short, first=_complete, says=_twice), id="complete copy of the record first"),
    pytest.param(fc_record_as(lambda name, cut, full: [(name, full + bytes(4))],
                              says=lambda name, record: f"record {record} holds 5120004 bytes, its storage "
                                                        "declares 5120000"), id="record longer than its storage"),
    pytest.param(fc_record_as(_complete, first=_beside("data/999999"),
                              says=lambda name, record: "record data/999999 holds no storage the pickle names"),
                 id="record of no storage"),
    pytest.param(fc_record_as(_complete, first=_beside("notes", b"little"),
                              says=lambda name, record: "the archive holds record notes, which torch.save "
                                                        "does not write"), id="record torch.save does not write"),
    # The records torch 2.x adds hold what it writes into them, and one version record.
    pytest.param(torch2_archive_with(".format_version", b"2"), id="format version torch does not write"),
    pytest.param(torch2_archive_with(".data/serialization_id", b"id"), id="serialization id of no digits"),
    pytest.param(torch2_archive_with(".data/version", b"3\n"), id="both version records"),
    pytest.param(fc_record_as(_deflated, says=lambda name, record: f"record {record} is compressed"),
                 id="compressed record"),
    zip_storage_declared_again_otherwise,
    # Python's zipfile, which tells how records are stored, must find the directory torch's reader
    # finds.
    pytest.param(fc_record_as(lambda name, cut, full: [(_with_extra(name, b"\x99\x99\x10\x00ab"), cut)],
                              says=lambda name, record: "Corrupt extra field 9999 (size=16)"),
                 id="extra field zipfile refuses"),
    pytest.param(fc_record_as(_short, key=lambda key: key + "\x00z",
                              says=lambda name, record: f"the pickle names storage {record[5:]}, whose record "
                                                        f"{record} the archive lacks"),
                 id="storage key holding a NUL"),
    pytest.param(fc_record_as(lambda name, cut, full: [(_UnflaggedName(name + "\u00e9"), cut)],
                              key=lambda key: key + "\u00e9",
                              says=lambda name, record: f"Python's zipfile lists record "
                                                        f"{name + chr(0xe9).encode().decode('cp437')} where "
                                                        f"torch's reader finds {name + chr(0xe9)}"),
                 id="name of bytes without the UTF-8 flag")])
def test_hostile_weight_file(tmp_path, make):
    home = tmp_path / "home"
    path = weights.write_weights(home, "b0", seed=1)
    fragment = make(path)
    before = snapshot(tmp_path)
    result, peak = run_child("""
    from morvane import kestrune
    kestrune.EfficientNetModified.from_pretrained('efficientnet-b0')
    """, tmp_path, {"TORCH_HOME": str(home)})
    assert result.startswith(f"RAISED RuntimeError: the weight file {path} is damaged: {fragment}"), result
    assert "meta" not in result.lower(), "the message names the check's placeholders"
    assert peak < 2 * GIB
    assert snapshot(tmp_path) == before


class _ScriptedWeights(torch.nn.Module):
    """A TorchScript module answering items() with the state dict it holds, as a state dict does."""
    def __init__(self, state):
        super().__init__()
        self.state = state

    def forward(self, x):
        return x

    @torch.jit.export
    def items(self):
        return list(self.state.items())


def scripted_weights(path):
    """The variant's own weights as the TorchScript archive of a module answering items()."""
    torch.jit.save(torch.jit.script(_ScriptedWeights(torch.load(path, weights_only=True))), path)


# torch.load hands a TorchScript archive to torch.jit.load, which runs the archive's own code (here
# the items() that gives the weights) and crashes on a short record: torch.load never gets it.
@pytest.mark.parametrize("make", [
    pytest.param(scripted_weights, id="module answering items()"),
    pytest.param(lambda path: (scripted_weights(path), fc_record_as(_upper_case(_short))(path)),
                 id="short record under an upper-case name")])
def test_torchscript_weight_file_is_refused(tmp_path, make):
    home = tmp_path / "home"
    make(weights.write_weights(home, "b0", seed=1))
    result, _ = run_child("""
    from morvane import kestrune
    kestrune.EfficientNetModified.from_pretrained('efficientnet-b0')
    """, tmp_path, {"TORCH_HOME": str(home)})
    assert result == "RAISED TypeError: the weight file does not hold a state dict", result


# A fault of the process, not of the file, while the check runs: it reaches the caller, and
# torch.load never runs over a file the check did not finish.
@pytest.mark.parametrize("fault,error", [("os.kill(os.getpid(), signal.SIGINT)", "KeyboardInterrupt"),
                                         ("raise MemoryError", "MemoryError")])
def test_weight_file_scan_stopped_by_the_process_stops_the_load(tmp_path, fault, error):
    home = tmp_path / "home"
    weights.write_weights(home, "b0", seed=1)
    result, _ = run_child(f"""
    import os, signal, torch
    from morvane import kestrune
    checked = []
    class Reader(torch._C.PyTorchFileReader):
        def get_record(self, name):
            if name.startswith("data/"):  # a storage's record, met inside the pickle
                checked.append(name)
                {fault}
            return super().get_record(name)
    def load(*args, **kwargs):
        raise AssertionError("torch.load ran after the check was stopped")
    torch._C.PyTorchFileReader, torch.load = Reader, load
    try:
        kestrune.EfficientNetModified.from_pretrained('efficientnet-b0')
    finally:
        assert checked, "the check never ran"
    """, tmp_path, {"TORCH_HOME": str(home)})
    assert result.startswith(f"RAISED {error}:"), result


# torch.load runs right after the check: the hook first puts another file under the checked name,
# or writes it over the checked file in place, as a writer could at that moment. The weights
# loaded are those checked; a download whose name no longer holds its file is not cached.
CHANGE_BEFORE_LOAD = """
import glob, os, shutil, torch
from morvane import kestrune
load = torch.load
def change_then_load(*args, **kwargs):
    {change}({changed!r}, glob.glob({name!r})[0])
    return load(*args, **kwargs)
torch.load = change_then_load
kestrune.EfficientNet._url_map['efficientnet-b0'] = {url!r}
loaded = kestrune.EfficientNetModified.from_pretrained('efficientnet-b0').state_dict()
checked = load({checked!r}, weights_only=True)
assert all(torch.equal(loaded[k], v) for k, v in checked.items()), "not the file checked"
"""


@pytest.mark.parametrize("change", ["os.replace", "shutil.copyfile"])
@pytest.mark.parametrize("source", ["cached file", "download"])
def test_weight_file_changed_after_the_check_is_not_the_one_loaded(tmp_path, served, source, change):
    root, url = served
    checked = weights.write_weights(root, "b0", seed=1)
    changed = tmp_path / "changed.pth"
    shutil.copy(checked, changed)
    fc_record_as(lambda name, cut, full: [(name, full[:16])])(changed)  # _fc.weight's record of 16 bytes
    home = tmp_path / "home"
    folder = home / "hub" / "checkpoints"
    name, expected = folder / (checked.name + ".tmp-*"), "RETURNED"
    if source == "cached file":
        shutil.copytree(root / "hub", home / "hub")
        name = folder / checked.name
    elif change == "os.replace":
        expected = f"RAISED FileNotFoundError: [Errno 2] No such file or directory: {str(folder / checked.name)!r}"
    result, _ = run_child(CHANGE_BEFORE_LOAD.format(change=change, changed=str(changed), name=str(name),
                                                    checked=str(checked),
                                                    url=url + "hub/checkpoints/" + checked.name),
                          tmp_path, {"TORCH_HOME": str(home)})
    assert result == expected, result
    if expected != "RETURNED":
        assert list(folder.iterdir()) == []


# Another process writes two valid weight files of one size over the checked one in place, again
# and again, while it is loaded: each load holds one file's weights whole or is refused.
REWRITER = """
import shutil, sys
path, files = sys.argv[1], sys.argv[2:]
while True:
    for source in files:
        {write}
"""
LOADS_WHILE_REWRITTEN = """
import torch
from morvane import kestrune
files = [torch.load(f, weights_only=True) for f in {files!r}]
outcomes = {{"refused": 0, 0: 0, 1: 0}}
for _ in range(25):
    try:
        loaded = kestrune.EfficientNetModified.from_pretrained('efficientnet-b0', weights_path={path!r}).state_dict()
    except RuntimeError as e:
        assert str(e).startswith("the weight file {path} "), e
        outcomes["refused"] += 1
        continue
    same = [all(torch.equal(loaded[k], v) for k, v in f.items()) for f in files]
    assert any(same), "a mix of both files"
    outcomes[same.index(True)] += 1
print(outcomes)
"""


@pytest.mark.parametrize("write", [
    pytest.param("shutil.copyfile(source, path)", id="cp-style, truncating"),
    pytest.param("open(path, 'r+b').write(open(source, 'rb').read())", id="in place, no truncation")])
def test_weight_file_rewritten_while_it_loads(tmp_path, write):
    files = [weights.write_weights(tmp_path / name, "b0", seed=seed) for name, seed in (("a", 1), ("b", 2))]
    assert files[0].stat().st_size == files[1].stat().st_size
    path = tmp_path / "weights.pth"
    shutil.copy(files[0], path)
    writer = subprocess.Popen([sys.executable, "-c", REWRITER.format(write=write), str(path), *map(str, files)])
    try:
        result, _ = run_child(LOADS_WHILE_REWRITTEN.format(files=list(map(str, files)), path=str(path)), tmp_path)
    finally:
        writer.kill()
        writer.wait()
    assert result == "RETURNED", result


def _fifo(path):
    path.unlink()
    os.mkfifo(path)
    return "is not a regular file"


def _device(path):
    path.unlink()
    path.symlink_to("/dev/zero")
    return "is not a regular file"


def _state_with(key, value):
    """The variant's own weights saved with what value() makes under `key` beside them."""
    def make(path):
        state = torch.load(path, weights_only=True)
        state[key] = value()
        torch.save(state, path)
        return {"sparse_coo": "holds a sparse tensor (torch.sparse_coo): sparse tensors cannot be loaded into the network",
                "sparse_csr": "holds a sparse tensor (torch.sparse_csr): sparse tensors cannot be loaded into the network"
                }.get(key, f"holds the key {key!r}, a {type(key).__name__}, where a state dict names each entry by text")
    return make


def _big_endian(path):
    rewrite_as_torch2(path, byteorder="big")
    return ("holds its tensors in big-endian byte order (its record byteorder says 'big'), which torch here would "
            "read as little-endian: load it with torch on a big-endian machine and save it again on a little-endian one")


# A weight file that is whole but holds what the network cannot take, or a path that is no file to
# read, is refused in those terms before torch.load runs, at once (a FIFO is never waited on).
@pytest.mark.parametrize("make", [
    pytest.param(_fifo, id="FIFO"), pytest.param(_device, id="/dev/zero"),
    pytest.param(_state_with("sparse_coo", lambda: torch.eye(3).to_sparse()), id="sparse COO tensor"),
    pytest.param(_state_with("sparse_csr", lambda: torch.eye(3).to_sparse_csr()), id="sparse CSR tensor"),
    pytest.param(_state_with((1, 2), lambda: torch.zeros(1)), id="tuple key"),
    pytest.param(_state_with(7, lambda: 3), id="int key"),
    pytest.param(_big_endian, id="big-endian tensors")])
def test_weight_file_refused_in_the_users_terms(tmp_path, make):
    home = tmp_path / "home"
    path = weights.write_weights(home, "b0", seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # torch's warning that sparse CSR support is in beta
        said = make(path)
    result, _ = run_child("""
    import torch
    from morvane import kestrune
    def load(*args, **kwargs):
        raise AssertionError("torch.load ran")
    torch.load = load
    kestrune.EfficientNetModified.from_pretrained('efficientnet-b0')
    """, tmp_path, {"TORCH_HOME": str(home)})
    assert result == f"RAISED RuntimeError: the weight file {path} {said}", result


# ---- sizes and coordinates ----------------------------------------------------------------------

# draw_bbox with corners that no int holds: the error of the reference steps (int() of each
# corner, then cv2.rectangle), before anything is drawn or written.
DRAW_BBOX_REFERENCE = """
import cv2, numpy as np
img = np.zeros((64, 64, 3), np.uint8)
h, w = img.shape[:2]
cx, cy, bw, bh = bbox[0] * w, bbox[1] * h, bbox[2] * w, bbox[3] * h
start = (int(cx - bw / 2), int(cy - bh / 2))
end = (int(cx + bw / 2), int(cy + bh / 2))
cv2.rectangle(img, start, end, (255, 0, 0), 2)
"""
DRAW_BBOX_OURS = """
import numpy as np
from morvane import brisca
img = np.zeros((64, 64, 3), np.uint8)
try:
    brisca.draw_bbox(img, bbox)
finally:
    assert not img.any(), "drawn before failing"
"""


@pytest.mark.parametrize("bbox,error", [
    ((float("nan"), 0.5, 0.1, 0.1), "ValueError: cannot convert float NaN to integer"),
    ((0.5, 0.5, float("inf"), 0.1), "OverflowError: cannot convert float infinity to integer"),
    ((0.5, 1e12, 0.1, 0.1), "error: OpenCV"),
])
def test_draw_bbox_corner_beyond_int(tmp_path, bbox, error):
    setup = f"bbox = {bbox!r}\n".replace("nan", "float('nan')").replace("inf", "float('inf')")
    expected, _ = run_child(setup + DRAW_BBOX_REFERENCE, tmp_path)
    result, _ = run_child(setup + DRAW_BBOX_OURS, tmp_path)
    assert result.startswith("RAISED " + error) and expected.startswith("RAISED " + error), (result, expected)
    if "OpenCV" in error:
        assert "Can't parse 'pt1'. Sequence item with index 1" in result and "(-5:Bad argument)" in expected
    assert snapshot(tmp_path) == {}


# align_img on a default canvas of side 0 or beyond int: the reference steps' own failure
# (np.zeros for the canvas, then the boolean-mask fill).
ALIGN_REFERENCE = """
import cv2, numpy as np
im1 = np.full((8, 8, 3), 7, np.uint8)
s = float(side)
kp1 = np.float32([[0, 0], [8, 0], [8, 8], [0, 8]])
kp2 = np.float32([[0, 0], [s, 0], [s, s], [0, s]])
im2 = np.zeros((side, side, 3))
h = cv2.getPerspectiveTransform(kp1, kp2)
height, width = im2.shape[:2]
im1Reg = cv2.warpPerspective(im1, h, (width, height))
im1Reg[im1Reg == 0] = im2[im1Reg == 0]
"""
ALIGN_OURS = """
import numpy as np
from morvane import image
image.align_img(np.full((8, 8, 3), 7, np.uint8), [[0, 0], [8, 0], [8, 8], [0, 8]], im2_w=side)
"""


@pytest.mark.parametrize("side,error", [(0, "IndexError"), (2 ** 31, "ValueError: array is too big")])
def test_align_img_canvas_side_beyond_int(tmp_path, side, error):
    expected, _ = run_child(f"side = {side}\n" + ALIGN_REFERENCE, tmp_path)
    result, _ = run_child(f"side = {side}\n" + ALIGN_OURS, tmp_path)
    assert result == expected and result.startswith("RAISED " + error), (result, expected)


def test_adet_crop_side_beyond_int_is_not_truncated(tmp_path, torch_home):
    # A (2**32 + 1) x 1 crop (a broadcast view: no 4 GiB of data) is Pillow's to refuse; Pillow's
    # own refusal costs a 4 GiB copy, so the child's Pillow refuses at once with the same error.
    body = """
    import numpy as np, PIL.Image
    from morvane import kestrune
    det = kestrune.ADet(save_path='res')
    seen = []
    def fromarray(obj, mode=None):
        seen.append(obj.shape)
        raise OverflowError("signed integer is greater than maximum")
    PIL.Image.fromarray = fromarray
    try:
        det([np.broadcast_to(np.uint8(90), (2 ** 32 + 1, 1))])
    finally:
        assert seen == [(2 ** 32 + 1, 1)], seen
    """
    result, _ = run_child(body, tmp_path, {"TORCH_HOME": str(torch_home)})
    assert result == "RAISED OverflowError: signed integer is greater than maximum", result



def test_transform_x_picture_side_beyond_int_is_pillows_to_refuse(tmp_path):
    # A broadcast view of (2**31 + 1) x 1 RGB pixels: no data behind it, and Pillow refuses it at once.
    body = """
    import os
    import numpy as np, PIL.Image
    from morvane import vorndal
    os.makedirs('data/rfid/train/good')
    PIL.Image.new('RGB', (4, 4)).save('data/rfid/train/good/a.png')
    transform = vorndal.MVTecDataset('data', 'rfid', True, 8).transform_x
    transform(np.lib.stride_tricks.as_strided(np.zeros(3, np.uint8), (2 ** 31 + 1, 1, 3), (0, 0, 1)))
    """
    result, _ = run_child(body, tmp_path)
    assert result == "RAISED OverflowError: signed integer is greater than maximum", result
