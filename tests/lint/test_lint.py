#!/usr/bin/env python3
"""The sources as the project keeps them: C and C++ formatted as .clang-format says, and Python with
nothing that pyflakes finds (an unused import or name, a name used before it is defined).

Usage: test_lint.py --source-dir DIR [--clang-format PATH] [--pyflakes PATH] [TestCase ...]
"""

import argparse
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402

# The folders that hold the project's own sources; build trees are left out.
SOURCE_FOLDERS = ("app", "include", "tavrolin", "tests", "tools", "bench", "cmake")
LINT_SECONDS = 120
ARGUMENTS = None


def sources(*suffixes):
    found = []
    for folder in SOURCE_FOLDERS:
        for parent, _, files in os.walk(os.path.join(ARGUMENTS.source_dir, folder)):
            found += [os.path.join(parent, name) for name in files if name.endswith(suffixes)]
    return sorted(found)


def run_tool(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=LINT_SECONDS)


class Format(unittest.TestCase):
    def test_c_and_cpp_sources_are_formatted(self):
        if not ARGUMENTS.clang_format:
            runs.skip_for_want_of(self, "clang-format is not installed (Debian: clang-format)")
        files = sources(".c", ".cpp", ".h")
        self.assertTrue(files)
        checked = run_tool([ARGUMENTS.clang_format, "--dry-run", "--Werror", *files])
        self.assertEqual(checked.returncode, 0, "run clang-format -i on these:\n" + checked.stderr)


class Python(unittest.TestCase):
    def test_python_sources_have_nothing_pyflakes_finds(self):
        if not ARGUMENTS.pyflakes:
            runs.skip_for_want_of(self, "pyflakes is not installed (Debian: python3-pyflakes)")
        files = sources(".py") + [os.path.join(ARGUMENTS.source_dir, "bench", "run")]
        checked = run_tool([ARGUMENTS.pyflakes, *files])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--clang-format", default="")
    parser.add_argument("--pyflakes", default="")
    ARGUMENTS, test_names = parser.parse_known_args()
    runs.run_tests(sys.modules[__name__], test_names)
