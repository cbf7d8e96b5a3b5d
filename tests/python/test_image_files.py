"""Image files and display: load modes, writes that fail, and windows with and without a screen."""
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import cv2
import numpy as np
import pytest

from morvane import image


@pytest.fixture
def colour_png(tmp_path):
    pixels = np.zeros((12, 20, 3), np.uint8)
    pixels[..., 0], pixels[..., 1], pixels[..., 2] = 10, 120, 250  # B, G, R
    pixels[3, 4] = (1, 2, 3)
    path = tmp_path / "colour.png"
    assert cv2.imwrite(str(path), pixels)
    return path, pixels


def test_load_colour_and_grey(colour_png):
    path, pixels = colour_png
    bgr = image.load_image(str(path))
    np.testing.assert_array_equal(bgr, pixels)
    grey = image.load_image(path=str(path), mode="grey")
    np.testing.assert_array_equal(grey, cv2.imread(str(path), 0))
    assert grey.shape == (12, 20)


@pytest.mark.parametrize("mode", ["bgr", "Grey", "RGB", None, 0])
@pytest.mark.parametrize("exists", [True, False])
def test_other_modes_are_not_implemented(colour_png, mode, exists):
    path = str(colour_png[0]) if exists else "/nonexistent/file.png"
    with pytest.raises(NotImplementedError) as info:
        image.load_image(path, mode)
    assert info.value.args == ()


@pytest.mark.parametrize("kind", ["missing", "directory", "empty", "text"])
def test_unreadable_files_give_none_silently(tmp_path, capfd, kind):
    path = tmp_path / "thing.png"
    if kind == "directory":
        path.mkdir()
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "text":
        path.write_text("not an image")
    assert image.load_image(str(path)) is None
    assert image.load_image(str(path), "grey") is None
    captured = capfd.readouterr()
    assert captured.out == "" and captured.err == ""


def test_save_round_trip(tmp_path):
    pixels = np.random.default_rng(3).integers(0, 256, (17, 23, 3)).astype(np.uint8)
    path = str(tmp_path / "out.png")
    assert image.save_image(path, pixels) is None
    np.testing.assert_array_equal(image.load_image(path), pixels)


def test_save_into_a_missing_folder_raises_and_writes_nothing(tmp_path):
    target = tmp_path / "no" / "such" / "out.png"
    with pytest.raises(OSError, match="out.png"):
        image.save_image(str(target), np.zeros((4, 4), np.uint8))
    assert not (tmp_path / "no").exists()


def test_save_needs_a_string_path(tmp_path):
    with pytest.raises(AssertionError) as info:
        image.save_image(tmp_path / "out.png", np.zeros((4, 4), np.uint8))
    assert info.value.args == ()
    assert list(tmp_path.iterdir()) == []


def test_save_with_an_unknown_extension_is_opencvs_error(tmp_path):
    with pytest.raises(cv2.error):
        image.save_image(str(tmp_path / "out.nosuchformat"), np.zeros((4, 4), np.uint8))


# ---- display through a recording stand-in of matplotlib ---------------------------------------

class Recorder:
    """Stands in for both matplotlib and pyplot; records calls in order."""

    def __init__(self):
        self.calls = []

    def call(self, *entry):
        self.calls.append(entry)

    def use(self, backend):
        self.call("use", backend)

    def subplots(self, rows, cols):
        self.call("subplots", rows, cols)
        if cols < 1:
            raise ValueError(f"Number of columns must be a positive integer, not {cols}")
        panels = [Panel(self, i) for i in range(cols)]
        self.current = panels[-1]
        return object(), panels[0] if cols == 1 else np.array(panels, dtype=object)

    def imshow(self, img):
        self.call("imshow", "current", np.shape(img))

    def axis(self, how):
        self.call("axis", "current", how)

    def title(self, text):
        self.call("title", getattr(getattr(self, "current", None), "index", "current"), text)

    def show(self):
        self.call("show")

    def close(self):
        self.call("close")


class Panel:
    def __init__(self, recorder, index):
        self.recorder, self.index = recorder, index

    def imshow(self, img):
        self.recorder.call("imshow", self.index, np.shape(img))

    def axis(self, how):
        self.recorder.call("axis", self.index, how)


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(image, "matplotlib", rec)
    monkeypatch.setattr(image, "plt", rec)
    return rec


def panels(n, shape):
    calls = [("subplots", 1, n)]
    for i in range(n):
        calls += [("imshow", i, shape), ("axis", i, "off")]
    return calls


IMG = np.zeros((5, 6, 3), np.uint8)


@pytest.mark.parametrize(
    "arg, title, middle",
    [
        ([IMG, IMG, IMG], "three", panels(3, (5, 6, 3)) + [("title", 2, "three")]),
        ([IMG], None, panels(1, (5, 6, 3))),
        (np.zeros((2, 5, 6, 3), np.uint8), None, panels(2, (5, 6, 3))),
        (IMG, "one", [("imshow", "current", (5, 6, 3)), ("axis", "current", "off"), ("title", "current", "one")]),
        (IMG[..., 0], None, [("imshow", "current", (5, 6)), ("axis", "current", "off")]),
    ],
)
def test_show_draws_panels_then_shows_and_closes(recorder, arg, title, middle):
    assert image.show_image(arg, title) is None
    assert recorder.calls == [("use", "TkAgg")] + middle + [("show",), ("close",)]


@pytest.mark.parametrize("arg, error", [((IMG, IMG), AttributeError), ([], ValueError)])
def test_show_errors(recorder, arg, error):
    with pytest.raises(error):
        image.show_image(arg)
    assert not any(c[0] == "imshow" for c in recorder.calls)
    assert recorder.calls[0] == ("use", "TkAgg")


# ---- display on a real (virtual) screen, and without one --------------------------------------

SHOW_ON_SCREEN = """
    import sys, time
    sys.path.insert(0, {src!r})
    import numpy as np
    import matplotlib.pyplot as plt
    from morvane import image

    real_show = plt.show
    def show_then_close_soon():
        fig = plt.gcf()
        assert len(fig.axes) == 2 and fig.axes[-1].get_title() == "two"
        assert not any(ax.axison for ax in fig.axes)
        fig.savefig({png!r})
        timer = fig.canvas.new_timer(interval=300)
        timer.add_callback(plt.close, fig)
        timer.start()
        real_show()
    plt.show = show_then_close_soon

    start = time.monotonic()
    result = image.show_image([np.zeros((20, 30, 3), np.uint8), np.full((20, 30), 9, np.uint8)], "two")
    elapsed = time.monotonic() - start
    import matplotlib
    assert matplotlib.get_backend() == "TkAgg", matplotlib.get_backend()
    assert result is None and elapsed >= 0.3 and plt.get_fignums() == [], (result, elapsed)
    print("shown")
"""


def test_show_opens_a_real_window_and_returns_once_it_is_closed(repo_root, tmp_path):
    code = textwrap.dedent(SHOW_ON_SCREEN.format(src=str(repo_root / "src"), png=str(tmp_path / "shown.png")))
    command = [sys.executable, "-c", code]
    if not os.environ.get("DISPLAY"):
        if shutil.which("xvfb-run") is None:
            pytest.skip("no screen and no xvfb-run")
        command = ["xvfb-run", "-a"] + command
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "shown"
    assert (tmp_path / "shown.png").stat().st_size > 0


def test_show_without_a_screen_raises_the_plotting_error(repo_root):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(repo_root / "src")!r})
        import numpy as np
        from morvane import image
        try:
            image.show_image(np.zeros((4, 4), np.uint8))
        except ImportError as e:
            print("refused:", e)
    """)
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused:") and "TkAgg" in result.stdout
