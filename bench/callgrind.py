"""Reads a callgrind output file: the total, the self cost of each loaded object, the inclusive cost
of each function and the cost of the calls from one object into another."""

import collections
import re
from pathlib import Path

NAME = re.compile(r"\((\d+)\)(?: (.*))?$")


class Profile:
    def __init__(self, total, self_by_object, inclusive_by_function, calls_between_objects):
        self.total = total
        self.self_by_object = self_by_object
        self.inclusive_by_function = inclusive_by_function
        self.calls_between_objects = calls_between_objects

    def inclusive(self, name_pattern):
        """The inclusive cost of the functions whose names match."""
        return sum(cost for name, cost in self.inclusive_by_function.items() if re.search(name_pattern, name))

    def calls_between(self, is_caller, is_callee):
        """The inclusive cost of the calls from objects that is_caller accepts into objects that
        is_callee accepts (both given the object's path)."""
        return sum(cost for (caller, callee), cost in self.calls_between_objects.items()
                   if is_caller(caller) and is_callee(callee))


def read(path):
    """Raises ValueError if the file is not callgrind output or its costs do not add up."""
    names = {"ob": {}, "fn": {}}
    current = {"ob": "???", "fn": "???"}
    called_object = None
    self_by_object = collections.Counter()
    inclusive_by_function = collections.Counter()
    calls_between_objects = collections.Counter()
    total = None
    next_line_is_call = False
    for line in Path(path).read_text(errors="replace").splitlines():
        if not line:
            continue
        if line[0].isdigit() or line[0] in "+-*":
            fields = line.split()
            cost = int(fields[1]) if len(fields) > 1 else 0
            inclusive_by_function[current["fn"]] += cost
            if next_line_is_call:
                calls_between_objects[(current["ob"], called_object or current["ob"])] += cost
                called_object = None
            else:
                self_by_object[current["ob"]] += cost
            next_line_is_call = False
            continue
        key, _, value = line.partition("=")
        if key in ("ob", "cob", "fn", "cfn"):
            # Names are compressed: "(3) name" defines number 3, a later "(3)" refers to it.
            table = names[key[-2:]]
            match = NAME.match(value)
            name = value
            if match:
                if match.group(2) is not None:
                    table[match.group(1)] = match.group(2)
                name = table.get(match.group(1), value)
            if key in ("ob", "fn"):
                current[key] = name
            elif key == "cob":
                called_object = name
        elif key == "calls":
            next_line_is_call = True
        elif line.startswith("totals:"):
            total = int(line.split()[1])
    if total is None or total != sum(self_by_object.values()):
        raise ValueError(f"{path}: cannot read this callgrind output")
    return Profile(total, self_by_object, inclusive_by_function, calls_between_objects)
