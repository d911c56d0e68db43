"""The library and its four symbols are bound at load: without the library, or with a library that
lacks any one of them, the program writes nothing and the loader ends it with status 127. The loaders
of glibc and musl word their messages differently; both name what is missing."""

import os
import shutil
import tempfile
import unittest

import support
from elf import ElfFile

# The status with which the dynamic loader ends a program it cannot bind.
LOADER_FAILED = 127


class Binding(unittest.TestCase):
    def test_missing_library(self):
        # The build tree's program finds the real library through its RUNPATH, relative to where the
        # program lies; a copy of it in bin/ of an empty folder finds none. (glibc's loader could be
        # told to ignore the RUNPATH instead, musl's has no such option.)
        runpath = ElfFile(ARGS.program).runpath_entries()
        self.assertTrue(runpath and all(entry.startswith("$ORIGIN/") for entry in runpath),
                        "a copy of the program would still find the library through RUNPATH %s" % runpath)
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "bin"))
            program = shutil.copy(ARGS.program, os.path.join(folder, "bin"))
            result = support.run(program, support.environment(os.path.join(folder, "bin")))
            self.assertEqual(result.stdout, b"", "is a libtavrolin.so.1 on the system's library path?")
            self.assertEqual(result.returncode, LOADER_FAILED, result.stderr)
            self.assertIn(b"libtavrolin.so.1", result.stderr)

            with_library = support.run(program, support.environment(ARGS.probe_dir))
            self.assertEqual(with_library.stdout, support.LONE_RUN, with_library.stderr)
            self.assertEqual(with_library.returncode, 0)

    def test_library_without_one_symbol(self):
        for symbol, library_dir in ARGS.without:
            with self.subTest(symbol):
                result = support.run(ARGS.program, support.environment(library_dir))
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.returncode, LOADER_FAILED, result.stderr)
                emulated = support.runs.emulated_page_size()
                if symbol.encode() not in result.stderr and emulated and emulated > os.sysconf("SC_PAGE_SIZE"):
                    # qemu-user 7.2 ends the loader's writev early when it emulates larger pages than
                    # the host's: "symbol lookup error: " and no more.
                    self.skipTest("qemu-user with %d-byte pages cuts the loader's message short: %r"
                                  % (emulated, result.stderr))
                self.assertIn(symbol.encode(), result.stderr)


if __name__ == "__main__":
    parser = support.argument_parser()
    parser.add_argument("--probe-dir", required=True)
    parser.add_argument(
        "--without", nargs=2, action="append", required=True, metavar=("SYMBOL", "LIBRARY_DIR")
    )
    ARGS = parser.parse_args()
    support.run_tests(Binding)
