"""An interactive run on a terminal (a pseudo-terminal here): the prompt shows before anything is
typed, lines of whitespace do not end the wait, a character and Enter do, with status 0."""

import os
import subprocess
import unittest

import support


def as_on_terminal(text):
    return text.replace(b"\n", b"\r\n")


class Terminal(unittest.TestCase):
    def test_interactive_run(self):
        master, slave = os.openpty()
        process = subprocess.Popen(
            support.command(ARGS.program),
            stdin=slave,
            stdout=slave,
            stderr=subprocess.PIPE,
            env=support.environment(ARGS.probe_dir),
        )
        try:
            shown = support.read_until(master, len(as_on_terminal(support.LONE_RUN)))
            self.assertEqual(shown, as_on_terminal(support.LONE_RUN), "shown before anything is typed")
            self.assertIsNone(process.poll(), "the program waits for its input")

            typed = [b"\n", b"  \t \n", b"x\n"]
            for line in typed:
                os.write(master, line)
            self.assertEqual(process.wait(support.GUARD_SECONDS), 0)
            self.assertEqual(process.stderr.read(), b"")
            # The terminal still holds what the program left unread: the rest of the line it ended on.
            self.assertEqual(support.read_available(slave), b"\n")

            os.close(slave)
            slave = None
            echo = as_on_terminal(b"".join(typed))
            self.assertEqual(support.read_to_end(master), echo, "nothing but the echo after the prompt")
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stderr.close()
            os.close(master)
            if slave is not None:
                os.close(slave)


if __name__ == "__main__":
    parser = support.argument_parser()
    parser.add_argument("--probe-dir", required=True)
    ARGS = parser.parse_args()
    support.run_tests(Terminal)
