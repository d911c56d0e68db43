"""Every value the library yields is written in decimal, in full and in its place: run against
fixture libraries with fixed values (zero, negatives, the 32-bit limits, a variable that changes
between its two readings)."""

import unittest

import support


class Values(unittest.TestCase):
    def test_each_value_in_its_line(self):
        for fixture, library_dir, values in zip(*[iter(ARGS.cases)] * 3):
            with self.subTest(fixture):
                numbers = [int(value) for value in values.split(",")]
                result = support.run(ARGS.program, support.environment(library_dir))
                self.assertEqual(result.stdout, support.report(*numbers))
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)


if __name__ == "__main__":
    parser = support.argument_parser()
    # After "--", as values may start with a minus sign.
    parser.add_argument(
        "cases", nargs="+", metavar="FIXTURE LIBRARY_DIR VALUES",
        help="VALUES: the six values the fixture yields, in the program's order, comma-separated",
    )
    ARGS = parser.parse_args()
    if len(ARGS.cases) % 3 != 0:
        parser.error("cases come in threes: FIXTURE LIBRARY_DIR VALUES")
    support.run_tests(Values)
