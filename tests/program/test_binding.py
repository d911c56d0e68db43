"""The library and its four symbols are bound at load: without the library, or with a library that
lacks any one of them, the program writes nothing and the loader ends it with status 127."""

import tempfile
import unittest

import support

# The status with which the dynamic loader ends a program it cannot bind.
LOADER_FAILED = 127


class Binding(unittest.TestCase):
    def test_missing_library(self):
        # The build tree's RUNPATH would find the real library, so ask the loader to ignore the
        # program's RUNPATH ("" names the program), and check the same command with a library.
        command = [support.program_interpreter(ARGS.program), "--inhibit-rpath", "", ARGS.program]
        with tempfile.TemporaryDirectory() as empty_dir:
            result = support.run(command[0], support.environment(empty_dir), args=command[1:])
        self.assertEqual(result.stdout, b"", "is a libtavrolin.so.1 on the system's library path?")
        self.assertEqual(result.returncode, LOADER_FAILED, result.stderr)
        self.assertIn(b"libtavrolin.so.1", result.stderr)

        with_library = support.run(command[0], support.environment(ARGS.probe_dir), args=command[1:])
        self.assertEqual(with_library.stdout, support.LONE_RUN, with_library.stderr)
        self.assertEqual(with_library.returncode, 0)

    def test_library_without_one_symbol(self):
        for symbol, library_dir in ARGS.without:
            with self.subTest(symbol):
                result = support.run(ARGS.program, support.environment(library_dir))
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.returncode, LOADER_FAILED, result.stderr)
                self.assertIn(symbol.encode(), result.stderr)


if __name__ == "__main__":
    parser = support.argument_parser()
    parser.add_argument("--probe-dir", required=True)
    parser.add_argument(
        "--without", nargs=2, action="append", required=True, metavar=("SYMBOL", "LIBRARY_DIR")
    )
    ARGS = parser.parse_args()
    support.run_tests(Binding)
