#!/usr/bin/env python3
"""The shared counter on each page size of the architecture's kernels (arm64: 4, 16 and 64 KiB;
ppc64el: 4 and 64 KiB), seen under qemu-user, which gives a program the page size it is asked for:
runs with one page size share the counter in an object of one such page, and a run with other pages
refuses that object with one line rather than map less or more than it.

Usage: see support.py; --page-sizes names the sizes, in a tree whose programs run under qemu-user.
"""

import itertools
import os
import shutil
import sys
import unittest

import support  # first: it puts tests/ on the module path
import runs
from runs import LONE_RUN, Scope, WaitingRun, command_with_page_size, outcome, run_to_end
from support import SECOND_RUN, assert_refused, page_content, options


class PageSizes(unittest.TestCase):
    def setUp(self):
        if len(options.page_sizes) < 2:
            self.fail("--page-sizes names %s: this test is for an architecture with several" % options.page_sizes)
        emulator = command_with_page_size(options.page_sizes[0], options.program)[0]
        if shutil.which(emulator) is None:
            runs.skip_for_want_of(self, runs.install_hint(emulator, "qemu-user"))

    def test_counter_is_shared_with_each_page_size(self):
        for size in options.page_sizes:
            argv = command_with_page_size(size, options.program)
            with self.subTest(page_size=size), Scope("%s-%d" % (self.id(), size)) as scope:
                with WaitingRun(argv, scope.env()) as first:
                    self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                    with open(scope.path(), "rb") as file:
                        self.assertEqual(file.read(), page_content(2, size=size))
                    second = run_to_end(argv, scope.env())
                    self.assertEqual(outcome(second), (0, SECOND_RUN, b""))
                    self.assertEqual(first.finish(), (0, LONE_RUN, b""))
                self.assertFalse(os.path.lexists(scope.path()))

    def test_run_with_other_pages_refuses_the_object(self):
        for first_size, other_size in itertools.permutations(options.page_sizes, 2):
            name = "%d then %d" % (first_size, other_size)
            with self.subTest(name), Scope("%s-%d-%d" % (self.id(), first_size, other_size)) as scope:
                with WaitingRun(command_with_page_size(first_size, options.program), scope.env()) as first:
                    self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                    other = run_to_end(command_with_page_size(other_size, options.program), scope.env())
                    assert_refused(self, other, scope.path(), "refused: made by a process with %d-byte pages, "
                                   "this one has %d" % (first_size, other_size))
                    # The first run's counter is untouched.
                    with open(scope.path(), "rb") as file:
                        self.assertEqual(file.read(), page_content(2, size=first_size))
                    self.assertEqual(first.finish(), (0, LONE_RUN, b""))


if __name__ == "__main__":
    support.main(sys.modules[__name__])
