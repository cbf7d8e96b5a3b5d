"""pellisar calls that can run for long: a fetch from a server that trickles ends at the download
time limit, a second process waiting for the model lock says so, Ctrl-C ends a download, a
matting and an erosion that never settles with KeyboardInterrupt and leaves the model folder
clean (an erosion repeated past its fixed point ends at once), and it ends a model's
forward pass at once, with the worker process that ran it, the process still exiting cleanly and
the session still giving the same output. A worker that ends, however, fails only the call it
served; a caller killed outright leaves no worker behind; a forked child runs its own. Each call
runs in a child process, so that a call that does not end fails its test instead of stopping the
run."""
import fcntl
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from child_process import run_child
from test_pellisar_models import Server  # noqa: F401 (the fixture below)
from worker_processes import ended, workers_of

# A model body that takes hours at the trickle's 20 bytes a second.
TRICKLED = b"\0" * 1_000_000


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.httpd.shutdown()


def start_child(repo_root, code, **env):
    """A Python child that runs `code` with the package importable; `env` is passed as ARGS."""
    script = "import sys\nsys.path.insert(0, %r)\nARGS = %r\n" % (str(repo_root / "src"), env)
    return subprocess.Popen([sys.executable, "-c", script + textwrap.dedent(code)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


FETCH = """
    from morvane import pellisar as p
    p._model_links["u2net"] = ARGS["link"]
    p._model_digests["u2net"] = "0" * 32
    if "limit" in ARGS:
        p._download_timeout = ARGS["limit"]
    import os
    os.environ["U2NET_HOME"] = ARGS["home"]
    p.new_session("u2net")
"""


def wait_for(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.02)


def finish(child, seconds):
    """(return code, stdout, stderr) of a child that must end within `seconds`."""
    try:
        out, err = child.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        child.kill()
        _, err = child.communicate()
        pytest.fail("the call did not end within %s s; stderr:\n%s" % (seconds, err))
    return child.returncode, out, err


def parts(folder):
    return sorted(f.name for f in folder.glob("*.part"))


def lock_is_free(lock_path):
    with open(lock_path, "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True


def trickle_link(server):
    server.routes["/trickle/u2net.onnx"] = ("trickle", TRICKLED)
    return server.url("/trickle/u2net.onnx")


def test_trickled_fetch_ends_at_the_time_limit_and_a_waiting_process_says_why(repo_root, tmp_path,
                                                                              server):
    home = tmp_path / "models"
    link = trickle_link(server)
    holder = start_child(repo_root, FETCH, link=link, home=str(home), limit=2)
    wait_for(lambda: home.exists() and parts(home), "the holder's download")
    waiter = start_child(repo_root, FETCH, link=link, home=str(home), limit=1)
    code, _, err = finish(holder, 30)
    assert code != 0
    assert "did not finish within 2 s (pellisar._download_timeout)" in err
    code, _, err = finish(waiter, 30)
    lock = str(home / "u2net.onnx.lock")
    assert err.count("Waiting for the lock " + lock) == 1
    assert "did not finish within 1 s (pellisar._download_timeout)" in err
    assert parts(home) == [] and not (home / "u2net.onnx").exists()


def interrupt(child, started):
    """Sends SIGINT once `started()` holds; the child must end with KeyboardInterrupt. Returns
    its standard output."""
    wait_for(started, "the call to start")
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    # The call ends within a second or two; the bound is generous, yet shorter than the calls.
    code, out, err = finish(child, 5)
    assert code != 0 and "KeyboardInterrupt" in err, err
    return out


def test_ctrl_c_ends_a_trickled_download_and_leaves_the_folder_clean(repo_root, tmp_path, server):
    home = tmp_path / "models"
    child = start_child(repo_root, FETCH, link=trickle_link(server), home=str(home))
    interrupt(child, lambda: home.exists() and parts(home))
    assert parts(home) == [] and not (home / "u2net.onnx").exists()
    assert lock_is_free(home / "u2net.onnx.lock")


def test_ctrl_c_ends_a_wait_for_the_model_lock(repo_root, tmp_path, server):
    home = tmp_path / "models"
    link = trickle_link(server)
    holder = start_child(repo_root, FETCH, link=link, home=str(home))
    wait_for(lambda: home.exists() and parts(home), "the holder's download")
    waiter = start_child(repo_root, FETCH, link=link, home=str(home))
    assert waiter.stderr.readline().startswith("Waiting for the lock")
    interrupt(waiter, lambda: True)
    interrupt(holder, lambda: True)
    assert parts(home) == [] and lock_is_free(home / "u2net.onnx.lock")


MATTING = """
    import sys
    sys.path.insert(0, ARGS["bench"])
    from bench_pellisar import soft_disc_picture
    from morvane import pellisar as p
    # A wide soft edge on 2 megapixels: about 12 s of matting when nothing stops it.
    img, mask = soft_disc_picture(1600, 1200, 500, 250)

    class OneMask:
        def predict(self, _):
            return [mask]

    calls = {"alpha_matting_cutout": lambda: p.alpha_matting_cutout(img, mask, 240, 10, 10),
             "remove": lambda: p.remove(img, alpha_matting=True, session=OneMask())}
    print("matting", flush=True)
    calls[ARGS["entry"]]()
    print("finished", flush=True)
"""


# remove falls back to the plain cut-out on a ValueError from matting, not on an interruption.
@pytest.mark.parametrize("entry", ["alpha_matting_cutout", "remove"])
def test_ctrl_c_ends_matting(entry, repo_root):
    child = start_child(repo_root, MATTING, bench=str(repo_root / "bench"), entry=entry)
    assert child.stdout.readline() == "matting\n"
    out = interrupt(child, lambda: True)
    assert "finished" not in out


EROSION = """
    import numpy as np
    from morvane import pellisar as p
    a = np.zeros((1, 9), bool)
    a[0, ::2] = True
    print("eroding", flush=True)
    print(p.binary_erosion(a, np.array(ARGS["structure"]), ARGS["iterations"], border_value=1).sum())
"""


# With the centre outside the structure the repetitions can cycle; the module's erosion, SciPy's,
# runs on until Ctrl-C.
def test_ctrl_c_ends_an_erosion_that_never_settles(repo_root):
    child = start_child(repo_root, EROSION, structure=[[1, 0, 1]], iterations=0)
    assert child.stdout.readline() == "eroding\n"
    interrupt(child, lambda: True)


@pytest.fixture(scope="module")
def slow_model(repo_root, tmp_path_factory):
    """A model whose one forward pass takes seconds, its input, output and pass time uninterrupted."""
    import numpy as np
    from morvane import pellisar as p
    sys.path.insert(0, str(repo_root / "tools" / "testmodels"))
    import make_u2net_onnx as maker
    folder = tmp_path_factory.mktemp("slow")
    path = folder / "slow.onnx"
    maker.export("slow", path)
    x = np.random.RandomState(0).rand(1, 3, 320, 320).astype(np.float32)
    np.save(folder / "input.npy", x)
    started = time.monotonic()
    expected = p.ort.InferenceSession(str(path)).run(None, {"input.1": x})
    return path, folder / "input.npy", np.stack(expected), time.monotonic() - started


INFERENCE = """
    import time
    import numpy as np
    from morvane import pellisar as p
    s = p.ort.InferenceSession(ARGS["model"])
    x = np.load(ARGS["input"])

    def timed_run(step):
        print(step, flush=True)
        try:
            return s.run(None, {"input.1": x})
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
            raise

    if ARGS["then"] == "behind a thread":  # another thread's pass (run inline there) goes first
        import threading
        threading.Thread(target=s.run, args=(None, {"input.1": x})).start()
        time.sleep(0.2)
        timed_run("waiting")
    try:
        timed_run("inference")
    except KeyboardInterrupt:
        if ARGS["then"] == "raise":
            raise
    if ARGS["then"] == "run again":
        np.save(ARGS["output"], np.stack(timed_run("again")))
    else:  # the second call runs in a new worker, and is interrupted there too
        timed_run("waiting")
"""


def interrupted_after(child, step, ends_the_pass=True):
    """Seconds from a SIGINT sent 0.3 s into `step` of the child to its KeyboardInterrupt, by
    which time the worker that ran the interrupted pass has ended (a pass of another thread
    that the call waited for runs on)."""
    assert child.stdout.readline() == step + "\n"
    time.sleep(0.3)
    worker, = workers_of(child.pid)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    words = child.stdout.readline().split()
    assert words and words[0] == "interrupted", words
    assert ended(worker) == ends_the_pass
    return float(words[1]) - sent


@pytest.mark.parametrize("then", ["raise", "run again", "interrupt the wait"])
def test_ctrl_c_ends_a_long_inference_at_once(then, repo_root, tmp_path, slow_model):
    import numpy as np
    model, x, expected, seconds = slow_model
    assert seconds > 1.5  # else the call is no longer one that Ctrl-C must cut short
    output = tmp_path / "again.npy"
    child = start_child(repo_root, INFERENCE, model=str(model), input=str(x), output=str(output),
                        then=then)
    # Well before the pass, started 0.3 s earlier, would have ended by itself.
    assert interrupted_after(child, "inference") < seconds / 2
    if then == "interrupt the wait":
        assert interrupted_after(child, "waiting") < seconds / 2
    if then == "run again":
        assert child.stdout.readline() == "again\n"
    code, _, err = finish(child, 60)
    if then == "run again":
        assert code == 0, err
        np.testing.assert_array_equal(np.load(output), expected)
    else:
        # Python's own exit on an uncaught KeyboardInterrupt: killed by SIGINT after cleaning up,
        # with the traceback; no crash while the pass left running ends.
        assert code == -signal.SIGINT, err
        assert err.rstrip().endswith("KeyboardInterrupt"), err


def test_ctrl_c_ends_a_wait_for_another_threads_inference(repo_root, tmp_path, slow_model):
    model, x, _, seconds = slow_model
    child = start_child(repo_root, INFERENCE, model=str(model), input=str(x),
                        output=str(tmp_path / "unused.npy"), then="behind a thread")
    assert interrupted_after(child, "waiting", ends_the_pass=False) < seconds / 2
    code, _, err = finish(child, 60)
    assert code == -signal.SIGINT and err.rstrip().endswith("KeyboardInterrupt"), err


FORK = """
    import os, signal, threading, time
    import numpy as np
    from morvane import pellisar as p
    s = p.ort.InferenceSession(ARGS["model"])
    x = np.load(ARGS["input"])

    def say(*words):
        # Parent and child share the pipe: each line goes out in one write, whole (print writes
        # its pieces one by one when Python's output is unbuffered).
        os.write(1, (" ".join(map(str, words)) + "\\n").encode())

    def in_child():
        # The forked process: what the parent's threads held must not hold it here.
        if ARGS["child"] == "exit":
            raise SystemExit(0)
        if ARGS["child"] == "run":
            np.save(ARGS["output"], np.stack(s.run(None, {"input.1": x})))
            raise SystemExit(0)
        say("inference")  # "interrupt": Ctrl-C during a pass in the child
        try:
            s.run(None, {"input.1": x})
        except KeyboardInterrupt:
            say("interrupted", time.monotonic())
        os._exit(0)

    def fork_and_wait():
        pid = os.fork()
        if pid == 0:
            try:
                in_child()
            finally:
                if threading.current_thread() is not threading.main_thread():
                    os._exit(1)  # the forking thread must have become the child's main thread
        say("child", pid)
        # A child that hangs is killed, so that the parent reports it. OpenCV's thread pool is
        # not carried into a child, where a pass runs several times slower.
        for _ in range(6000):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                say("child status", os.waitstatus_to_exitcode(status))
                return
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        say("child status hung")

    if ARGS["interrupted"]:  # a pass left running in the parent when it forks
        say("inference")
        try:
            s.run(None, {"input.1": x})
        except KeyboardInterrupt:
            say("interrupted", time.monotonic())
    if ARGS["from"] == "thread":
        t = threading.Thread(target=fork_and_wait)
        t.start()
        t.join()
    else:
        fork_and_wait()
    # Whatever the child did with its own worker, the parent's session serves on.
    np.save(ARGS["parent_output"], np.stack(s.run(None, {"input.1": x})))
"""


# A forked child has none of its parent's threads: a pass abandoned in the parent neither holds the
# session nor delays the child's exit, and the thread that forked answers Ctrl-C in the child. Each
# process runs its passes in a worker of its own: what the child runs or interrupts leaves the
# parent's session as it was.
@pytest.mark.parametrize("interrupted, child, where", [
    (True, "exit", "main"),
    (True, "run", "main"),
    (True, "interrupt", "main"),
    (False, "interrupt", "thread"),
])
def test_a_forked_child_owns_no_state_of_its_parents_threads(interrupted, child, where, repo_root,
                                                               tmp_path, slow_model):
    import numpy as np
    model, x, expected, seconds = slow_model
    output = tmp_path / "child.npy"
    parent_output = tmp_path / "parent.npy"
    proc = start_child(repo_root, FORK, model=str(model), input=str(x), output=str(output),
                       parent_output=str(parent_output), interrupted=interrupted, child=child,
                       **{"from": where})
    if interrupted:
        interrupted_after(proc, "inference")
    # The parent's "child <pid>" and the child's first line may come in either order.
    lines = [proc.stdout.readline() for _ in range(2 if child == "interrupt" else 1)]
    pid = next(int(line.split()[1]) for line in lines if line.startswith("child "))
    if child == "interrupt":
        assert "inference\n" in lines, lines
        time.sleep(0.3)
        sent = time.monotonic()
        os.kill(pid, signal.SIGINT)
        words = proc.stdout.readline().split()
        assert words and words[0] == "interrupted", words
        assert float(words[1]) - sent < seconds / 2
    code, out, err = finish(proc, 400)
    assert code == 0, err
    assert out.split() == ["child", "status", "0"], out
    if child == "run":
        np.testing.assert_array_equal(np.load(output), expected)
    np.testing.assert_array_equal(np.load(parent_output), expected)


HELD_ACROSS_A_FORK = """
    import os
    import numpy as np
    from onnx import TensorProto, helper
    from morvane import pellisar as p
    value = helper.make_tensor_value_info
    graph = helper.make_graph([helper.make_node("Sigmoid", ["x"], ["y"])], "g", [value("x", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [value("y", TensorProto.FLOAT, [1, 3, 4, 4])])
    s = p.ort.InferenceSession(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]).SerializeToString())
    x = np.linspace(-2, 2, 48, dtype=np.float32).reshape(1, 3, 4, 4)
    held = s.run(None, {"x": x})[0]
    expected = held.copy()
    ready, go = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(go)
        os.read(ready, 1)  # once the parent has run on, or is gone
        os._exit(0 if np.array_equal(held, expected) else 1)
    os.close(ready)
    del held  # the parent lets go of the output the child still holds, and runs on
    for k in range(6):
        assert np.allclose(s.run(None, {"x": x * (k + 2)})[0], 1 / (1 + np.exp(-x * (k + 2))), rtol=1e-6)
    os.write(go, b"x")
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0, "the child's output changed under it"
"""


# The memory outputs are handed back in is written again once the caller lets go of them; an
# output a forked child holds is never written again, whatever the parent does.
def test_outputs_a_forked_child_holds_keep_their_values(tmp_path):
    result, _ = run_child(HELD_ACROSS_A_FORK, tmp_path)
    assert result == "RETURNED", result


def chain_model(path, length):
    """A model of `length` ReLU nodes in a row over a small input: seconds to check and read."""
    from onnx import TensorProto, helper
    names = ["x"] + ["t%d" % i for i in range(length - 1)] + ["y"]
    nodes = [helper.make_node("Relu", [a], [b], name="relu%d" % i) for i, (a, b) in enumerate(zip(names, names[1:]))]
    value = helper.make_tensor_value_info
    graph = helper.make_graph(nodes, "chain", [value("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [value("y", TensorProto.FLOAT, [1, 3, 8, 8])])
    path.write_bytes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]).SerializeToString())
    return path


ENDED_WORKER = """
    import numpy as np
    from morvane import pellisar as p
    x = np.load(ARGS["input"])

    def report(call):
        try:
            call()
            print("returned", flush=True)
        except Exception as e:
            print("raised %s: %s" % (type(e).__name__, str(e).splitlines()[0]), flush=True)

    if ARGS["when"] == "open":
        print("call", flush=True)
        report(lambda: p.ort.InferenceSession(ARGS["chain"]))
        s = p.ort.InferenceSession(ARGS["model"])
    else:
        s = p.ort.InferenceSession(ARGS["model"])
        s.run(None, {"input.1": x})
        print("call", flush=True)
        if ARGS["when"] == "idle":
            input()  # the worker ends while this waits
        report(lambda: s.run(None, {"input.1": x}))
    np.save(ARGS["output"], np.stack(s.run(None, {"input.1": x})))
"""


# A worker that ends, however and whenever, fails only the call it was serving; the same process
# opens and runs the next model at once, in a new worker. One that ends while idle is replaced by
# the next pass without an error.
@pytest.mark.parametrize("when, sig, outcome", [
    ("open", signal.SIGSEGV, r"raised Fail: Load model from .* failed: "
                             r"(ONNX's checker|ONNX's shape inference|OpenCV DNN) ended with SIGSEGV while "
                             r"(checking|reading) the model$"),
    ("run", signal.SIGSEGV, r"raised Fail: OpenCV DNN ended with SIGSEGV during the forward pass$"),
    ("run", signal.SIGKILL, r"raised Fail: OpenCV DNN ended with SIGKILL during the forward pass \(killed by "
                            r"another process, or by the system for want of memory\)$"),
    ("idle", signal.SIGKILL, r"returned$"),
])
def test_a_worker_that_ends_fails_only_the_call_it_served(when, sig, outcome, repo_root, tmp_path, slow_model):
    import re
    import numpy as np
    model, x, expected, seconds = slow_model
    output = tmp_path / "output.npy"
    child = subprocess.Popen(
        [sys.executable, "-c", "import sys\nsys.path.insert(0, %r)\nARGS = %r\n" % (
            str(repo_root / "src"), dict(model=str(model), input=str(x), output=str(output), when=when,
                                         chain=str(chain_model(tmp_path / "chain.onnx", 60000)))
        ) + textwrap.dedent(ENDED_WORKER)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "call\n"
    wait_for(lambda: len(workers_of(child.pid)) == 1, "the worker")
    if when == "run":
        time.sleep(0.3)  # well into a pass of seconds
    worker, = workers_of(child.pid)
    os.kill(worker, sig)
    if when == "idle":
        wait_for(lambda: not workers_of(child.pid), "the worker to end")
        child.stdin.write("\n")
        child.stdin.flush()
    line = child.stdout.readline().rstrip("\n")
    assert re.match(outcome, line), line
    code, _, err = finish(child, 120)
    assert code == 0, err
    np.testing.assert_array_equal(np.load(output), expected)


OUT_OF_MEMORY = """
    import resource
    import numpy as np
    from onnx import TensorProto, helper
    from morvane import pellisar as p
    value = helper.make_tensor_value_info

    def resized(scale):
        # x resized to 1 x 3 x 8 scale x 8 scale: 768 MB at scale 1000
        graph = helper.make_graph(
            [helper.make_node("Resize", ["x", "roi", "scales"], ["y"], mode="nearest")], "g",
            [value("x", TensorProto.FLOAT, [1, 3, 8, 8])], [value("y", TensorProto.FLOAT, [1, 3, 8 * scale, 8 * scale])],
            initializer=[helper.make_tensor("roi", TensorProto.FLOAT, [0], []),
                         helper.make_tensor("scales", TensorProto.FLOAT, [4], [1, 1, scale, scale])])
        return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]).SerializeToString()

    x = np.ones((1, 3, 8, 8), np.float32)
    # The worker inherits the limit: its pass, not this process, runs out.
    resource.setrlimit(resource.RLIMIT_AS, (1500 << 20, 1500 << 20))
    try:
        p.ort.InferenceSession(resized(1000)).run(None, {"x": x})
        raise AssertionError("the pass had memory enough")
    except p.ort.Fail as e:
        assert "memory" in str(e), e
    assert p.ort.InferenceSession(resized(2)).run(None, {"x": x})[0].shape == (1, 3, 16, 16)
"""


def test_a_pass_that_runs_out_of_memory_fails_alone(tmp_path):
    result, _ = run_child(OUT_OF_MEMORY, tmp_path)
    assert result == "RETURNED", result


KILLED_CALLER = """
    import numpy as np
    from morvane import pellisar as p
    s = p.ort.InferenceSession(ARGS["model"])
    print("inference", flush=True)
    s.run(None, {"input.1": np.load(ARGS["input"])})
"""


def test_a_caller_killed_outright_leaves_no_worker(repo_root, slow_model):
    model, x, _, _ = slow_model
    child = start_child(repo_root, KILLED_CALLER, model=str(model), input=str(x))
    assert child.stdout.readline() == "inference\n"
    time.sleep(0.3)
    worker, = workers_of(child.pid)
    child.kill()
    child.wait()
    # Taken over by init, the worker sees its socket hang up and ends, in the middle of its pass.
    wait_for(lambda: ended(worker), "the worker to end", seconds=5)
