"""Every module loads as a package member and as a top-level module in one process."""
import subprocess
import sys
import textwrap

import pytest

MODULES = ["vorndal", "kestrune", "pellisar", "image", "brisca", "tamberlin", "other"]


def run_python(code, cwd):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("name", MODULES)
def test_import_under_two_names_exits_cleanly(name, repo_root):
    result = run_python(f"""
        import sys, os
        sys.path.insert(0, os.path.join({str(repo_root)!r}, "src"))
        import morvane.{name} as a
        sys.path.append(os.path.dirname(a.__file__))
        import {name} as b
        assert a is not b
        assert sorted(n for n in dir(a) if not n.startswith("__")) == \\
               sorted(n for n in dir(b) if not n.startswith("__"))
        print("ok")
    """, cwd=repo_root)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("ok")
