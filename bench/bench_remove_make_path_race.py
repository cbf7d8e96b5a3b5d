"""Tree removal under a racing swap: while other.remove_make_path (and, for comparison,
shutil.rmtree) empties a folder, another process keeps replacing its sub-folder by a symbolic link
to a folder outside the tree. Prints how many runs deleted anything outside.

Run: /usr/bin/python3 bench/bench_remove_make_path_race.py [seconds per function, default 20]
(with src/ on PYTHONPATH or from the repo root)
"""
import multiprocessing
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
from morvane import other  # noqa: E402

FILES = 40


def swapper(root, conn, running):
    """For each run it is told of, keeps swapping until the run ends, then says it has stopped."""
    sub, moved, outside = (os.path.join(root, p) for p in ("tree/sub", "tree/moved", "outside"))
    while conn.recv():
        while running.value:
            try:
                os.rename(sub, moved)
                os.symlink(outside, sub)
            except OSError:
                pass
        conn.send(True)


def fill(folder):
    os.makedirs(folder, exist_ok=True)
    for i in range(FILES):
        with open(os.path.join(folder, "f%02d" % i), "w"):
            pass


def shutil_remove_make_path(path):
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(path)


def race(remove, seconds):
    runs = escapes = refused = 0
    with tempfile.TemporaryDirectory() as root:
        tree, outside = os.path.join(root, "tree"), os.path.join(root, "outside")
        running = multiprocessing.Value("b", 0, lock=False)
        conn, child_conn = multiprocessing.Pipe()
        racer = multiprocessing.Process(target=swapper, args=(root, child_conn, running))
        racer.start()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            shutil.rmtree(tree, ignore_errors=True)
            fill(outside)
            fill(os.path.join(tree, "sub"))
            fill(os.path.join(tree, "sub", "deeper"))
            running.value = 1
            conn.send(True)
            try:
                remove(tree)
            except OSError:
                refused += 1
            running.value = 0
            conn.recv()  # the racer has stopped: the next set-up is undisturbed
            runs += 1
            escapes += len(os.listdir(outside)) < FILES
        conn.send(False)
        racer.join()
    return runs, escapes, refused


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    for name, remove in (("other.remove_make_path", other.remove_make_path),
                         ("shutil.rmtree + os.makedirs", shutil_remove_make_path)):
        runs, escapes, refused = race(remove, seconds)
        print(f"{name:30s} runs {runs:6d}  deleted outside the tree {escapes:4d}  "
              f"refused (error) {refused:5d}")


if __name__ == "__main__":
    main()
