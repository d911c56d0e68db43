"""When stdout cannot be written, the run still goes to its end (every library call, the read at the
prompt), then fails with status 1 and one line on stderr naming the write's error, also when the read
at the prompt fails too."""

import errno
import os
import subprocess
import tempfile
import unittest

import support

CASES = [
    # name, where stdout goes, what stdin is, the error the program must name
    ("a full device", "/dev/full", "pipe", errno.ENOSPC),
    ("closed", "closed", "pipe", errno.EBADF),
    ("a reader gone before the first write", "pipe without reader", "pipe", errno.EPIPE),
    ("a reader gone after the first line", "reader leaving after the first line", "pipe", errno.EPIPE),
    # The read fails too (EISDIR), right after the write failed.
    ("a reader gone after the first line, stdin a directory", "reader leaving after the first line", "directory",
     errno.EPIPE),
]


class WriteErrors(unittest.TestCase):
    def test_failed_output_is_reported_after_the_whole_run(self):
        for name, destination, stdin_kind, error in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                log = os.path.join(folder, "calls")
                if stdin_kind == "directory":
                    input_read = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
                else:
                    input_read, input_write = os.pipe()
                    os.write(input_write, b"x rest")
                    os.close(input_write)
                env = support.environment(ARGS.probe_dir, PROBE_CALL_LOG=log)
                try:
                    returncode, stderr = self.run_with_stdout(destination, input_read, env, folder)
                    rest = support.read_available(input_read) if stdin_kind == "pipe" else None
                finally:
                    os.close(input_read)
                with open(log, "rb") as file:
                    calls = file.read()
                words = support.runs.error_text(ARGS.program, error)
                self.assertEqual(stderr, b"counter-report: write error: %s\n" % words.encode())
                self.assertEqual(returncode, 1)
                self.assertEqual(calls, support.CALLS_OF_A_RUN)
                if stdin_kind == "pipe":
                    self.assertEqual(rest, b" rest", "the read at the prompt took one character")

    def run_with_stdout(self, destination, stdin, env, folder):
        if destination == "reader leaving after the first line":
            return self.run_with_reader_leaving(stdin, env, folder)
        if destination == "closed":
            result = support.run(
                ARGS.program, env, stdin=stdin, stdout=subprocess.DEVNULL, preexec_fn=lambda: os.close(1)
            )
        elif destination == "pipe without reader":
            output_read, output_write = os.pipe()
            os.close(output_read)
            try:
                result = support.run(ARGS.program, env, stdin=stdin, stdout=output_write)
            finally:
                os.close(output_write)
        else:
            with open(destination, "wb") as device:
                result = support.run(ARGS.program, env, stdin=stdin, stdout=device)
        return result.returncode, result.stderr

    def run_with_reader_leaving(self, stdin, env, folder):
        """The reader takes "Program start\\n" while the first call waits, then goes away: the first
        write succeeds and the rest fails."""
        gates = support.make_gates(folder)
        output_read, output_write = os.pipe()
        process = subprocess.Popen(
            support.command(ARGS.program),
            stdin=stdin,
            stdout=output_write,
            stderr=subprocess.PIPE,
            env=dict(env, PROBE_GATE_DIR=folder),
        )
        os.close(output_write)
        try:
            first_gate = support.open_gate(gates[0], process)
            self.assertEqual(support.read_available(output_read), b"Program start\n")
            os.close(output_read)
            output_read = None
            os.close(first_gate)
            for gate in gates[1:]:
                os.close(support.open_gate(gate, process))
            _, stderr = process.communicate(timeout=support.GUARD_SECONDS)
            return process.returncode, stderr
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
            if output_read is not None:
                os.close(output_read)


if __name__ == "__main__":
    parser = support.argument_parser()
    parser.add_argument("--probe-dir", required=True)
    ARGS = parser.parse_args()
    support.run_tests(WriteErrors)
