"""A lone run against the real library, with its input at its end: the whole output, byte for byte."""

import unittest

import support


class ExactOutput(unittest.TestCase):
    def test_lone_run_writes_the_seven_lines_and_the_prompt(self):
        with support.private_scope("exact") as scope:
            result = support.run(ARGS.program, support.environment(ARGS.library_dir, TAVROLIN_SCOPE=scope))
        self.assertEqual(result.stdout, support.LONE_RUN)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)


if __name__ == "__main__":
    parser = support.argument_parser()
    parser.add_argument("--library-dir", required=True)
    ARGS = parser.parse_args()
    support.run_tests(ExactOutput)
