#!/usr/bin/env python3
"""The library inside a host process that forks from threads, forks without the fork handlers, forks
after chroot or seteuid, execs, closes descriptors it did not open, runs a timer of its own and calls the
library from threads: the library keeps counting right and changes nothing of its host's.

Usage: see support.py.
"""

import contextlib
import ctypes
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import support  # first: it puts tests/ on the module path
import runs
from runs import GUARD_SECONDS, LONE_RUN, Scope, WaitingRun, command, outcome, read_line, report, run_to_end
from support import OTHER_UID, SECOND_RUN, gate_held, make_object_file, object_descriptors, object_value, options, \
    users_count, users_set

LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_CHILD_SUBREAPER = 36
# The library's patience when leaving, and before its notice at start-up, in seconds.
LEAVE_GIVE_UP_SECONDS = 1.0
START_NOTICE_SECONDS = 1.0


class Fork(unittest.TestCase):
    def test_forked_child_stays_a_user_after_its_parent_ends(self):
        with Scope(self.id()) as scope, WaitingRun(command(options.user_tool, "fork"), scope.env()) as parent:
            self.assertEqual(read_line(parent.process.stdout, "the child's ready"), b"ready\n")
            # The parent has ended normally, and left; the child still has the counter.
            self.assertEqual(parent.process.wait(timeout=GUARD_SECONDS), 0)
            later = run_to_end(command(options.program), scope.env())
            self.assertEqual(outcome(later), (0, report(1, 2, 3, 3, 1, 3), b""))
            parent.process.stdin.close()
            self.assertEqual(read_line(parent.process.stdout, "the child's value"), b"3\n")
            self.assertEqual(read_line(parent.process.stdout, "the child's end"), b"")
            self.assertEqual(parent.process.stderr.read(), b"")
            self.assertFalse(os.path.lexists(scope.path()))

    def test_child_of_a_program_started_with_stdout_closed_keeps_the_object_off_stdout(self):
        # A daemon started with stdout closed: a descriptor that the library opened, in the parent or for
        # the child, and kept, would be the first free one, 1, where the child's output would go into the
        # shared page and every later run be refused. Held, the parent stops once its child is out of fork.
        user = command(options.user_tool, "fork", "held")
        with Scope(self.id()) as scope, adopting_orphans() as children, \
                WaitingRun(["/bin/sh", "-c", 'exec "$@" >&-', "sh", *user], scope.env(), stdout=subprocess.DEVNULL) as parent:
            wait_until_stopped(parent)
            forked = children_of(parent.pid)
            self.assertEqual(len(forked), 1, forked)
            child = forked[0]
            for pid in (parent.pid, child):
                self.assertEqual(object_descriptors(pid, scope.path()), {}, "process %d" % pid)
                self.assertFalse(os.path.lexists("/proc/%d/fd/1" % pid), "process %d has a descriptor 1" % pid)
            os.kill(parent.pid, signal.SIGCONT)
            self.assertEqual(parent.process.wait(timeout=GUARD_SECONDS), 0)
            # The parent has left; the child holds a share of its own.
            self.assertEqual(children(), [child])
            self.assertEqual(users_count(scope.path()), 1)
            later = run_to_end(command(options.program), scope.env())
            self.assertEqual(outcome(later), (0, report(1, 2, 3, 3, 1, 3), b""))
            self.assertEqual(users_count(scope.path()), 1)
            parent.process.stdin.close()
            self.assertEqual(wait_for_pids([child]), {child: 0})
            self.assertEqual(parent.process.stderr.read(), b"")
            self.assertFalse(os.path.lexists(scope.path()))
            self.assertIsNone(users_set(scope.path()))


def without_leak_checks():
    return ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))


def process_state(pid):
    """A process's state (R, S, T, Z...) and its parent's pid, from its stat; None where it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as status:
            fields = status.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], int(fields[1])


def children_of(parent):
    """The live children of a process (pids)."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            state = process_state(int(name))
            if state is not None and state[1] == parent and state[0] != "Z":
                found.append(int(name))
    return found


def wait_until_stopped(run):
    """Waits until a run has stopped itself (SIGSTOP)."""
    runs.wait_until(lambda: (process_state(run.pid) or ("",))[0] == "T", "the run to stop", run)


@contextlib.contextmanager
def adopting_orphans():
    """Makes this process the reaper of its orphaned descendants, so that the children a test's
    program leaves behind become its own; yields a function that lists them (pids), and reaps them at
    the end."""
    if LIBC.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")

    def children():
        return children_of(os.getpid())

    try:
        yield children
    finally:
        for pid in children():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            while True:
                os.waitpid(-1, 0)
        LIBC.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def wait_for_pids(pids):
    """Waits until each of these children has ended; returns their exit statuses."""
    statuses = {}
    deadline = time.monotonic() + GUARD_SECONDS
    while len(statuses) < len(pids):
        for pid in pids:
            if pid not in statuses:
                ended, status = os.waitpid(pid, os.WNOHANG)
                if ended:
                    statuses[pid] = os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            raise AssertionError("%d children still run" % (len(pids) - len(statuses)))
        time.sleep(0.01)
    return statuses


class ForksFromThreads(unittest.TestCase):
    """Threads that fork at once: every child holds a share of the users count of its own, once, also
    after it has executed another program that uses the library; no fork leaves a descriptor in the
    parent or gives one to a child."""

    THREADS, FORKS = (4, 10) if runs.EMULATOR else (8, 50)

    def test_every_child_of_threads_that_fork_at_once_is_a_user_of_its_own(self):
        cases = [("children that stay", []), ("children that exec", command(options.user_tool, "wait"))]
        for name, children_program in cases:
            with self.subTest(name), Scope(self.id() + "-" + name) as scope, adopting_orphans() as orphans:
                children = self.THREADS * self.FORKS
                argv = command(options.user_tool, "thread-forks", str(self.THREADS), str(self.FORKS), *children_program)
                # LeakSanitizer, where built in, cannot check a child of a process with threads: it sees
                # the parent's threads, which it cannot stop.
                env = scope.env(ASAN_OPTIONS=without_leak_checks())
                with WaitingRun(argv, env) as run:
                    parent = run.process
                    lines = [read_line(parent.stdout, "a line of the parent or a child") for _ in range(children + 1)]
                    figures = [line for line in lines if line.startswith(b"children ")]
                    self.assertEqual(len(figures), 1, lines[:3])
                    self.assertEqual(lines.count(b"ready\n"), children)
                    self.assertEqual(parent.wait(timeout=GUARD_SECONDS), 0)
                    before, after = map(int, re.fullmatch(rb"children %d descriptors before (\d+) after (\d+)\n" % children,
                                                          figures[0]).groups())
                    self.assertEqual(after, before, "descriptors the forks left open in the parent")

                    # The parent has left; each child, now this process's, holds one share and no descriptor:
                    # one executed image keeps the share it took as the child, and takes none of its own.
                    pids = orphans()
                    self.assertEqual(len(pids), children)
                    self.assertEqual(users_count(scope.path()), children)
                    for pid in pids:
                        self.assertEqual(object_descriptors(pid, scope.path()), {}, "child %d" % pid)
                    # All of them count on the one counter.
                    later = run_to_end(command(options.program), scope.env())
                    n = children
                    self.assertEqual(outcome(later), (0, report(n, n + 1, n + 2, n + 2, 1, n + 2), b""))
                    self.assertEqual(users_count(scope.path()), children)

                    parent.stdin.close()
                    statuses = wait_for_pids(pids)
                    self.assertEqual(sorted(set(statuses.values())), [0])
                    self.assertEqual(runs.read_to_end(parent.stdout.fileno()), b"")
                    self.assertEqual(runs.read_to_end(parent.stderr.fileno()), b"")
                    # The last child has removed both.
                    self.assertFalse(os.path.lexists(scope.path()))
                    self.assertIsNone(users_set(scope.path()))


class ForkWithoutHandlers(unittest.TestCase):
    """_Fork runs no fork handler: the child has the parent's mapping but no share of its own, and leaves
    the share, and the object, to its parent."""

    def test_child_without_a_share_leaves_share_and_object_to_its_parent(self):
        self.assert_child_leaves_share_and_object([])

    def assert_child_leaves_share_and_object(self, arguments, prefix=(), settings=None):
        argv = [*prefix, *command(options.user_tool, "unhandled-fork", *arguments)]
        with Scope(self.id()) as scope, WaitingRun(argv, scope.env(**(settings or {}))) as parent:
            self.assertEqual(read_line(parent.process.stdout, "the child's end"), b"child ended 0\n",
                             parent.process.stderr.read() if parent.process.poll() is not None else "")
            self.assertEqual(read_line(parent.process.stdout, "ready"), b"ready\n")
            # The child has ended normally; the parent still holds its share, of the same object.
            self.assertTrue(os.path.lexists(scope.path()), "the child removed its parent's object")
            self.assertEqual(object_value(scope.path())[0], 2)
            self.assertEqual(users_count(scope.path()), 1)
            later = run_to_end(command(options.program), scope.env())
            self.assertEqual(outcome(later), (0, SECOND_RUN, b""))
            parent.process.stdin.close()
            self.assertEqual(read_line(parent.process.stdout, "the parent's value"), b"4\n")
            self.assertEqual(parent.process.wait(timeout=GUARD_SECONDS), 0)
            self.assertEqual(parent.process.stderr.read(), b"")
            self.assertFalse(os.path.lexists(scope.path()))
            self.assertIsNone(users_set(scope.path()))


class ForkWithoutHandlersAsPidOne(ForkWithoutHandlers):
    """The same where the parent is the first process of a pid namespace and its child the first of
    another: both have pid 1."""

    def test_child_without_a_share_leaves_share_and_object_to_its_parent(self):
        unshare = runs.find_tool("unshare")
        if unshare is None:
            runs.skip_for_want_of(self, runs.install_hint("unshare", "util-linux"))
        if runs.EMULATOR:
            self.skipTest("the emulator cannot unshare a pid namespace")
        probe = run_to_end([unshare, "--pid", "--fork", "true"], dict(os.environ))
        if probe.returncode != 0:
            runs.skip_for_want_of(self, "cannot make a pid namespace: %s" % probe.stderr.decode(errors="replace").strip())
        # LeakSanitizer, where built in, cannot work in the first process of a pid namespace.
        self.assert_child_leaves_share_and_object(["new-pid-namespace"], [unshare, "--pid", "--fork", "--kill-child"],
                                                  {"ASAN_OPTIONS": without_leak_checks()})


class ForkAfterPrivilegeSeparation(unittest.TestCase):
    """A daemon that gives up its privileges before it forks its workers, as privilege-separated servers
    do: after chroot into a folder without /dev/shm, its children still count; after seteuid to another
    user, whose operations on the set are refused, it and its children are quietly not counted. No line
    either way, and nothing waits."""

    CHILDREN = 4

    @contextlib.contextmanager
    def children_left_by(self, scope, *arguments):
        """Runs counter-user with arguments whose parent forks CHILDREN children that wait for the end of
        stdin, and ends. Returns to the caller once every child has said it is ready and the parent has
        ended with status 0; then ends them, and checks that each ended with status 0 and that none wrote
        anything more, on stdout or stderr."""
        with adopting_orphans() as orphans:
            # LeakSanitizer, where built in, can read neither /proc in the new root nor a process whose
            # user has changed.
            env = scope.env(ASAN_OPTIONS=without_leak_checks())
            with WaitingRun(command(options.user_tool, *arguments), env) as run:
                parent = run.process
                lines = [read_line(parent.stdout, "a line of the parent or a child") for _ in range(self.CHILDREN + 1)]
                expected = [b"children %d\n" % self.CHILDREN] + [b"ready\n"] * self.CHILDREN
                if sorted(lines) != sorted(expected):
                    self.fail("lines %r; stderr %r" % (lines, runs.read_available(parent.stderr.fileno())))
                self.assertEqual(parent.wait(timeout=GUARD_SECONDS), 0)
                pids = orphans()
                self.assertEqual(len(pids), self.CHILDREN)
                yield
                parent.stdin.close()
                self.assertEqual(sorted(set(wait_for_pids(pids).values())), [0])
                self.assertEqual(runs.read_to_end(parent.stdout.fileno()), b"")
                self.assertEqual(runs.read_to_end(parent.stderr.fileno()), b"")

    def test_children_forked_after_chroot_count(self):
        if os.geteuid() != 0:
            runs.skip_for_want_of_root(self, "change the root directory (chroot)")
        n = self.CHILDREN
        with Scope(self.id()) as scope, tempfile.TemporaryDirectory() as new_root:
            with self.children_left_by(scope, "chroot-forks", new_root, str(n)):
                # The parent has left from its new root; each child holds a share, and they all count on
                # the one counter, which holds the parent's increment and one of each child.
                self.assertEqual(users_count(scope.path()), n)
                later = run_to_end(command(options.program), scope.env())
                self.assertEqual(outcome(later), (0, report(n + 1, n + 2, n + 3, n + 3, 1, n + 3), b""))
                self.assertEqual(users_count(scope.path()), n)
            # The last child has removed the set. In its root, the object has no name, so the name may be
            # left: the next run finds no user and starts again from 0, and, the last user, removes it.
            self.assertIsNone(users_set(scope.path()))
            later = run_to_end(command(options.program), scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))
            self.assertFalse(os.path.lexists(scope.path()))
            self.assertIsNone(users_set(scope.path()))

    def test_children_forked_after_seteuid_to_another_user_end_quietly(self):
        support.skip_unless_another_user(self, "change the effective user (seteuid)")
        with Scope(self.id()) as scope:
            with self.children_left_by(scope, "seteuid-forks", str(OTHER_UID), str(self.CHILDREN)):
                # The children are not counted, and no share is left behind, whether the parent's or one
                # reserved for a child.
                self.assertEqual(users_count(scope.path()), 0)
            # The next run is the only user: it starts from 0, and removes the object and the set as it
            # leaves.
            later = run_to_end(command(options.program), scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))
            self.assertFalse(os.path.lexists(scope.path()))
            self.assertIsNone(users_set(scope.path()))


class SignalHandlerForks(unittest.TestCase):
    """A single-threaded program whose timer's signal handler forks, also while its main line is inside fork
    (old daemons respawn workers from SIGCHLD): no fork waits on another, and every child counts."""

    FORKS = 100 if runs.EMULATOR else 400

    def test_fork_from_a_signal_handler_during_a_fork_never_waits(self):
        # A few rounds, each with hundreds of ticks, most of them outside fork: the first failure ends the test.
        for attempt in range(3):
            with Scope("%s-%d" % (self.id(), attempt)) as scope:
                argv = command(options.user_tool, "signal-forks", str(self.FORKS))
                try:
                    completed = run_to_end(argv, scope.env(ASAN_OPTIONS=without_leak_checks()))
                except subprocess.TimeoutExpired:
                    self.fail("still forking after %d s: a fork from the signal handler waits for ever" % GUARD_SECONDS)
                self.assertEqual((completed.returncode, completed.stderr), (0, b""))
                figures = re.fullmatch(rb"children (\d+) of (\d+) counter (\d+)\n", completed.stdout)
                self.assertIsNotNone(figures, completed.stdout)
                clean, made, counter = map(int, figures.groups())
                self.assertGreater(made, self.FORKS, "no child of the signal handler")
                self.assertEqual((clean, counter), (made, made), "children that failed, or whose increment is missing")
                self.assertFalse(os.path.lexists(scope.path()))


class HostStandardError(unittest.TestCase):
    """A line of the library's to a standard error whose reader has gone raises no SIGPIPE in a host that
    keeps its default action (counter-user; counter-report ignores SIGPIPE): the host ends as it would have
    without the line."""

    def test_line_to_a_closed_pipe_raises_no_signal(self):
        for name in ("refusal at load", "line at exit"):
            with self.subTest(name), Scope(self.id() + "-" + name) as scope, contextlib.ExitStack() as stack:
                reader, writer = os.pipe()
                os.close(reader)
                stack.callback(os.close, writer)
                env = scope.env(TAVROLIN_SCOPE="not/plain") if name == "refusal at load" else scope.env()
                # Popen gives the run SIGPIPE's default action back (restore_signals).
                run = subprocess.Popen(command(options.user_tool, "wait"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=writer, env=env)
                stack.callback(run.kill)
                if name == "line at exit":
                    self.assertEqual(read_line(run.stdout, "ready"), b"ready\n")
                    # The start-up lock held while it leaves: it says that it leaves the object in place.
                    stack.enter_context(gate_held(scope.path()))
                    expected = 0
                else:
                    expected = 1
                rest, _ = run.communicate(timeout=GUARD_SECONDS)
                self.assertEqual((run.returncode, rest), (expected, b""))


class ErrnoAtMain(unittest.TestCase):
    PLACES = ("shm",)

    def test_errno_is_zero_when_main_starts(self):
        cases = [("alone", False), ("beside a run", True)]
        for name, beside in cases:
            with self.subTest(name), Scope(self.id() + "-" + name) as scope, contextlib.ExitStack() as stack:
                if beside:
                    holder = stack.enter_context(WaitingRun(command(options.program), scope.env()))
                    self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
                completed = run_to_end(command(options.user_tool, "errno"), scope.env())
                self.assertEqual(outcome(completed), (0, b"0\n", b""))


class ClosedDescriptors(unittest.TestCase):
    """A program that closes every descriptor above 2, as daemons do, maybe reusing the number that the
    library used while it attached for a file of its own: the library keeps no descriptor, so it keeps
    its status and output, the counter stays one, and it leaves as any run."""

    def test_closing_every_descriptor_changes_nothing_of_the_programs(self):
        lines = b"".join(b"line %d, written only when exit flushes stdout\n" % line for line in range(20))
        cases = [
            ("closes all", [], b""),
            ("gives the number to a file of its own", ["FILE"], b"FILE at N\n"),
            ("then forks", ["FILE", "fork"], b"FILE at N\nchild: N still leads to the file\n"),
        ]
        for name, arguments, tail in cases:
            with self.subTest(name), Scope(self.id() + "-" + name) as scope, tempfile.TemporaryDirectory() as folder:
                own_file = os.path.join(folder, "own-file")
                with open(own_file, "wb") as file:
                    file.write(b"the program's own file\n")
                with WaitingRun(command(options.program), scope.env()) as holder:
                    self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
                    # It fails if one of its descriptors leads to the object before it closes them.
                    argv = command(options.user_tool, "close-all", scope.path(), *[own_file if a == "FILE" else a for a in arguments])
                    completed = run_to_end(argv, scope.env())
                    number = re.search(rb" at (\d+)\n", completed.stdout)
                    expected_tail = tail.replace(b"FILE", own_file.encode())
                    if number is not None:
                        expected_tail = expected_tail.replace(b"N", number.group(1))
                    self.assertEqual(outcome(completed), (0, b"3\n" + lines + expected_tail, b""))
                    with open(own_file, "rb") as file:
                        self.assertEqual(file.read(), b"the program's own file\n")
                    # It, and its child, have given their shares back: the object stays the holder's, and the
                    # next run continues its counter.
                    self.assertEqual(users_count(scope.path()), 1)
                    later = run_to_end(command(options.program), scope.env())
                    self.assertEqual(outcome(later), (0, report(3, 4, 5, 5, 1, 5), b""))
                    self.assertEqual(holder.finish(), (0, LONE_RUN, b""))
                self.assertFalse(os.path.lexists(scope.path()))
                self.assertIsNone(users_set(scope.path()))

    def test_lone_run_that_closed_every_descriptor_removes_its_object(self):
        with Scope(self.id()) as scope:
            completed = run_to_end(command(options.user_tool, "close-all", scope.path()), scope.env())
            self.assertEqual((completed.returncode, completed.stderr), (0, b""))
            self.assertTrue(completed.stdout.startswith(b"1\n"), completed.stdout)
            # Its last user, it removed the object by its name, and the set, as it left.
            self.assertFalse(os.path.lexists(scope.path()))
            self.assertIsNone(users_set(scope.path()))


class HostTimer(unittest.TestCase):
    """A program with a 2 ms interval timer: its signals cut the library's sleeps short, and the waits
    must keep their length anyway; and so they must when the wall clock steps forward meanwhile (NTP, a
    resume, date -s), which timer-load makes it do at every reading."""

    HOLD_SECONDS = 3

    def test_start_up_wait_and_leaving_wait_keep_their_length(self):
        notice = b"tavrolin: %s: waiting: another process holds its start-up lock\n"
        left = b"tavrolin: %s: left in place: another process holds its start-up lock\n"
        for name, tool_options in [("timer", []), ("timer and wall-clock steps", ["--step-wall-clock"])]:
            with self.subTest(name), Scope(self.id() + "-" + name.replace(" ", "-")) as scope, \
                    contextlib.ExitStack() as held:
                make_object_file(scope.path())
                held.enter_context(gate_held(scope.path()))
                started = time.monotonic()
                with WaitingRun(command(options.timer_tool, *tool_options, options.library), scope.env()) as run:
                    self.assertEqual(read_line(run.process.stderr, "the notice"), notice % scope.path().encode())
                    # The notice comes once the run has waited its second, which began after it started.
                    self.assertGreaterEqual(time.monotonic() - started, START_NOTICE_SECONDS)
                    # Counted in requested sleeps, cut short by the timer, the ten seconds were over long ago.
                    time.sleep(self.HOLD_SECONDS)
                    still_waiting = run.process.poll() is None
                    self.assertEqual((still_waiting, runs.read_available(run.process.stderr.fileno())), (True, b""))
                    held.close()
                    attached = read_line(run.process.stdout, "the run's increment")
                    ticks = re.fullmatch(rb"attached 1 after (\d+) ticks\n", attached)
                    self.assertIsNotNone(ticks, attached)
                    self.assertGreater(int(ticks.group(1)), 0, "the timer did not run while the library waited")
                    self.assertEqual(read_line(run.process.stdout, "ready"), b"ready\n")

                    # Leaving waits its second for the start-up lock before it leaves the object in place.
                    with gate_held(scope.path()):
                        started = time.monotonic()
                        run.process.stdin.close()
                        self.assertEqual(read_line(run.process.stderr, "the line of leaving"), left % scope.path().encode())
                        waited = time.monotonic() - started
                        self.assertEqual(run.process.wait(timeout=GUARD_SECONDS), 0)
                    self.assertGreaterEqual(waited, LEAVE_GIVE_UP_SECONDS)
                self.assertEqual(object_value(scope.path())[0], 1)


class NonSharedCounter(unittest.TestCase):
    PLACES = ("shm",)
    THREADS, CALLS = 8, 200000

    def test_no_call_is_lost_between_threads(self):
        with Scope(self.id()) as scope:
            completed = run_to_end(command(options.user_tool, "non-shared", str(self.THREADS), str(self.CALLS)), scope.env())
            self.assertEqual(outcome(completed), (0, b"%d\n" % (self.THREADS * self.CALLS), b""))


if __name__ == "__main__":
    support.main(sys.modules[__name__])
