#!/usr/bin/env python3
"""A herd: thousands of runs of counter-report started at once in one counter scope beside a run that
holds it, all held at their prompt until every one has reached it, then all let go at once. Every run
joins and leaves without a line and with status 0, the users count is exact, no increment is lost or
repeated, and the last to leave removes the object and its semaphore set. (bench/run starts herds
with no holder, which all wait for one first user, and measures them.)

Usage: see support.py.
"""

import collections
import fcntl
import os
import re
import resource
import select
import signal
import sys
import time
import unittest

import support  # first: it puts tests/ on the module path
from runs import EMULATOR, GUARD_SECONDS, LABELS, LONE_RUN, PROMPT, Scope, WaitingRun, command
from support import options, users_count, users_set

START = b"Program start\n"
# The rest of a run's output, which it writes in one write, as it writes its first line in another:
# each of less than PIPE_BUF bytes, so that in a pipe shared by all runs neither is split by another's.
REST = re.compile(b"".join(re.escape(label) + rb"(-?\d+)\)\n" for label in LABELS) + re.escape(PROMPT))


def pipe_above_standard_streams():
    """A pipe neither of whose ends is 0, 1 or 2 (one of which a test run without standard input, say,
    may have closed), which the children would overwrite as they take their own."""
    ends = []
    for fd in os.pipe():
        ends.append(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3))
        os.close(fd)
    return ends


class HerdOfRuns:
    """count runs of argv, forked first, each waiting on a start pipe, then let go into exec at once by
    its close. All share one pipe as standard input, one as standard output and one as standard
    error, so that the test keeps a few descriptors whatever the count; closing the input lets them
    all go past their prompt at once."""

    def __init__(self, argv, env, count):
        self.statuses = {}
        # What the runs wrote, chunk by chunk, and the prompts in it so far.
        self.output_chunks, self.errors_chunks, self.prompts, self.tail = [], [], 0, b""
        start_read, start_write = pipe_above_standard_streams()
        input_read, self.input = pipe_above_standard_streams()
        self.output_fd, output_write = pipe_above_standard_streams()
        self.errors_fd, errors_write = pipe_above_standard_streams()
        self.pids = []
        try:
            for _ in range(count):
                pid = os.fork()
                if pid == 0:
                    self.child(argv, env, start_read, start_write, input_read, output_write, errors_write)
                self.pids.append(pid)
        except BaseException:
            self.kill()
            raise
        finally:
            for fd in (start_read, input_read, output_write, errors_write):
                os.close(fd)
            # The release: every child's read of the start pipe ends.
            os.close(start_write)

    @staticmethod
    def child(argv, env, start_read, start_write, input_read, output_write, errors_write):
        # The pipes' descriptors are closed on exec; those that dup2 makes are kept.
        try:
            os.close(start_write)
            os.dup2(input_read, 0)
            os.dup2(output_write, 1)
            os.dup2(errors_write, 2)
            if os.read(start_read, 1) == b"":
                os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)

    def output(self):
        return b"".join(self.output_chunks)

    def errors(self):
        return b"".join(self.errors_chunks)

    def count_prompts(self, chunk):
        """Counts the prompts that a chunk completes, with the end of the chunks before it."""
        seen = self.tail + chunk
        self.prompts += seen.count(PROMPT)
        self.tail = seen[-(len(PROMPT) - 1):]

    def read(self, timeout):
        """Reads what the runs have written and reaps those that have ended; False once both pipes have
        ended."""
        open_fds = [fd for fd in (self.output_fd, self.errors_fd) if fd is not None]
        if open_fds:
            for fd in select.select(open_fds, [], [], timeout)[0]:
                chunk = os.read(fd, 65536)
                if fd == self.output_fd:
                    self.output_chunks.append(chunk)
                    self.count_prompts(chunk)
                else:
                    self.errors_chunks.append(chunk)
                if not chunk:
                    os.close(fd)
                    if fd == self.output_fd:
                        self.output_fd = None
                    else:
                        self.errors_fd = None
        while len(self.statuses) < len(self.pids):
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid == 0:
                break
            self.statuses[pid] = os.waitstatus_to_exitcode(status)
        return bool(open_fds)

    def let_go(self):
        os.close(self.input)
        self.input = None

    def run_until(self, done, what):
        deadline = time.monotonic() + GUARD_SECONDS
        while not done():
            if time.monotonic() > deadline:
                raise AssertionError("no %s within %d s: %d prompts, %d runs ended, stderr: %r"
                                     % (what, GUARD_SECONDS, self.prompts, len(self.statuses), self.errors()[:2000]))
            self.read(0.1)

    def kill(self):
        for pid in self.pids:
            if pid not in self.statuses:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for pid in self.pids:
            if pid not in self.statuses:
                self.statuses[pid] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        for fd in (self.input, self.output_fd, self.errors_fd):
            if fd is not None:
                os.close(fd)
        self.input = self.output_fd = self.errors_fd = None


def allow_processes(count):
    """Raises the soft process limit to the hard one if it could stop count runs beside the rest."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    if soft != resource.RLIM_INFINITY and soft < 2 * count and soft < hard:
        resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))


class Herd(unittest.TestCase):
    # Each run under an emulator is a whole emulated process, and under the sanitizers one with their
    # shadow memory and start-up: fewer of them at once there.
    RUNS, EMULATED_RUNS, SANITIZED_RUNS = 4000, 50, 400
    # Where the object lives does not change how a herd shares it.
    PLACES = ("shm",)
    maxDiff = None

    def size(self):
        if EMULATOR:
            return self.EMULATED_RUNS
        if any(flag.startswith("-fsanitize=") for flag in options.cflags):
            return self.SANITIZED_RUNS
        return self.RUNS

    def test_runs_started_at_once_share_one_counter_and_leave_nothing(self):
        count = self.size()
        allow_processes(count)
        # A run holds the counter first, so that every run of the herd joins as a later user, which never
        # waits: all waiting at once for one first user would write the waiting notice wherever the
        # machine cannot run that user within a second, as the notice is meant to.
        with Scope(self.id()) as scope, WaitingRun(command(options.program), scope.env()) as holder:
            self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
            started = time.monotonic()
            herd = HerdOfRuns(command(options.program), scope.env(), count)
            try:
                # Every run has made its increments and waits before any of them is let go.
                herd.run_until(lambda: herd.prompts + len(herd.statuses) >= count, "prompt from every run")
                at_prompt = herd.prompts
                users_at_prompt = users_count(scope.path())
                herd.let_go()
                herd.run_until(lambda: not herd.read(0.1) and len(herd.statuses) == count, "end of every run")
            finally:
                herd.kill()
            elapsed = time.monotonic() - started

            # No line, of any kind; a count of each kind says what went wrong where there are some.
            lines = herd.errors().decode(errors="replace").replace(scope.path(), "<object>").splitlines()
            self.assertEqual(dict(collections.Counter(lines)), {})
            self.assertEqual(collections.Counter(herd.statuses.values()), {0: count})
            self.assertEqual(at_prompt, count)
            self.assertEqual(users_at_prompt, count + 1)
            # Two writes per run, none split: the first lines, and the reports whole.
            output = herd.output()
            self.assertEqual(output.count(START), count)
            rest = output.replace(START, b"")
            reports = [[int(value) for value in match.groups()] for match in REST.finditer(rest)]
            self.assertEqual(REST.sub(b"", rest), b"")
            self.assertEqual(len(reports), count)
            increments = support.increments_of(self, reports)
            # The holder made 1 and 2.
            self.assertEqual(sorted(increments), list(range(3, 2 * count + 3)))
            self.assertEqual(users_count(scope.path()), 1)
            self.assertEqual(holder.finish(), (0, LONE_RUN, b""))
        # The last to leave removed the object and the set that counted its users.
        self.assertFalse(os.path.lexists(scope.path()))
        self.assertIsNone(users_set(scope.path()))
        print("%d runs started at once beside a holder, held at their prompt and let go at once in %.1f s"
              % (count, elapsed))

if __name__ == "__main__":
    support.main(sys.modules[__name__])
