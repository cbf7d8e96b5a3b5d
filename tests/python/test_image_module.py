"""Loading the image module: its imports, its search-path entry, its public surface."""
import shutil
import subprocess
import sys
import textwrap

import pytest

NAMESPACE = [
    "sys", "os", "np", "cv2", "ctypes", "NamedTemporaryFile", "plt", "matplotlib", "remove",
    "LineSegmentDetector", "BlobDetector",
    "check_is_gray", "overlay_heatmap_on_image", "binarize_image", "crop_image",
    "rotate_image_around_center_with_theta", "find_contours", "mask_from_contours", "pellisar",
    "concatenate_two_image", "load_image", "save_image", "show_image", "align_img",
]


def run_python(code, cwd, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def lone_image_folder(tmp_path, repo_root):
    """A folder holding only the built image extension, for stand-in siblings beside it."""
    built = sorted((repo_root / "src" / "morvane").glob("image.*.so"))
    assert built, "the image extension is not built"
    shutil.copy(built[0], tmp_path / built[0].name)
    return tmp_path


def test_package_load_binds_the_surface_and_appends_its_folder(repo_root):
    result = run_python(f"""
        import os, sys
        sys.path.insert(0, {str(repo_root / "src")!r})
        before = list(sys.path)
        import morvane.image as image, morvane.pellisar as pellisar
        import morvane.image
        assert sys.path == before + [os.path.dirname(image.__file__)], sys.path[-2:]
        assert image.remove is pellisar.remove
        assert callable(image.pellisar)
        import numpy, cv2, ctypes, tempfile, matplotlib, matplotlib.pyplot
        assert image.np is numpy and image.cv2 is cv2 and image.ctypes is ctypes
        assert image.NamedTemporaryFile is tempfile.NamedTemporaryFile
        assert image.plt is matplotlib.pyplot and image.matplotlib is matplotlib
        print([n for n in vars(image) if not n.startswith("__")])
    """, cwd=repo_root)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(NAMESPACE)


def test_defaults_of_the_surface(repo_root):
    result = run_python(f"""
        import inspect, sys
        sys.path.insert(0, {str(repo_root / "src")!r})
        from morvane import image
        # every function without documentation of its own has none
        assert image.align_img.__doc__ is None and image.load_image.__doc__ is None
        assert "theta" in image.rotate_image_around_center_with_theta.__doc__
        import numpy as np
        g = np.zeros((8, 8), np.uint8)
        sq = [[0, 0], [8, 0], [8, 8], [0, 8]]
        assert image.align_img(g, sq).shape == (128, 128, 3)
        assert image.align_img(im1=g, kp1=sq, im2_w=16).shape == (16, 16, 3)
        for bad in [lambda: image.align_img(g), lambda: image.align_img(g, sq, 8, None, None, 1),
                    lambda: image.load_image(), lambda: image.pellisar(g, 0, False, 1),
                    lambda: image.check_is_gray(g, g)]:
            try:
                bad()
            except TypeError:
                pass
            else:
                raise SystemExit("no TypeError")
        print("ok")
    """, cwd=repo_root)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize(
    "sibling, check",
    [
        # remove comes from the top-level sibling beside the module, and that folder is on the path
        ("def remove(data):\n    return 'beside'\n", """
            import image, pellisar
            assert image.remove is pellisar.remove and image.remove(None) == "beside"
            assert sys.path[-1] == os.path.dirname(image.__file__)
        """),
        # a sibling without remove fails the load with an import error that names it
        ("def other():\n    pass\n", """
            try:
                import image
            except ImportError as e:
                assert "remove" in str(e) and "image" not in sys.modules, e
            else:
                raise SystemExit("loaded")
        """),
    ],
)
def test_top_level_load_takes_remove_from_the_sibling_beside_it(lone_image_folder, sibling, check):
    (lone_image_folder / "pellisar.py").write_text(sibling)
    code = "import os, sys\nsys.path.insert(0, '.')\n" + textwrap.dedent(check) + "print('ok')\n"
    result = run_python(code, cwd=lone_image_folder)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_missing_numpy_fails_the_load_after_the_path_entry(repo_root):
    result = run_python(f"""
        import os, sys
        sys.path.insert(0, {str(repo_root / "src")!r})
        sys.modules["numpy"] = None
        try:
            import morvane.image
        except ImportError as e:
            assert "numpy" in str(e), e
            assert sys.path[-1] == os.path.join({str(repo_root / "src")!r}, "morvane"), sys.path[-1]
            print("ok")
    """, cwd=repo_root)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
