#!/usr/bin/env python3
"""The library inside a host process that forks, execs and closes descriptors.

Usage: see support.py.
"""

import os
import sys
import unittest

import support  # first: it puts tests/ on the module path
from runs import GUARD_SECONDS, Scope, WaitingRun, command, outcome, read_line, report, run_to_end
from support import options


class Fork(unittest.TestCase):
    def test_forked_child_stays_a_user_after_its_parent_ends(self):
        with Scope(self.id()) as scope, WaitingRun(command(options.user_tool, "fork"), scope.env()) as parent:
            self.assertEqual(read_line(parent.process.stdout, "the child's ready"), b"ready\n")
            # The parent has ended normally, and left; the child still has the counter.
            self.assertEqual(parent.process.wait(timeout=GUARD_SECONDS), 0)
            later = run_to_end(command(options.program), scope.env())
            self.assertEqual(outcome(later), (0, report(1, 2, 3, 3, 1, 3), b""))
            parent.process.stdin.close()
            self.assertEqual(read_line(parent.process.stdout, "the child's value"), b"3\n")
            self.assertEqual(read_line(parent.process.stdout, "the child's end"), b"")
            self.assertEqual(parent.process.stderr.read(), b"")
            self.assertFalse(os.path.lexists(scope.path()))


if __name__ == "__main__":
    support.main(sys.modules[__name__])
