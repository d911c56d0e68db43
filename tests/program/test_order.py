"""Within a line, the value is obtained before any of the line's text goes to the output: each call
of the probe library marks the output stream, so the mark must come before its line's label."""

import unittest

import support


class OrderWithinALine(unittest.TestCase):
    def test_each_call_comes_before_its_line(self):
        result = support.run(ARGS.program, support.environment(ARGS.probe_dir, PROBE_MARK_OUTPUT="1"))
        self.assertEqual(
            result.stdout,
            b"Program start\n"
            b"SharedCounter->(0)\n"
            b"[IncSharedCounter]IncSharedCounter()->(1)\n"
            b"[IncSharedCounter]IncSharedCounter()->(2)\n"
            b"[GetSharedCounter]GetSharedCounter()->(2)\n"
            b"[IncNonSharedCounter]IncNonSharedCounter->(1)\n"
            b"SharedCounter->(2)\n"
            b"afslutter - tast tegn og retur ",
        )
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)


if __name__ == "__main__":
    parser = support.argument_parser()
    parser.add_argument("--probe-dir", required=True)
    ARGS = parser.parse_args()
    support.run_tests(OrderWithinALine)
