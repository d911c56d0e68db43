"""When stdout cannot be written, the run still goes to its end (every library call, the read at the
prompt), then fails with status 1 and one line on stderr naming the error."""

import errno
import os
import subprocess
import tempfile
import unittest

import support

CASES = [
    # name, where stdout goes, the error the program must name
    ("a full device", "/dev/full", errno.ENOSPC),
    ("closed", "closed", errno.EBADF),
    ("a reader that went away", "pipe without reader", errno.EPIPE),
]


class WriteErrors(unittest.TestCase):
    def test_failed_output_is_reported_after_the_whole_run(self):
        for name, destination, error in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                log = os.path.join(folder, "calls")
                input_read, input_write = os.pipe()
                os.write(input_write, b"x rest")
                os.close(input_write)
                try:
                    result = run_with_stdout(destination, input_read, support.environment(ARGS.probe_dir, PROBE_CALL_LOG=log))
                    rest = support.read_available(input_read)
                finally:
                    os.close(input_read)
                with open(log, "rb") as file:
                    calls = file.read()
                self.assertEqual(result.stderr, b"counter-report: write error: %s\n" % os.strerror(error).encode())
                self.assertEqual(result.returncode, 1)
                self.assertEqual(calls, support.CALLS_OF_A_RUN)
                self.assertEqual(rest, b" rest", "the read at the prompt took one character")


def run_with_stdout(destination, stdin, env):
    if destination == "closed":
        return support.run(ARGS.program, env, stdin=stdin, stdout=subprocess.DEVNULL, preexec_fn=lambda: os.close(1))
    if destination == "pipe without reader":
        output_read, output_write = os.pipe()
        os.close(output_read)
        try:
            return support.run(ARGS.program, env, stdin=stdin, stdout=output_write)
        finally:
            os.close(output_write)
    with open(destination, "wb") as device:
        return support.run(ARGS.program, env, stdin=stdin, stdout=device)


if __name__ == "__main__":
    parser = support.argument_parser()
    parser.add_argument("--probe-dir", required=True)
    ARGS = parser.parse_args()
    support.run_tests(WriteErrors)
