"""Starts herds of runs with herd and reads what it leaves: its line per run, "INDEX EXIT_STATUS", its
"prompts COUNT" line, and the standard error of each run, a file per run in the folder it was given."""

import collections
import resource
import subprocess
import tempfile
from pathlib import Path


class Herd:
    def __init__(self, size, statuses, prompts, lines):
        self.size = size
        self.statuses = statuses  # exit status by run
        self.prompts = prompts  # runs that wrote their prompt
        self.lines = lines  # the standard error lines by run, those without any left out

    def is_clean(self):
        return not self.lines and self.prompts == self.size and all(s == 0 for s in self.statuses)


def read(size, output, errors_folder):
    statuses = []
    prompts = None
    for line in output.splitlines():
        fields = line.split()
        if fields[0] == "prompts":
            prompts = int(fields[1])
        else:
            statuses.append(int(fields[1]))
    if prompts is None or len(statuses) != size:
        raise ValueError(f"herd of {size}: cannot read its output")
    lines = {}
    for path in Path(errors_folder).iterdir():
        text = path.read_text(errors="replace")
        if text:
            lines[int(path.name)] = text.splitlines()
    return Herd(size, statuses, prompts, lines)


def allow_processes(count):
    """The process limit, not the open-files limit, bounds a herd: raises the soft one to the hard one
    if it could stop a herd of count runs; says what it did."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    if soft == resource.RLIM_INFINITY or soft > count * 2 or soft >= hard:
        return None
    resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
    return f"raised the soft process limit (RLIMIT_NPROC) from {soft} to the hard one, {hard}, for the herds"


def run(herd, program, scope_name, sizes, repeats):
    """repeats herds of each size in turn, up to the first size at which every herd wrote lines or one
    failed; returns {size: [Herd]} and remarks on why it stopped."""
    results, remarks = {}, []
    for size in sizes:
        results[size] = []
        for _ in range(repeats):
            with tempfile.TemporaryDirectory(prefix="bench-herd-") as errors_folder:
                try:
                    # herd ends its runs itself after about two minutes; this guards against herd.
                    result = subprocess.run([str(herd), str(size), errors_folder, str(program)],
                                            stdin=subprocess.DEVNULL, capture_output=True,
                                            env={"TAVROLIN_SCOPE": scope_name}, timeout=300, text=True)
                except subprocess.TimeoutExpired:
                    remarks.append(f"a herd of {size:,} did not end within 300 s")
                    break
                if result.returncode != 0:
                    remarks.append(f"a herd of {size:,} could not be started: {result.stderr.strip()}")
                    break
                results[size].append(read(size, result.stdout, errors_folder))
        if len(results[size]) < repeats:
            del results[size]
            break
        if all(h.lines for h in results[size]):
            if size != sizes[-1]:
                remarks.append(f"larger herds not tried: every herd of {size:,} wrote lines")
            break
    return results, remarks


def limit(results):
    """The largest size at which every herd of it and of every smaller size was clean (0: none), and
    the first size that was not (None: none)."""
    clean = 0
    for size, done in results.items():
        if not all(h.is_clean() for h in done):
            return clean, size
        clean = size
    return clean, None


def line_kinds(herds, object_paths):
    """How many lines of each kind, a line's kind being the line with the object's path taken out."""
    kinds = collections.Counter()
    for herd in herds:
        for run_lines in herd.lines.values():
            for line in run_lines:
                for path in object_paths:
                    line = line.replace(str(path), "<object>")
                kinds[line] += 1
    return kinds
