"""Running a body of code in a child interpreter, so that a crash or a hang fails the test that
ran it instead of killing pytest."""
import os
import pathlib
import subprocess
import sys
import textwrap

REPO = pathlib.Path(__file__).resolve().parents[2]

# The child prints the raised error's type and message; the peak resident size shows memory bombs.
CHILD = """
import resource, sys
sys.path.insert(0, {src!r})
try:
{body}
    print("RETURNED")
except BaseException as e:
    print("RAISED %s: %s" % (type(e).__name__, e))
print("PEAK_KB %d" % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def run_child(body, cwd, env=None, **options):
    """The child's "RETURNED" or "RAISED <type>: <message>" line, and its peak resident size."""
    code = CHILD.format(src=str(REPO / "src"), body=textwrap.indent(textwrap.dedent(body), "    "))
    proc = subprocess.run([sys.executable, "-c", code], cwd=cwd, env={**os.environ, **(env or {})},
                          capture_output=True, text=True, timeout=300, **options)
    assert proc.returncode == 0, f"child died with {proc.returncode}: {proc.stderr[-2000:]}"
    lines = proc.stdout.splitlines()
    return next(line for line in lines if line.startswith(("RAISED", "RETURNED"))), \
        int(lines[-1].split()[1]) * 1024
