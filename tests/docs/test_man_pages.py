#!/usr/bin/env python3
"""The manual pages as the build makes them: groff formats each without a single warning, the link
pages reach tavrolin(3), and every page carries the build's version and no unfilled placeholder.

Usage: test_man_pages.py --man-dir DIR --version V PAGE...   (PAGE: man1/x.1, ...)
Exit status 77 (skipped) when groff is missing from PATH, unless the environment has
TAVROLIN_TESTS_NO_SKIPS=1, which makes that a failure.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402
from runs import GUARD_SECONDS  # noqa: E402

ARGUMENTS = None
GROFF = None


def groff_warnings(page, cwd):
    """What groff says while it formats the page for a UTF-8 terminal, as man(1) would, with every
    warning on; .so requests are resolved from cwd, as man(1) resolves them from the manual's root."""
    completed = subprocess.run(
        [GROFF, "-ww", "-z", "-man", "-Tutf8", page],
        cwd=cwd,
        env=dict(os.environ, LC_ALL="C.UTF-8"),
        capture_output=True,
        text=True,
        timeout=GUARD_SECONDS,
    )
    said = completed.stderr.strip()
    if completed.returncode != 0 and not said:
        said = "groff exited with status %d" % completed.returncode
    return said


class ManPages(unittest.TestCase):
    def test_no_warnings(self):
        for page in ARGUMENTS.pages:
            with self.subTest(page=page):
                self.assertEqual(groff_warnings(page, ARGUMENTS.man_dir), "")

    def test_link_pages_include_tavrolin_3(self):
        links = [page for page in ARGUMENTS.pages if page.startswith("man3/") and page != "man3/tavrolin.3"]
        self.assertEqual(len(links), 4, ARGUMENTS.pages)
        for page in links:
            with self.subTest(page=page):
                with open(os.path.join(ARGUMENTS.man_dir, page), encoding="utf-8") as link:
                    self.assertEqual(link.read(), ".so man3/tavrolin.3\n")

    def test_version_and_date_from_the_build(self):
        for page in ARGUMENTS.pages:
            with open(os.path.join(ARGUMENTS.man_dir, page), encoding="utf-8") as source:
                text = source.read()
            with self.subTest(page=page):
                self.assertNotRegex(text, r"@[A-Za-z_]+@", "a placeholder was left unfilled")
                if not text.startswith(".so "):
                    header = text.splitlines()[0]
                    expected = r'^\.TH \S+ [13] \d{4}-\d\d-\d\d "Tavrolin %s" "' % re.escape(ARGUMENTS.version)
                    self.assertRegex(header, expected)

    def test_check_catches_a_broken_page(self):
        # A page with an unknown request and a .TP tag whose body is missing: groff must report it,
        # or the checks above prove nothing.
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "broken.1"), "w", encoding="utf-8") as page:
                page.write('.TH BROKEN 1 2026-01-01 "x" "y"\n.SH NAME\nbroken\n.XQ\n.TP\n')
            self.assertNotEqual(groff_warnings("broken.1", folder), "")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--man-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("pages", nargs="+")
    ARGUMENTS = parser.parse_args()
    GROFF = runs.find_tool("groff")
    if GROFF is None:
        runs.end_for_want_of(runs.install_hint("groff", "groff-base"))
    runs.run_tests(sys.modules[__name__], [])
