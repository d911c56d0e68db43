"""Reads what herd leaves: its line per run, "INDEX EXIT_STATUS", its "prompts COUNT" line, and the
standard error of each run, a file per run in the folder it was given."""

import collections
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


def line_kinds(lines, object_paths):
    """How many lines of each kind, a line's kind being the line with the object's path taken out."""
    kinds = collections.Counter()
    for run_lines in lines.values():
        for line in run_lines:
            for path in object_paths:
                line = line.replace(str(path), "<object>")
            kinds[line] += 1
    return kinds
