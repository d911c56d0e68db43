"""The read at the prompt: one character after whitespace, through a file or a pipe. End of input or
a failed read ends the wait; whatever follows the character stays for the next reader of the same
input, as in `(counter-report; cat) < file`; command-line arguments change nothing."""

import os
import subprocess
import tempfile
import unittest

import support

CASES = [
    # name, arguments, input, how the input arrives, what the next reader gets
    ("end of input", [], b"", "file", b""),
    ("end of input after whitespace lines", [], b"\n \t\n\r\n", "pipe", b""),
    ("a lone character", [], b"x", "file", b""),
    ("the rest of the line stays", [], b"x rest\nnext line\n", "file", b" rest\nnext line\n"),
    ("whitespace lines first", [], b"\n  \t\n\v\f\r\n  x y\nnext\n", "file", b" y\nnext\n"),
    ("whitespace lines first, piped", [], b"\n  \t\n\v\f\r\n  x y\nnext\n", "pipe", b" y\nnext\n"),
    ("one byte of a multibyte character", [], "å!".encode(), "pipe", b"\xa5!"),
    ("arguments change nothing", ["--help", "-", "x", ""], b"y z\n", "pipe", b" z\n"),
    ("input closed", [], None, "closed", None),
    ("a read that fails", [], None, "directory", None),
]


class Input(unittest.TestCase):
    def test_input_cases(self):
        for name, args, data, arrival, rest in CASES:
            with self.subTest(name):
                result, next_reader_got = run_with_input(args, data, arrival)
                self.assertEqual(result.stdout, support.LONE_RUN)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)
                self.assertEqual(next_reader_got, rest)


def close_stdin():
    os.close(0)


def run_with_input(args, data, arrival):
    """Runs the program, then cat on the same input; returns the run and what cat got."""
    env = support.environment(ARGS.probe_dir)
    if arrival == "closed":
        return support.run(ARGS.program, env, args, stdin=subprocess.DEVNULL, preexec_fn=close_stdin), None
    if arrival == "directory":
        with tempfile.TemporaryDirectory() as folder:
            descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            try:
                return support.run(ARGS.program, env, args, stdin=descriptor), None
            finally:
                os.close(descriptor)

    if arrival == "file":
        file = tempfile.TemporaryFile()
        file.write(data)
        file.seek(0)
        descriptor = os.dup(file.fileno())
        file.close()
    else:
        descriptor, writer = os.pipe()
        os.write(writer, data)
        os.close(writer)
    try:
        result = support.run(ARGS.program, env, args, stdin=descriptor)
        cat = subprocess.run(
            ["cat"], stdin=descriptor, capture_output=True, timeout=support.GUARD_SECONDS, check=True
        )
    finally:
        os.close(descriptor)
    return result, cat.stdout


if __name__ == "__main__":
    parser = support.argument_parser()
    parser.add_argument("--probe-dir", required=True)
    ARGS = parser.parse_args()
    support.run_tests(Input)
