"""Reads what callgrind and strace leave: a callgrind output file (its total, each function's inclusive cost,
the cost of the calls from one object into another) and strace -f's output, with or without the stack traces
of -k (each system call, its arguments and result, and the objects and functions on its stack)."""

import collections
import dataclasses
import re
from pathlib import Path

NAME = re.compile(r"\((\d+)\)(?: (.*))?$")


@dataclasses.dataclass
class Profile:
    total: int
    inclusive_by_function: collections.Counter
    calls_between_objects: collections.Counter  # by (caller's object, callee's object)

    def inclusive(self, name_pattern):
        """The inclusive cost of the functions whose names match."""
        return sum(cost for name, cost in self.inclusive_by_function.items() if re.search(name_pattern, name))


def read_profile(path):
    """Raises ValueError if the file is not callgrind output or its costs do not add up."""
    names = {"ob": {}, "fn": {}}
    current = {"ob": "???", "fn": "???"}
    profile = Profile(None, collections.Counter(), collections.Counter())
    self_cost, called_object, next_line_is_call = 0, None, False
    for line in Path(path).read_text(errors="replace").splitlines():
        if line and (line[0].isdigit() or line[0] in "+-*"):
            fields = line.split()
            cost = int(fields[1]) if len(fields) > 1 else 0
            profile.inclusive_by_function[current["fn"]] += cost
            if next_line_is_call:
                profile.calls_between_objects[(current["ob"], called_object or current["ob"])] += cost
                called_object = None
            else:
                self_cost += cost
            next_line_is_call = False
            continue
        key, _, value = line.partition("=")
        if key in ("ob", "cob", "fn", "cfn"):
            # Names are compressed: "(3) name" defines number 3, a later "(3)" refers to it.
            table, match = names[key[-2:]], NAME.match(value)
            if match and match.group(2) is not None:
                table[match.group(1)] = match.group(2)
            name = table.get(match.group(1), value) if match else value
            if key in ("ob", "fn"):
                current[key] = name
            elif key == "cob":
                called_object = name
        elif key == "calls":
            next_line_is_call = True
        elif line.startswith("totals:"):
            profile.total = int(line.split()[1])
    if profile.total is None or profile.total != self_cost:
        raise ValueError(f"{path}: cannot read this callgrind output")
    return profile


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


def read_calls(trace):
    """Every system call of the trace, in order (one interrupted by another process's where it starts)."""
    found = []
    for line in trace.splitlines():
        match, frame = CALL.match(line), FRAME.match(line)
        if match:
            found.append(Call(match.group(1), match.group(2), match.group(3) or ""))
        elif frame and found:
            found[-1].frames.append((Path(frame.group(1)).name, frame.group(2) or "?"))
    return found


def is_loader(object_name):
    return object_name.startswith("ld-")


def origin(call, library_prefix):
    """Whose code made the call: "library" (one of its frames on the stack), "loader" (only its frames), "other"."""
    if call.functions_of(library_prefix):
        return "library"
    if call.frames and all(is_loader(obj) for obj, _ in call.frames):
        return "loader"
    return "other"


def phase(call):
    """When the call was made, from its stack: "at exit" (under the C library's exit), "from main", "at load"."""
    if any(obj.startswith("libc.so") and function == "exit" for obj, function in call.frames):
        return "at exit"
    if any(function == "main" and not obj.startswith(("libc.so", "ld-")) for obj, function in call.frames):
        return "from main"
    return "at load"
