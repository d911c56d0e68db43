#!/usr/bin/env python3
"""Processes of both word sizes of a machine at once: x86-64 trees only (tests/sharing/CMakeLists.txt
registers this driver for them alone).

Usage: see support.py.
"""

import os
import subprocess
import sys
import tempfile
import unittest

import support  # first: it puts tests/ on the module path
import runs
from runs import GUARD_SECONDS, LONE_RUN, Scope, WaitingRun, command, outcome, run_to_end
from support import SECOND_RUN, options

EM_X86_64 = 62


class OtherWordSize(unittest.TestCase):
    """32- and 64-bit processes of one machine share the counter: they find the same semaphore set and
    read the object alike. The tree's own program beside the same sequence built for 32-bit x86 with
    the library's sources, where the tree's are x86-64 ones."""

    def build_32_bit_run(self, folder):
        """The C sequence and the library's sources in one static 32-bit program: it needs no 32-bit C
        library installed, and shares as the library does."""
        if runs.EMULATOR or support.ElfFile(options.program).machine != EM_X86_64:
            raise AssertionError("registered for a tree of x86-64 programs that run natively only")
        compiler = runs.find_tool("i686-linux-gnu-gcc")
        if compiler is None:
            runs.skip_for_want_of(self, runs.install_hint("i686-linux-gnu-gcc", "gcc-i686-linux-gnu"))
        root = os.path.join(options.include_dir, "..")
        sources = os.path.join(root, "tavrolin", "linux")
        program = os.path.join(folder, "counter-report-32")
        subprocess.run([compiler, "-static", "-O2", "-D_FILE_OFFSET_BITS=64", "-DTAVROLIN_BUILDING_LIBRARY",
                        "-I", options.include_dir, "-o", program, os.path.join(root, "app", "counter_report.c"),
                        *[os.path.join(sources, name) for name in sorted(os.listdir(sources)) if name.endswith(".c")]],
                       check=True, timeout=GUARD_SECONDS)
        probe = run_to_end([program], dict(os.environ, TAVROLIN_SCOPE="probe-%d" % os.getpid()))
        if probe.returncode != 0 or probe.stdout != LONE_RUN:
            runs.skip_for_want_of(self, "this kernel runs no 32-bit x86 program: %r" % probe.stderr)
        return [program]

    def test_32_and_64_bit_runs_share_the_counter(self):
        with tempfile.TemporaryDirectory() as folder:
            other = self.build_32_bit_run(folder)
            for name, first, second in [("64-bit first", command(options.program), other),
                                        ("32-bit first", other, command(options.program))]:
                with self.subTest(name), Scope(self.id() + "-" + name.split()[0]) as scope:
                    with WaitingRun(first, scope.env()) as run:
                        self.assertEqual(run.wait_for_prompt(), LONE_RUN)
                        later = run_to_end(second, scope.env())
                        self.assertEqual(outcome(later), (0, SECOND_RUN, b""))
                        self.assertEqual(support.users_count(scope.path()), 1)
                        self.assertEqual(run.finish(), (0, LONE_RUN, b""))
                    self.assertFalse(os.path.lexists(scope.path()))
                    self.assertIsNone(support.users_set(scope.path()))


if __name__ == "__main__":
    support.main(sys.modules[__name__])
