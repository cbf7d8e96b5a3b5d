import http.server
import os
import pathlib
import shutil
import tempfile
import threading

import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def repo_root():
    return REPO_ROOT


def as_unprivileged_user():
    """subprocess keywords that run a child as the user nobody when the tests run as the superuser,
    whom no permission binds: a child that must be refused, or must be unable to do harm."""
    if os.geteuid() != 0:
        return {}
    return {"user": 65534, "group": 65534, "extra_groups": []}


@pytest.fixture
def shared_tmp():
    """A fresh folder that an unprivileged child may enter and read (pytest's own folders admit
    their owner only), removed afterwards."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="morvane-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


class _Files(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def served(tmp_path):
    """A folder served over HTTP on the loopback, and the address of its root."""
    root = tmp_path / "served"
    root.mkdir()
    handler = lambda *a, **k: _Files(*a, directory=str(root), **k)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield root, f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
