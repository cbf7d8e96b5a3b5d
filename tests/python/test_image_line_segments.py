"""LineSegmentDetector: library loading, the call and its exchange file, and the segment picture.

The call is exercised against a stand-in library (tools/lsd_fakes) that records its arguments
and writes whatever exchange text the test prepared; the real library has its own test file.
"""
import ctypes
import shutil
import subprocess
import sys
import tempfile
import textwrap

import cv2
import numpy as np
import pytest

from morvane import image

LOAD_FAILURE = "Cannot load dynamic library. Did you compile LSD?"


@pytest.fixture(scope="module")
def fakes(repo_root):
    folder = repo_root / "tools" / "lsd_fakes"
    paths = {name: folder / f"lib{name}.so" for name in ("lsd_fake", "lsd_without_entry", "lsd_needs_absent")}
    for path in paths.values():
        assert path.exists(), f"{path.name} is not built (target {path.stem[3:]})"
    return paths


@pytest.fixture
def temp_folder(tmp_path, monkeypatch):
    """The system temporary folder, redirected so that leftover exchange files can be listed."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def fake_detector(fakes, tmp_path, monkeypatch, temp_folder):
    """A detector wired to the recording stand-in; `write(text)` prepares the exchange text."""
    det = image.LineSegmentDetector()
    det.lsdlib = ctypes.CDLL(str(fakes["lsd_fake"]))
    args_file, output_file = tmp_path / "args.txt", tmp_path / "output.txt"
    monkeypatch.setenv("LSD_FAKE_ARGS", str(args_file))

    def write(text):
        output_file.write_text(text)
        monkeypatch.setenv("LSD_FAKE_OUTPUT", str(output_file))

    def recorded():
        lines = args_file.read_text().split("\n")
        rows, cols = map(int, lines[0].split())
        params = lines[2].split()
        pixels = [float(v) for v in lines[3].split()]
        return {"rows": rows, "cols": cols, "path": lines[1], "pixels": pixels,
                "params": [float(v) for v in params[:6]] + [int(params[6]), float(params[7])]}

    det.write, det.recorded = write, recorded
    write("0 7")
    return det


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir())


# ---- construction and loading ---------------------------------------------------------------

def test_construction_binds_the_library_beside_the_module_and_keeps_the_parameters(repo_root):
    det = image.LineSegmentDetector()
    assert det.lsdlib._name == str(repo_root / "src" / "morvane" / "lib" / "linux" / "liblsd.so")
    assert [det.scale, det.sigma_scale, det.ang_th, det.quant, det.eps, det.density_th,
            det.n_bins, det.max_grad] == [0.8, 0.6, 22.5, 2.0, 0.0, 0.7, 1024, 255.0]
    assert isinstance(det.n_bins, int) and isinstance(det.scale, float)
    assert type(det).__bases__ == (object,)
    # a second load hands back the very same library and leaves the attribute alone
    lib = det.lsdlib
    assert det.load_lsd_library() is lib and det.lsdlib is lib
    assert image.LineSegmentDetector().lsdlib is lib


def test_parameters_are_stored_unchecked_by_position_or_keyword():
    det = image.LineSegmentDetector(1, 2, 3, 4, 5, 6, 7, 8)
    assert [det.scale, det.sigma_scale, det.ang_th, det.quant, det.eps, det.density_th,
            det.n_bins, det.max_grad] == [1, 2, 3, 4, 5, 6, 7, 8]
    assert image.LineSegmentDetector(scale="x", n_bins=3.5).scale == "x"
    for bad in [lambda: image.LineSegmentDetector(1, 2, 3, 4, 5, 6, 7, 8, 9),
                lambda: image.LineSegmentDetector(size=3),
                lambda: image.LineSegmentDetector().load_lsd_library(1)]:
        with pytest.raises(TypeError):
            bad()


class RecordingLoader:
    """Stands in for ctypes.cdll: records every path asked for and refuses it."""

    def __init__(self, error=OSError):
        self.attempts, self.error = [], error

    def __getitem__(self, path):
        self.attempts.append(path)
        raise self.error(f"{path}: cannot open shared object file")


@pytest.mark.parametrize("platform, maxsize, names", [
    ("win32", 2**63 - 1, ["win32/x64/lsd.dll", "win32/x64/liblsd.dll"]),
    ("win32", 2**31 - 1, ["win32/x86/lsd.dll", "win32/x86/liblsd.dll"]),
    ("darwin", 2**63 - 1, ["darwin/liblsd.dylib"]),
    ("linux", 2**63 - 1, ["linux/liblsd.so"]),
    ("sunos5", 2**63 - 1, ["linux/liblsd.so"]),
])
def test_candidates_are_the_own_lib_folder_then_the_bare_file_names(monkeypatch, platform, maxsize,
                                                                     names):
    import os
    loader = RecordingLoader()
    monkeypatch.setattr(image, "sys", type("FakeSys", (), {"platform": platform, "maxsize": maxsize}))
    monkeypatch.setattr(image, "ctypes", type("FakeCtypes", (), {"cdll": loader}))
    lib_dir = os.path.join(os.path.dirname(os.path.abspath(image.__file__)), "lib")
    with pytest.raises(ImportError) as raised:
        image.LineSegmentDetector()
    assert str(raised.value) == LOAD_FAILURE
    assert isinstance(raised.value.__cause__, OSError)
    assert loader.attempts == [os.path.join(lib_dir, n) for n in names] + \
        [os.path.basename(n) for n in names]
    assert object.__new__(image.LineSegmentDetector).load_lsd_library() is None


def test_an_interrupt_while_loading_is_not_passed_over(monkeypatch):
    monkeypatch.setattr(image, "ctypes", type("FakeCtypes", (), {"cdll": RecordingLoader(KeyboardInterrupt)}))
    with pytest.raises(KeyboardInterrupt):
        image.LineSegmentDetector()


def copy_package(repo_root, where, with_library):
    """A package folder holding the built image extension, a stand-in pellisar and maybe the library."""
    package = where / "morvane"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "pellisar.py").write_text("def remove(data):\n    return data\n")
    shutil.copy(next((repo_root / "src" / "morvane").glob("image.*.so")), package)
    if with_library:
        plant(repo_root, package / "lib" / "linux")
    return package


def plant(repo_root, folder):
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(repo_root / "src" / "morvane" / "lib" / "linux" / "liblsd.so", folder / "liblsd.so")


def construct_in_subprocess(search_entry, cwd, env_extra=None, show_cause=False):
    import os
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {search_entry!r})
        from morvane import image
        try:
            det = image.LineSegmentDetector()
        except ImportError as e:
            print("ImportError", e, type(e.__cause__).__name__)
            if {show_cause!r}:
                print(e.__cause__)
        else:
            print("loaded", det.lsdlib._name)
    """)
    env = dict(os.environ, **(env_extra or {}))
    result = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_library_beside_a_copied_package_is_found_by_absolute_path(repo_root, tmp_path):
    package = copy_package(repo_root, tmp_path / "site", with_library=True)
    out = construct_in_subprocess(str(tmp_path / "site"), cwd=tmp_path)
    assert out == f"loaded {package / 'lib' / 'linux' / 'liblsd.so'}"


@pytest.mark.parametrize("planted_at", [
    "work/linux",                      # the bare platform path under the working folder
    "work/lib/linux",                  # a lib folder in the working folder
    "site/morvane/lib/linux",          # the package's relative lib path below a parent folder
])
def test_a_library_planted_relative_to_the_working_folder_is_never_loaded(repo_root, tmp_path,
                                                                         planted_at):
    # The package is imported through a relative search-path entry from the working folder, the
    # case in which a relative lib folder would be looked up below every parent folder.
    copy_package(repo_root, tmp_path / "work" / "site", with_library=False)
    plant(repo_root, tmp_path / planted_at)
    out = construct_in_subprocess("site", cwd=tmp_path / "work")
    assert out == f"ImportError {LOAD_FAILURE} OSError"


def test_the_bare_file_name_goes_through_the_system_loader(repo_root, tmp_path):
    copy_package(repo_root, tmp_path / "site", with_library=False)
    plant(repo_root, tmp_path / "system-libs")
    out = construct_in_subprocess(str(tmp_path / "site"), cwd=tmp_path,
                                  env_extra={"LD_LIBRARY_PATH": str(tmp_path / "system-libs")})
    assert out == "loaded liblsd.so"


@pytest.mark.parametrize("search_path, installed, loaded", [
    (":/opt/x", False, None),            # what appending to an unset LD_LIBRARY_PATH gives
    ("/opt/x:", False, None),
    ("/opt/x::/opt/y", False, None),
    ("planted:{libs}", True, "{libs}/liblsd.so"),
    (".:{libs}", True, "{libs}/liblsd.so"),
    (":{libs}", True, "{libs}/liblsd.so"),
])
def test_an_empty_or_relative_search_path_element_never_reaches_the_working_folder(
        repo_root, tmp_path, search_path, installed, loaded):
    # The system loader reads an empty or relative element against the working folder, where a
    # library lies in wait; only the absolute folders of the search path may be used.
    copy_package(repo_root, tmp_path / "site", with_library=False)
    work, libs = tmp_path / "work", tmp_path / "system-libs"
    plant(repo_root, work)
    plant(repo_root, work / "planted")
    if installed:
        plant(repo_root, libs)
    out = construct_in_subprocess(str(tmp_path / "site"), cwd=work,
                                  env_extra={"LD_LIBRARY_PATH": search_path.format(libs=libs)})
    assert out == (f"loaded {loaded.format(libs=libs)}" if loaded else f"ImportError {LOAD_FAILURE} OSError")


def test_the_import_error_names_why_the_package_library_would_not_load(repo_root, fakes, tmp_path):
    package = copy_package(repo_root, tmp_path / "site", with_library=False)
    (package / "lib" / "linux").mkdir(parents=True)
    shutil.copy(fakes["lsd_needs_absent"], package / "lib" / "linux" / "liblsd.so")
    out = construct_in_subprocess(str(tmp_path / "site"), cwd=tmp_path, show_cause=True)
    first, cause = out.split("\n")
    assert first == f"ImportError {LOAD_FAILURE} OSError"
    assert "liblsd_absent_dependency.so: cannot open shared object file" in cause


# ---- the call and the exchange file ---------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("2 5 1 2 3 4 5 6 7 8 9 10", [[1, 2, 3, 4, 5], [6, 7, 8, 9, 10]]),
    ("2 5 1 2 3 4 5 6 7 8 9 10\n", [[1, 2, 3, 4, 5], [6, 7, 8, 9, 10]]),
    ("1 5 10 \n20 30 40 50", [[10, 20, 30, 40, 50]]),
    ("1 3 -1.5e2 +.5 inf", [[-150.0, 0.5, np.inf]]),
    ("0 7", np.zeros((0, 7))),
])
def test_exchange_text_becomes_a_float64_array_and_the_file_goes(fake_detector, temp_folder, text,
                                                                 expected):
    fake_detector.write(text)
    segments = fake_detector(np.zeros((4, 4), np.uint8))
    assert segments.dtype == np.float64
    np.testing.assert_array_equal(segments, np.asarray(expected, dtype=np.float64))
    assert np.asarray(expected).shape == segments.shape
    assert leftovers(temp_folder) == []


@pytest.mark.parametrize("text, error", [
    ("1 5 10\n20 30 40 50", ValueError),   # a line break in place of a space
    ("2 2 1  2 3 4", ValueError),          # two spaces make an empty token
    ("", ValueError),                      # the library wrote nothing
    ("1", IndexError),
    ("1.0 2 3 4", ValueError),             # the count is not an integer literal
    ("1 5 1 2 3", ValueError),             # fewer values than count x dim
    ("1 2 1 x", ValueError),
])
def test_a_malformed_exchange_file_fails_and_stays_behind(fake_detector, temp_folder, text, error):
    fake_detector.write(text)
    with pytest.raises(error):
        fake_detector(np.zeros((4, 4), np.uint8))
    (left,) = leftovers(temp_folder)
    assert left.startswith("lsd-") and left.endswith(".ntl.txt")


def test_the_library_receives_the_view_rows_and_the_parameters_of_the_moment(fake_detector,
                                                                           temp_folder):
    base = np.arange(12, dtype=np.uint8).reshape(3, 4)
    cases = [(np.arange(5.0).reshape(1, 5), 1, 5), (np.arange(5.0).reshape(5, 1), 5, 1),
             (base.T, 4, 3), (base[:, ::2], 3, 2)]
    for img, rows, cols in cases:
        fake_detector(img)
        got = fake_detector.recorded()
        assert (got["rows"], got["cols"]) == (rows, cols)
        assert got["pixels"] == img.reshape(-1).tolist()
    assert got["path"].startswith(str(temp_folder)) and got["path"].endswith(".ntl.txt")
    assert got["params"] == [0.8, 0.6, 22.5, 2.0, 0.0, 0.7, 1024, 255.0]
    fake_detector.scale, fake_detector.n_bins = 0.1 + 0.2, np.int64(7)
    fake_detector(base)
    assert fake_detector.recorded()["params"][0] == 0.1 + 0.2
    assert fake_detector.recorded()["params"][6] == 7


def test_the_result_is_float64_and_the_input_unchanged(fake_detector):
    fake_detector.write("1 2 3 4")
    for img in (np.full((3, 3), 7, np.uint8), np.full((3, 3), 0.5, np.float32),
                np.ones((3, 3), bool), np.array([[1, 2.5]], dtype=object)):
        before = img.copy()
        assert fake_detector(img).dtype == np.float64
        np.testing.assert_array_equal(img, before)


@pytest.mark.parametrize("img, error", [
    (np.zeros((6, 8, 3), np.uint8), AssertionError),
    ([[1, 2], [3, 4]], AssertionError),
    (np.zeros(8, np.uint8), ValueError),
    (np.zeros((2, 2), complex), TypeError),
    (np.array([["a", "b"]]), TypeError),
])
def test_bad_images_fail_before_any_file_is_made(fake_detector, temp_folder, img, error):
    with pytest.raises(error):
        fake_detector(img)
    assert leftovers(temp_folder) == []


@pytest.mark.parametrize("attribute, value, error", [
    ("scale", "x", TypeError),
    ("n_bins", 3.5, TypeError),
    ("lsdlib", None, AttributeError),
])
def test_bad_parameters_fail_after_the_file_is_made_and_leave_it(fake_detector, temp_folder,
                                                                 attribute, value, error):
    setattr(fake_detector, attribute, value)
    with pytest.raises(error):
        fake_detector(np.zeros((3, 3), np.uint8))
    assert len(leftovers(temp_folder)) == 1


def test_a_library_without_the_entry_point_loads_but_cannot_be_called(fakes, temp_folder):
    det = image.LineSegmentDetector()
    det.lsdlib = ctypes.CDLL(str(fakes["lsd_without_entry"]))
    with pytest.raises(AttributeError):
        det(np.zeros((3, 3), np.uint8))
    assert len(leftovers(temp_folder)) == 1


def test_with_assertions_disabled_shape_errors_take_their_place(repo_root):
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(repo_root / "src")!r})
        import numpy as np
        from morvane import image
        det = image.LineSegmentDetector()
        for img, error in [(np.zeros((4, 4, 3)), ValueError), ([[1, 2]], AttributeError)]:
            try:
                det(img)
            except error:
                pass
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# ---- the segment picture --------------------------------------------------------------------

def drawn(shape, segments):
    """The oracle: OpenCV's own line drawing with the thickness rule."""
    mask = 255 * np.ones(shape)
    for x1, y1, x2, y2, width in segments:
        cv2.line(mask, (int(x1), int(y1)), (int(x2), int(y2)), 0, int(np.ceil(width / 4)))
    return mask


@pytest.mark.parametrize("segments", [
    [(10.9, 20.9, 30.2, 20.9, 2.0)],           # truncated end points: row 20, columns 10 to 30
    [(5, 5, 40, 30, 4.0)],                     # thickness 1
    [(5, 5, 40, 30, 4.01)],                    # thickness 2
    [(5, 40, 45, 5, 8.1), (0, 0, 49, 49, 1)],  # thickness 3, and a second segment
    [(-20.5, 10, 80, 10, 3)],                  # partly outside: clipped
])
def test_heatmap_draws_dark_strokes_on_a_light_mask(segments):
    img = np.full((50, 60), 90, np.uint8)
    lines = np.array(segments, dtype=np.float64)
    mask = image.LineSegmentDetector().visualize_line_segment(img, lines, "heatmap")
    assert mask.dtype == np.float64
    np.testing.assert_array_equal(mask, drawn((50, 60), segments))


def test_the_first_case_touches_row_twenty_only():
    lines = np.array([[10.9, 20.9, 30.2, 20.9, 2.0]])
    mask = image.LineSegmentDetector().visualize_line_segment(np.zeros((40, 40)), lines, "heatmap")
    rows, cols = np.nonzero(mask == 0)
    assert set(rows) == {20} and cols.min() == 10 and cols.max() == 30


def test_overlay_is_the_heat_map_overlay_of_the_mask_and_extra_columns_are_ignored():
    det = image.LineSegmentDetector()
    colour = np.random.default_rng(3).integers(0, 255, (30, 40, 3), dtype=np.uint8)
    lines7 = np.array([[2, 3, 35, 20, 3, 0.125, 40.0]])
    expected_mask = drawn((30, 40), [lines7[0, :5]])
    overlay = det.visualize_line_segment(colour, lines7)
    np.testing.assert_array_equal(overlay, image.overlay_heatmap_on_image(colour, expected_mask))
    np.testing.assert_array_equal(det.visualize_line_segment(colour, lines7[:, :5], "heatmap"),
                                  expected_mask)
    empty = det.visualize_line_segment(colour, np.zeros((0, 5)), mode="heatmap")
    assert empty.shape == (30, 40) and (empty == 255.0).all()


def test_overlay_uses_the_module_function_of_the_moment(monkeypatch):
    calls = []
    monkeypatch.setattr(image, "overlay_heatmap_on_image", lambda i, h: calls.append(h.shape) or "o")
    assert image.LineSegmentDetector().visualize_line_segment(np.zeros((5, 6)), np.zeros((0, 5))) == "o"
    assert calls == [(5, 6)]


@pytest.mark.parametrize("lines, mode, error", [
    ([[1, 2, 3, 4, 5]], "heatmap", AttributeError),
    (np.array([[1.0, 2, 3, 4]]), "heatmap", IndexError),
    (np.array([[np.nan, 2, 3, 4, 5]]), "heatmap", ValueError),
    (np.array([[1, np.inf, 3, 4, 5]]), "heatmap", OverflowError),
    (np.array([[1, 2, 3, 4, 0.0]]), "heatmap", cv2.error),
    (np.array([[1, 2, 3, 4, 5.0]]), "Overlay", NotImplementedError),
])
def test_picture_failures(lines, mode, error):
    with pytest.raises(error):
        image.LineSegmentDetector().visualize_line_segment(np.zeros((8, 8)), lines, mode)


def opencv_outcome(shape, segments):
    """The oracle's own error (type and text) for rows drawn in order, or None."""
    try:
        drawn(shape, segments)
    except Exception as e:  # noqa: BLE001 - the exception itself is compared
        return type(e), str(e)
    return None


@pytest.mark.parametrize("segments", [
    [(2.0**40, 1, 3, 4, 5)],                     # a coordinate beyond the C int range
    [(1, 2, 3, -2.0**31 - 1, 5)],                # the other end, just below it
    [(1, 2, 3, 4, 2.0**40)],                     # a thickness beyond it
    [(1, 2, 3, 4, 2.0**20)],                     # a thickness OpenCV's drawing refuses
    [(1, 2, 3, 4, 0.0), (2.0**40, 1, 3, 4, 5)],  # the first bad row fails first ...
    [(2.0**40, 1, 3, 4, 5), (1, 2, 3, 4, 0.0)],
    [(1, 2, 3, 4, 0.0), (np.nan, 1, 3, 4, 5)],   # ... whatever the later row's error
])
def test_values_opencv_cannot_draw_give_opencvs_own_error_for_the_first_bad_row(segments):
    expected = opencv_outcome((8, 8), segments)
    assert expected is not None
    with pytest.raises(expected[0]) as raised:
        image.LineSegmentDetector().visualize_line_segment(np.zeros((8, 8)), np.array(segments), "heatmap")
    assert str(raised.value) == expected[1]
    assert ".cpp:" not in str(raised.value) or "./modules/" in str(raised.value)
