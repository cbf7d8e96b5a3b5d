"""Finding the ONNX worker processes a process started, and telling when one has ended, as the
tests that kill or interrupt them need."""
import os


def ended(pid):
    """True once no thread of process `pid` runs (a killed process's first thread may be a zombie
    while the others are still ending)."""
    try:
        return all(open("/proc/%d/task/%s/stat" % (pid, t)).read().rsplit(")", 1)[1].split()[0] == "Z"
                   for t in os.listdir("/proc/%d/task" % pid))
    except OSError:
        return True


def workers_of(pid):
    """The ONNX worker processes that `pid` started and that still run."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except (OSError, ValueError):
            continue
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if name.startswith("morvane-onnx-wo") and int(rest[1]) == pid and not ended(int(entry)):
            found.append(int(entry))
    return found
