"""Hostile files, paths and sizes: each case runs in a child interpreter, so that a crash fails the
case instead of pytest; each asserts the clear error and that nothing outside its place changed."""
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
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
    """Stands for the one storage of a hand-made weight file."""


def _state_dict_pickle(file, declared, legacy):
    """Pickles {"w": a float tensor over `declared` floats of storage "0"} as torch.save does."""
    storage = _Storage()
    pid = ("storage", torch.FloatStorage, "0", "cpu", declared) + ((None,) if legacy else ())

    class Pickler(pickle.Pickler):
        def persistent_id(self, obj):
            return pid if obj is storage else None
    from collections import OrderedDict
    Pickler(file, protocol=2).dump(OrderedDict(w=_Reduced(torch._utils._rebuild_tensor_v2, (
        storage, 0, (declared,), (1,), False, OrderedDict()))))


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
    _state_dict_pickle(buf, 10 ** 9, legacy=False)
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


def legacy_file(path, declared, keys, stored):
    """Legacy format: `declared` floats of storage "0", the key list `keys`, `stored` floats."""
    with open(path, "wb") as f:
        for header in (0x1950a86a20f9469cfc6c, 1001, dict(protocol_version=1001, little_endian=True,
                                                           type_sizes=dict(short=2, int=4, long=4))):
            pickle.dump(header, f, protocol=2)
        _state_dict_pickle(f, declared, legacy=True)
        pickle.dump(keys, f, protocol=2)
        if keys:
            f.write(stored.to_bytes(8, "little") + bytes(4 * stored))


def legacy_declared_beyond_file(path):
    """Legacy format: 10**9 floats declared, 768 in the file."""
    legacy_file(path, 10 ** 9, ["0"], 768)
    return "storage 0 declares 4000000000 bytes beyond the file's end"


def legacy_storage_left_out_of_the_key_list(path):
    """Legacy format: a storage the key list does not name, which torch would leave unfilled."""
    legacy_file(path, 768, [], 0)
    return "storage 0 is declared, but the key list names no data for it"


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


def fc_record_as(here, first=lambda name, cut, full: [], edit=lambda data: data, key=lambda key: key):
    """A maker of the variant's own weight file in which `_fc.weight`'s record (the largest)
    becomes the entries here(name, cut, full) gives, in the record's place, and those first(name,
    cut, full) gives, right after the pickle; `cut` is the record's first 4 bytes, `full` all of
    it. `edit` changes the pickle, `key` renames the record's storage key in it. The maker returns
    what the damage message says of the cut record."""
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
        return f"record data/{key(old)} holds 4 bytes"
    return make


def _short(name, cut, full):
    return [(name, cut)]


def _complete(name, cut, full):
    return [(name, full)]


def _upper_case(entry):
    return lambda name, cut, full: entry(name.replace("/data/", "/DATA/"), cut, full)


@pytest.mark.parametrize("make", [
    declared_over_short_record, record_cut_to_four_bytes, legacy_declared_beyond_file,
    legacy_storage_left_out_of_the_key_list,
    # Every storage class torch's restricted loader admits, by its element size (untyped: bytes).
    pytest.param(cut_with(storages_named("torch.storage.UntypedStorage")), id="untyped storage"),
    pytest.param(cut_with(storages_named("torch.cuda.FloatStorage")), id="cuda storage"),
    unknown_storage_class,
    # Steps torch's reader takes and pickle's own refuses or makes costly: the check still runs.
    pytest.param(cut_with(lambda data: data.replace(b"\x80\x02", b"\x80\xff", 1)), id="protocol torch ignores"),
    pytest.param(cut_with(lambda data: data.replace(b"q\x00", b"q\x00r\x00\x00\x00\x10", 1)),
                 id="memo index far out"),
    pytest.param(cut_with(first_tensor_as_parameter, nth=1), id="parameter made by NEWOBJ"),
    pytest.param(cut_with(lambda data: data.replace(b"X\x03\x00\x00\x00cpu", b"U\x04cp\xc3\xbc", 1)),
                 id="location as a UTF-8 short string"),
    # Files that a reader of their own (Python's zipfile, pickle's unpickler) reads otherwise
    # than torch's archive reader and restricted unpickler.
    pytest.param(fc_record_as(_short, edit=lambda data: data.replace(b"Rq\x01", b"Rq\x01}b", 1)),
                 id="state dict built from an empty dict"),
    pytest.param(fc_record_as(_upper_case(_short)), id="record name in upper case"),
    # torch's reader, a binary search over the sorted names, meets the copy placed first here.
    pytest.param(fc_record_as(_complete, first=_short), id="short copy of the record first"),
    pytest.param(fc_record_as(lambda name, cut, full: [(_with_extra(name, b"\x99\x99\x10\x00ab"), cut)]),
                 id="extra field zipfile refuses"),
    pytest.param(fc_record_as(_short, key=lambda key: key + "\x00z"), id="storage key holding a NUL"),
    pytest.param(fc_record_as(lambda name, cut, full: [(_UnflaggedName(name + "\u00e9"), cut)],
                              key=lambda key: key + "\u00e9"), id="name of bytes without the UTF-8 flag")])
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
    assert peak < 2 * GIB
    assert snapshot(tmp_path) == before


# Where torch's reader meets a record whole, the file loads as torch.load loads it, whatever a
# reader of its own would meet.
@pytest.mark.parametrize("make", [
    pytest.param(fc_record_as(_short, first=_complete), id="complete copy of the record first"),
    pytest.param(fc_record_as(_upper_case(_complete)), id="record name in upper case")])
def test_weight_file_whose_records_hold_what_they_declare_loads(tmp_path, make):
    home = tmp_path / "home"
    path = weights.write_weights(home, "b0", seed=1)
    make(path)
    result, _ = run_child(f"""
    import torch
    from morvane import kestrune
    loaded = kestrune.EfficientNetModified.from_pretrained('efficientnet-b0').state_dict()
    stored = torch.load({str(path)!r}, weights_only=True)
    assert list(loaded) == list(stored) and all(torch.equal(loaded[k], v) for k, v in stored.items())
    """, tmp_path, {"TORCH_HOME": str(home)})
    assert result == "RETURNED", result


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
