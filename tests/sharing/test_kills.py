#!/usr/bin/env python3
"""Runs killed at each system call they make from the library's first on, under umasks that leave a new
file's owner without access (0277, 0777), and made both ways the library makes an object (an unnamed
file given its name, or a temporary name renamed): each is followed by a run that must work as if
nothing had happened, so no moment of a run leaves anything that stops a later one. Runs stopped at
each system call while they hold the start-up gate, as the first user that sets the object up: a run
started beside them waits, and then shares the counter with them. Calls that fail (leaving, a forked
child's taking of its share), and the semaphore set removed under running processes (ipcrm, a logout
manager): the runs keep their status and output, and say only what the documentation promises.

The runs killed have no capabilities, so that file modes bind them as they bind any user (root's
override them). Usage: see support.py.
"""

import collections
import contextlib
import ctypes
import os
import re
import shutil
import signal
import sys
import tempfile
import unittest

import support  # first: it puts tests/ on the module path
import runs
from runs import LONE_RUN, Scope, WaitingRun, command, outcome, run_to_end, wait_until
from support import SECOND_RUN, capless_command, options

CALL = re.compile(r"(\w+)\(")
EXECUTED = re.compile(r'execve\("([^"]+)".* = 0$')
# The calls that operate on a semaphore set, as the C libraries make semop(2) and semtimedop(2): by
# their own names, as semtimedop_time64 on 32-bit systems with 64-bit times, or through ipc(2).
SEMAPHORE_CALLS = ("semop", "semtimedop", "semtimedop_time64", "ipc")
# A line of strace -f: the process's id, then what the process did.
TRACED = re.compile(r"(\d+) +(.*)$")
RESUMED = re.compile(r"<\.\.\. (\w+) resumed>(.*)$")
ENDED = re.compile(r"\+\+\+ (exited with \d+|killed by \w+)")
FORKS = ("clone", "clone3", "fork", "vfork")
GETZCNT = 15
ADDR_NO_RANDOMIZE = 0x0040000
_libc = ctypes.CDLL(None, use_errno=True)


def is_semaphore_operation(name, line):
    return name in SEMAPHORE_CALLS and "sem_op=" in line


def word_bits(path):
    """32 or 64: the personality an executable runs in, from its ELF class."""
    with open(path, "rb") as executable:
        return {1: 32, 2: 64}[executable.read(5)[4]]


def library_calls(trace):
    """Each system call of a traced run from the library's first on (it looks at /dev/shm first), as
    (name, personality, the number of calls of that name in that personality so far, this one included,
    the trace's line): strace counts the calls it injects into so, from the process's start, across exec
    (a 64-bit setpriv before a 32-bit program counts apart)."""
    counts = {}
    calls = []
    bits = None
    first = re.compile(r'(newfstatat|fstatat64|statx|stat64|stat)\((AT_FDCWD, )?"/dev/shm", ')
    for line in trace:
        match = CALL.match(line)
        if match is None:
            continue
        key = (match.group(1), bits)
        counts[key] = counts.get(key, 0) + 1
        if calls or first.match(line):
            calls.append((*key, counts[key], line.rstrip("\n")))
        executed = EXECUTED.match(line.rstrip("\n"))
        if executed:
            bits = word_bits(executed.group(1))
    return calls


def traced_processes(trace, bits):
    """The system calls of each process of a trace of strace -f, in its order, numbered as library_calls
    numbers them, each process from its own start (strace counts a child's calls apart from its
    parent's): {pid: [(name, personality, number, line)]}, the processes in the order they appear."""
    processes = {}
    counts = {}
    for line in trace:
        traced = TRACED.match(line.rstrip("\n"))
        if traced is None:
            continue
        pid, what = int(traced.group(1)), traced.group(2)
        calls = processes.setdefault(pid, [])
        resumed = RESUMED.match(what)
        if resumed:
            # The end of a call that another process's line interrupted: the call is whole again.
            at = max(i for i, call in enumerate(calls) if call[0] == resumed.group(1))
            calls[at] = calls[at][:3] + (calls[at][3][: -len(" <unfinished ...>")] + resumed.group(2),)
            continue
        match = CALL.match(what)
        if match is None:
            continue
        key = (pid, match.group(1))
        counts[key] = counts.get(key, 0) + 1
        calls.append((match.group(1), bits, counts[key], what))
    return processes


def trace_events(trace):
    """What a trace of strace -f says of the processes' stops and ends: how many times each process
    stopped at a SIGSTOP ({pid: count}), and how each ended ({pid: "exited with 0", ...})."""
    stops = collections.Counter()
    ends = {}
    if not os.path.exists(trace):
        return stops, ends
    with open(trace) as lines:
        for line in lines:
            traced = TRACED.match(line.rstrip("\n"))
            if traced is None:
                continue
            pid, what = int(traced.group(1)), traced.group(2)
            if what.startswith("--- stopped by SIGSTOP ---"):
                stops[pid] += 1
            ended = ENDED.match(what)
            if ended:
                ends[pid] = ended.group(1)
    return stops, ends


def gate_waiters(path):
    """How many processes wait for the gate of the object's set to open (GETZCNT)."""
    set_id = support.users_set(path)
    return 0 if set_id is None else _libc.semctl(set_id, support.GATE, GETZCNT)


@contextlib.contextmanager
def traced_run(strace_argv, env, trace):
    """A run under strace, as a WaitingRun of strace: whatever ends the test, the processes it traces end
    too, stopped or not."""
    with WaitingRun(strace_argv, env) as run:
        try:
            yield run
        finally:
            if run.process.poll() is None:
                pids = set()
                if os.path.exists(trace):
                    with open(trace) as lines:
                        pids = {int(traced.group(1)) for traced in map(TRACED.match, lines) if traced}
                with contextlib.suppress(IndexError, FileNotFoundError):
                    pids.add(traced_child(run))
                for pid in pids:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)


def tracer_and_ways(test):
    """strace, and the argv prefixes of the two ways the library makes an object (an unnamed file given
    its name, a temporary name renamed); skips the test where they cannot be had."""
    if runs.EMULATOR:
        test.skipTest("the program runs under an emulator, whose own system calls a trace would show")
    strace = shutil.which("strace")
    if strace is None:
        runs.skip_for_want_of(test, runs.install_hint("strace", "strace"))
    probe = run_to_end([strace, "-qq", "-o", os.devnull, "true"], dict(os.environ))
    if probe.returncode != 0:
        runs.skip_for_want_of(test, "cannot trace here: %s" % probe.stderr.decode(errors="replace").strip())
    renaming = [options.refuse_tool, "tmpfile"]
    if run_to_end([*renaming, "/bin/true"], dict(os.environ)).returncode != 0:
        runs.skip_for_want_of(test, "no seccomp filter here, so no way to make the object by renaming it")
    return strace, [("an unnamed file", []), ("a temporary name", renaming)]


def traced_env(scope):
    # LeakSanitizer, where built in, cannot work under a tracer.
    return scope.env(ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))


def traced_lone_run(test, strace, argv, env, **settings):
    """The library's system calls in a lone run (library_calls)."""
    with tempfile.TemporaryDirectory() as trace_dir:
        trace = os.path.join(trace_dir, "trace")
        traced = run_to_end([strace, "-qq", "-o", trace, *argv], env, **settings)
        test.assertEqual(outcome(traced), (0, LONE_RUN, b""))
        with open(trace) as lines:
            calls = library_calls(lines)
    test.assertGreater(len(calls), 10, "the library's calls were not found in the trace")
    return calls


class KilledAtEverySystemCall(unittest.TestCase):
    """A run killed at any of its system calls, its semaphore operations among them (the kernel undoes its
    share, and its hold of the gate, as it ends), leaves nothing that stops the next run: that one
    reuses what is left, an object that has its name and the set, and, their last user, removes both."""

    UMASKS = (0o277, 0o777)

    def test_no_run_killed_at_a_system_call_stops_the_next(self):
        strace, ways = tracer_and_ways(self)
        capless, reason = capless_command()
        if capless is None:
            runs.skip_for_want_of(self, reason)
        kills = 0
        for umask in self.UMASKS:
            for way, prefix in ways:
                with self.subTest(umask="%04o" % umask, way=way), Scope("%s-%o-%s" % (self.id(), umask, way)) as scope:
                    kills += self.kill_at_each_call(strace, prefix + capless + command(options.program), umask, scope,
                                                    leaves_temporary_names=bool(prefix))
        print("%d runs killed, each at one system call, each followed by a run that worked" % kills)

    def kill_at_each_call(self, strace, argv, umask, scope, leaves_temporary_names):
        env = traced_env(scope)

        def with_umask():
            os.umask(umask)

        calls = traced_lone_run(self, strace, argv, env, preexec_fn=with_umask)
        folder, name = os.path.split(scope.path())
        for call, bits, number, _ in calls:
            where = "after a run killed at %s #%d" % (call, number)
            injection = "--inject=%s@%d:signal=SIGKILL:when=%d" % (call, bits, number)
            killed = run_to_end([strace, "-qq", "-o", os.devnull, injection, *argv], env, preexec_fn=with_umask)
            self.assertEqual(killed.returncode, -signal.SIGKILL, "not killed at %s #%d: %r" % (call, number, killed.stderr))
            later = run_to_end(argv, env, preexec_fn=with_umask)
            self.assertEqual(outcome(later), (0, LONE_RUN, b""), where)
            # The later run, the last user, removed the object, and the set that the killed one left.
            self.assertFalse(os.path.lexists(scope.path()), where)
            self.assertIsNone(support.users_set(scope.path()), where)
        # Where the object is made under a temporary name, a run killed meanwhile leaves that name:
        # the user's own, closed to others, used by nothing.
        # No scope's object is at that name, so no TAVROLIN_SCOPE reaches it.
        temporary = [entry for entry in os.listdir(folder) if name in entry and entry != name]
        for entry in temporary:
            status = os.lstat(os.path.join(folder, entry))
            self.assertEqual((status.st_uid, status.st_mode & 0o077), (os.geteuid(), 0), entry)
            self.assertIsNone(scope_reaching(folder, entry), "a scope's object is at the temporary name " + entry)
            os.unlink(os.path.join(folder, entry))
        if not leaves_temporary_names:
            self.assertEqual(temporary, [])
        return len(calls)


def scope_reaching(folder, entry):
    """The scope whose object would be at folder/entry, or None: TAVROLIN_SCOPE takes 1 to 64 letters,
    digits, '.', '_' or '-', not starting with '.'."""
    prefix = "tavrolin-%d-" % os.geteuid()
    scope = entry[len(prefix):] if entry.startswith(prefix) else None
    return scope if scope is not None and re.fullmatch(r"[A-Za-z0-9_-][A-Za-z0-9._-]{0,63}", scope) else None


class FailedAtExit(unittest.TestCase):
    """A call of leaving that fails gets the one line the documentation promises, with its true error, and
    the run keeps its status and output."""

    def test_failure_when_leaving_says_it_left_the_object_in_place(self):
        strace, _ = tracer_and_ways(self)
        for call, failing in [("unlinkat", "cannot remove"), ("stat", "cannot inspect")]:
            with self.subTest(call), Scope(self.id() + "-" + call) as scope:
                env = traced_env(scope)
                argv = command(options.program)
                calls = traced_lone_run(self, strace, argv, env)
                path = '"%s"' % scope.path()
                # Leaving's last look at the object's name, and its removal.
                leaving = [(name, bits, number) for name, bits, number, line in calls
                           if path in line and (name == call or call == "stat" and "stat" in name)]
                self.assertTrue(leaving, "no %s of the object's name in the trace" % call)
                name, bits, number = leaving[-1]
                injection = "--inject=%s@%d:error=EACCES:when=%d" % (name, bits, number)
                failed = run_to_end([strace, "-qq", "-o", os.devnull, injection, *argv], env)
                line = "tavrolin: %s: left in place: %s: %s\n" % (scope.path(), failing, support.error_text(13))
                self.assertEqual(outcome(failed), (0, LONE_RUN, line.encode()))
                self.assertTrue(os.path.lexists(scope.path()))
                os.unlink(scope.path())


class FailedChildShare(unittest.TestCase):
    """The semop by which a forked child takes the share that its parent reserved for it fails (as where
    the kernel cannot allocate the child's undo values): the child goes on with the counter but without a
    share, and writes no line; it gives the reservation back, and once both have ended nothing is left,
    whether it gives the reservation back before its parent leaves or after."""

    def test_child_that_cannot_take_its_share_says_nothing_and_leaves_nothing(self):
        strace, _ = tracer_and_ways(self)
        argv = command(options.user_tool, "fork")
        bits = word_bits(options.user_tool)
        for first in ("the child", "the parent"):
            with self.subTest(goes_on_first=first), Scope(self.id() + "-" + first.replace(" ", "-")) as scope, \
                    tempfile.TemporaryDirectory() as trace_dir:
                env = traced_env(scope)
                trace = os.path.join(trace_dir, "trace")
                traced = run_to_end([strace, "-f", "-qq", "-o", trace, *argv], env)
                self.assertEqual(outcome(traced), (0, b"ready\n1\n", b""))
                with open(trace) as lines:
                    parent_calls, child_calls = traced_processes(lines, bits).values()
                # strace counts each process's calls from its own start: the child's take is its first
                # semaphore operation, and the injection fails the parent's first too, its join. A join
                # that finds the set busy (EAGAIN) waits for the gate and tries again: that failure only
                # delays the parent. Each stops there, and the parent again as it leaves.
                take = next(call for call in child_calls if is_semaphore_operation(call[0], call[3]))
                self.assertEqual(take[2], 1, take)
                # Leaving is the parent's last semaphore operation; it looks at the process's pid just before.
                left = max(i for i, call in enumerate(parent_calls) if is_semaphore_operation(call[0], call[3]))
                leaving = [call for call in parent_calls[:left] if call[0] == "getpid"][-1]
                injections = ["--inject=%s@%d:error=EAGAIN:signal=SIGSTOP:when=1" % (take[0], bits),
                              "--inject=getpid@%d:signal=SIGSTOP:when=%d" % (bits, leaving[2])]
                failed_trace = os.path.join(trace_dir, "failed")
                with traced_run([strace, "-f", "-q", "-o", failed_trace, *injections, *argv], env, failed_trace) as run:
                    wait_until(lambda: trace_events(failed_trace)[0], "the parent's stop at its join", run)
                    parent = traced_child(run)
                    os.kill(parent, signal.SIGCONT)
                    # The child stops once its take has failed, the parent as it leaves.
                    wait_until(lambda: sorted(trace_events(failed_trace)[0].values()) == [1, 2],
                               "the child's stop after its take and the parent's as it leaves", run)
                    child = next(pid for pid in trace_events(failed_trace)[0] if pid != parent)
                    if first == "the child":
                        os.kill(child, signal.SIGCONT)
                        self.assertEqual(runs.read_line(run.process.stdout, "ready"), b"ready\n")
                        # The child has given the reservation back: the parent is the only user.
                        self.assertEqual(support.users_count(scope.path()), 1)
                        os.kill(parent, signal.SIGCONT)
                        wait_until(lambda: parent in trace_events(failed_trace)[1], "the parent's end", run)
                    else:
                        os.kill(parent, signal.SIGCONT)
                        wait_until(lambda: parent in trace_events(failed_trace)[1], "the parent's end", run)
                        # The reservation still counts for the child.
                        self.assertEqual(support.users_count(scope.path()), 1)
                        os.kill(child, signal.SIGCONT)
                        self.assertEqual(runs.read_line(run.process.stdout, "ready"), b"ready\n")
                    self.assertEqual(run.finish(answer=b""), (0, b"1\n", b""))
                with open(failed_trace) as lines:
                    injected = [(pid, call[2]) for pid, calls in traced_processes(lines, bits).items()
                                for call in calls if call[0] == take[0] and call[3].endswith("(INJECTED)")]
                self.assertEqual(injected, [(parent, 1), (child, 1)])
                self.assertEqual(trace_events(failed_trace)[1], {parent: "exited with 0", child: "exited with 0"})
                self.assertFalse(os.path.lexists(scope.path()))
                self.assertIsNone(support.users_set(scope.path()))


class RemovedSet(unittest.TestCase):
    """The set removed under the processes that use it, as ipcrm does, or a logout manager that removes
    the user's IPC objects (RemoveIPC=yes): they go on with the counter they have mapped and end as they
    would have, with no line; a fork meanwhile reserves no share and its child takes none, quietly; a
    run started afterwards makes a set again."""

    def assert_lone_run_leaves_nothing(self, scope):
        """A run now makes a set, is its first user, counts from 0, and removes the object and the set."""
        later = run_to_end(command(options.program), scope.env())
        self.assertEqual(outcome(later), (0, LONE_RUN, b""))
        self.assertFalse(os.path.lexists(scope.path()))
        self.assertIsNone(support.users_set(scope.path()))

    def test_run_whose_set_is_removed_ends_as_it_would_have(self):
        for beside in (False, True):
            with self.subTest(run_started_beside_it=beside), Scope("%s-%s" % (self.id(), beside)) as scope:
                with WaitingRun(command(options.program), scope.env()) as run:
                    self.assertEqual(run.wait_for_prompt(), LONE_RUN)
                    runs.remove_users_set(scope.path())
                    self.assertIsNone(support.users_set(scope.path()))
                    if beside:
                        # It finds no set, makes one and is its first user: it lays out the object again and
                        # starts the counter from 0, under the waiting run too, which has the same object
                        # mapped. The last user of its set, it removes the object and the set.
                        self.assert_lone_run_leaves_nothing(scope)
                    self.assertEqual(run.finish(), (0, LONE_RUN, b""))
                # Without a set, the waiting run could not tell whether it was the last user: what it left
                # is the next run's, which makes a set, is its first user and so starts from 0 again.
                self.assert_lone_run_leaves_nothing(scope)

    def test_fork_after_the_set_is_removed_takes_no_share_and_says_nothing(self):
        strace, _ = tracer_and_ways(self)
        argv = command(options.user_tool, "fork")
        bits = word_bits(options.user_tool)
        with Scope(self.id()) as scope, tempfile.TemporaryDirectory() as trace_dir:
            env = traced_env(scope)
            trace = os.path.join(trace_dir, "trace")
            traced = run_to_end([strace, "-f", "-qq", "-o", trace, *argv], env)
            self.assertEqual(outcome(traced), (0, b"ready\n1\n", b""))
            with open(trace) as lines:
                parent_calls = next(iter(traced_processes(lines, bits).values()))
            # The reservation is the parent's last semaphore operation before the fork; the prepare handler
            # looks at the process's pid just before it.
            forked = next(i for i, call in enumerate(parent_calls) if call[0] in FORKS)
            reserving = max(i for i, call in enumerate(parent_calls[:forked]) if is_semaphore_operation(call[0], call[3]))
            looked = [call for call in parent_calls[:reserving] if call[0] == "getpid"][-1]
            injection = "--inject=getpid@%d:signal=SIGSTOP:when=%d" % (bits, looked[2])
            removed_trace = os.path.join(trace_dir, "removed")
            with traced_run([strace, "-f", "-q", "-o", removed_trace, injection, *argv], env, removed_trace) as run:
                wait_until(lambda: trace_events(removed_trace)[0], "the parent's stop before it forks", run)
                parent = traced_child(run)
                runs.remove_users_set(scope.path())
                self.assertIsNone(support.users_set(scope.path()))
                os.kill(parent, signal.SIGCONT)
                self.assertEqual(runs.read_line(run.process.stdout, "ready"), b"ready\n")
                # The child still has the counter, which its parent incremented.
                self.assertEqual(run.finish(answer=b""), (0, b"1\n", b""))
            with open(removed_trace) as lines:
                processes = traced_processes(lines, bits)
            child = next(pid for pid in processes if pid != parent)
            # The reservation, the child's take and the parent's leaving each found no set.
            failed = [(pid, call[3].rsplit(" = ", 1)[1].split()[:2]) for pid, calls in processes.items()
                      for call in calls if is_semaphore_operation(call[0], call[3]) and " = -1 " in call[3]]
            self.assertEqual([pid for pid, _ in failed], [parent, parent, child], failed)
            self.assertTrue(all(error[1] in ("EIDRM", "EINVAL") for _, error in failed), failed)
            self.assertEqual(trace_events(removed_trace)[1], {parent: "exited with 0", child: "exited with 0"})
            # Nobody could tell that it was the last user: the next run makes a set and starts from 0.
            self.assert_lone_run_leaves_nothing(scope)

    def test_set_removed_while_its_first_user_sets_up_the_object(self):
        # The gate went with the set: the run that held it goes on with the object it set up.
        strace, _ = tracer_and_ways(self)
        argv = command(options.program)
        with Scope(self.id()) as scope, tempfile.TemporaryDirectory() as trace_dir:
            env = traced_env(scope)
            calls = traced_lone_run(self, strace, argv, env)
            taken = next(call for call in calls if is_semaphore_operation(call[0], call[3]))
            injection = "--inject=%s@%d:signal=SIGSTOP:when=%d" % taken[:3]
            trace = os.path.join(trace_dir, "trace")
            with traced_run([strace, "-qq", "-o", trace, injection, *argv], env, trace) as run:
                wait_until(lambda: has_stopped(trace), "the run to stop holding the gate", run)
                self.assertEqual(support.semaphore_value(scope.path(), support.GATE), 1)
                runs.remove_users_set(scope.path())
                self.assertIsNone(support.users_set(scope.path()))
                os.kill(traced_child(run), signal.SIGCONT)
                self.assertEqual(run.wait_for_prompt(), LONE_RUN)
                self.assertEqual(run.finish(), (0, LONE_RUN, b""))
            # It could not tell that it was the last user: the next run makes a set and starts from 0.
            self.assert_lone_run_leaves_nothing(scope)


def has_stopped(trace):
    """Whether the traced program has stopped at the SIGSTOP injected into it, as its trace says."""
    if not os.path.exists(trace):
        return False
    with open(trace) as lines:
        return any(line.startswith("--- stopped by SIGSTOP ---") for line in lines)


def traced_child(tracer):
    with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as children:
        return int(children.read().split()[0])


class JoinedOnceNamed(unittest.TestCase):
    """A run stopped after each system call from its first semaphore operation, by which it takes the
    gate as the first user, to the one that opens the gate again, its object set up: a run started
    meanwhile waits for the gate, and once the stopped run goes on, the two share one counter from 0,
    their increments together 1 to 4, and the last to end removes the object and the set."""

    def test_run_beside_one_stopped_while_it_sets_up_its_object_shares_its_counter(self):
        strace, ways = tracer_and_ways(self)
        stops = 0
        for way, prefix in ways:
            with self.subTest(way=way), Scope("%s-%s" % (self.id(), way)) as scope:
                argv = prefix + command(options.program)
                env = traced_env(scope)
                calls = traced_lone_run(self, strace, argv, env)
                operations = [i for i, call in enumerate(calls) if is_semaphore_operation(call[0], call[3])]
                # The first takes the gate (the set was new); the next opens it.
                taken, opened = operations[:2]
                self.assertIn("{sem_num=1, sem_op=-1, ", calls[opened][3])
                # A signal injected at a call comes once the call is done.
                for at in range(taken, opened + 1):
                    call, bits, number, _ = calls[at]
                    where = "beside a run stopped at %s #%d" % (call, number)
                    injection = "--inject=%s@%d:signal=SIGSTOP:when=%d" % (call, bits, number)
                    with tempfile.TemporaryDirectory() as trace_dir:
                        trace = os.path.join(trace_dir, "trace")
                        with traced_run([strace, "-qq", "-o", trace, injection, *argv], env, trace) as maker, \
                                contextlib.ExitStack() as stack:
                            wait_until(lambda: has_stopped(trace), "the run to stop at %s #%d" % (call, number), maker)
                            beside = stack.enter_context(WaitingRun(command(options.program), env))
                            if at == opened:
                                # The gate is open: the run beside joins at once, and counts from 0.
                                self.assertEqual(beside.wait_for_prompt(), LONE_RUN, where)
                            else:
                                wait_until(lambda: gate_waiters(scope.path()) == 1, "the run beside to wait for the gate",
                                           beside)
                            os.kill(traced_child(maker), signal.SIGCONT)
                            reports = [maker.wait_for_prompt(), beside.wait_for_prompt()]
                            if at == opened:
                                self.assertEqual(reports[0], SECOND_RUN, where)
                            # Each increment once, whichever way the two interleave.
                            increments = sorted(value for report in reports for value in runs.report_values(report)[1:3])
                            self.assertEqual(increments, [1, 2, 3, 4], "%s: %r" % (where, reports))
                            (maker_status, _, maker_stderr), (beside_status, _, beside_stderr) = maker.finish(), beside.finish()
                            beside_stderr = support.without_start_notices(beside_stderr, scope.path())
                            self.assertEqual([(maker_status, maker_stderr), (beside_status, beside_stderr)], [(0, b""), (0, b"")], where)
                    self.assertFalse(os.path.lexists(scope.path()), where)
                    self.assertIsNone(support.users_set(scope.path()), where)
                    stops += 1
        print("%d runs stopped while they set up their object, each joined by a run beside it" % stops)


def fix_address_layout():
    """The tests find a call by its name and number in a traced lone run, then stop, kill or fail runs
    at it: every run they start gets the same address layout, so that it makes the same calls. With
    layouts at random, AddressSanitizer's allocator now and then maps once more where its addresses
    fall (1 of about 50 runs)."""
    current = _libc.personality(0xFFFFFFFF)
    if current != -1:
        _libc.personality(current | ADDR_NO_RANDOMIZE)


if __name__ == "__main__":
    fix_address_layout()
    support.main(sys.modules[__name__])
