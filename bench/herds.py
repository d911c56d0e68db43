"""Starts herds of runs with herd and reads what it leaves: its line per run, "INDEX EXIT_STATUS", its line
per prompt, "arrival NANOSECONDS", its "prompts COUNT" line and, for runs made beside a herd, its line per
such run, "single NANOSECONDS EXIT_STATUS OUTPUT_BYTES"; the herd's whole standard output (DIR/stdout) and
the standard error of each run, a file per run in the folder it was given (DIR/single for the runs made
beside it); and what the herd leaves behind in its counter scope: the object in /dev/shm and the System V
semaphore set that counts its users (tavrolin/linux/users.c), which are removed before the next herd."""

import collections
import math
import os
import re
import resource
import struct
import subprocess
import tempfile
from pathlib import Path

INCREMENT = re.compile(rb"IncSharedCounter\(\)->\((-?\d+)\)")


class Herd:
    def __init__(self, size, statuses, arrivals, lines, increments, left, singles=(), single_lines=()):
        self.size = size
        self.statuses = statuses  # exit status by run
        self.arrivals = sorted(arrivals)  # seconds from the release to each prompt's arrival
        self.lines = lines  # the standard error lines by run, those without any left out
        self.increments = increments  # every IncSharedCounter value the runs reported
        self.left = left  # what was found after the herd: "object", "semaphore set"
        self.singles = list(singles)  # (seconds, exit status, output bytes) of each run made beside the herd
        self.single_lines = list(single_lines)

    @property
    def prompts(self):
        return len(self.arrivals)

    def latency(self, fraction):
        """The start latency below which that fraction of the runs that reached their prompt lie (nearest
        rank), in seconds; infinite if none reached it."""
        if not self.arrivals:
            return math.inf
        return self.arrivals[max(0, math.ceil(fraction * len(self.arrivals)) - 1)]

    def refusals(self):
        """Runs that the library refused at load: exit status 1."""
        return sum(1 for s in self.statuses if s == 1)

    def other_statuses(self):
        return sum(1 for s in self.statuses if s not in (0, 1))

    def counter_is_exact(self):
        """Whether the runs' increments were exactly 1 to 2N, each once: none lost, none repeated."""
        return sorted(self.increments) == list(range(1, 2 * self.size + 1))


def object_path(scope_name):
    return Path(f"/dev/shm/tavrolin-{os.geteuid()}-{scope_name}")


def users_key(path):
    """The key of the semaphore set that counts an object's users: FNV-1a of its folder's device, as 8
    little-endian bytes, and of its path (tavrolin/linux/users.c)."""
    hashed = 2166136261
    for byte in struct.pack("<Q", os.stat(path.parent).st_dev) + str(path).encode():
        hashed = ((hashed ^ byte) * 16777619) & 0xFFFFFFFF
    return hashed or 1


def users_sets(path):
    """The ids of the semaphore sets at the object's key (/proc/sysvipc/sem)."""
    key = users_key(path)
    with open("/proc/sysvipc/sem") as listing:
        rows = [line.split() for line in listing.readlines()[1:]]
    return [row[1] for row in rows if row and int(row[0]) & 0xFFFFFFFF == key]


def left_behind(scope_name):
    """What of the scope's counter is still there; removed, so that the next herd starts afresh."""
    path, left = object_path(scope_name), []
    sets = users_sets(path)
    if path.exists():
        left.append("object")
        path.unlink()
    if sets:
        left.append("semaphore set")
        for set_id in sets:
            subprocess.run(["ipcrm", "-s", set_id], capture_output=True, timeout=60)
    return left


def read(size, output, folder, scope_name):
    statuses, arrivals, singles = [], [], []
    prompts = None
    for line in output.splitlines():
        fields = line.split()
        if fields[0] == "prompts":
            prompts = int(fields[1])
        elif fields[0] == "arrival":
            arrivals.append(int(fields[1]) / 1e9)
        elif fields[0] == "single":
            singles.append((int(fields[1]) / 1e9, int(fields[2]), int(fields[3])))
        else:
            statuses.append(int(fields[1]))
    if prompts is None or len(statuses) != size or len(arrivals) != min(prompts, size):
        raise ValueError(f"herd of {size}: cannot read its output")
    lines, single_lines = {}, []
    for path in Path(folder).iterdir():
        if path.name == "stdout":
            continue
        text = path.read_text(errors="replace")
        if path.name == "single":
            single_lines = text.splitlines()
        elif text:
            lines[int(path.name)] = text.splitlines()
    increments = [int(value) for value in INCREMENT.findall(Path(folder, "stdout").read_bytes())]
    return Herd(size, statuses, arrivals, lines, increments, left_behind(scope_name), singles, single_lines)


def allow_processes(count):
    """The process limit, not the open-files limit, bounds a herd (herd keeps no descriptor per run):
    raises the soft one to the hard one if it could stop a herd of count runs; says what it did."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    if soft == resource.RLIM_INFINITY or soft > count * 2 or soft >= hard:
        return None
    resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
    return f"raised the soft process limit (RLIMIT_NPROC) from {soft} to the hard one, {hard}, for the herds"


def run(herd, program, environment, scope_name, size, single_runs=0):
    """One herd of size runs (0: none) in the scope, with single_runs runs made beside it once it is at
    its prompt; raises RuntimeError if it could not be made."""
    with tempfile.TemporaryDirectory(prefix="bench-herd-") as folder:
        left_behind(scope_name)
        command = [str(herd), str(size), folder, str(program), *([str(single_runs)] if single_runs else [])]
        try:
            # herd ends its runs itself after about two minutes; this guards against herd.
            result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                    env={**environment, "TAVROLIN_SCOPE": scope_name}, timeout=300, text=True)
        except subprocess.TimeoutExpired:
            raise RuntimeError(f"a herd of {size:,} did not end within 300 s") from None
        if result.returncode != 0:
            raise RuntimeError(f"a herd of {size:,} failed: {result.stderr.strip()}")
        return read(size, result.stdout, folder, scope_name)


def line_kinds(herds, object_path):
    """How many lines of each kind, a line's kind being the line with the object's path taken out."""
    kinds = collections.Counter()
    for herd in herds:
        for run_lines in [*herd.lines.values(), herd.single_lines]:
            for line in run_lines:
                kinds[line.replace(str(object_path), "<object>")] += 1
    return kinds
