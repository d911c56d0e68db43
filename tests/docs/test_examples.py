#!/usr/bin/env python3
"""The examples of the README and of counter-report(1), run as they are shown: each shown output is
what the program really writes.

Usage: test_examples.py --program P --source-dir DIR --man-page PAGE [--place=PLACE] [TestCase ...]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402
from runs import GUARD_SECONDS, LONE_RUN, Scope, WaitingRun, command, report_values  # noqa: E402

ARGUMENTS = None


def man_examples(page):
    """The .EX blocks of a man page as (command, shown output lines, whether an answer is typed): the
    command is the bold text after "$ ", typed input is bold text in the output."""
    with open(page, encoding="utf-8") as source:
        text = source.read()
    examples = []
    for block in re.findall(r"^\.EX\n(.*?)^\.EE$", text, re.MULTILINE | re.DOTALL):
        lines = block.replace("\\-", "-").splitlines()
        first = re.fullmatch(r"\$ \\fB(.*)\\fP", lines[0])
        if first is None:
            raise AssertionError("an example that starts with no command: %r" % lines[0])
        typed = any("\\fB" in line for line in lines[1:])
        shown = [re.sub(r"\s*\\fB.*?\\fP", "", line) for line in lines[1:]]
        examples.append((first.group(1), shown, typed))
    return examples


def shown_lines(stdout):
    """A run's output as a man page shows it: line by line, with no trailing space."""
    return [line.rstrip() for line in stdout.decode().splitlines()]


class ReadmeExamples(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(ARGUMENTS.source_dir, "README.md"), encoding="utf-8") as readme:
            self.readme = readme.read()

    def test_lone_run_is_shown_byte_for_byte(self):
        shown = re.search(r"A lone run prints\n\n```\n(.*?)\n```", self.readme, re.DOTALL)
        self.assertIsNotNone(shown, "the README shows no lone run")
        with Scope(self.id()) as scope:
            completed = runs.run_to_end(command(ARGUMENTS.program), scope.env())
        self.assertEqual(completed.stdout, LONE_RUN)
        self.assertEqual(shown.group(1).encode(), LONE_RUN)

    def test_second_run_goes_on_from_the_first(self):
        values = re.findall(r"prints (?:the values )?(-?\d+(?:, -?\d+){5})", self.readme)
        self.assertEqual(len(values), 2, "the README shows the values of two runs")
        first, second = ([int(value) for value in shown.split(", ")] for shown in values)
        with Scope(self.id()) as scope, WaitingRun(command(ARGUMENTS.program), scope.env()) as waiting:
            self.assertEqual(report_values(waiting.wait_for_prompt()), first)
            completed = runs.run_to_end(command(ARGUMENTS.program), scope.env())
            self.assertEqual(report_values(completed.stdout), second)
            self.assertEqual(waiting.finish()[0], 0)


    def test_platform_table_lists_every_workflow_preset(self):
        with open(os.path.join(ARGUMENTS.source_dir, "CMakePresets.json"), encoding="utf-8") as presets:
            workflows = {preset["name"] for preset in json.load(presets)["workflowPresets"]}
        table = re.search(r"^## Platforms\n.*?\n(\| preset \|.*?)\n\n", self.readme, re.DOTALL | re.MULTILINE)
        self.assertIsNotNone(table, "the README has no platform table")
        listed = set()
        for row in table.group(1).splitlines()[2:]:
            listed.update(re.findall(r"`([^`]+)`", row.split("|")[1]))
        self.assertEqual(listed, workflows - {"default"})


class ManPageExamples(unittest.TestCase):
    def test_each_example_shows_what_the_program_writes(self):
        examples = man_examples(ARGUMENTS.man_page)
        self.assertTrue(examples, "the page has no examples")
        bin_dir = os.path.dirname(ARGUMENTS.program)
        with Scope(self.id()) as scope:
            # The examples share one counter: a run that waits keeps it for the examples after it. In a
            # private place they use the scope a user gets, default, as they are shown.
            env = scope.env(PATH=bin_dir + os.pathsep + os.environ["PATH"])
            if runs.current_place() is not None:
                del env["TAVROLIN_SCOPE"]
            waiting = []
            try:
                for shell_command, shown, typed in examples:
                    with self.subTest(shell_command):
                        argv = ["/bin/sh", "-c", shell_command]
                        # A run shown at its prompt, with nothing typed and its input not redirected, waits.
                        if shown and shown[-1].startswith("afslutter") and not typed and "<" not in shell_command:
                            run = WaitingRun(argv, env)
                            waiting.append(run)
                            self.assertEqual(shown_lines(run.wait_for_prompt()), shown)
                        else:
                            completed = subprocess.run(argv, input=b"x\n" if typed else None, capture_output=True,
                                                       env=env, timeout=GUARD_SECONDS)
                            self.assertEqual((completed.returncode, completed.stderr), (0, b""))
                            self.assertEqual(shown_lines(completed.stdout), shown)
            finally:
                for run in waiting:
                    run.finish()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--man-page", required=True)
    ARGUMENTS, test_names = parser.parse_known_args()
    ARGUMENTS.program = os.path.abspath(ARGUMENTS.program)
    runs.run_tests(sys.modules[__name__], test_names)
