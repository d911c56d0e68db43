#!/usr/bin/env python3
"""The sources as the project keeps them: C and C++ formatted as .clang-format says, and Python with
nothing that pyflakes finds (an unused import or name, a name used before it is defined).

Usage: test_lint.py --source-dir DIR [TestCase ...]   (clang-format and pyflakes are looked up as they run)
"""

import argparse
import importlib.util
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
        clang_format = runs.find_tool("clang-format", "clang-format-14")
        if clang_format is None:
            runs.skip_for_want_of(self, runs.install_hint("clang-format", "clang-format"))
        files = sources(".c", ".cpp", ".h")
        self.assertTrue(files)
        checked = run_tool([clang_format, "--dry-run", "--Werror", *files])
        self.assertEqual(checked.returncode, 0, "run clang-format -i on these:\n" + checked.stderr)


class Python(unittest.TestCase):
    def test_python_sources_have_nothing_pyflakes_finds(self):
        # Debian's pyflakes3 has the command; python3-pyflakes only the module, for the system's Python.
        pyflakes = runs.find_tool("pyflakes3", "pyflakes")
        if pyflakes is not None:
            pyflakes = [pyflakes]
        elif importlib.util.find_spec("pyflakes") is not None:
            pyflakes = [sys.executable, "-m", "pyflakes"]
        else:
            runs.skip_for_want_of(self, runs.install_hint("pyflakes", "pyflakes3"))
        files = sources(".py") + [os.path.join(ARGUMENTS.source_dir, "bench", "run")]
        checked = run_tool([*pyflakes, *files])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    ARGUMENTS, test_names = parser.parse_known_args()
    runs.run_tests(sys.modules[__name__], test_names)
