"""How soon long calls answer Ctrl-C: a child process runs the call, SIGINT is sent at several
moments, and the time until the child's KeyboardInterrupt is printed, with the time the call takes
when nothing stops it. Calls: alpha matting of a 2-megapixel picture with a wide soft edge, a
model download from a 127.0.0.1 server that trickles 20 bytes a second, and a segmentation
session's inference with a model whose single forward pass takes seconds (bench_onnx_worker.py
gives what the worker process that runs it costs a pass).

    /usr/bin/python3 bench/bench_interruption.py [--delays 0.5,1,3,6]
"""
import argparse
import http.server
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PRELUDE = """
import os, sys, time
sys.path.insert(0, %r)
sys.path.insert(0, %r)
from morvane import pellisar as p
""" % (os.path.join(ROOT, "src"), os.path.join(ROOT, "bench"))

MATTING = PRELUDE + """
from bench_pellisar import soft_disc_picture
img, mask = soft_disc_picture(1600, 1200, 500, 250)
call = lambda: p.alpha_matting_cutout(img, mask, 240, 10, 10)
"""

DOWNLOAD = PRELUDE + """
p._model_links["u2net"] = sys.argv[1]
p._model_digests["u2net"] = "0" * 32
os.environ["U2NET_HOME"] = sys.argv[2]
call = lambda: p.new_session("u2net")
"""

INFERENCE = PRELUDE + """
import numpy as np
s = p.ort.InferenceSession(sys.argv[1])
x = np.random.RandomState(0).rand(1, 3, 320, 320).astype(np.float32)
call = lambda: s.run(None, {"input.1": x})
"""

RUN = """
print("start", flush=True)
t = time.monotonic()
try:
    call()
    print("done", time.monotonic() - t, flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def trickle_server():
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"\0\0")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def answer_after(code, args, delay):
    """Seconds from SIGINT (sent `delay` s after the call started) to KeyboardInterrupt, or None
    when the call ended first; and the call's own time in that case."""
    child = subprocess.Popen([sys.executable, "-c", code + RUN] + args, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    assert child.stdout.readline() == "start\n"
    time.sleep(delay)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    words = child.stdout.readline().split()
    child.wait()
    if words and words[0] == "interrupted":
        return float(words[1]) - sent, None
    return None, float(words[1]) if words else None


def export(kind, folder):
    sys.path.insert(0, os.path.join(ROOT, "tools", "testmodels"))
    import make_u2net_onnx
    path = os.path.join(folder, kind + ".onnx")
    make_u2net_onnx.export(kind, path)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delays", default="0.5,1,3,6")
    delays = [float(d) for d in parser.parse_args().delays.split(",")]
    httpd = trickle_server()
    link = "http://127.0.0.1:%d/u2net.onnx" % httpd.server_address[1]
    models = tempfile.mkdtemp()
    slow = export("slow", models)
    roads = [("alpha matting 1600x1200, wide soft edge", MATTING, lambda: []),
             ("download trickling 20 B/s", DOWNLOAD, lambda: [link, tempfile.mkdtemp()]),
             ("segmentation inference, one long forward", INFERENCE, lambda: [slow])]
    for name, code, args in roads:
        for delay in delays:
            answer, ran = answer_after(code, args(), delay)
            if answer is None:
                print("%-42s SIGINT at %4.1f s: the call had ended (%.2f s)" % (name, delay, ran))
            else:
                print("%-42s SIGINT at %4.1f s: KeyboardInterrupt after %.3f s" % (name, delay, answer))
    httpd.shutdown()


if __name__ == "__main__":
    main()
