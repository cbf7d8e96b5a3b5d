"""pellisar model files and sessions: the model table, U2NET_HOME, verified fetches from a local
HTTP server, OpenCV inference against torch on exported stand-ins, end-to-end remove."""
import hashlib
import http.server
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from onnx import TensorProto, helper
from PIL import Image

from child_process import run_child, run_models
from morvane import pellisar as p

NAMES = ["u2netp", "u2net", "u2net_human_seg", "u2net_cloth_seg"]


@pytest.fixture(scope="session")
def models(repo_root, tmp_path_factory):
    """Exported stand-ins: {kind: (path, bytes, torch network)}."""
    sys.path.insert(0, str(repo_root / "tools" / "testmodels"))
    import make_u2net_onnx as maker
    folder = tmp_path_factory.mktemp("onnx")
    out = {}
    for kind in ["tiny", "cloth_tiny"]:
        path = folder / (kind + ".onnx")
        net = maker.export(kind, path)
        out[kind] = (path, path.read_bytes(), net)
    return out


@pytest.fixture(scope="session")
def full_architecture(models, repo_root, tmp_path_factory):
    """The u2netp-sized nested-U export: the importer paths a real model file takes."""
    import make_u2net_onnx as maker
    path = tmp_path_factory.mktemp("onnx_full") / "u2netp.onnx"
    net = maker.export("u2netp", path)
    return path, None, net


def kind_for(name):
    return "cloth_tiny" if name == "u2net_cloth_seg" else "tiny"


class Server:
    """127.0.0.1 HTTP server with routes: path -> (mode, body); modes "ok", "html" (the body
    labelled a web page), "truncate", "trickle", "redirect" (body: the target) and "missing"."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                mode, body = server.routes.get(self.path, ("missing", b""))
                if mode == "missing":
                    self.send_error(404)
                    return
                if mode == "redirect":
                    self.send_response(302)
                    self.send_header("Location", body)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html" if mode == "html" else "application/octet-stream")
                self.send_header("Content-Length", str(len(body) * (2 if mode == "truncate" else 1)))
                self.end_headers()
                if mode == "trickle":  # 20 bytes a second, well above no progress at all
                    try:
                        for i in range(0, len(body), 2):
                            self.wfile.write(body[i:i + 2])
                            self.wfile.flush()
                            time.sleep(0.1)
                    except OSError:  # the client gave up
                        pass
                    return
                self.wfile.write(body)
                if mode == "truncate":
                    self.wfile.flush()
                    self.close_connection = True

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], path)


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.httpd.shutdown()


@pytest.fixture
def home(tmp_path, monkeypatch):
    folder = tmp_path / "models"
    monkeypatch.setenv("U2NET_HOME", str(folder))
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    return folder


def serve_model(monkeypatch, server, name, data, mode="ok", md5=None):
    route = "/%s/%s.onnx" % (mode, name)
    server.routes[route] = (mode, data)
    monkeypatch.setitem(p._model_links, name, server.url(route))
    monkeypatch.setitem(p._model_digests, name, md5 or hashlib.md5(data).hexdigest())
    return route


def leftovers(folder):
    return sorted(f.name for f in folder.iterdir() if not f.name.endswith(".lock")) if folder.exists() else []


# ---- model table ----

@pytest.mark.parametrize("name", NAMES)
def test_table_gives_session_kind(name, models, home, server, monkeypatch):
    serve_model(monkeypatch, server, name, models[kind_for(name)][1])
    s = p.new_session(name)
    assert type(s) is (p.ClothSession if name == "u2net_cloth_seg" else p.SimpleSession)
    assert s.model_name == name
    assert isinstance(s.inner_session, p.ort.InferenceSession)
    assert s.inner_session.get_providers() == ["CPUExecutionProvider"]
    assert p.new_session(name) is not s


@pytest.mark.parametrize("name", ["U2net", "u2net ", "", None])
def test_unknown_names_touch_nothing(name, home):
    with pytest.raises(AssertionError) as e:
        p.new_session(name)
    assert str(e.value) == "Choose between u2net, u2netp, u2net_human_seg or u2net_cloth_seg"
    assert not home.exists()


def test_download_time_limit_is_a_setting_sized_for_a_slow_link():
    # The largest model (176 MB) arrives within it at about 50 KB/s.
    assert p._download_timeout == 3600


@pytest.mark.parametrize("limit", [float("nan"), -1, -1e-9, float("-inf"), "10", None, [5], 1j])
def test_bad_download_time_limit_is_refused_before_anything_is_touched(limit, models, home, server,
                                                                     monkeypatch):
    serve_model(monkeypatch, server, "u2net", models["tiny"][1])
    monkeypatch.setattr(p, "_download_timeout", limit)
    requests = len(server.requests)
    with pytest.raises(ValueError) as e:
        p.new_session("u2net")
    assert str(e.value).startswith("pellisar._download_timeout must be a number of seconds")
    assert str(e.value).endswith("not " + repr(limit))
    assert len(server.requests) == requests and not home.exists()


@pytest.mark.parametrize("limit", [float("inf"), 0.5e3, True])
def test_download_time_limit_takes_any_number_from_zero_to_infinity(limit, models, home, server,
                                                                    monkeypatch):
    serve_model(monkeypatch, server, "u2net", models["tiny"][1])
    monkeypatch.setattr(p, "_download_timeout", limit)
    p.new_session("u2net")
    assert (home / "u2net.onnx").read_bytes() == models["tiny"][1]


def test_table_digests_are_the_published_ones():
    assert p._model_digests == {
        "u2netp": "8e83ca70e441ab06c318d82300c84806",
        "u2net": "60024c5c889badc19c04ad937298a77b",
        "u2net_human_seg": "c09ddc2e0104f800e3e1bb4652583d1f",
        "u2net_cloth_seg": "2434d1f3cb744e0e49386c906e5a08bb",
    }


def test_str_subclass_refused():
    class Name(str):
        pass
    with pytest.raises(TypeError, match="expected str, got Name"):
        p.new_session(Name("u2net"))


# ---- U2NET_HOME ----

@pytest.mark.parametrize("setting, where", [
    (None, "HOME/.u2net"),
    ("~/x", "HOME/x"),
    ("", "CWD"),
    ("deep/a/b/c", "CWD/deep/a/b/c"),
])
def test_model_folder_rules(setting, where, tmp_path, monkeypatch, models, server):
    fake_home, cwd = tmp_path / "home", tmp_path / "cwd"
    fake_home.mkdir()
    cwd.mkdir()
    monkeypatch.setenv("HOME", str(fake_home))
    monkeypatch.chdir(cwd)
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    if setting is None:
        monkeypatch.delenv("U2NET_HOME", raising=False)
    else:
        monkeypatch.setenv("U2NET_HOME", setting)
    data = models["tiny"][1]
    serve_model(monkeypatch, server, "u2netp", data)
    p.new_session("u2netp")
    folder = where.replace("HOME", str(fake_home)).replace("CWD", str(cwd))
    assert open(os.path.join(folder, "u2netp.onnx"), "rb").read() == data


# ---- fetching ----

def test_present_file_with_right_digest_is_used_untouched(models, home, server, monkeypatch, capfd):
    data = models["tiny"][1]
    serve_model(monkeypatch, server, "u2net", data)
    home.mkdir()
    target = home / "u2net.onnx"
    target.write_bytes(data)
    os.utime(target, ns=(1_000_000_000, 1_000_000_000))
    before = len(server.requests)
    p.new_session("u2net")
    assert server.requests[before:] == []
    assert target.stat().st_mtime_ns == 1_000_000_000
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_changed_file_is_fetched_again(models, home, server, monkeypatch, capfd):
    data = models["tiny"][1]
    route = serve_model(monkeypatch, server, "u2net", data)
    home.mkdir()
    damaged = bytearray(data)
    damaged[100] ^= 0xFF
    (home / "u2net.onnx").write_bytes(bytes(damaged))
    p.new_session("u2net")
    assert (home / "u2net.onnx").read_bytes() == data
    assert server.requests[-1] == route
    out, err = capfd.readouterr()
    assert out == "" and "Downloading" in err and server.url(route) in err


@pytest.mark.parametrize("mode, md5, message", [
    ("ok", "0" * 32, "has MD5"),             # served file differs from the expected digest
    ("truncate", None, "failed"),            # connection closed before Content-Length bytes
    ("html", "0" * 32, "web page"),           # a web page is named as such when its digest fails
    ("missing", None, "HTTP status 404"),
])
def test_failed_fetch_installs_nothing(mode, md5, message, models, home, server, monkeypatch):
    serve_model(monkeypatch, server, "u2net", models["tiny"][1], mode=mode, md5=md5)
    if mode == "missing":
        server.routes.pop("/missing/u2net.onnx")
    with pytest.raises(OSError, match=message):
        p.new_session("u2net")
    assert leftovers(home) == []


@pytest.mark.parametrize("mode", ["ok", "html"])
def test_body_with_the_expected_digest_is_installed_whatever_its_label(mode, models, home, server,
                                                                     monkeypatch):
    data = models["tiny"][1]
    serve_model(monkeypatch, server, "u2net", data, mode=mode)
    p.new_session("u2net")
    assert (home / "u2net.onnx").read_bytes() == data


def test_fetch_clears_parts_left_by_killed_fetches(models, home, server, monkeypatch):
    serve_model(monkeypatch, server, "u2net", models["tiny"][1])
    home.mkdir()
    (home / "u2net.onnx.4242.0badf00d.part").write_bytes(b"half a model")
    (home / "u2netp.onnx.4242.0badf00d.part").write_bytes(b"another model's")
    p.new_session("u2net")
    assert leftovers(home) == ["u2net.onnx", "u2netp.onnx.4242.0badf00d.part"]


def test_redirect_is_followed(models, home, server, monkeypatch):
    data = models["tiny"][1]
    target = serve_model(monkeypatch, server, "u2net", data)
    server.routes["/moved"] = ("redirect", server.url(target))
    monkeypatch.setitem(p._model_links, "u2net", server.url("/moved"))
    p.new_session("u2net")
    assert (home / "u2net.onnx").read_bytes() == data


def test_missing_link_is_a_clear_error(home, monkeypatch):
    monkeypatch.setitem(p._model_links, "u2net", "")
    with pytest.raises(OSError, match="no download link"):
        p.new_session("u2net")


def test_present_file_with_another_digest_and_no_link_says_how_to_accept_it(models, home, monkeypatch):
    monkeypatch.setitem(p._model_links, "u2net", "")
    home.mkdir()
    data = models["cloth_tiny"][1]  # another model: a file that loads, with another digest
    (home / "u2net.onnx").write_bytes(data)
    got, expected = hashlib.md5(data).hexdigest(), p._model_digests["u2net"]
    with pytest.raises(OSError) as e:
        p.new_session("u2net")
    message = str(e.value)
    assert "no download link" in message and str(home / "u2net.onnx") in message
    assert "has MD5 %s, expected %s" % (got, expected) in message
    assert "pellisar._model_digests['u2net'] to '%s'" % got in message
    assert (home / "u2net.onnx").read_bytes() == data
    monkeypatch.setitem(p._model_digests, "u2net", got)  # what the message advises
    assert p.new_session("u2net").model_name == "u2net"


def test_concurrent_first_calls_fetch_once(models, home, server, monkeypatch):
    route = serve_model(monkeypatch, server, "u2net_human_seg", models["tiny"][1])
    before = len(server.requests)
    errors = []

    def call():
        try:
            p.new_session("u2net_human_seg")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=call) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert server.requests[before:] == [route]


def test_folder_blocked_by_a_file(tmp_path, monkeypatch):
    (tmp_path / "blocker").write_text("x")
    monkeypatch.setenv("U2NET_HOME", str(tmp_path / "blocker" / "models"))
    with pytest.raises((FileExistsError, NotADirectoryError)):
        p.new_session("u2net")


# ---- OMP_NUM_THREADS ----

@pytest.mark.parametrize("value, inter", [(None, 0), ("4", 4), (" 2 ", 2)])
def test_thread_count_setting(value, inter, models, home, server, monkeypatch):
    serve_model(monkeypatch, server, "u2net", models["tiny"][1])
    if value is not None:
        monkeypatch.setenv("OMP_NUM_THREADS", value)
    opts = p.new_session("u2net").inner_session.get_session_options()
    assert opts.inter_op_num_threads == inter and opts.intra_op_num_threads == 0


def test_bad_thread_count_fails_after_the_file_step(models, home, server, monkeypatch):
    serve_model(monkeypatch, server, "u2net", models["tiny"][1])
    monkeypatch.setenv("OMP_NUM_THREADS", "abc")
    with pytest.raises(ValueError, match="invalid literal for int"):
        p.new_session("u2net")
    assert (home / "u2net.onnx").exists()


# ---- the inference session ----

@pytest.mark.parametrize("kind", ["tiny", "u2netp"])
def test_inference_matches_torch(kind, request):
    import torch
    if kind == "tiny":
        path, _, net = request.getfixturevalue("models")["tiny"]
    else:
        path, _, net = request.getfixturevalue("full_architecture")
    s = p.ort.InferenceSession(str(path), providers=p.ort.get_available_providers())
    (inp,) = s.get_inputs()
    assert (inp.name, inp.shape, inp.type) == ("input.1", [1, 3, 320, 320], "tensor(float)")
    assert [o.name for o in s.get_outputs()] == ["d%d" % i for i in range(7)]
    x = np.random.RandomState(0).randn(1, 3, 320, 320).astype(np.float32)
    outs = s.run(None, {"input.1": x})
    with torch.no_grad():
        ref = net(torch.from_numpy(x))
    assert len(outs) == 7
    for got, want in zip(outs, ref):
        assert got.shape == (1, 1, 320, 320) and got.dtype == np.float32
        np.testing.assert_allclose(got, want.numpy(), atol=1e-5)
    (d3,) = s.run(["d3"], {"input.1": x})
    np.testing.assert_array_equal(d3, outs[3])


def test_parallel_runs_on_one_session_agree(models):
    s = p.ort.InferenceSession(str(models["tiny"][0]))
    xs = [np.random.RandomState(i).rand(1, 3, 320, 320).astype(np.float32) for i in range(4)]
    expected = [s.run(None, {"input.1": x})[0] for x in xs]
    results = [None] * 4

    def work(i):
        results[i] = s.run(None, {"input.1": xs[i]})[0]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("feed, error", [
    ({"input.1": np.zeros((1, 3, 321, 320), np.float32)}, "InvalidArgument"),
    ({"input.1": np.zeros((1, 3, 320, 320), np.float64)}, "InvalidArgument"),
    ({"other": np.zeros((1, 3, 320, 320), np.float32)}, "InvalidArgument"),
    ({}, "InvalidArgument"),
])
def test_run_refuses_wrong_feeds(models, feed, error):
    s = p.ort.InferenceSession(str(models["tiny"][0]))
    with pytest.raises(getattr(p.ort, error)):
        s.run(None, feed)


RUN_WITH_OUTPUT_NAMES = """
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from morvane import pellisar as p
s = p.ort.InferenceSession(sys.argv[2])
names = eval(sys.argv[3])
try:
    out = s.run(names, {"input.1": np.zeros((1, 3, 320, 320), np.float32)})
    print("returned", len(out))
except Exception as e:
    print(type(e).__name__, e)
"""


# In a child with a time limit: names walked one by one would take minutes for the huge array.
@pytest.mark.parametrize("names, outcome", [
    ("None", "returned 7"),
    ("[]", "returned 7"),
    ("('d0',)", "returned 1"),
    ("['d0', 'd1']", "returned 2"),
    ("np.empty((2**31, 0))", "TypeError run(): output_names[0] must be str, not numpy.ndarray"),
    ("'d0'", "TypeError run(): output_names must be None or a sequence of str, not str"),
    ("b'd0'", "TypeError run(): output_names must be None or a sequence of str, not bytes"),
    ("iter(['d0'])", "TypeError run(): output_names must be None or a sequence of str, not list_iterator"),
    ("{'d0': 1}", "TypeError run(): output_names must be None or a sequence of str, not dict"),
    ("5", "TypeError run(): output_names must be None or a sequence of str, not int"),
    ("['d0', b'd1']", "TypeError run(): output_names[1] must be str, not bytes"),
    ("[None]", "TypeError run(): output_names[0] must be str, not NoneType"),
])
def test_run_takes_none_or_a_sequence_of_output_names(names, outcome, models, repo_root):
    result = subprocess.run([sys.executable, "-c", RUN_WITH_OUTPUT_NAMES, str(repo_root / "src"),
                             str(models["tiny"][0]), names], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == outcome, result.stderr[-3000:]


def test_session_load_errors(tmp_path):
    with pytest.raises(p.ort.NoSuchFile):
        p.ort.InferenceSession(str(tmp_path / "absent.onnx"))
    garbage = tmp_path / "garbage.onnx"
    garbage.write_bytes(b"<html>quota exceeded</html>")
    with pytest.raises((p.ort.InvalidProtobuf, p.ort.Fail)):
        p.ort.InferenceSession(str(garbage))
    assert issubclass(p.ort.Fail, Exception)


# ---- model files that are damaged, or unusual ----

def tensor(name, data_type, dims, raw=None, **typed):
    t = TensorProto(name=name, data_type=data_type, dims=dims)
    if raw is not None:
        t.raw_data = raw
    for field, values in typed.items():
        getattr(t, field).extend(values)
    return t


def conv_model(weight=None, extra=(), constant=None, opset=11):
    """x (1, 3, 8, 8) through a 3 x 3 Conv of weight "w" (4, 3, 3, 3) into y: the weight an
    initializer, or the value of Constant node "c"."""
    nodes = [helper.make_node("Conv", ["x", "w"], ["y"], name="conv", kernel_shape=[3, 3])]
    if constant is not None:
        nodes.insert(0, helper.make_node("Constant", [], ["w"], name="c", value=constant))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 6, 6])],
                              initializer=[*extra, *([] if weight is None else [weight])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


ONES = np.ones(108, np.float32).tobytes()


def run_or_refusal(source):
    try:
        s = p.ort.InferenceSession(source)
    except (p.ort.InvalidProtobuf, p.ort.Fail) as e:
        return type(e).__name__
    return s.run(None, {"x": np.ones((1, 3, 8, 8), np.float32)})[0]


@pytest.mark.parametrize("tail, refusal", [
    pytest.param(b"\x9b\x06\x9c\x06", None, id="an empty group field 99 at the end"),
    pytest.param(b"\xa2\x06\x80\x80\x80\x80\x10", "InvalidProtobuf", id="a field 100 of length 2**32"),
])
def test_one_file_reads_alike_from_its_path_and_as_bytes(tail, refusal, tmp_path):
    data = conv_model(tensor("w", TensorProto.FLOAT, [4, 3, 3, 3], ONES)).SerializeToString() + tail
    (tmp_path / "m.onnx").write_bytes(data)
    for source in (str(tmp_path / "m.onnx"), data):
        if refusal is None:
            np.testing.assert_array_equal(run_or_refusal(source), np.full((1, 4, 6, 6), 27, np.float32))
        else:
            assert run_or_refusal(source) == refusal


SHORT_TENSORS = {
    "raw_data short": (lambda: conv_model(tensor("w", TensorProto.FLOAT, [4, 3, 3, 3], ONES[:4])),
                       'initializer "w" holds 4 bytes of raw_data and no float_data, where its dims '
                       '[4, 3, 3, 3] of tensor(float) need 432 bytes'),
    "float_data short": (lambda: conv_model(tensor("w", TensorProto.FLOAT, [4, 3, 3, 3], float_data=[1.0])),
                         'initializer "w" holds 1 value in float_data, where its dims [4, 3, 3, 3] of '
                         'tensor(float) need 108'),
    "values only in another type's field": (
        lambda: conv_model(tensor("w", TensorProto.FLOAT, [4, 3, 3, 3], int64_data=[1] * 108)),
        'initializer "w" holds 0 bytes of raw_data and no float_data'),
    "2**20 int64 values in 8 bytes": (
        lambda: conv_model(tensor("w", TensorProto.FLOAT, [4, 3, 3, 3], ONES),
                           extra=[tensor("big", TensorProto.INT64, [2 ** 20], bytes(8))]),
        'initializer "big" holds 8 bytes of raw_data and no int64_data, where its dims [1048576] of '
        'tensor(int64) need 8388608 bytes'),
    "a Constant's value short": (
        lambda: conv_model(constant=tensor("", TensorProto.FLOAT, [4, 3, 3, 3], ONES[:4])),
        'attribute "value" of node "c" (Constant) holds 4 bytes of raw_data'),
}

# Each reads u2net.onnx of the working folder; the detector stand-in raises ValueError.
LOADERS = {
    "new_session": """
        import hashlib
        from morvane import pellisar as p
        p._model_digests["u2net"] = hashlib.md5(open("u2net.onnx", "rb").read()).hexdigest()
        p.new_session("u2net")
    """,
    "path": "from morvane import pellisar as p; p.ort.InferenceSession('u2net.onnx')",
    "bytes": "from morvane import pellisar as p; p.ort.InferenceSession(open('u2net.onnx', 'rb').read())",
    "detector": "import torch; torch.hub.load('yolov5', 'custom', path='u2net.onnx', source='local')",
}


def expect_refused(loader, data, error, message, tmp_path, repo_root):
    """u2net.onnx of `data`, opened through LOADERS[loader] in a child, raises `error` (the detector
    stand-in ValueError) with `message` in its first line."""
    (tmp_path / "u2net.onnx").write_bytes(data)
    os.symlink(repo_root / "tools" / "yolov5", tmp_path / "yolov5")
    # A model that asks for tens of GB fails in its child, not in the machine's OOM killer.
    bounded = "import resource; resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))\n" + textwrap.dedent(
        LOADERS[loader])
    result, _ = run_child(bounded, tmp_path, {"U2NET_HOME": str(tmp_path)})
    error = "ValueError" if loader == "detector" else error
    assert result.startswith("RAISED %s: " % error) and message in result, result


@pytest.mark.parametrize("loader", list(LOADERS))
@pytest.mark.parametrize("case", list(SHORT_TENSORS))
def test_tensor_short_of_its_dims_is_refused_by_name(case, loader, tmp_path, repo_root):
    make, message = SHORT_TENSORS[case]
    expect_refused(loader, make().SerializeToString(), "InvalidProtobuf", message, tmp_path, repo_root)


def varint(value):
    out = b""
    while value >= 0x80:
        out, value = out + bytes([0x80 | value & 0x7F]), value >> 7
    return out + bytes([value])


def length_delimited(field, payload):
    return varint(field << 3 | 2) + varint(len(payload)) + payload


def weight_then_typed(data_type, raw):
    """conv_model with weight "w", float and `raw` bytes of raw_data, its data_type then given
    again as `data_type`: in a second occurrence of the graph, which protobuf merges into the first."""
    weight = tensor("w", TensorProto.FLOAT, [4, 3, 3, 3], raw).SerializeToString()
    weight += varint(2 << 3) + varint(data_type % 2 ** 64)
    return conv_model().SerializeToString() + length_delimited(7, length_delimited(5, weight))


# OpenCV reads data_type as its enum, which ends at 15 (complex128), keeping the last value it
# knows; ONNX reads an int32 and keeps the last value.
ELEMENT_TYPES = {
    "float, then 99": (weight_then_typed(99, ONES[:4]), 'initializer "w" has data_type 99'),
    "float, then -1": (weight_then_typed(-1, ONES[:4]), 'initializer "w" has data_type -1'),
    "float, then bfloat16 with its 216 bytes": (weight_then_typed(TensorProto.BFLOAT16, ONES[:216]),
                                                'initializer "w" has data_type 16'),
    "float, then int8 with its 108 bytes": (weight_then_typed(TensorProto.INT8, ONES[:108]),
                                            'initializer "w" gives its data_type more than once, as 1, 3'),
}


@pytest.mark.parametrize("loader", list(LOADERS))
@pytest.mark.parametrize("case", list(ELEMENT_TYPES))
def test_tensor_whose_element_type_the_two_readers_read_apart_is_refused(case, loader, tmp_path, repo_root):
    data, message = ELEMENT_TYPES[case]
    expect_refused(loader, data, "InvalidProtobuf", message, tmp_path, repo_root)


def stamped(ir_version, model=None, graph_tail=b"", node_tail=b"", model_tail=b""):
    """conv_model's bytes of IR version `ir_version`, with fields that protobuf reads as unknown to
    ONNX 1.12 (the fields later IR versions added) after its graph, its node, or the model."""
    model = model or conv_model(tensor("w", TensorProto.FLOAT, [4, 3, 3, 3], ONES))
    model.ir_version = ir_version
    graph = model.graph
    nodes = b"".join(length_delimited(1, n.SerializeToString() + node_tail) for n in graph.node)
    del graph.node[:]
    graph_bytes = graph.SerializeToString() + nodes + graph_tail
    model.ClearField("graph")
    return model.SerializeToString() + length_delimited(7, graph_bytes) + model_tail


def float8_input():
    model = conv_model(tensor("w", TensorProto.FLOAT, [4, 3, 3, 3], ONES))
    model.graph.input[0].type.tensor_type.elem_type = 17  # FLOAT8E4M3FN
    return model


# IR 9 and 10 added element types and fields that ONNX 1.12 does not know; a model of a later IR
# version that holds any is refused, naming what holds it.
LATER_IR_VERSIONS = {
    "IR 10, a graph with metadata": (stamped(10, graph_tail=length_delimited(16, b"")), "Fail",
                                     "the model is of IR version 10, and the graph holds field 16, which IR 8 does not "
                                     "have; ONNX 1.12 knows IR versions up to 8"),
    "IR 10, a node with an overload": (stamped(10, node_tail=length_delimited(8, b"v2")), "Fail",
                                       'the model is of IR version 10, and node "conv" (Conv) holds field 8'),
    "IR 11, a model with a device configuration": (stamped(11, model_tail=length_delimited(26, b"")), "Fail",
                                                   "the model is of IR version 11, and the model holds field 26"),
    "IR 9, a float8 input": (stamped(9, float8_input()), "Fail",
                             'the model is of IR version 9, and the declaration of "x" declares element type 17'),
    "IR 9, a float8 initializer": (stamped(9, conv_model(tensor("w", 17, [4, 3, 3, 3], ONES[:108]))), "InvalidProtobuf",
                                   'initializer "w" has data_type 17, an element type OpenCV DNN 4.6 does not know'),
}


@pytest.mark.parametrize("loader", list(LOADERS))
@pytest.mark.parametrize("case", list(LATER_IR_VERSIONS))
def test_model_of_a_later_ir_version_that_holds_what_ir8_lacks_is_refused(case, loader, tmp_path, repo_root):
    data, error, message = LATER_IR_VERSIONS[case]
    expect_refused(loader, data, error, message, tmp_path, repo_root)


@pytest.mark.parametrize("ir_version", [9, 10])
@pytest.mark.parametrize("source", ["path", "bytes"])
def test_model_of_a_later_ir_version_that_holds_only_ir8_runs(ir_version, source, tmp_path):
    (tmp_path / "m.onnx").write_bytes(stamped(ir_version))
    got = run_or_refusal(str(tmp_path / "m.onnx") if source == "path" else (tmp_path / "m.onnx").read_bytes())
    np.testing.assert_array_equal(got, np.full((1, 4, 6, 6), 27, np.float32))


RUN_THE_MODEL = """
    import numpy as np, resource
    from morvane import pellisar as p
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
    s = p.ort.InferenceSession({source})
    print(s.run(None, {{"x": np.ones((1, 3, 8, 8), np.float32)}})[0].ravel()[:3])
"""


# What protobuf's parser refuses is refused before anything is handed on: a device is read no
# further than a model goes, a pipe is read once, and tags are read as protobuf reads them.
@pytest.mark.parametrize("source, make, outcome", [
    pytest.param("'/dev/zero'", None, "RAISED InvalidProtobuf: ", id="the zero device"),
    pytest.param("'m.onnx'", lambda data: data + b"\x88\x80\x80\x80\x80\x00\x07",
                 "RAISED InvalidProtobuf: ", id="a tag in six bytes, from a path"),
    pytest.param("open('m.onnx', 'rb').read()", lambda data: data + b"\x88\x80\x80\x80\x80\x00\x07",
                 "RAISED InvalidProtobuf: ", id="a tag in six bytes, as bytes"),
    pytest.param("'m.onnx'", lambda data: data + b"\x88\x80\x80\x80\x00\x07", "RETURNED",
                 id="a tag in five bytes"),
    pytest.param("'pipe.onnx'", lambda data: data, "RETURNED", id="a model from a pipe")])
def test_model_sources_read_as_protobuf_reads_them(source, make, outcome, tmp_path):
    data = conv_model(tensor("w", TensorProto.FLOAT, [4, 3, 3, 3], ONES)).SerializeToString()
    writer = None
    if make is not None:
        (tmp_path / "m.onnx").write_bytes(make(data))
        os.mkfifo(tmp_path / "pipe.onnx")
        # The writer waits for a reader; one that never comes is let go by opening the pipe here.
        writer = threading.Thread(target=(tmp_path / "pipe.onnx").write_bytes, args=(make(data),), daemon=True)
        writer.start()
    result, _ = run_child(RUN_THE_MODEL.format(source=source), tmp_path)
    assert result.startswith(outcome), result
    if writer is not None and writer.is_alive():
        with open(tmp_path / "pipe.onnx", "rb") as pipe:
            pipe.read()
        writer.join()


@pytest.mark.parametrize("loader", ["path", "bytes"])
@pytest.mark.parametrize("opset", [11, 13])
def test_tensor_in_an_external_file_is_refused_whatever_is_there(opset, loader, tmp_path):
    weight = tensor("w", TensorProto.FLOAT, [4, 3, 3, 3])
    weight.data_location = TensorProto.EXTERNAL
    weight.external_data.add(key="location", value="../probe.bin")
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    (cwd / "u2net.onnx").write_bytes(conv_model(weight, opset=opset).SerializeToString())
    results = []
    for present in (False, True):
        if present:
            (tmp_path / "probe.bin").write_bytes(ONES)
        results.append(run_child(LOADERS[loader], cwd)[0])
    assert results[0] == results[1], results
    assert results[0].startswith("RAISED Fail: ") and results[0].endswith(
        'initializer "w" is kept in an external data file; OpenCV DNN 4.6 cannot read tensors stored in '
        'external files'), results[0]



def one_node(op, inputs=("x",), opset=12, before=(), initializer=(), x_shape=(1, 3, 8, 8), graph_inputs=(),
             out_rank=4, **attributes):
    """x through node `op`, named after it in lower case, into y of `out_rank` open axes; `before`
    are the nodes ahead of it, `graph_inputs` more declared inputs as (name, element type, dims)."""
    nodes = [*before, helper.make_node(op, list(inputs), ["y"], name=op.lower(), **attributes)]
    declared = [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x_shape)),
                *(helper.make_tensor_value_info(*g) for g in graph_inputs)]
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["o%d" % i for i in range(out_rank)])
    graph = helper.make_graph(nodes, "g", declared, [out], initializer=list(initializer))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def ints(name, values, scalar=False):
    return tensor(name, TensorProto.INT64, [] if scalar else [len(values)], np.array(values, np.int64).tobytes())


def floats(name, values):
    return tensor(name, TensorProto.FLOAT, [len(values)], np.array(values, np.float32).tobytes())


def padded(t):
    """The tensor with a doc_string that takes it past 4 KiB, while its values take a few bytes."""
    t.doc_string = "x" * 5000
    return t


def slice_with(axes=(1,), steps=(1,), opset=12, **more):
    """Slice of x from 0 to 2 along `axes`; by `steps`, or by tensor "steps" of another node when None."""
    constants = [ints("starts", [0]), ints("ends", [2]), ints("axes", list(axes))]
    return one_node("Slice", ["x", "starts", "ends", "axes", "steps"], opset,
                    initializer=constants + ([] if steps is None else [ints("steps", list(steps))]), **more)


def conv_with(**attributes):
    return one_node("Conv", ["x", "w"], initializer=[tensor("w", TensorProto.FLOAT, [4, 3, 3, 3], ONES)],
                    kernel_shape=[3, 3], **attributes)


def referring(model, **attributes):
    """The model, its node of the main graph given `attributes` that each also name an attribute of a
    function (ref_attr_name), as only a function's nodes may."""
    node = model.graph.node[-1]
    for name, value in attributes.items():
        attribute = helper.make_attribute(name, value)
        attribute.ref_attr_name = "outer_" + name
        node.attribute.append(attribute)
    return model


def conv_transpose_with(**attributes):
    return one_node("ConvTranspose", ["x", "w"], initializer=[tensor("w", TensorProto.FLOAT, [3, 4, 3, 3], ONES)],
                    kernel_shape=[3, 3], **attributes)


def constant_without_output():
    model = one_node("Relu", opset=13)
    model.graph.node.append(helper.make_node("Constant", [], [], name="constant", value=floats("", [1.0])))
    return model


def default_set_imported_as(first, then, domain):
    model = one_node("Relu", opset=first)
    model.opset_import.append(helper.make_opsetid(domain, then))
    return model


# What each did before its refusal: a crash of OpenCV's importer or of ONNX's shape inference,
# a protobuf CHECK, or a 120 GB tensor asked of OpenCV. The two the checker refuses say so.
ATTRIBUTE_CASES = {
    "Conv group 0: SIGFPE in OpenCV": (
        lambda: conv_with(group=0), 'node "conv" (Conv): attribute group is 0; it must be at least 1'),
    "Conv strides 0: SIGFPE in ONNX's inference": (
        lambda: conv_with(strides=[0, 0]), 'node "conv" (Conv): attribute strides is [0, 0]; each entry must be at least 1'),
    "Conv weight named nowhere: SIGSEGV in OpenCV": (
        lambda: one_node("Conv", ["x", "nowhere"], kernel_shape=[3, 3]),
        "ONNX's checker refuses the model: Nodes in a graph must be topologically sorted, however input 'nowhere' of "
        "node:"),
    "Slice axes empty: SIGSEGV in OpenCV": (
        lambda: slice_with(axes=[]), 'node "slice" (Slice): input axes is empty; it must hold one entry for every axis sliced'),
    "Slice steps from a shape: SIGSEGV in ONNX's data propagation": (
        lambda: slice_with(steps=None, opset=13, graph_inputs=[("z", TensorProto.FLOAT, [2 ** 31])],
                           before=[helper.make_node("Shape", ["z"], ["steps"], name="shape")]),
        'node "slice" (Slice): input steps is computed; ONNX\'s data propagation takes it only as a constant'),
    "Resize with one input, opset 11: a protobuf CHECK in OpenCV": (
        lambda: one_node("Resize", opset=11),
        'node "resize" (Resize): it is given neither scales nor sizes; it needs one of them, not empty'),
    "Resize with one input, opset 13: a protobuf CHECK in OpenCV": (
        lambda: one_node("Resize", opset=13),
        'node "resize" (Resize): it is given neither scales nor sizes; it needs one of them, not empty'),
    "Resize to 100000 x 100000: 120 GB asked of OpenCV": (
        lambda: one_node("Resize", ["x", "", "", "sizes"], 13, initializer=[ints("sizes", [1, 3, 100000, 100000])]),
        'node "resize" (Resize): its output "y" would hold 120000000000 bytes; OpenCV DNN 4.6 is handed no tensor of more '
        'than 2147483648 bytes'),
    "Slice axes 2**31 padded past 4 KiB: tens of GB asked by OpenCV": (
        lambda: one_node("Slice", ["x", "starts", "ends", "axes"], initializer=[
            ints("starts", [0]), ints("ends", [2]), padded(ints("axes", [2 ** 31]))]),
        'node name: slice): [ShapeInferenceError] Input axes has invalid data'),
    "Constant without output, opset 13: a protobuf CHECK in OpenCV": (
        constant_without_output, "ONNX's checker refuses the model: "),
    "Squeeze axes below the rank: SIGABRT in OpenCV": (
        lambda: one_node("Squeeze", x_shape=(1, 3, 1, 8), axes=[-6]),
        'node "squeeze" (Squeeze): attribute axes is [-6]; each entry must be within [-4, 3] for its input of rank 4'),
    "ConstantOfShape of an empty value: SIGSEGV in OpenCV": (
        lambda: one_node("Add", ["x", "c"], initializer=[ints("shape", [1, 3, 8, 8])], before=[helper.make_node(
            "ConstantOfShape", ["shape"], ["c"], name="fill", value=tensor("", TensorProto.FLOAT, [0]))]),
        'node "fill" (ConstantOfShape): attribute value holds 0 elements; it must hold exactly one'),
    "MaxUnpool of indices of unknown rank: SIGSEGV in ONNX's inference": (
        lambda: one_node("MaxUnpool", ["x", "ix"], x_shape=(1, 3, 4, 4), kernel_shape=[2, 2], strides=[2, 2],
                         graph_inputs=[("s", TensorProto.INT64, ["n"])], before=[
                             helper.make_node("Reshape", ["x", "s"], ["r"], name="reshape"),
                             helper.make_node("MaxPool", ["r"], ["p", "ix"], name="pool", kernel_shape=[2, 2])]),
        'node "maxunpool" (MaxUnpool): it takes no output_shape, and its data and indices are not the two outputs of '
        'one MaxPool node'),
    "CumSum along a computed axis: SIGSEGV in OpenCV": (
        lambda: one_node("CumSum", ["x", "axis"], before=[helper.make_node("Shape", ["x"], ["axis"], name="shape")]),
        'node "cumsum" (CumSum): input axis is computed; OpenCV DNN 4.6 takes it only as a constant'),
    "CumSum along an axis but the last: heap corrupted by OpenCV": (
        lambda: one_node("CumSum", ["x", "axis"], initializer=[ints("axis", [1], scalar=True)]),
        'node "cumsum" (CumSum): input axis is 1 for its input of rank 4; OpenCV DNN 4.6 sums CumSum rightly only '
        'along the last axis'),
    "Default operator set imported as 10, then 11: the rules, ONNX and OpenCV read different opsets": (
        lambda: default_set_imported_as(10, 11, ""),
        "the model imports the default operator set more than once, as 10, 11"),
    "Default operator set imported as 11, then as ai.onnx 10": (
        lambda: default_set_imported_as(11, 10, "ai.onnx"),
        "the model imports the default operator set more than once, as 11, 10"),
    "Equal of two constants: SIGSEGV in OpenCV": (
        lambda: one_node("Add", ["x", "e"], initializer=[floats("a", [1] * 8), floats("b", [2] * 8)], before=[
            helper.make_node("Equal", ["a", "b"], ["same"], name="equal"),
            helper.make_node("Cast", ["same"], ["e"], name="cast", to=TensorProto.FLOAT)]),
        'node "equal" (Equal): both its inputs are constants; OpenCV DNN 4.6 crashes folding a comparison of two constants'),
}


@pytest.mark.parametrize("loader", list(LOADERS))
@pytest.mark.parametrize("case", list(ATTRIBUTE_CASES))
def test_attribute_value_that_a_reader_dies_of_is_refused_by_node(case, loader, tmp_path, repo_root):
    make, message = ATTRIBUTE_CASES[case]
    expect_refused(loader, make().SerializeToString(), "Fail", message, tmp_path, repo_root)


# ---- nodes of constants ----

def arrays_of(name, values):
    from onnx import numpy_helper
    return numpy_helper.from_array(np.asarray(values), name)


def of_constants(op, constants, **attributes):
    """Node "folded" of `op` over the constants {name: array}, its result c added to x = 0 of c's shape
    (through a Cast to float, and a Reshape to four axes, OpenCV's usual blobs)."""
    nodes = [helper.make_node(op, list(constants), ["c"], name="folded", **attributes)]
    return nodes, [arrays_of(k, v) for k, v in constants.items()]


def added_to_x(nodes, initializers, result, opset=12):
    """The nodes, then their result c as float of four axes added to x: the model's bytes, x and the
    result. The model names classes, so that the detector stand-in prepares it as the sessions do."""
    four = np.asarray(result).reshape((1,) * (4 - np.ndim(result)) + np.shape(result))
    nodes = [*nodes, helper.make_node("Cast", ["c"], ["c_float"], name="cast", to=TensorProto.FLOAT),
             helper.make_node("Reshape", ["c_float", "four"], ["c4"], name="four"),
             helper.make_node("Add", ["x", "c4"], ["y"], name="add")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(four.shape))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(four.shape))],
                              initializer=[*initializers, ints("four", list(four.shape))])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    helper.set_model_props(model, {"names": "{0: 'KP'}"})
    return model.SerializeToString(), np.zeros(four.shape, np.float32), four.astype(np.float32)


def reshaped_by_constants(shape_parts):
    """x (1, 3, 8, 8) reshaped to the shape the int64 constants' Concat gives, as an exporter writes a
    view whose sizes it knows."""
    nodes = [helper.make_node("Concat", list(shape_parts), ["shape"], name="folded", axis=0),
             helper.make_node("Reshape", ["x", "shape"], ["y"], name="reshape")]
    want_shape = np.concatenate(list(shape_parts.values()))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [int(d) for d in want_shape])],
                              initializer=[arrays_of(k, np.asarray(v, np.int64)) for k, v in shape_parts.items()])
    x = np.arange(192, dtype=np.float32).reshape(1, 3, 8, 8)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    return model.SerializeToString(), x, x.reshape(want_shape)


RNG = np.random.RandomState(0)
A = (RNG.rand(2, 3, 4, 5) + 0.5).astype(np.float32)
B = (RNG.rand(1, 3, 1, 1) + 0.5).astype(np.float32)
I64 = np.array([4, 5, 6, 7], np.int64)


def folded(op, result, opset=12, **constants_and_attributes):
    """A maker of added_to_x's model of node "folded" of `op`, whose result numpy gives as `result`;
    the arrays given are its constant inputs, in order, the rest its attributes."""
    constants = {k: v for k, v in constants_and_attributes.items() if isinstance(v, np.ndarray)}
    attributes = {k: v for k, v in constants_and_attributes.items() if k not in constants}
    return lambda: added_to_x(*of_constants(op, constants, **attributes), result, opset)


def refused(op, **constants_and_attributes):
    """A maker of the model of node "folded" of `op` over the constants given (the rest its
    attributes), whose result's mean is added to x of the detector stand-in's input shape."""
    constants = {k: v for k, v in constants_and_attributes.items() if isinstance(v, np.ndarray)}
    attributes = {k: v for k, v in constants_and_attributes.items() if k not in constants}

    def make():
        nodes, initializers = of_constants(op, constants, **attributes)
        nodes += [helper.make_node("Cast", ["c"], ["c_float"], name="cast", to=TensorProto.FLOAT),
                  helper.make_node("ReduceMean", ["c_float"], ["mean"], name="mean"),
                  helper.make_node("Add", ["x", "mean"], ["y"], name="add")]
        x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])
        graph = helper.make_graph(nodes, "g", [x], [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 8, 8])],
                                  initializer=initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
        helper.set_model_props(model, {"names": "{0: 'KP'}"})
        return model.SerializeToString()
    return make


def gemm_of(b_shape, **attributes):
    """x (2, 3) times a constant B of `b_shape`."""
    return one_node("Gemm", ["x", "b"], x_shape=(2, 3), out_rank=2, initializer=[
        tensor("b", TensorProto.FLOAT, list(b_shape), np.ones(b_shape, np.float32).tobytes())], **attributes)


def resized(opset=13, **attributes):
    return one_node("Resize", ["x", "", "", "sizes"], opset, initializer=[ints("sizes", [1, 3, 16, 16])], **attributes)


# Forms that a reader dies of, or that OpenCV runs on a guess although ONNX's rules make them
# invalid, which ONNX's checker and shape inference let pass: each is refused naming its node.
REFUSED_FORMS = {
    "Conv strides 0 that refer to a function's attribute: SIGFPE in ONNX's inference": (
        lambda: referring(conv_with(), strides=[0, 0]),
        'node "conv" (Conv): attribute strides refers to attribute "outer_strides" of a function (ref_attr_name), '
        'but the node is in the main graph'),
    "Conv group 0 that refers to a function's attribute: SIGFPE in OpenCV": (
        lambda: referring(conv_with(), group=0),
        'node "conv" (Conv): attribute group refers to attribute "outer_group" of a function'),
    "ConvTranspose group 0 that refers to a function's attribute: SIGFPE in OpenCV": (
        lambda: referring(conv_transpose_with(), group=0),
        'node "convtranspose" (ConvTranspose): attribute group refers to attribute "outer_group" of a function'),
    "ArgMax of a constant: SIGSEGV in OpenCV": (
        refused("ArgMax", a=A, axis=1),
        'node "folded" (ArgMax): all its inputs are constants, so OpenCV DNN 4.6 would compute it itself as it reads '
        'the model; of constants, the preparation computes Add, Cast, Concat'),
    "BatchNormalization of constants: SIGSEGV in OpenCV": (
        refused("BatchNormalization", a=A, s=np.ones(3, np.float32), b=np.zeros(3, np.float32),
                m=np.zeros(3, np.float32), v=np.ones(3, np.float32)),
        'node "folded" (BatchNormalization): all its inputs are constants'),
    "Relu of a constant: refused by OpenCV": (
        refused("Relu", a=A), 'node "folded" (Relu): all its inputs are constants'),
    "Cast of NaN to int64": (
        refused("Cast", a=np.array([np.nan], np.float32), to=TensorProto.INT64),
        'node "folded" (Cast): it casts nan to an integer type that cannot hold it'),
    "Div of int64 by 0": (
        refused("Div", a=np.array([1]), b=np.array([0])), 'node "folded" (Div): it divides an integer by 0'),
    "Gather of index 5 on an axis of 3: OpenCV returns channel 2": (
        lambda: one_node("Gather", ["x", "i"], initializer=[ints("i", [5], scalar=True)], axis=1, out_rank=3),
        'node "gather" (Gather): input indices holds 5; each index must be within [-3, 2] for axis 1 of its data of '
        'shape [1, 3, 8, 8]'),
    "Gather of index -4 on an axis of 3": (
        lambda: one_node("Gather", ["x", "i"], initializer=[ints("i", [-4], scalar=True)], axis=-3, out_rank=3),
        'node "gather" (Gather): input indices holds -4; each index must be within [-3, 2] for axis -3'),
    "Gemm of inner sizes 3 and 4": (
        lambda: gemm_of((4, 5)),
        'node "gemm" (Gemm): its inputs A of shape [2, 3] and B of shape [4, 5] disagree on the inner size: A gives 3, '
        'B gives 4'),
    "Gemm of inner sizes 3 and 4, B transposed": (
        lambda: gemm_of((5, 4), transB=1),
        'node "gemm" (Gemm): its inputs A of shape [2, 3] and B of shape [5, 4] (transposed) disagree on the inner '
        'size: A gives 3, B gives 4'),
    "PRelu of 4 slopes on 3 channels: OpenCV runs it": (
        lambda: one_node("PRelu", ["x", "s"], initializer=[floats("s", [0.1] * 4)]),
        'node "prelu" (PRelu): its slope of shape [4] does not broadcast to its input of shape [1, 3, 8, 8]'),
    "PRelu of slopes of more axes than its input": (
        lambda: one_node("PRelu", ["x", "s"], initializer=[
            tensor("s", TensorProto.FLOAT, [1, 1, 3, 1, 1], np.ones(3, np.float32).tobytes())]),
        'node "prelu" (PRelu): its slope of shape [1, 1, 3, 1, 1] does not broadcast to its input of shape [1, 3, 8, 8]'),
    "Resize of mode bicubic": (
        lambda: resized(mode="bicubic"),
        'node "resize" (Resize): attribute mode is "bicubic"; it must be one of "nearest", "linear", "cubic"'),
    "Resize of coordinate mode half_pixels: OpenCV runs it": (
        lambda: resized(11, mode="linear", coordinate_transformation_mode="half_pixels"),
        'node "resize" (Resize): attribute coordinate_transformation_mode is "half_pixels"; it must be one of '
        '"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_half_pixel_for_nn", "tf_crop_and_resize"'),
    "Resize of nearest mode floors": (
        lambda: resized(nearest_mode="floors"),
        'node "resize" (Resize): attribute nearest_mode is "floors"; it must be one of "round_prefer_floor", '
        '"round_prefer_ceil", "floor", "ceil"'),
    "Resize of opset 10 in cubic mode": (
        lambda: one_node("Resize", ["x", "s"], 10, initializer=[floats("s", [1, 1, 2, 2])], mode="cubic"),
        'node "resize" (Resize): attribute mode is "cubic"; it must be one of "nearest", "linear"'),
    "Upsample of mode bilinear: OpenCV runs it": (
        lambda: one_node("Upsample", ["x", "s"], 9, initializer=[floats("s", [1, 1, 2, 2])], mode="bilinear"),
        'node "upsample" (Upsample): attribute mode is "bilinear"; it must be one of "nearest", "linear"'),
}


@pytest.mark.parametrize("loader", list(LOADERS))
@pytest.mark.parametrize("case", list(REFUSED_FORMS))
def test_form_a_reader_dies_of_or_guesses_at_is_refused_by_node(case, loader, tmp_path, repo_root):
    make, message = REFUSED_FORMS[case]
    made = make()
    expect_refused(loader, made if isinstance(made, bytes) else made.SerializeToString(), "Fail", message, tmp_path,
                   repo_root)


# What OpenCV DNN 4.6's importer does with each node when all its inputs are constants (measured
# with OpenCV alone: it computes the node itself, or refuses it), and the preparation's result,
# which numpy's gives. Nodes of constants that OpenCV computes are computed by the preparation.
FOLDED_CONSTANTS = {
    "Squeeze of an initializer of shape [1, 1, 3, 1, 1] along axis 0: SIGSEGV in OpenCV": folded(
        "Squeeze", np.squeeze(B.reshape(1, 1, 3, 1, 1), 0), a=B.reshape(1, 1, 3, 1, 1), axes=[0]),
    "Squeeze of an initializer along the axes of its input at opset 13, which the lowering writes as the crashing form":
        folded("Squeeze", np.squeeze(B.reshape(1, 1, 3, 1, 1), 0), 13, a=B.reshape(1, 1, 3, 1, 1), axes=np.array([0])),
    "Concat of int64 constants, one of them empty, as a Reshape's shape: SIGSEGV in OpenCV": lambda: reshaped_by_constants(
        {"a": [1, 3, 64], "b": np.zeros(0, np.int64)}),
    "Gather along axis -1: SIGABRT in OpenCV": folded("Gather", np.take(A, 1, -1), a=A, i=np.array(1), axis=-1),
    "Gather of index -1 from int64: refused by OpenCV": folded("Gather", I64[-1], a=I64, i=np.array(-1)),
    "Gather of two indices: refused by OpenCV": folded("Gather", np.take(A, [2, 0], 1), a=A, i=np.array([2, 0]), axis=1),
    "Cast of floats to int64, which truncates: OpenCV rounds": folded(
        "Cast", np.array([1, -1, 2, 0]), a=np.array([1.7, -1.7, 2.5, -0.5], np.float32), to=TensorProto.INT64),
    "Slice by a step of -2: refused by OpenCV": lambda: added_to_x(*of_constants(
        "Slice", {"a": A, "s": np.array([-1]), "e": np.array([-100]), "axes": np.array([3]), "t": np.array([-2])}),
        A[:, :, :, ::-2]),
    "Slice past the ends, clamped": lambda: added_to_x(*of_constants(
        "Slice", {"a": I64, "s": np.array([-10]), "e": np.array([2 ** 62])}), I64),
    "Unsqueeze": folded("Unsqueeze", A[None], a=A, axes=[0]),
    "Reshape with 0 and -1": folded("Reshape", A.reshape(2, 3, -1), a=A, s=np.array([0, 0, -1])),
    "Flatten": folded("Flatten", A.reshape(6, 20), a=A, axis=2),
    "Transpose": folded("Transpose", A.transpose(0, 2, 3, 1), a=A, perm=[0, 2, 3, 1]),
    "Expand along two axes: refused by OpenCV": folded("Expand", B * np.ones((2, 3, 4, 5), np.float32), a=B,
                                                      s=np.array([2, 1, 4, 5])),
    "Add that broadcasts: refused by OpenCV": folded("Add", A + B, a=A, b=B),
    "Sub": folded("Sub", A - A[::-1], a=A, b=A[::-1].copy()),
    "Mul of int64 that broadcasts": folded("Mul", I64 * 3, a=I64, b=np.array([3])),
    "Div of int64, which truncates": folded("Div", np.array([3, -3, 0]), a=np.array([7, -7, 1]), b=np.array([2, 2, 3])),
    "Div of floats": folded("Div", A / B, a=A, b=B),
    "Sum of three": folded("Sum", A + A + B, a=A, b=A.copy(), d=B),
    "ConstantOfShape": folded("ConstantOfShape", np.full((2, 3), 0.5, np.float32), a=np.array([2, 3]),
                              value=arrays_of("", np.array([0.5], np.float32))),
    "Identity: refused by OpenCV": folded("Identity", A, a=A),
}


@pytest.mark.parametrize("case", list(FOLDED_CONSTANTS))
def test_node_of_constants_is_computed_as_onnx_defines_it(case, tmp_path):
    data, x, want = FOLDED_CONSTANTS[case]()
    runs = run_models(tmp_path, {"m": (data, {"x": x})})["m"]
    for way, got in runs.items():
        assert not isinstance(got, str), (way, got)
        np.testing.assert_array_equal(got[0], want, err_msg=way)


# ---- Expand ----

# OpenCV DNN 4.6 makes a layer per copy, in time that grows with the square of their number (more
# than a minute for the batch of 100,000), and refuses most axes; the preparation writes Expand as
# doubling Concat, whose time grows with the output.
@pytest.mark.parametrize("x_shape, to", [
    ((1, 3, 8, 8), (100000, 3, 8, 8)),
    ((1, 3, 8, 1), (1, 3, 8, 1000)),
    ((1, 3, 1, 1), (2, 3, 5, 7)),
    ((3, 1, 8), (6, 3, 5, 8)),
    ((1, 3, 8, 8), (1, 1, 1, 8)),
], ids=["a batch of 100000", "the last axis", "three axes", "more axes", "no axis"])
@pytest.mark.parametrize("shape_from", ["initializer", "Constant node"])
def test_expand_copies_as_onnx_broadcasts(x_shape, to, shape_from, tmp_path):
    shape = ints("shape", list(to))
    if shape_from == "initializer":
        model = one_node("Expand", ["x", "shape"], initializer=[shape], x_shape=x_shape, out_rank=4)
    else:
        model = one_node("Expand", ["x", "shape"], before=[helper.make_node("Constant", [], ["shape"], value=shape)],
                         x_shape=x_shape, out_rank=4)
    x = np.random.RandomState(0).rand(*x_shape).astype(np.float32)
    runs = run_models(tmp_path, {"m": (model.SerializeToString(), {"x": x})})["m"]
    for way, got in runs.items():
        assert not isinstance(got, str), (way, got)
        np.testing.assert_array_equal(got[0], np.broadcast_to(x, np.broadcast_shapes(x_shape, to)), err_msg=way)


# ---- axes counted from the end ----

def softmax(x, axis):
    e = np.exp(x - x.max(axis, keepdims=True))
    return e / e.sum(axis, keepdims=True)


REDUCTIONS = {"ReduceMean": np.mean, "ReduceMax": np.max, "ReduceMin": np.min, "ReduceSum": np.sum,
              "ReduceProd": np.prod, "ReduceL1": lambda x, axis: np.abs(x).sum(axis),
              "ReduceL2": lambda x, axis: np.sqrt((x * x).sum(axis)), "ReduceLogSum": lambda x, axis: np.log(x.sum(axis)),
              "ReduceLogSumExp": lambda x, axis: np.log(np.exp(x).sum(axis)),
              "ReduceSumSquare": lambda x, axis: (x * x).sum(axis)}


def counted_from_the_end(op, rank, axis):
    """One node of `op` along `axis` (from -rank to -1) over x of rank `rank`: the model's bytes, x
    and what ONNX's definition gives, by numpy."""
    shape = [2, 3, 4, 5, 6][:rank]
    if op == "Squeeze":
        shape[axis] = 1
    x = np.random.RandomState(rank).rand(*shape).astype(np.float32) + 0.5
    inputs, constants, attributes, opset, out = ["x"], [], {}, 12, TensorProto.FLOAT
    if op == "Gather":  # as torch exports x.select(axis, 1)
        inputs, constants, attributes, want = ["x", "i"], [ints("i", [1], scalar=True)], {"axis": axis}, np.take(x, 1, axis)
    elif op == "Squeeze":
        attributes, want = {"axes": [axis]}, np.squeeze(x, axis)
    elif op == "Unsqueeze":
        attributes, want = {"axes": [axis]}, np.expand_dims(x, axis)
    elif op == "Concat":
        inputs, attributes, want = ["x", "x"], {"axis": axis}, np.concatenate([x, x], axis)
    elif op == "Flatten":
        attributes, want = {"axis": axis}, x.reshape(int(np.prod(shape[:rank + axis])), -1)
    elif op in ("Softmax", "LogSoftmax"):  # opset 13's meaning: along the one axis
        attributes, opset, want = {"axis": axis}, 13, softmax(x, axis)
        want = want if op == "Softmax" else np.log(want)
    elif op in ("ArgMax", "ArgMin"):
        attributes, out = {"axis": axis}, TensorProto.INT64
        want = np.expand_dims((np.argmax if op == "ArgMax" else np.argmin)(x, axis), axis)
    elif op in REDUCTIONS:
        attributes, want = {"axes": [axis]}, np.expand_dims(REDUCTIONS[op](x.astype(np.float64), axis=axis), axis)
    elif op == "Slice":
        inputs, constants = ["x", "starts", "ends", "axes"], [ints("starts", [0]), ints("ends", [1]), ints("axes", [axis])]
        want = np.take(x, [0], axis)
    elif op == "CumSum":  # OpenCV's layer sums rightly along the last axis only
        inputs, constants, want = ["x", "axis"], [ints("axis", [-1], scalar=True)], np.cumsum(x, -1)
    model = one_node(op, inputs, opset, initializer=constants, x_shape=shape, out_rank=want.ndim, **attributes)
    model.graph.output[0].type.tensor_type.elem_type = out
    return model.SerializeToString(), x, want


NEGATIVE_AXES = ["Gather", "Squeeze", "Unsqueeze", "Concat", "Flatten", "Softmax", "LogSoftmax", "ArgMax", "ArgMin",
                 *REDUCTIONS, "Slice", "CumSum"]


# Measured on OpenCV alone at ranks 2 to 5: Gather along a negative axis corrupts its heap, Squeeze
# keeps the axis, Unsqueeze refuses it; the rest read negative axes as ONNX does, and still must.
@pytest.mark.parametrize("op", NEGATIVE_AXES)
def test_axes_counted_from_the_end_mean_what_onnx_says(op, tmp_path):
    cases, wanted = {}, {}
    for rank in (2, 3, 4, 5):
        for axis in ([-1] if op == "CumSum" else range(-rank, 0)):
            data, x, want = counted_from_the_end(op, rank, axis)
            name = "rank%d_axis%d" % (rank, -axis)
            cases[name], wanted[name] = (data, {"x": x}), want
    for name, runs in run_models(tmp_path, cases).items():
        want = wanted[name]
        for way, got in runs.items():
            assert not isinstance(got, str), (name, way, got)
            # OpenCV's blobs have two axes at least: a result of one comes as a column.
            assert got[0].shape == want.shape or want.ndim < 2 and got[0].size == want.size, (name, way, got[0].shape)
            np.testing.assert_allclose(got[0].reshape(want.shape), want, rtol=1e-5, atol=1e-6, err_msg=name + " " + way)


# ---- end to end ----

def test_remove_with_default_session(models, home, server, monkeypatch):
    serve_model(monkeypatch, server, "u2net", models["tiny"][1])
    rng = np.random.RandomState(7)
    arr = rng.randint(0, 256, (90, 120, 3)).astype(np.uint8)
    out = p.remove(arr)
    mask = np.array(p.new_session("u2net").predict(Image.fromarray(arr))[0])
    assert out.shape == (90, 120, 4)
    np.testing.assert_array_equal(out[..., 3], mask)
    np.testing.assert_array_equal(out[..., :3], np.round(arr * (mask[..., None] / 255)))
    only = p.remove(arr, only_mask=True, post_process_mask=True)
    assert only.shape == (90, 120) and set(np.unique(only)) <= {0, 255}


def test_remove_with_cloth_session(models, home, server, monkeypatch):
    serve_model(monkeypatch, server, "u2net_cloth_seg", models["cloth_tiny"][1])
    s = p.new_session("u2net_cloth_seg")
    img = Image.fromarray(np.random.RandomState(8).randint(0, 256, (40, 50, 3)).astype(np.uint8))
    out = p.remove(img, session=s)
    assert out.mode == "RGBA" and out.size == (50, 120)
    bands = p.remove(img, session=s, only_mask=True)
    assert bands.size == (50, 120) and (np.array(bands)[..., 3] == 255).all()


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind the superuser")
def test_read_only_folder_serves_a_present_file(models, home, server, monkeypatch):
    data = models["tiny"][1]
    serve_model(monkeypatch, server, "u2net", data)
    home.mkdir()
    (home / "u2net.onnx").write_bytes(data)
    home.chmod(0o555)
    try:
        p.new_session("u2net")
        monkeypatch.setitem(p._model_digests, "u2net", "0" * 32)
        with pytest.raises(PermissionError):
            p.new_session("u2net")
    finally:
        home.chmod(0o755)
