"""Folder and file helpers and the confusion-matrix report of morvane.other."""
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import warnings

import numpy as np
import pytest

from morvane import other

plt = other.plt


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    yield tmp_path
    plt.close("all")


def report(capsys, y_pred, y_true):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        other.draw_confusion_matrix(y_pred, y_true)
    return capsys.readouterr().out.splitlines()


def expected_lines(y_pred, y_true):
    """The six lines computed with scikit-learn as the oracle."""
    from sklearn.metrics import accuracy_score, f1_score, precision_score, recall_score

    t, p = list(y_true), list(y_pred)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return [
            "Num. of Obj.: %.3d" % len(t),
            "Num. Pos./ Num. Neg.: {}/{}".format(t.count(1), t.count(0)),
            "Precision: %.3f" % precision_score(t, p),
            "Recall: %.3f" % recall_score(t, p),
            "Accuracy: %.3f" % accuracy_score(t, p),
            "F1 Score: %.3f" % f1_score(t, p),
        ]


def cell_texts():
    return [(t.get_position(), t.get_text()) for t in plt.gcf().axes[0].texts]


LABEL_CASES = {
    "mixed": ([1, 1, 1, 0], [1, 0, 0, 0]),
    "all correct": ([1, 0, 1, 1, 0], [1, 0, 1, 1, 0]),
    "all wrong": ([0, 1, 0, 1], [1, 0, 1, 0]),
    "no positive predicted": ([0, 0, 0, 0], [1, 0, 1, 0]),
    "no positive at all": ([0, 0, 0], [0, 0, 0]),
    "only positives": ([1, 1], [1, 1]),
    "booleans": ([True, False, True], [True, True, False]),
}


@pytest.mark.parametrize("as_array", [False, True], ids=["lists", "arrays"])
@pytest.mark.parametrize("y_pred,y_true", LABEL_CASES.values(), ids=LABEL_CASES.keys())
def test_matrix_and_metrics_match_sklearn(in_tmp, capsys, y_pred, y_true, as_array):
    from sklearn.metrics import confusion_matrix

    args = (np.array(y_pred), np.array(y_true)) if as_array else (y_pred, y_true)
    assert report(capsys, *args) == expected_lines(y_pred, y_true)
    matrix = confusion_matrix(y_true=y_true, y_pred=y_pred)
    want = [((j, i), str(matrix[i, j])) for i in range(matrix.shape[0])
            for j in range(matrix.shape[1])]
    assert cell_texts() == want


def reference_report(y_pred, y_true):
    """The report's steps written with scikit-learn and pyplot directly."""
    from sklearn.metrics import confusion_matrix
    from sklearn.metrics import accuracy_score, f1_score, precision_score, recall_score

    conf_matrix = confusion_matrix(y_true=y_true, y_pred=y_pred)
    _, ax = plt.subplots(figsize=(5, 5))
    ax.matshow(conf_matrix, cmap=plt.cm.Oranges, alpha=0.3)
    for i in range(conf_matrix.shape[0]):
        for j in range(conf_matrix.shape[1]):
            ax.text(x=j, y=i, s=conf_matrix[i, j], va="center", ha="center", size="xx-large")
    plt.xlabel("Predictions", fontsize=18)
    plt.ylabel("Actuals", fontsize=18)
    plt.title("Confusion Matrix", fontsize=18)
    plt.savefig("confusion_matrix.png")
    print("Num. of Obj.: %.3d" % len(y_true))
    print("Num. Pos./ Num. Neg.: {}/{}".format(sum(1 for v in y_true if v == 1),
                                              sum(1 for v in y_true if v == 0)))
    print("Precision: %.3f" % precision_score(y_true, y_pred))
    print("Recall: %.3f" % recall_score(y_true, y_pred))
    print("Accuracy: %.3f" % accuracy_score(y_true, y_pred))
    print("F1 Score: %.3f" % f1_score(y_true, y_pred))


def outcome(run, capsys, folder, y_pred, y_true):
    """Everything a report call leaves behind: lines, warnings, error, figures, file, cells."""
    figures = len(plt.get_fignums())
    error = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            run(y_pred(), y_true())
        except Exception as e:  # noqa: BLE001 - the error is part of the outcome
            error = (type(e), str(e))
    made = len(plt.get_fignums()) - figures
    cells = cell_texts() if made else None
    picture = folder / "confusion_matrix.png"
    written = picture.exists()
    if written:
        picture.unlink()
    plt.close("all")
    return {"lines": capsys.readouterr().out.splitlines(), "error": error, "figures": made,
            "file": written, "cells": cells,
            "warnings": [(w.category, str(w.message)) for w in caught]}


def counts(tp, fp, fn, tn):
    """Label vectors (truth, prediction) with these confusion counts."""
    return [1] * tp + [0] * fp + [1] * fn + [0] * tn, [1] * tp + [1] * fp + [0] * fn + [0] * tn


SKLEARN_CASES = {
    "text labels": (lambda: ["NG", "OK", "OK"], lambda: ["OK", "NG", "OK"]),
    "text labels with pos 1 missing": (lambda: ["a", "b"], lambda: ["b", "b"]),
    "generator predictions": (lambda: (v for v in [1, 0, 1]), lambda: [1, 0, 0]),
    "generator truth": (lambda: [1, 0, 1], lambda: (v for v in [1, 0, 0])),
    "mixed label types": (lambda: [1, "a"], lambda: [1, 0]),
    "floats and ints": (lambda: [1.0, 0.0, 1.0], lambda: [1, 0, 0]),
    "tuples": (lambda: (1, 0, 1), lambda: (1, 1, 1)),
    "array truth": (lambda: [1, 0, 1], lambda: np.array([1, 0, 0])),
    "no positive anywhere": (lambda: [0, 0, 0], lambda: [0, 0, 0]),
    "no positive predicted": (lambda: [0, 0], lambda: [1, 0]),
    "no positive true": (lambda: [1, 0], lambda: [0, 0]),
    "only label 2 and 0": (lambda: [0, 2], lambda: [2, 0]),
    "three classes": (lambda: [0, 1, 2], lambda: [2, 1, 0]),
    "continuous": (lambda: [0, 0.5], lambda: [0, 1]),
    "lengths differ": (lambda: [1, 0], lambda: [1, 0, 1]),
    "empty": (lambda: [], lambda: []),
    "nested lists": (lambda: [[1], [0]], lambda: [[1], [0]]),
    # 2tp / (2tp + fp + fn) is 0.3125 exactly; 2PR / (P + R) gives 0.31250000000000006.
    "F1 from precision and recall": (lambda: counts(5, 9, 13, 0)[1], lambda: counts(5, 9, 13, 0)[0]),
}


@pytest.mark.parametrize("y_pred,y_true", SKLEARN_CASES.values(), ids=SKLEARN_CASES.keys())
def test_report_is_what_scikit_learn_gives(in_tmp, capsys, y_pred, y_true):
    want = outcome(reference_report, capsys, in_tmp, y_pred, y_true)
    got = outcome(other.draw_confusion_matrix, capsys, in_tmp, y_pred, y_true)
    assert got == want


def test_a_failing_score_comes_after_the_figure_file_and_two_lines(in_tmp, capsys):
    got = outcome(other.draw_confusion_matrix, capsys, in_tmp, *SKLEARN_CASES["text labels"])
    assert got["figures"] == 1 and got["file"] and got["lines"] == [
        "Num. of Obj.: 003", "Num. Pos./ Num. Neg.: 0/0"]
    assert got["error"] == (ValueError,
                            "pos_label=1 is not a valid label. It should be one of ['NG', 'OK']")
    assert got["cells"] == [((0, 0), "0"), ((1, 0), "1"), ((0, 1), "1"), ((1, 1), "1")]


def test_f1_line_is_scikit_learns_rounding(in_tmp, capsys):
    y_true, y_pred = counts(5, 9, 13, 0)
    assert report(capsys, y_pred, y_true)[-1] == "F1 Score: 0.313"


def test_six_lines_fix_the_argument_order(in_tmp, capsys):
    # Swapping truth and prediction would trade precision and recall.
    assert report(capsys, [1, 1, 1, 0], [1, 0, 0, 0]) == [
        "Num. of Obj.: 004",
        "Num. Pos./ Num. Neg.: 1/3",
        "Precision: 0.333",
        "Recall: 1.000",
        "Accuracy: 0.500",
        "F1 Score: 0.500",
    ]
    assert cell_texts() == [((0, 0), "1"), ((1, 0), "2"), ((0, 1), "0"), ((1, 1), "1")]


def test_item_count_is_padded_to_three_digits_only(in_tmp, capsys):
    labels = [1, 0] * 617
    assert report(capsys, labels, labels)[0] == "Num. of Obj.: 1234"
    assert report(capsys, [1] * 7, [1] * 7)[0] == "Num. of Obj.: 007"


def test_zero_denominators_warn_and_count_as_zero(in_tmp, capsys):
    from sklearn.exceptions import UndefinedMetricWarning

    with pytest.warns(UndefinedMetricWarning) as caught:
        other.draw_confusion_matrix([0, 0, 0], [0, 0, 0])
    assert [str(w.message).split(" is ill-defined")[0] for w in caught] == [
        "Precision", "Recall", "F-score"]
    assert capsys.readouterr().out.splitlines()[2:] == [
        "Precision: 0.000", "Recall: 0.000", "Accuracy: 1.000", "F1 Score: 0.000"]
    assert len(cell_texts()) == 1


def test_figure_is_saved_with_its_layout_and_left_open(in_tmp, capsys):
    before = len(plt.get_fignums())
    report(capsys, [1, 0, 1], [1, 0, 0])
    report(capsys, [1, 1, 1], [1, 1, 0])
    assert len(plt.get_fignums()) == before + 2
    fig = plt.gcf()
    ax = fig.axes[0]
    assert len(fig.axes) == 1 and tuple(fig.get_size_inches()) == (5.0, 5.0)
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title()) == (
        "Predictions", "Actuals", "Confusion Matrix")
    assert ax.xaxis.label.get_fontsize() == 18 and ax.title.get_fontsize() == 18
    image = ax.images[0]
    assert image.get_cmap().name == "Oranges" and image.get_alpha() == 0.3
    # The file holds the second picture: [[0, 1], [0, 2]].
    assert [t.get_text() for t in ax.texts] == ["0", "1", "0", "2"]
    data = (in_tmp / "confusion_matrix.png").read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    assert width == height == round(5 * fig.dpi)


@pytest.mark.parametrize("y_pred,y_true,lines_before,message", [
    ([1, 0], [1, 0, 1], 0, "inconsistent numbers of samples"),
    ([0, 0.5], [0, 1], 0, "continuous"),
    ([0, 1, 2], [0, 1, 2], 2, "multiclass"),
    ([0, 2], [2, 0], 2, "pos_label=1"),
])
def test_label_errors_leave_what_was_done(in_tmp, capsys, y_pred, y_true, lines_before, message):
    with pytest.raises(ValueError, match=message):
        other.draw_confusion_matrix(y_pred, y_true)
    assert len(capsys.readouterr().out.splitlines()) == lines_before
    assert (in_tmp / "confusion_matrix.png").exists() == (lines_before > 0)


def test_unwritable_figure_file_fails_before_any_line(in_tmp, capsys):
    (in_tmp / "confusion_matrix.png").mkdir()  # a folder where the picture should go
    before = len(plt.get_fignums())
    with pytest.raises(IsADirectoryError):
        other.draw_confusion_matrix([1, 0], [1, 0])
    assert capsys.readouterr().out == ""
    assert len(plt.get_fignums()) == before + 1


def test_module_surface():
    names = [n for n in vars(other) if not n.startswith("__")]
    assert names == ["os", "sys", "shutil", "plt", "make_path_if_not_exist", "remove_make_path",
                     "copy_move_file", "draw_confusion_matrix"]
    assert other.os is os and other.shutil is shutil
    assert other.draw_confusion_matrix.__module__ == "morvane.other"
    with pytest.raises(TypeError):
        other.draw_confusion_matrix([1], [1], [1])
    with pytest.raises(TypeError):
        other.copy_move_file(source="a", destination="b")
    with pytest.raises(TypeError):
        other.make_path_if_not_exist()


# --- folder and file helpers -------------------------------------------------------------


def make_tree(root):
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "a.txt").write_text("a")
    (root / "sub" / "b.txt").write_text("b")
    return root


@pytest.mark.parametrize("as_pathlike", [False, True], ids=["str", "pathlike"])
def test_make_path_creates_every_missing_parent(tmp_path, as_pathlike):
    target = tmp_path / "a" / "b" / "c"
    other.make_path_if_not_exist(target if as_pathlike else str(target))
    assert target.is_dir()


@pytest.mark.parametrize("kind", ["folder", "file"])
def test_make_path_leaves_anything_existing_alone(tmp_path, kind):
    target = tmp_path / "x"
    if kind == "folder":
        make_tree(target)
    else:
        target.write_text("keep")
    other.make_path_if_not_exist(target)
    if kind == "folder":
        assert (target / "sub" / "b.txt").read_text() == "b"
    else:
        assert target.is_file() and target.read_text() == "keep"


def test_make_path_fails_on_a_dangling_link_and_under_a_file(tmp_path):
    link = tmp_path / "dangling"
    link.symlink_to(tmp_path / "nowhere")
    with pytest.raises(FileExistsError):
        other.make_path_if_not_exist(link)
    (tmp_path / "f").write_text("")
    with pytest.raises(NotADirectoryError):
        other.make_path_if_not_exist(tmp_path / "f" / "child")


@pytest.mark.parametrize("start", ["full folder", "missing"])
def test_remove_make_path_leaves_an_empty_folder(tmp_path, start):
    target = tmp_path / "out" / "run"
    if start == "full folder":
        make_tree(target)
    other.remove_make_path(str(target))
    assert target.is_dir() and list(target.iterdir()) == []


def test_remove_make_path_removes_links_inside_without_following_them(tmp_path):
    kept = make_tree(tmp_path / "kept")
    target = tmp_path / "target"
    target.mkdir()
    (target / "link").symlink_to(kept)
    other.remove_make_path(target)
    assert list(target.iterdir()) == [] and (kept / "sub" / "b.txt").exists()


def test_remove_make_path_refuses_a_file_and_a_link_to_a_folder(tmp_path):
    f = tmp_path / "file.txt"
    f.write_text("keep")
    with pytest.raises(NotADirectoryError) as info:
        other.remove_make_path(f)
    assert info.value.filename == str(f) and f.read_text() == "keep"

    folder = make_tree(tmp_path / "folder")
    link = tmp_path / "link"
    link.symlink_to(folder)
    with pytest.raises(OSError, match="symbolic link"):
        other.remove_make_path(link)
    assert link.is_symlink() and (folder / "a.txt").exists()


def test_copy_into_a_folder_keeps_name_content_mode_and_source(tmp_path):
    src = tmp_path / "x.txt"
    src.write_text("payload")
    os.chmod(src, 0o640)
    dest = tmp_path / "d"
    dest.mkdir()
    other.copy_move_file(str(src), str(dest))
    copy = dest / "x.txt"
    assert copy.read_text() == "payload" and stat.S_IMODE(copy.stat().st_mode) == 0o640
    assert src.read_text() == "payload"


def test_copy_onto_a_file_replaces_it_and_follows_links(tmp_path):
    real = tmp_path / "real.txt"
    real.write_text("new")
    link = tmp_path / "link.txt"
    link.symlink_to(real)
    target = tmp_path / "old.txt"
    target.write_text("old content, longer")
    other.copy_move_file(source=link, target=target)
    assert target.read_text() == "new" and not target.is_symlink()


@pytest.mark.parametrize("case,error", [
    ("missing source", FileNotFoundError),
    ("source is a folder", IsADirectoryError),
    ("target folder missing", FileNotFoundError),
    ("same file", shutil.SameFileError),
    ("same file through its folder", shutil.SameFileError),
])
def test_copy_errors(tmp_path, case, error):
    src = tmp_path / "x.txt"
    src.write_text("unchanged")
    (tmp_path / "dir").mkdir()
    source, target = {
        "missing source": (tmp_path / "none.txt", tmp_path / "y.txt"),
        "source is a folder": (tmp_path / "dir", tmp_path / "y.txt"),
        "target folder missing": (src, tmp_path / "nodir" / "y.txt"),
        "same file": (src, src),
        "same file through its folder": (src, tmp_path),
    }[case]
    with pytest.raises(error):
        other.copy_move_file(source, target)
    assert src.read_text() == "unchanged"
    assert not (tmp_path / "y.txt").exists()


def folder_outcome(run, root, path, prepare):
    """Runs one folder call in a fresh working folder: its error and the tree it leaves."""
    root.mkdir()
    os.chdir(root)
    prepare()
    try:
        run(path)
        error = None
    except OSError as e:
        error = (type(e), e.errno, e.filename)
    tree = sorted((str(p.relative_to(root)), p.is_dir()) for p in root.rglob("*"))
    return error, tree


def made_by_os(path):
    if not os.path.exists(path):
        os.makedirs(path)


def remade_by_shutil(path):
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(path)


def nothing():
    pass


def existing_folder():
    os.makedirs("old/inner")


def existing_file():
    pathlib.Path("file").write_text("")


FOLDER_PATHS = [
    ("new/.", nothing), ("new/./.", nothing), ("new/./x", nothing), ("a/b/", nothing),
    ("a//b//", nothing), ("new/..", nothing), ("new/../x", nothing), (".", nothing),
    ("old/.", existing_folder), ("old/inner/new/.", existing_folder), ("old/..", existing_folder),
    ("file/x", existing_file), ("file/.", existing_file), ("x/file/.", existing_file),
]


@pytest.mark.parametrize("ours,oracle", [
    (other.make_path_if_not_exist, made_by_os),
    (other.remove_make_path, remade_by_shutil),
], ids=["make_path_if_not_exist", "remove_make_path"])
@pytest.mark.parametrize("path,prepare", FOLDER_PATHS, ids=[p for p, _ in FOLDER_PATHS])
def test_folders_are_made_as_os_makedirs_makes_them(tmp_path, monkeypatch, ours, oracle, path,
                                                    prepare):
    monkeypatch.chdir(tmp_path)
    want = folder_outcome(oracle, tmp_path / "oracle", path, prepare)
    assert folder_outcome(ours, tmp_path / "ours", path, prepare) == want


PIPE_COPY = """
import os, shutil, sys
from morvane import other
os.mkfifo("pipe")
open("file", "w").write("x")
os.mkdir("into")
os.mkfifo("into/file")
for source, target in [("pipe", "copy"), ("file", "pipe"), ("file", "into")]:
    results = []
    for copy in (shutil.copy, other.copy_move_file):
        try:
            copy(source, target)
            results.append(None)
        except OSError as e:
            results.append((type(e).__name__, str(e)))
    print(results[0] == results[1], results[1])
"""


def test_copy_refuses_named_pipes_at_once(tmp_path, repo_root):
    # Opening a pipe waits for its other end: run in a child that a timeout can end.
    env = dict(os.environ, PYTHONPATH=str(repo_root / "src"))
    done = subprocess.run([sys.executable, "-c", PIPE_COPY], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "True ('SpecialFileError', '`pipe` is a named pipe')",
        "True ('SpecialFileError', '`pipe` is a named pipe')",
        "True ('SpecialFileError', '`into/file` is a named pipe')",
    ]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file", "into", "pipe"]


ROOT_FOLDER_CASE = """
import os, pathlib, sys
from morvane import other
probe = pathlib.Path(sys.argv[1])
os.environ["MORVANE_REFUSE_DELETIONS"] = "1"
# The guard is in force before anything else: neither the probe file nor its folder can go.
for delete, target in ((os.unlink, probe / "file"), (os.rmdir, probe / "empty")):
    try:
        delete(target)
        print("NOT GUARDED", target)
    except PermissionError:
        assert target.exists()
listing = sorted(os.listdir("/"))
for spelling in sys.argv[2:]:
    path = spelling.encode() if spelling == "//" else pathlib.Path(spelling) if spelling == "/." else spelling
    try:
        other.remove_make_path(path)
        print("RETURNED", spelling)
    except OSError as e:
        print(type(e).__name__, e.errno, e.filename == os.fsdecode(path), e.strerror)
assert sorted(os.listdir("/")) == listing
del os.environ["MORVANE_REFUSE_DELETIONS"]  # the case is over: the libraries may clean up at exit
"""


def test_remove_make_path_refuses_the_root_folder_before_touching_anything(shared_tmp, repo_root):
    # Run as an unprivileged user with every deletion refused, so that a fault deletes nothing.
    from conftest import as_unprivileged_user
    user = as_unprivileged_user()
    guard = repo_root / "tools" / "deletion_guard" / "libdeletion_guard.so"
    assert guard.exists(), "build the tools first"
    probe = shared_tmp / "probe"
    (probe / "empty").mkdir(parents=True)
    (probe / "file").write_text("keep")
    (shared_tmp / "root").symlink_to("/")
    for p in (probe, probe / "empty", probe / "file"):
        os.chown(p, user.get("user", os.geteuid()), user.get("group", os.getegid()))
    spellings = ["/", "//", "/.", "/tmp/..", "/./tmp/../", str(shared_tmp / "root"),
                 str(shared_tmp / "root") + "/"]
    env = dict(os.environ, PYTHONPATH=str(repo_root / "src"), LD_PRELOAD=str(guard))
    done = subprocess.run([sys.executable, "-c", ROOT_FOLDER_CASE, str(probe), *spellings],
                          cwd=shared_tmp, env=env, capture_output=True, text=True, timeout=60, **user)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["PermissionError 1 True refusing to remove the root folder"] * len(spellings)
    # Only the guard's own check met a refusal: the function tried to delete nothing.
    refused = [line for line in done.stderr.splitlines() if line.startswith("deletion refused")]
    assert refused == [f"deletion refused: unlink {probe / 'file'}", f"deletion refused: rmdir {probe / 'empty'}"]
