"""Reads a callgrind output file: the total, the inclusive cost of each function and the cost of the
calls from one object into another."""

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

    def calls_between(self, is_caller, is_callee):
        """The inclusive cost of the calls from objects that is_caller accepts into objects that
        is_callee accepts (both given the object's path)."""
        return sum(cost for (caller, callee), cost in self.calls_between_objects.items()
                   if is_caller(caller) and is_callee(callee))


def read(path):
    """Raises ValueError if the file is not callgrind output or its costs do not add up."""
    names = {"ob": {}, "fn": {}}
    current = {"ob": "???", "fn": "???"}
    profile = Profile(None, collections.Counter(), collections.Counter())
    self_cost, called_object, next_line_is_call = 0, None, False
    for line in Path(path).read_text(errors="replace").splitlines():
        if not line:
            continue
        if line[0].isdigit() or line[0] in "+-*":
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
