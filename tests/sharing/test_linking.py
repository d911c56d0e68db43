#!/usr/bin/env python3
"""How programs reach sharedCounter: through the binding, never through a copy of their own, which the
library refuses at load.

Usage: see support.py.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support  # first: it puts tests/ on the module path
from elf import ElfFile
from runs import GUARD_SECONDS, LONE_RUN, Scope, WaitingRun, command, outcome, run_to_end
from support import assert_refused, options


# Whether a plain executable built by this machine's compilers gets a copy of a library's variable (a
# copy relocation), by ELF machine: where it does, one of the naive builds below must be refused.
MAKES_COPY_RELOCATIONS = {
    3: ("i386", True),
    22: ("s390x", True),
    40: ("arm", True),
    62: ("x86-64", True),
    183: ("arm64", True),
    243: ("riscv", True),
    # MIPS code with abicalls (Debian's default, PIE or not) loads the address from the global GOT.
    8: ("mips", False),
    # Code for ppc64 (ELFv2) loads the variable's address from the TOC, which the loader fills in.
    21: ("ppc64", False),
}


def relocations_of(binary, symbol):
    return ElfFile(binary).relocations_of(symbol)


class CopyRelocation(unittest.TestCase):
    # How a program is bound does not depend on where the object lives.
    PLACES = ("shm",)

    def test_program_reaches_the_variable_through_the_binding(self):
        kinds = relocations_of(options.program, "sharedCounter")
        self.assertTrue(kinds, "no relocation for sharedCounter")
        self.assertFalse([kind for kind in kinds if kind.endswith("_COPY")], kinds)

    def test_second_copy_of_the_library_loads_and_shares(self):
        """A plugin that brings a copy of its own (another file) into a program that loaded the library with
        RTLD_GLOBAL: the check finds the first copy's variable, not a copy relocation, and both copies map the
        one object."""
        with Scope(self.id()) as scope, tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "plugin-copy.so")
            shutil.copyfile(options.library, copy)
            # AddressSanitizer, where built in, takes the copies' like-named variables for a violation of the
            # one-definition rule; they are two libraries' own.
            asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_odr_violation=0"]))
            argv = command(options.dlopen_tool, "second-copy", options.library, copy)
            completed = run_to_end(argv, scope.env(ASAN_OPTIONS=asan_options))
            self.assertEqual(outcome(completed), (0, b"1 2 3 variables 3 3\n", b""))
            self.assertFalse(os.path.lexists(scope.path()))

    def test_program_with_its_own_copy_is_refused_at_load(self):
        """Built without the package's options: a program that the compiler gives its own copy of the
        variable is refused; one that it does not (Clang, arm64 and i686 GCC for a PIE, any MIPS or ppc64el
        build) runs and shares."""
        machine = ElfFile(options.program).machine
        if machine not in MAKES_COPY_RELOCATIONS:
            self.fail("ELF machine %d: say in MAKES_COPY_RELOCATIONS whether its compilers make copy relocations" % machine)
        machine_name, makes_copies = MAKES_COPY_RELOCATIONS[machine]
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
        if makes_copies:
            # A plain executable gets a copy from every compiler the project supports for this machine.
            self.assertGreater(copies_made, 0, "no build made a copy relocation on %s, so the refusal went untested" % machine_name)
        else:
            self.assertEqual(copies_made, 0, "a build made a copy relocation on %s: MAKES_COPY_RELOCATIONS says none does" % machine_name)


if __name__ == "__main__":
    support.main(sys.modules[__name__])
