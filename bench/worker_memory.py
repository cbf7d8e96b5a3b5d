"""Peak memory of a process counted with the ONNX worker processes it started, as every benchmark
counts a session's memory."""
import os


def hwm_kb(pid="self"):
    """Peak resident size of process `pid`, in KB."""
    with open("/proc/%s/status" % pid) as f:
        return int(f.read().split("VmHWM:")[1].split()[0])


def workers_hwm_kb(pid=None):
    """Peak resident sizes of the ONNX workers that process `pid` (this one by default) started,
    added, in KB."""
    pid = os.getpid() if pid is None else pid
    total = 0
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            if "(morvane-onnx-wo" in stat and int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                total += hwm_kb(entry)
        except (OSError, ValueError, IndexError):
            continue
    return total
