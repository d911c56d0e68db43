"""Reads the output of strace -f, with or without the stack traces of -k: each system call, its
arguments and result, and the objects and functions on its stack."""

import collections
import dataclasses
import re
from pathlib import Path

CALL = re.compile(r"^(?:\d+\s+)?(\w+)\((.*?)(?:\)\s+= (.*)| <unfinished \.\.\.>)$")
FRAME = re.compile(r"^ > (\S+?)\((?:([^+)]*)(?:\+0x[0-9a-f]+)?)?\) \[0x[0-9a-f]+\]$")


@dataclasses.dataclass
class Call:
    name: str
    arguments: str
    result: str
    frames: list = dataclasses.field(default_factory=list)  # (object file name, function or "?"), innermost first

    def shown(self, width=60):
        text = f"{self.name}({self.arguments})"
        if len(text) > width:
            text = text[:width - 3] + "..."
        return f"{text} = {self.result.split()[0] if self.result else '?'}"

    def functions_of(self, object_prefix):
        return [function for obj, function in self.frames if obj.startswith(object_prefix)]


def calls(trace):
    """Every system call of the trace, in order (a call interrupted by another process's is counted
    where it starts)."""
    found = []
    for line in trace.splitlines():
        match = CALL.match(line)
        if match:
            found.append(Call(match.group(1), match.group(2), match.group(3) or ""))
            continue
        frame = FRAME.match(line)
        if frame and found:
            found[-1].frames.append((Path(frame.group(1)).name, frame.group(2) or "?"))
    return found


def counts(traced):
    return collections.Counter(call.name for call in traced)


def writes_to(traced, fd):
    return sum(1 for call in traced if call.name in ("write", "writev") and call.arguments.split(",")[0] == str(fd))


def is_loader(object_name):
    return object_name.startswith("ld-")


def origin(call, library_prefix):
    """Whose code made the call: "library" (a frame of the library on the stack), "loader" (only
    the dynamic loader's frames) or "other"."""
    if call.functions_of(library_prefix):
        return "library"
    if call.frames and all(is_loader(obj) for obj, _ in call.frames):
        return "loader"
    return "other"


def phase(call):
    """When the call was made, from its stack: "at exit" (under the C library's exit), "from main"
    or "at load"."""
    if any(obj.startswith("libc.so") and function == "exit" for obj, function in call.frames):
        return "at exit"
    if any(function == "main" and not obj.startswith(("libc.so", "ld-")) for obj, function in call.frames):
        return "from main"
    return "at load"
