#!/usr/bin/env python3
"""The files that tell of the releases, written by hand: NEWS and the Debian changelog name this
version, on its release date, and the same releases; the Debian copyright file holds LICENSE.

Usage: test_release_files.py --source-dir S --version V --release-date YYYY-MM-DD [TestCase ...]
"""

import argparse
import datetime
import email.utils
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402

options = argparse.Namespace()


def read(*path):
    with open(os.path.join(options.source_dir, *path), encoding="utf-8") as file:
        return file.read()


def news_releases():
    """[(version, date)] of NEWS, in its order."""
    return [(version, datetime.date.fromisoformat(date))
            for version, date in re.findall(r"(?m)^\* Release (\S+) \((\d{4}-\d\d-\d\d)\)$", read("NEWS"))]


def changelog_entries():
    """[(version, date, weekday as written)] of the Debian changelog, in its order."""
    text = read("cmake", "packaging", "deb", "changelog")
    versions = re.findall(r"(?m)^tavrolin \(([^)]+)\) \S+; urgency=\S+$", text)
    trailers = re.findall(r"(?m)^ -- .+ <.+>  (\w+), (.+)$", text)
    if len(versions) != len(trailers):
        raise AssertionError("%d entries but %d trailer lines in the changelog" % (len(versions), len(trailers)))
    entries = []
    for version, (weekday, rest) in zip(versions, trailers):
        entries.append((version, email.utils.parsedate_to_datetime(rest).date(), weekday))
    return entries


class ReleaseNotes(unittest.TestCase):
    def test_newest_release_is_this_version(self):
        release_date = datetime.date.fromisoformat(options.release_date)
        self.assertEqual(news_releases()[0], (options.version, release_date))
        version, date, _ = changelog_entries()[0]
        self.assertEqual((version, date), (options.version, release_date))

    def test_changelog_has_the_releases_of_news(self):
        self.assertEqual([(version, date) for version, date, _ in changelog_entries()], news_releases())

    def test_changelog_weekdays(self):
        for version, date, weekday in changelog_entries():
            with self.subTest(version):
                self.assertEqual(weekday, date.strftime("%a"))


class Copyright(unittest.TestCase):
    def test_copyright_file_holds_the_license(self):
        license_text = read("LICENSE")
        match = re.match(r"MIT License\n\nCopyright \(c\) ([^\n]+)\n\n(.*)$", license_text, re.S)
        self.assertTrue(match, "LICENSE: no MIT heading and copyright line")
        holders, terms = match.groups()
        copyright_text = read("cmake", "packaging", "deb", "copyright")
        self.assertIn("\nCopyright: %s\nLicense: Expat\n" % holders, copyright_text)
        # The terms, each line indented by one space and each empty line a " .", as the format asks.
        written = copyright_text.split("\nLicense: Expat\n", 1)[1]
        lines = [line[1:] if line != " ." else "" for line in written.rstrip("\n").split("\n")]
        self.assertEqual("\n".join(lines), terms.strip())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ("--source-dir", "--version", "--release-date"):
        parser.add_argument(option, required=True)
    _, test_names = parser.parse_known_args(namespace=options)
    runs.run_tests(sys.modules[__name__], test_names)
