#!/usr/bin/env python3
"""The shared counter on kernels with pages of 4, 16 and 64 KiB, seen under qemu-user, which gives
the program the page size named by QEMU_PAGESIZE: each run shares the counter, and the object is one
page of that size.

Usage: test_page_sizes.py --program P --page-sizes SIZE [SIZE ...], in a tree whose programs run
under qemu-user (command() puts it in front).
"""

import argparse
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402
from runs import LONE_RUN, Scope, WaitingRun, command, outcome, report, run_to_end

ARGUMENTS = None


class PageSizes(unittest.TestCase):
    def test_counter_is_shared_with_each_page_size(self):
        argv = command(ARGUMENTS.program)
        if shutil.which(argv[0]) is None:
            self.skipTest("%s is not installed" % argv[0])
        for size in ARGUMENTS.page_sizes:
            with self.subTest(page_size=size), Scope("%s-%d" % (self.id(), size)) as scope:
                env = scope.env(QEMU_PAGESIZE=str(size))
                with WaitingRun(argv, env) as first:
                    self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                    self.assertEqual(os.stat(scope.path()).st_size, size)
                    second = run_to_end(argv, env)
                    self.assertEqual(outcome(second), (0, report(2, 3, 4, 4, 1, 4), b""))
                    self.assertEqual(first.finish(), (0, LONE_RUN, b""))
                self.assertFalse(os.path.lexists(scope.path()))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--page-sizes", type=int, nargs="+", required=True)
    ARGUMENTS, test_names = parser.parse_known_args()
    ARGUMENTS.program = os.path.abspath(ARGUMENTS.program)
    runs.run_tests(sys.modules[__name__], test_names)
