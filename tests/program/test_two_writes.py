"""With stdout a pipe, the whole output reaches it in exactly two writes: "Program start\\n", flushed on
its own, and the rest, flushed when the read at the prompt waits. Seen with strace, when it can run."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import support
from support import runs


class TwoWrites(unittest.TestCase):
    def test_output_reaches_a_pipe_in_two_writes(self):
        env_settings = {
            # LeakSanitizer cannot run under a tracer; the other sanitizers still do.
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
        }
        with tempfile.TemporaryDirectory() as folder, support.private_scope("two-writes") as scope:
            trace = os.path.join(folder, "trace")
            result = subprocess.run(
                [STRACE, "-f", "-qq", "-e", "trace=write", "-s", "4096", "-o", trace, "--", *support.command(ARGS.program)],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=support.environment(ARGS.library_dir, TAVROLIN_SCOPE=scope, **env_settings),
                timeout=support.GUARD_SECONDS,
            )
            with open(trace) as file:
                lines = file.read().splitlines()
        self.assertEqual(result.stdout, support.LONE_RUN)
        self.assertEqual(result.returncode, 0, result.stderr)
        write_to_stdout = re.compile(r"\bwrite\(1, .*\)\s+= (\d+)$")
        sizes = [int(match.group(1)) for match in map(write_to_stdout.search, lines) if match]
        first_line = len(b"Program start\n")
        self.assertEqual(sizes, [first_line, len(support.LONE_RUN) - first_line], "\n".join(lines))


def strace_or_skip():
    strace = shutil.which("strace")
    if strace is None:
        runs.end_for_want_of(runs.install_hint("strace", "strace"))
    check = subprocess.run(
        [strace, "-o", os.devnull, "true"], capture_output=True, timeout=support.GUARD_SECONDS
    )
    if check.returncode != 0:
        runs.end_for_want_of("strace cannot trace here: " + check.stderr.decode(errors="replace").strip())
    return strace


if __name__ == "__main__":
    parser = support.argument_parser()
    parser.add_argument("--library-dir", required=True)
    ARGS = parser.parse_args()
    STRACE = strace_or_skip()
    support.run_tests(TwoWrites)
