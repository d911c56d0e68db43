#!/usr/bin/env python3
"""The shared counter's lifetime between processes: runs at once share it, the last user to leave
removes the object and the next run starts from 0, the start-up lock makes a run wait or give up,
and loading and unloading the library give back what they took.

Usage: see support.py.
"""

import collections
import contextlib
import os
import re
import select
import subprocess
import sys
import time
import unittest

import support  # first: it puts tests/ on the module path
import runs
from runs import GUARD_SECONDS, LONE_RUN, Scope, WaitingRun, command, outcome, read_line, report, report_values, run_to_end, wait_until
from support import refusing_command, SECOND_RUN, REFUSED, GIVE_UP_SECONDS, object_value, make_object_file, gate_held, has_mapped, snapshot, page_size, write_counter, options


class TwoRunsAtOnce(unittest.TestCase):
    def test_second_run_continues_from_the_first(self):
        with Scope(self.id()) as scope, WaitingRun(command(options.program), scope.env()) as first:
            self.assertEqual(first.wait_for_prompt(), LONE_RUN)
            second = run_to_end(command(options.program), scope.env())
            self.assertEqual(outcome(second), (0, SECOND_RUN, b""))
            self.assertEqual(first.finish(), (0, LONE_RUN, b""))


class FreshStart(unittest.TestCase):
    def test_last_run_to_end_removes_the_object(self):
        with Scope(self.id()) as scope:
            with WaitingRun(command(options.program), scope.env()) as first:
                self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                with WaitingRun(command(options.program), scope.env()) as second:
                    self.assertEqual(second.wait_for_prompt(), SECOND_RUN)
                    self.assertEqual(first.finish(), (0, LONE_RUN, b""))
                    # The first has left; the second still uses the object.
                    self.assertEqual(object_value(scope.path()), (4, True, page_size()))
                    self.assertEqual(support.users_count(scope.path()), 1)
                    self.assertEqual(second.finish(), (0, SECOND_RUN, b""))
            # The object goes with its set.
            self.assertFalse(os.path.lexists(scope.path()))
            self.assertIsNone(support.users_count(scope.path()))
            later = run_to_end(command(options.program), scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))
            self.assertFalse(os.path.lexists(scope.path()))
            self.assertIsNone(support.users_count(scope.path()))

    def test_killed_runs_leave_no_state_behind(self):
        with Scope(self.id()) as scope:
            with WaitingRun(command(options.program), scope.env()) as first:
                self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                with WaitingRun(command(options.program), scope.env()) as second:
                    self.assertEqual(second.wait_for_prompt(), SECOND_RUN)
                    first.kill()
                    # The kernel took the killed run's share back; the counter lives on while the second
                    # run still has the library loaded.
                    self.assertEqual(support.users_count(scope.path()), 1)
                    third = run_to_end(command(options.program), scope.env())
                    self.assertEqual(third.stdout, report(4, 5, 6, 6, 1, 6))
                    second.kill()
            # A killed last user leaves the object, holding its last value, and its set, counting none;
            # the next run starts over with both, and removes them.
            self.assertEqual(object_value(scope.path()), (6, True, page_size()))
            self.assertEqual(support.users_count(scope.path()), 0)
            later = run_to_end(command(options.program), scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))
            self.assertFalse(os.path.lexists(scope.path()))
            self.assertIsNone(support.users_count(scope.path()))


class StartUpLock(unittest.TestCase):
    def notice(self, path):
        return b"tavrolin: %s: waiting: another process holds its start-up lock\n" % path.encode()

    def test_run_waits_while_another_process_holds_the_lock(self):
        with Scope(self.id()) as scope, contextlib.ExitStack() as held:
            make_object_file(scope.path())
            held.enter_context(gate_held(scope.path()))
            with WaitingRun(command(options.program), scope.env()) as run:
                # It says why it waits, after about a second, having written nothing.
                self.assertEqual(read_line(run.process.stderr, "the notice"), self.notice(scope.path()))
                self.assertEqual(select.select([run.process.stdout], [], [], 0)[0], [])
                held.close()
                # Once the holder has let go, the run goes on; the object had no users: it counts from 0.
                self.assertEqual(run.wait_for_prompt(), LONE_RUN)
                self.assertEqual(run.finish(), (0, LONE_RUN, b""))

    def test_run_gives_up_while_the_lock_stays_held(self):
        messages = [b"waiting: another process holds its start-up lock",
                    b"gave up after %d s: another process holds its start-up lock; end the processes that use it "
                    b"(fuser -v lists them)" % GIVE_UP_SECONDS]
        with Scope(self.id()) as scope:
            make_object_file(scope.path())
            before = snapshot(scope.path())
            with gate_held(scope.path()):
                started = time.monotonic()
                completed = run_to_end(command(options.program), scope.env())
                waited = time.monotonic() - started
            # It gives up once it has waited its ten seconds, not before.
            self.assertGreaterEqual(waited, GIVE_UP_SECONDS)
            expected = b"".join(b"tavrolin: %s: %s\n" % (scope.path().encode(), message) for message in messages)
            self.assertEqual(outcome(completed), (REFUSED, b"", expected))
            self.assertEqual(snapshot(scope.path()), before)
            # Nothing is left that blocks the next run.
            later = run_to_end(command(options.program), scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))

    def test_leaving_run_leaves_the_object_when_it_cannot_have_the_lock(self):
        with Scope(self.id()) as scope, WaitingRun(command(options.program), scope.env()) as run:
            self.assertEqual(run.wait_for_prompt(), LONE_RUN)
            with gate_held(scope.path()):
                left = b"tavrolin: %s: left in place: another process holds its start-up lock\n"
                self.assertEqual(run.finish(), (0, LONE_RUN, left % scope.path().encode()))
            self.assertEqual(object_value(scope.path()), (2, True, page_size()))
            later = run_to_end(command(options.program), scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))
            self.assertFalse(os.path.lexists(scope.path()))


class ManyRunsAtOnce(unittest.TestCase):
    RUNS = 64

    def test_no_increment_lost_or_repeated(self):
        with Scope(self.id()) as scope, contextlib.ExitStack() as stack:
            runs = [stack.enter_context(WaitingRun(command(options.program), scope.env())) for _ in range(self.RUNS)]
            # Every run has made its increments and waits before any of them is released: one share each.
            for run in runs:
                run.wait_for_prompt()
            self.assertEqual(support.users_count(scope.path()), self.RUNS)
            reports = []
            for run in runs:
                status, stdout, stderr = run.finish()
                self.assertEqual((status, support.without_start_notices(stderr, scope.path())), (0, b""))
                reports.append(report_values(stdout))
            increments = support.increments_of(self, reports)
            self.assertEqual(sorted(increments), list(range(1, 2 * self.RUNS + 1)))
            self.assertFalse(os.path.lexists(scope.path()))
            self.assertIsNone(support.users_count(scope.path()))


class Contention(unittest.TestCase):
    PROCESSES, THREADS, INCREMENTS = 4, 4, 250000
    # The runtime directory plays no part in counting.
    PLACES = ("shm",)

    def test_no_increment_is_lost_between_processes_and_threads(self):
        with Scope(self.id()) as scope, WaitingRun(command(options.program), scope.env()) as holder:
            self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
            with contextlib.ExitStack() as stack:
                users = [
                    stack.enter_context(
                        WaitingRun(command(options.user_tool, "increments", str(self.THREADS), str(self.INCREMENTS)), scope.env())
                    )
                    for _ in range(self.PROCESSES)
                ]
                # All have the counter before any starts, so that they increment at the same time.
                for user in users:
                    wait_until(lambda: has_mapped(user.pid, scope.path()), "the object to be mapped", user)
                started = time.monotonic()
                for user in users:
                    user.process.stdin.write(b"g")
                    user.process.stdin.flush()
                results = [user.finish(answer=None) for user in users]
                elapsed = time.monotonic() - started
            total = self.PROCESSES * self.THREADS * self.INCREMENTS
            for status, _, stderr in results:
                self.assertEqual((status, stderr), (0, b""))
            # The last value read, after every increment, is the holder's two plus all of them.
            self.assertEqual(max(int(stdout) for _, stdout, _ in results), 2 + total)
            later = run_to_end(command(options.program), scope.env())
            n = 2 + total
            self.assertEqual(outcome(later), (0, report(n, n + 1, n + 2, n + 2, 1, n + 2), b""))
            self.assertEqual(holder.finish(), (0, LONE_RUN, b""))
            print(
                "%d processes x %d threads x %d increments = %d increments in %.2f s, none lost"
                % (self.PROCESSES, self.THREADS, self.INCREMENTS, total, elapsed)
            )


class OverlappingStartsAndEnds(unittest.TestCase):
    STREAMS, RUNS = 8, 250
    # How the runs make the object: unnamed files here, and set up under temporary names where those
    # fail (OverlappingStartsWithoutUnnamedFiles, which needs a seccomp filter).
    MAKING = ("unnamed files",)
    # Runs one program after another, as long as the test asks: "$@" is the program's argv.
    LOOP = 'n=$1; shift; i=0; while [ "$i" -lt "$n" ]; do "$@"; i=$((i + 1)); done'

    def test_processes_alive_at_once_share_one_object(self):
        # Each run checks, as it starts and as it ends, that the name leads to the object it has mapped;
        # so any two runs alive at the same time have the same object. With few alive at a time, the
        # last user's removal often meets a start, and so do two runs that make the object at once: also
        # where each sets one up under a temporary name, whose renaming must not replace the other's.
        for making in self.MAKING:
            with self.subTest(making), Scope(self.id() + "-" + making.replace(" ", "-")) as scope:
                prefix = refusing_command(self, "tmpfile") if making == "renamed files" else []
                run = prefix + command(options.user_tool, "identity", scope.path())
                started = time.monotonic()
                streams = [
                    subprocess.Popen(
                        ["/bin/sh", "-c", self.LOOP, "sh", str(self.RUNS), *run],
                        stdin=subprocess.DEVNULL,
                        stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        env=scope.env(),
                    )
                    for _ in range(self.STREAMS)
                ]
                results = [stream.communicate(timeout=GUARD_SECONDS * 4) for stream in streams]
                elapsed = time.monotonic() - started
                stderrs = [support.without_start_notices(stderr, scope.path()) for _, stderr in results]
                self.assertEqual(stderrs, [b""] * self.STREAMS)
                lines = [line for stdout, _ in results for line in stdout.decode().splitlines()]
                self.assertEqual(len(lines), self.STREAMS * self.RUNS)
                self.assertEqual([line for line in lines if not line.startswith("same ")], [])
                # Neither the object nor a temporary name of it is left, nor its set.
                name = os.path.basename(scope.path())
                self.assertEqual([left for left in os.listdir(os.path.dirname(scope.path())) if left.startswith(name)], [])
                self.assertIsNone(support.users_count(scope.path()))
                objects = collections.Counter(line.split()[1] for line in lines)
                print(
                    "%s: %d runs in %d streams at once in %.2f s, each with the object its name led to as it"
                    " started and as it ended; %d objects made one after another"
                    % (making, len(lines), self.STREAMS, elapsed, len(objects))
                )


class OverlappingStartsWithoutUnnamedFiles(OverlappingStartsAndEnds):
    MAKING = ("renamed files",)


class DlopenCycles(unittest.TestCase):
    CYCLES = 1000

    def test_library_stays_loaded_after_dlclose(self):
        """The library is marked to stay loaded (-z nodelete), whatever dlclose does with other libraries
        (glibc unloads them, musl never does): another thread could be forking while it unloads, and the
        C library would run the fork handlers of a library gone. All the cycles are one user, which keeps
        one share and one mapping until the exit, and no descriptor."""
        # With a run waiting, the cycles continue its counter; alone, each cycle starts from 0 where
        # it attaches afresh.
        for beside_a_run in (False, True):
            with self.subTest(beside_a_run=beside_a_run), Scope("%s-%s" % (self.id(), beside_a_run)) as scope:
                with contextlib.ExitStack() as stack:
                    base, others = 0, 0
                    if beside_a_run:
                        holder = stack.enter_context(WaitingRun(command(options.program), scope.env()))
                        self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
                        base, others = 2, 1
                    cycles = stack.enter_context(
                        WaitingRun(command(options.dlopen_tool, options.library, str(self.CYCLES)), scope.env())
                    )
                    figures = read_line(cycles.process.stdout, "the figures of the cycles").decode()
                    self.assertTrue(figures, cycles.process.stderr.read() if not figures else "")
                    self.assertEqual(read_line(cycles.process.stdout, "ready"), b"ready\n", figures)
                    pattern = r"first (-?\d+) last (-?\d+) descriptors before (\d+) after (\d+) mapped (\d+) errno changed (\d+)\n"
                    first, last, before, after, mapped, errno_changed = map(int, re.fullmatch(pattern, figures).groups())
                    # Neither the increments nor leaving at an unload change the program's errno.
                    self.assertEqual(errno_changed, 0, figures)
                    self.assertEqual((first, last), (base + 1, base + self.CYCLES), figures)
                    self.assertEqual(after, before, "no descriptor kept: " + figures)
                    self.assertEqual(mapped, 1, figures)
                    with open("/proc/%d/maps" % cycles.pid) as maps:
                        object_mappings = [line for line in maps if line.rstrip("\n").endswith(" " + scope.path())]
                    self.assertEqual(len(object_mappings), 1, object_mappings)
                    self.assertEqual(support.users_count(scope.path()), others + 1)

                    # Still loaded, the process still counts as a user.
                    later = run_to_end(command(options.program), scope.env())
                    n = base + self.CYCLES
                    self.assertEqual(outcome(later), (0, report(n, n + 1, n + 2, n + 2, 1, n + 2), b""))
                    if beside_a_run:
                        self.assertEqual(holder.finish(), (0, LONE_RUN, b""))
                    self.assertTrue(os.path.lexists(scope.path()))
                    self.assertEqual(support.users_count(scope.path()), 1)
                    status, _, stderr = cycles.finish()
                    self.assertEqual((status, stderr), (0, b""))
                    self.assertFalse(os.path.lexists(scope.path()))
                    self.assertIsNone(support.users_count(scope.path()))

    def test_fork_while_another_thread_unloads(self):
        """One thread forks all the while another loads and unloads the library: no crash, no hang, no
        line, every child ends cleanly. A round crashed in 2 of 3 tries where the library could unload:
        three rounds."""
        for attempt in range(3):
            with Scope("%s-%d" % (self.id(), attempt)) as scope:
                argv = command(options.dlopen_tool, options.library, "3000", "forking")
                env = scope.env(ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))
                try:
                    completed = run_to_end(argv, env)
                except subprocess.TimeoutExpired:
                    self.fail("still running after %d s: a fork waits on a library that unloads" % GUARD_SECONDS)
                self.assertEqual((completed.returncode, completed.stderr), (0, b""))
                lines = completed.stdout.decode().splitlines()
                self.assertEqual(len(lines), 3, lines)
                children, clean = map(int, re.fullmatch(r"children (\d+) clean (\d+)", lines[1]).groups())
                self.assertGreaterEqual(children, 200)
                self.assertEqual(clean, children)
                self.assertFalse(os.path.lexists(scope.path()))


class Wrap(unittest.TestCase):
    def test_counter_wraps_from_the_largest_value_to_the_smallest(self):
        with Scope(self.id()) as scope, WaitingRun(command(options.program), scope.env()) as holder:
            self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
            write_counter(scope.path(), 2**31 - 2)
            later = run_to_end(command(options.program), scope.env())
            low = -(2**31)
            self.assertEqual(outcome(later), (0, report(2**31 - 2, 2**31 - 1, low, low, 1, low), b""))
            self.assertEqual(holder.finish(), (0, LONE_RUN, b""))


class RemovedWhileInUse(unittest.TestCase):
    def test_run_that_outlived_its_object_leaves_the_next_one_alone(self):
        # A run started once the name is gone makes an object of its own, and a set where there is none.
        cases = [
            # A logout manager that removes the user's IPC objects (logind's RemoveIPC=) takes the name
            # and the set from under the first run, which ends while the second runs: it finds its set
            # gone, and says nothing.
            ("the name and the set", True),
            # Someone removes the name alone: the second joins the first's set. It ends first and leaves
            # its object, as the first still counts; the first ends as the last user of the set, its own
            # object without a name, the name leading to the second's, which it must not remove.
            ("the name alone", False),
        ]
        for name, set_removed in cases:
            with self.subTest(name), Scope("%s-%s" % (self.id(), name.replace(" ", "-"))) as scope, \
                    WaitingRun(command(options.program), scope.env()) as first:
                self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                os.unlink(scope.path())
                if set_removed:
                    runs.remove_users_set(scope.path())
                with WaitingRun(command(options.program), scope.env()) as second:
                    self.assertEqual(second.wait_for_prompt(), LONE_RUN)
                    third = run_to_end(command(options.program), scope.env())
                    self.assertEqual(outcome(third), (0, SECOND_RUN, b""))
                    if set_removed:
                        self.assertEqual(first.finish(), (0, LONE_RUN, b""))
                        self.assertEqual(object_value(scope.path()), (4, True, page_size()))
                    self.assertEqual(second.finish(), (0, LONE_RUN, b""))
                if not set_removed:
                    self.assertEqual(first.finish(), (0, LONE_RUN, b""))
                    self.assertTrue(os.path.lexists(scope.path()), "the first run removed the second's object")
                    self.assertEqual(object_value(scope.path()), (4, True, page_size()))
                    later = run_to_end(command(options.program), scope.env())
                    self.assertEqual(outcome(later), (0, LONE_RUN, b""))
                self.assertFalse(os.path.lexists(scope.path()))
                self.assertIsNone(support.users_count(scope.path()))


if __name__ == "__main__":
    support.main(sys.modules[__name__])
