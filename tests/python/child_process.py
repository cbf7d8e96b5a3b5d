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


# Opens each model of the cases from its path and from its bytes through pellisar.ort and runs it
# on its feeds, saving what each gives.
RUN_MODELS = """
import json, resource
import numpy as np
from morvane import pellisar as p
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
outcome = {}
for name in json.load(open("cases.json")):
    feeds = dict(np.load(name + ".feeds.npz"))
    for way, source in (("path", name + ".onnx"), ("bytes", open(name + ".onnx", "rb").read())):
        try:
            np.savez("%s.%s.npz" % (name, way), *p.ort.InferenceSession(source).run(None, feeds))
            outcome[name + "/" + way] = None
        except Exception as e:
            outcome[name + "/" + way] = "%s: %s" % (type(e).__name__, e)
json.dump(outcome, open("outcome.json", "w"))
"""


def run_models(folder, cases):
    """{name: {"path": outputs, "bytes": outputs}} for cases {name: (model bytes, feeds)}, each
    opened and run in one child; outputs are a list of arrays, or the raised error as text."""
    import json
    import numpy as np
    for name, (data, feeds) in cases.items():
        (folder / (name + ".onnx")).write_bytes(data)
        np.savez(folder / (name + ".feeds.npz"), **feeds)
    (folder / "cases.json").write_text(json.dumps(list(cases)))
    result, _ = run_child(RUN_MODELS, folder)
    assert result == "RETURNED", result
    outcome = json.loads((folder / "outcome.json").read_text())
    runs = {}
    for name in cases:
        for way in ("path", "bytes"):
            error = outcome[name + "/" + way]
            if error is None:
                saved = np.load(folder / ("%s.%s.npz" % (name, way)))
                runs.setdefault(name, {})[way] = [saved["arr_%d" % i] for i in range(len(saved.files))]
            else:
                runs.setdefault(name, {})[way] = error
    return runs
