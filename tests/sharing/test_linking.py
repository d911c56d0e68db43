#!/usr/bin/env python3
"""How programs reach sharedCounter: through the binding, never through a copy of their own, which the
library refuses at load.

Usage: see support.py.
"""

import os
import subprocess
import sys
import tempfile
import unittest

import support  # first: it puts tests/ on the module path
from elf import ElfFile
from runs import GUARD_SECONDS, LONE_RUN, Scope, WaitingRun, command, outcome, run_to_end
from support import assert_refused, options


def relocations_of(binary, symbol):
    return ElfFile(binary).relocations_of(symbol)


class CopyRelocation(unittest.TestCase):
    # How a program is bound does not depend on where the object lives.
    PLACES = ("shm",)

    def test_program_reaches_the_variable_through_the_binding(self):
        kinds = relocations_of(options.program, "sharedCounter")
        self.assertTrue(kinds, "no relocation for sharedCounter")
        self.assertFalse([kind for kind in kinds if kind.endswith("_COPY")], kinds)

    def test_program_with_its_own_copy_is_refused_at_load(self):
        """Built without the package's options: a program that the compiler gives its own copy of the
        variable is refused; one that it does not (Clang, arm64 and i686 GCC for a PIE) runs and shares."""
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "naive_consumer.c")
        library_dir = os.path.dirname(options.library)
        copies_made = 0
        for build_flags in (["-fPIE", "-pie"], ["-fno-pie", "-no-pie"]):
            with self.subTest(" ".join(build_flags)), Scope(self.id() + build_flags[0]) as scope:
                with tempfile.TemporaryDirectory() as build_dir:
                    naive = os.path.join(build_dir, "naive-consumer")
                    subprocess.run(
                        [options.cc, *options.cflags, *build_flags, "-I", options.include_dir, source, "-o", naive, options.library]
                        + ["-Wl,-rpath," + library_dir],
                        check=True,
                        timeout=GUARD_SECONDS,
                    )
                    kinds = relocations_of(naive, "sharedCounter")
                    print("%s: %s for sharedCounter" % (" ".join(build_flags), ", ".join(kinds)))

                    if any(kind.endswith("_COPY") for kind in kinds):
                        copies_made += 1
                        completed = run_to_end(command(naive), scope.env())
                        assert_refused(self, completed, "own copy of sharedCounter", "copy relocation")
                        self.assertFalse(os.path.lexists(scope.path()))
                    else:
                        with WaitingRun(command(options.program), scope.env()) as waiting:
                            self.assertEqual(waiting.wait_for_prompt(), LONE_RUN)
                            completed = run_to_end(command(naive), scope.env())
                            self.assertEqual(outcome(completed), (0, b"SharedCounter->(2)\n", b""))
                            self.assertEqual(waiting.finish(), (0, LONE_RUN, b""))
        # A plain executable gets a copy from every compiler the project supports.
        self.assertGreater(copies_made, 0, "no build made a copy relocation, so the refusal went untested")


if __name__ == "__main__":
    support.main(sys.modules[__name__])
