#!/usr/bin/env python3
"""The shared counter of libtavrolin.so.1 between processes, seen through runs of counter-report and
of the test programs counter-user and dlopen-cycles.

Usage: test_sharing.py --program P --library L --user-tool U --dlopen-tool D --include-dir I --cc CC
                       --cflags FLAGS [TestCase ...]
"""

import argparse
import collections
import contextlib
import errno
import fcntl
import os
import re
import resource
import select
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402
from runs import (  # noqa: E402
    GUARD_SECONDS,
    LONE_RUN,
    OBJECT_SIZE,
    Scope,
    WaitingRun,
    command,
    object_path,
    outcome,
    read_line,
    report,
    report_values,
    run_to_end,
    wait_until,
)

SECOND_RUN = report(2, 3, 4, 4, 1, 4)
OTHER_UID = 61234
CLOSE_ON_EXEC = 0o2000000
REFUSED = 1
# The library's patience at start-up, in seconds: a notice after about 1, giving up after 10.
GIVE_UP_SECONDS = 10

PROGRAM = ""
LIBRARY = ""
USER_TOOL = ""
DLOPEN_TOOL = ""
INCLUDE_DIR = ""
C_COMPILER = ""
C_FLAGS = []
OPTIONS = []
IN_PRIVATE_MOUNTS = False


def object_value(path):
    """The counter as it lies in the object, whether the rest of the page is still zero, and its size."""
    with open(path, "rb") as file:
        content = file.read()
    return struct.unpack("=i", content[:4])[0], content[4:] == bytes(len(content) - 4), len(content)


def assert_refused(test, completed, *expected_texts):
    """A refusal at load: nothing on stdout, status 1, one stderr line with the given texts."""
    test.assertEqual(completed.stdout, b"")
    test.assertEqual(completed.returncode, REFUSED, completed.stderr)
    test.assertEqual(completed.stderr.count(b"\n"), 1, completed.stderr)
    test.assertTrue(completed.stderr.endswith(b"\n"), completed.stderr)
    for text in expected_texts:
        test.assertIn(text.encode(), completed.stderr)


def make_object_file(path, mode=0o600, value=7, owner=None):
    """A file that looks like a counter object holding a value, with the given mode and owner."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, struct.pack("=i", value) + bytes(OBJECT_SIZE - 4))
    os.fchmod(fd, mode)
    if owner is not None:
        os.fchown(fd, owner, owner)
    os.close(fd)


def set_lock(fd, lock_type, start, length):
    """An open-file-description lock on a byte range, of the kind the library takes."""
    request = struct.pack("hh4xqqi4x", lock_type, os.SEEK_SET, start, length, 0)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, request)


@contextlib.contextmanager
def lock_held(path, start, length):
    """This process holds a write lock on part of the object, as a process stopped while attaching
    would (start 0, length 1: the start-up lock)."""
    fd = os.open(path, os.O_RDWR)
    try:
        set_lock(fd, fcntl.F_WRLCK, start, length)
        yield
    finally:
        os.close(fd)


class TwoRunsAtOnce(unittest.TestCase):
    def test_second_run_continues_from_the_first(self):
        with Scope(self.id()) as scope, WaitingRun(command(PROGRAM), scope.env()) as first:
            self.assertEqual(first.wait_for_prompt(), LONE_RUN)
            second = run_to_end(command(PROGRAM), scope.env())
            self.assertEqual(outcome(second), (0, SECOND_RUN, b""))
            self.assertEqual(first.finish(), (0, LONE_RUN, b""))


class FreshStart(unittest.TestCase):
    def test_last_run_to_end_removes_the_object(self):
        with Scope(self.id()) as scope:
            with WaitingRun(command(PROGRAM), scope.env()) as first:
                self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                with WaitingRun(command(PROGRAM), scope.env()) as second:
                    self.assertEqual(second.wait_for_prompt(), SECOND_RUN)
                    self.assertEqual(first.finish(), (0, LONE_RUN, b""))
                    # The first has left; the second still uses the object.
                    self.assertEqual(object_value(scope.path()), (4, True, OBJECT_SIZE))
                    self.assertEqual(second.finish(), (0, SECOND_RUN, b""))
            self.assertFalse(os.path.lexists(scope.path()))
            later = run_to_end(command(PROGRAM), scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))
            self.assertFalse(os.path.lexists(scope.path()))

    def test_killed_runs_leave_no_state_behind(self):
        with Scope(self.id()) as scope:
            with WaitingRun(command(PROGRAM), scope.env()) as first:
                self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                with WaitingRun(command(PROGRAM), scope.env()) as second:
                    self.assertEqual(second.wait_for_prompt(), SECOND_RUN)
                    first.kill()
                    # The counter lives on while the second run still has the library loaded.
                    third = run_to_end(command(PROGRAM), scope.env())
                    self.assertEqual(third.stdout, report(4, 5, 6, 6, 1, 6))
                    second.kill()
            # A killed last user leaves the object, holding its last value; the next run starts over.
            self.assertEqual(object_value(scope.path()), (6, True, OBJECT_SIZE))
            later = run_to_end(command(PROGRAM), scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))
            self.assertFalse(os.path.lexists(scope.path()))


class StartUpLock(unittest.TestCase):
    def notice(self, path):
        return b"tavrolin: %s: waiting: another process holds its start-up lock\n" % path.encode()

    def test_run_waits_while_another_process_holds_the_lock(self):
        for name, start, length in [("the start-up lock", 0, 1), ("the whole object", 0, 0)]:
            with self.subTest(name), Scope(self.id() + "-" + name) as scope, contextlib.ExitStack() as held:
                make_object_file(scope.path())
                held.enter_context(lock_held(scope.path(), start, length))
                with WaitingRun(command(PROGRAM), scope.env()) as run:
                    # It says why it waits, after about a second, having written nothing.
                    self.assertEqual(read_line(run.process.stderr, "the notice"), self.notice(scope.path()))
                    self.assertEqual(select.select([run.process.stdout], [], [], 0)[0], [])
                    held.close()
                    # Once the holder has let go, the run goes on; the object had no users: it counts from 0.
                    self.assertEqual(run.wait_for_prompt(), LONE_RUN)
                    self.assertEqual(run.finish(), (0, LONE_RUN, b""))

    def test_run_gives_up_while_the_lock_stays_held(self):
        cases = [
            (
                "the start-up lock",
                0,
                [b"waiting: another process holds its start-up lock",
                 b"gave up after %d s: another process holds its start-up lock" % GIVE_UP_SECONDS],
            ),
            ("the users lock", 1, [b"cannot lock: another process holds a lock on it"]),
        ]
        for name, start, messages in cases:
            with self.subTest(name), Scope(self.id() + "-" + name) as scope:
                make_object_file(scope.path())
                before = snapshot(scope.path())
                with lock_held(scope.path(), start, 1):
                    completed = run_to_end(command(PROGRAM), scope.env())
                expected = b"".join(b"tavrolin: %s: %s\n" % (scope.path().encode(), message) for message in messages)
                self.assertEqual(outcome(completed), (REFUSED, b"", expected))
                self.assertEqual(snapshot(scope.path()), before)
                # Nothing is left that blocks the next run.
                later = run_to_end(command(PROGRAM), scope.env())
                self.assertEqual(outcome(later), (0, LONE_RUN, b""))

    def test_leaving_run_leaves_the_object_when_it_cannot_have_the_lock(self):
        with Scope(self.id()) as scope, WaitingRun(command(PROGRAM), scope.env()) as run:
            self.assertEqual(run.wait_for_prompt(), LONE_RUN)
            with lock_held(scope.path(), 0, 1):
                left = b"tavrolin: %s: left in place: another process holds its start-up lock\n"
                self.assertEqual(run.finish(), (0, LONE_RUN, left % scope.path().encode()))
            self.assertEqual(object_value(scope.path()), (2, True, OBJECT_SIZE))
            later = run_to_end(command(PROGRAM), scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))
            self.assertFalse(os.path.lexists(scope.path()))


class ManyRunsAtOnce(unittest.TestCase):
    RUNS = 64

    def test_no_increment_lost_or_repeated(self):
        with Scope(self.id()) as scope, contextlib.ExitStack() as stack:
            runs = [stack.enter_context(WaitingRun(command(PROGRAM), scope.env())) for _ in range(self.RUNS)]
            # Every run has made its increments and waits before any of them is released.
            for run in runs:
                run.wait_for_prompt()
            increments = []
            for run in runs:
                status, stdout, stderr = run.finish()
                self.assertEqual((status, stderr), (0, b""))
                shared_first, inc_first, inc_second, get, non_shared, shared_second = report_values(stdout)
                self.assertEqual(non_shared, 1)
                # Within one run the shared counter only grows, also where it is read as the variable.
                self.assertLess(shared_first, inc_first)
                self.assertLess(inc_first, inc_second)
                self.assertLessEqual(inc_second, get)
                self.assertLessEqual(get, shared_second)
                increments += [inc_first, inc_second]
            self.assertEqual(sorted(increments), list(range(1, 2 * self.RUNS + 1)))


def has_mapped(pid, path):
    with open("/proc/%d/maps" % pid) as maps:
        return any(line.rstrip("\n").endswith(" " + path) for line in maps)


class Contention(unittest.TestCase):
    PROCESSES, THREADS, INCREMENTS = 4, 4, 250000

    def test_no_increment_is_lost_between_processes_and_threads(self):
        with Scope(self.id()) as scope, WaitingRun(command(PROGRAM), scope.env()) as holder:
            self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
            with contextlib.ExitStack() as stack:
                users = [
                    stack.enter_context(
                        WaitingRun(command(USER_TOOL, "increments", str(self.THREADS), str(self.INCREMENTS)), scope.env())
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
            later = run_to_end(command(PROGRAM), scope.env())
            n = 2 + total
            self.assertEqual(outcome(later), (0, report(n, n + 1, n + 2, n + 2, 1, n + 2), b""))
            self.assertEqual(holder.finish(), (0, LONE_RUN, b""))
            print(
                "%d processes x %d threads x %d increments = %d increments in %.2f s, none lost"
                % (self.PROCESSES, self.THREADS, self.INCREMENTS, total, elapsed)
            )


class OverlappingStartsAndEnds(unittest.TestCase):
    STREAMS, RUNS = 8, 250
    # Runs one program after another, as long as the test asks: "$@" is the program's argv.
    LOOP = 'n=$1; shift; i=0; while [ "$i" -lt "$n" ]; do "$@"; i=$((i + 1)); done'

    def test_processes_alive_at_once_share_one_object(self):
        # Each run checks, as it starts and as it ends, that the name leads to the object it has mapped;
        # so any two runs alive at the same time have the same object. With few alive at a time, the
        # last user's removal often meets a start.
        with Scope(self.id()) as scope:
            run = command(USER_TOOL, "identity", scope.path())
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
            self.assertEqual([stderr for _, stderr in results], [b""] * self.STREAMS)
            lines = [line for stdout, _ in results for line in stdout.decode().splitlines()]
            self.assertEqual(len(lines), self.STREAMS * self.RUNS)
            self.assertEqual([line for line in lines if not line.startswith("same ")], [])
            self.assertFalse(os.path.lexists(scope.path()))
            objects = collections.Counter(line.split()[1] for line in lines)
            print(
                "%d runs in %d streams at once in %.2f s, each with the object its name led to as it started and"
                " as it ended; %d objects made one after another" % (len(lines), self.STREAMS, elapsed, len(objects))
            )


class Fork(unittest.TestCase):
    def test_forked_child_stays_a_user_after_its_parent_ends(self):
        with Scope(self.id()) as scope, WaitingRun(command(USER_TOOL, "fork"), scope.env()) as parent:
            self.assertEqual(read_line(parent.process.stdout, "the child's ready"), b"ready\n")
            # The parent has ended normally, and left; the child still has the counter.
            self.assertEqual(parent.process.wait(timeout=GUARD_SECONDS), 0)
            later = run_to_end(command(PROGRAM), scope.env())
            self.assertEqual(outcome(later), (0, report(1, 2, 3, 3, 1, 3), b""))
            parent.process.stdin.close()
            self.assertEqual(read_line(parent.process.stdout, "the child's value"), b"3\n")
            self.assertEqual(read_line(parent.process.stdout, "the child's end"), b"")
            self.assertEqual(parent.process.stderr.read(), b"")
            self.assertFalse(os.path.lexists(scope.path()))


class DlopenCycles(unittest.TestCase):
    CYCLES = 1000

    def test_unloading_gives_back_descriptor_and_lock(self):
        # With a run waiting, the cycles continue its counter; alone, each cycle starts from 0.
        for beside_a_run in (False, True):
            with self.subTest(beside_a_run=beside_a_run), Scope("%s-%s" % (self.id(), beside_a_run)) as scope:
                with contextlib.ExitStack() as stack:
                    base = 0
                    if beside_a_run:
                        holder = stack.enter_context(WaitingRun(command(PROGRAM), scope.env()))
                        self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
                        base = 2
                    cycles = stack.enter_context(
                        WaitingRun(command(DLOPEN_TOOL, LIBRARY, str(self.CYCLES)), scope.env())
                    )
                    figures = read_line(cycles.process.stdout, "the figures of the cycles").decode()
                    self.assertTrue(figures, cycles.process.stderr.read() if not figures else "")
                    self.assertEqual(read_line(cycles.process.stdout, "ready"), b"ready\n", figures)
                    pattern = r"first (-?\d+) last (-?\d+) descriptors before (\d+) after (\d+) mapped (\d+)\n"
                    first, last, before, after, mapped = map(int, re.fullmatch(pattern, figures).groups())
                    # Each cycle is a user while it has the library: alone, each is the first and counts from 0.
                    expected = (base + 1, base + self.CYCLES) if beside_a_run else (1, 1)
                    self.assertEqual((first, last), expected, figures)
                    self.assertEqual(after, before, "descriptors left open: " + figures)
                    self.assertEqual(mapped, 0, figures)

                    # The process no longer counts as a user.
                    later = run_to_end(command(PROGRAM), scope.env())
                    if beside_a_run:
                        n = base + self.CYCLES
                        self.assertEqual(outcome(later), (0, report(n, n + 1, n + 2, n + 2, 1, n + 2), b""))
                        self.assertEqual(holder.finish(), (0, LONE_RUN, b""))
                    else:
                        self.assertEqual(outcome(later), (0, LONE_RUN, b""))
                    self.assertFalse(os.path.lexists(scope.path()))
                    status, _, stderr = cycles.finish()
                    self.assertEqual((status, stderr), (0, b""))


class Wrap(unittest.TestCase):
    def test_counter_wraps_from_the_largest_value_to_the_smallest(self):
        with Scope(self.id()) as scope, WaitingRun(command(PROGRAM), scope.env()) as holder:
            self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
            fd = os.open(scope.path(), os.O_WRONLY)
            try:
                os.pwrite(fd, struct.pack("=i", 2**31 - 2), 0)
            finally:
                os.close(fd)
            later = run_to_end(command(PROGRAM), scope.env())
            low = -(2**31)
            self.assertEqual(outcome(later), (0, report(2**31 - 2, 2**31 - 1, low, low, 1, low), b""))
            self.assertEqual(holder.finish(), (0, LONE_RUN, b""))


def snapshot(path):
    """What a refused run must leave unchanged: the kind, mode, owner, size, inode and content."""
    status = os.lstat(path)
    state = [stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode), status.st_uid, status.st_ino]
    if stat.S_ISLNK(status.st_mode):
        state.append(os.readlink(path))
    elif stat.S_ISDIR(status.st_mode):
        state.append(sorted(os.listdir(path)))
    elif stat.S_ISREG(status.st_mode):
        state += [status.st_size, status.st_mtime_ns, status.st_nlink]
        with open(path, "rb") as file:
            state.append(file.read())
    return state


class HostileObject(unittest.TestCase):
    def test_object_that_fails_the_check_is_refused_and_left_alone(self):
        def own_file(mode):
            return lambda path, spare: make_object_file(path, mode)

        def link_to_valid_object(path, spare):
            make_object_file(spare)
            os.symlink(spare, path)

        def hard_link_to_another_file(path, spare):
            with open(spare, "wb") as file:
                file.write(b"another file of the user's, not to be truncated or zeroed\n")
            os.chmod(spare, 0o600)
            os.link(spare, path)

        def another_users(prepare):
            def prepared(path, spare):
                if os.geteuid() != 0:
                    self.skipTest("needs root to make a name owned by another user")
                prepare(path, spare)
                os.chown(path, OTHER_UID, OTHER_UID, follow_symlinks=False)

            return prepared

        held = "held by uid %d, not by this user (uid %d); only that user or root can remove it, or set " \
               "TAVROLIN_SCOPE to use another counter" % (OTHER_UID, os.geteuid())
        cases = [
            ("mode 0644", own_file(0o644), "refused: mode 0644"),
            ("mode 0660", own_file(0o660), "refused: mode 0660"),
            ("mode 0604", own_file(0o604), "refused: mode 0604"),
            ("symlink to a valid object", link_to_valid_object, "refused: is a symbolic link"),
            ("dangling symlink", lambda path, spare: os.symlink(spare, path), "refused: is a symbolic link"),
            ("directory", lambda path, spare: os.mkdir(path, 0o700), "cannot open: Is a directory"),
            ("fifo", lambda path, spare: os.mkfifo(path, 0o600), "refused: not a regular file"),
            ("hard link to another file", hard_link_to_another_file, "refused: has 2 hard links"),
            ("another user's file, mode 0600", another_users(own_file(0o600)), held),
            ("another user's file, mode 0666", another_users(own_file(0o666)), held),
            ("another user's fifo", another_users(lambda path, spare: os.mkfifo(path, 0o666)), held),
            ("another user's directory", another_users(lambda path, spare: os.mkdir(path, 0o777)), held),
            ("another user's dangling symlink", another_users(lambda path, spare: os.symlink(spare, path)), held),
            ("another user's symlink to a valid object", another_users(link_to_valid_object), held),
        ]
        for name, prepare, reason in cases:
            scope = Scope(self.id() + "-" + name)
            # Beside the object, so that a hard link to it can be made.
            spare = os.path.join(os.path.dirname(scope.path()), "spare-" + scope.name)
            with self.subTest(name), scope:
                try:
                    prepare(scope.path(), spare)
                    before = snapshot(scope.path())
                    spare_before = snapshot(spare) if os.path.lexists(spare) else None

                    completed = run_to_end(command(PROGRAM), scope.env())

                    assert_refused(self, completed, scope.path(), reason)
                    self.assertEqual(snapshot(scope.path()), before)
                    self.assertEqual(snapshot(spare) if os.path.lexists(spare) else None, spare_before)
                finally:
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(spare)

    def test_wrong_size_while_in_use_is_refused(self):
        for size in (0, 100, 2 * OBJECT_SIZE):
            with self.subTest(size=size), Scope("%s-%d" % (self.id(), size)) as scope:
                with WaitingRun(command(PROGRAM), scope.env()) as holder:
                    self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
                    os.truncate(scope.path(), size)
                    before = snapshot(scope.path())

                    completed = run_to_end(command(PROGRAM), scope.env())

                    assert_refused(self, completed, scope.path(), "size %d" % size)
                    self.assertEqual(snapshot(scope.path()), before)
                    # The holder's page must be backed again before it ends: a leak checker reads it.
                    os.truncate(scope.path(), OBJECT_SIZE)
                    self.assertEqual(holder.finish(), (0, LONE_RUN, b""))


@contextlib.contextmanager
def other_user_command():
    """The argv prefix and the environment to run a copy of the program as another user (the build
    tree may not be readable by another user), or a reason why that cannot be done here."""
    if os.geteuid() != 0:
        yield None, "needs root to run the program under another uid"
        return
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        yield None, "setpriv (util-linux) is not installed"
        return
    with tempfile.TemporaryDirectory() as copy_dir:
        os.chmod(copy_dir, 0o755)
        program_copy = shutil.copy(PROGRAM, os.path.join(copy_dir, "counter-report"))
        shutil.copy(LIBRARY, os.path.join(copy_dir, "libtavrolin.so.1"))
        as_other_user = [setpriv, "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups"]
        yield (as_other_user + command(program_copy), copy_dir), None


class OtherUser(unittest.TestCase):
    def test_each_user_has_a_counter_of_its_own(self):
        with other_user_command() as (other, reason):
            if other is None:
                self.skipTest(reason)
            other, copy_dir = other
            with Scope(self.id(), uids=[OTHER_UID]) as scope:
                other_env = scope.env(LD_LIBRARY_PATH=copy_dir)
                with WaitingRun(command(PROGRAM), scope.env()) as own, WaitingRun(other, other_env) as others:
                    self.assertEqual(own.wait_for_prompt(), LONE_RUN)
                    self.assertEqual(others.wait_for_prompt(), LONE_RUN)
                    own_second = run_to_end(command(PROGRAM), scope.env())
                    self.assertEqual(outcome(own_second), (0, SECOND_RUN, b""))
                    others_second = run_to_end(other, other_env)
                    self.assertEqual(outcome(others_second), (0, SECOND_RUN, b""))
                    status = os.lstat(scope.path(OTHER_UID))
                    self.assertTrue(stat.S_ISREG(status.st_mode))
                    self.assertEqual((status.st_uid, stat.S_IMODE(status.st_mode)), (OTHER_UID, 0o600))
                    self.assertEqual(own.finish(), (0, LONE_RUN, b""))
                    self.assertEqual(others.finish(), (0, LONE_RUN, b""))


class Umask(unittest.TestCase):
    def test_new_object_is_for_its_owner_whatever_the_umask(self):
        def narrow_umask():
            os.umask(0o277)

        with other_user_command() as (other, reason):
            # As root, a 0400 object would still open; another user shows the fault.
            runners = [("this user", command(PROGRAM), {}, os.geteuid())]
            if other is not None:
                runners.append(("another user", other[0], {"LD_LIBRARY_PATH": other[1]}, OTHER_UID))
            for name, argv, extra_env, uid in runners:
                with self.subTest(name), Scope(self.id() + "-" + name, uids=[uid]) as scope:
                    env = scope.env(**extra_env)
                    with WaitingRun(argv, env, preexec_fn=narrow_umask) as first:
                        self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                        self.assertEqual(stat.S_IMODE(os.stat(scope.path(uid)).st_mode), 0o600)
                        second = run_to_end(argv, env, preexec_fn=narrow_umask)
                        self.assertEqual(outcome(second), (0, SECOND_RUN, b""))
                        self.assertEqual(first.finish(), (0, LONE_RUN, b""))
            if other is None:
                with self.subTest("another user"):
                    self.skipTest(reason)


def closed_stdout_command(closing='exec "$@" >&-'):
    return ["/bin/sh", "-c", closing, "sh", *command(PROGRAM)]


def limit_open_files(count):
    resource.setrlimit(resource.RLIMIT_NOFILE, (count, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


class OpenFilesLimit(unittest.TestCase):
    def test_no_descriptor_free_above_the_standard_ones_is_said_so(self):
        def stdout_closed_and_three_files():
            os.close(1)
            limit_open_files(3)

        # The loader opens the libraries at descriptor 1 and closes them again; the object would get 1
        # too, and no descriptor above 2 is allowed.
        if any(flag.startswith("-fsanitize=") and "address" in flag for flag in C_FLAGS):
            self.skipTest("AddressSanitizer's own start-up loops with stdout closed and no descriptor above 2")
        with Scope(self.id()) as scope:
            completed = run_to_end(command(PROGRAM), scope.env(), preexec_fn=stdout_closed_and_three_files)
            assert_refused(self, completed, scope.path(), "cannot open: Too many open files")
            # It may leave the empty object it made, which the next run takes.
            later = run_to_end(command(PROGRAM), scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))
            self.assertFalse(os.path.lexists(scope.path()))


class StdoutClosed(unittest.TestCase):
    def test_report_is_not_written_into_the_object(self):
        with Scope(self.id()) as scope, WaitingRun(command(PROGRAM), scope.env()) as holder:
            self.assertEqual(holder.wait_for_prompt(), LONE_RUN)

            closed = run_to_end(closed_stdout_command(), scope.env())

            # Its report could not be written anywhere, so it fails; the object holds just the counter.
            self.assertEqual(closed.returncode, 1, closed.stderr)
            self.assertEqual(object_value(scope.path()), (4, True, OBJECT_SIZE))
            later = run_to_end(command(PROGRAM), scope.env())
            self.assertEqual(outcome(later), (0, report(4, 5, 6, 6, 1, 6), b""))
            self.assertEqual(holder.finish(), (0, LONE_RUN, b""))


def object_descriptors(pid, path):
    """The descriptors of a process that refer to the object, with their fdinfo flags."""
    found = {}
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except FileNotFoundError:
            continue
        if target == path:
            with open("/proc/%d/fdinfo/%s" % (pid, name)) as info:
                flags = re.search(r"^flags:\s+([0-7]+)$", info.read(), re.MULTILINE).group(1)
            found[int(name)] = int(flags, 8)
    return found


class Descriptors(unittest.TestCase):
    def test_object_descriptor_is_above_the_standard_ones_and_close_on_exec(self):
        cases = [
            ("standard streams open", None, {0, 1, 2}),
            ("stdout closed", 'exec "$@" >&-', {0, 2}),
            ("stdout and stderr closed", 'exec "$@" >&- 2>&-', {0}),
        ]
        for name, closing, standard_open in cases:
            with self.subTest(name), Scope(self.id() + "-" + name) as scope:
                argv = command(PROGRAM) if closing is None else closed_stdout_command(closing)
                stdout = subprocess.PIPE if closing is None else subprocess.DEVNULL
                with WaitingRun(argv, scope.env(), stdout=stdout) as run:
                    # The mapping is made after the descriptor has found its final number.
                    wait_until(lambda: has_mapped(run.pid, scope.path()), "the object to be mapped", run)
                    descriptors = object_descriptors(run.pid, scope.path())
                    self.assertEqual(len(descriptors), 1, descriptors)
                    fd, flags = descriptors.popitem()
                    self.assertGreaterEqual(fd, 3)
                    self.assertTrue(flags & CLOSE_ON_EXEC, "flags %o" % flags)
                    open_standard = {n for n in (0, 1, 2) if os.path.lexists("/proc/%d/fd/%d" % (run.pid, n))}
                    self.assertEqual(open_standard, standard_open)
                    status, _, _ = run.finish()
                    # A run that cannot write its report says so in its status.
                    self.assertEqual(status, 0 if closing is None else 1)


class BadScopeName(unittest.TestCase):
    def test_name_that_is_not_plain_is_refused(self):
        for scope_name in ["", "../x", "a/b", ".hidden", ".", "..", "a" * 65, "a\nb", "a b"]:
            with self.subTest(scope=scope_name):
                env = dict(os.environ, TAVROLIN_SCOPE=scope_name)
                completed = run_to_end(command(PROGRAM), env)
                created = os.path.lexists(object_path(scope_name))
                if created:
                    os.unlink(object_path(scope_name))
                assert_refused(self, completed, "TAVROLIN_SCOPE")
                self.assertFalse(created, "an object was made for a refused name")

    def test_longest_plain_name_is_taken(self):
        scope = Scope(self.id())
        scope.name = (scope.name + "-" * 64)[:64]
        with scope, WaitingRun(command(PROGRAM), scope.env()) as run:
            self.assertEqual(run.wait_for_prompt(), LONE_RUN)
            self.assertTrue(os.path.isfile(scope.path()))
            self.assertEqual(run.finish(), (0, LONE_RUN, b""))


def relocations_of(binary, symbol):
    listing = subprocess.run(["readelf", "-rW", binary], capture_output=True, text=True, check=True).stdout
    return [line.split()[2] for line in listing.splitlines() if re.search(r"\s%s(\s|\+|$)" % symbol, line)]


class CopyRelocation(unittest.TestCase):
    def test_program_reaches_the_variable_through_the_binding(self):
        kinds = relocations_of(PROGRAM, "sharedCounter")
        self.assertTrue(kinds, "no relocation for sharedCounter")
        self.assertFalse([kind for kind in kinds if kind.endswith("_COPY")], kinds)

    def test_program_with_its_own_copy_is_refused_at_load(self):
        """Built without the package's options: a program that the compiler gives its own copy of the
        variable is refused; one that it does not (Clang, arm64 and i686 GCC for a PIE) runs and shares."""
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "naive_consumer.c")
        library_dir = os.path.dirname(LIBRARY)
        copies_made = 0
        for build_flags in (["-fPIE", "-pie"], ["-fno-pie", "-no-pie"]):
            with self.subTest(" ".join(build_flags)), Scope(self.id() + build_flags[0]) as scope:
                with tempfile.TemporaryDirectory() as build_dir:
                    naive = os.path.join(build_dir, "naive-consumer")
                    subprocess.run(
                        [C_COMPILER, *C_FLAGS, *build_flags, "-I", INCLUDE_DIR, source, "-o", naive, LIBRARY]
                        + ["-Wl,-rpath," + library_dir],
                        check=True,
                        timeout=GUARD_SECONDS,
                    )
                    kinds = relocations_of(naive, "sharedCounter")
                    print("%s: %s for sharedCounter" % (" ".join(build_flags), ", ".join(kinds)))

                    if any(kind.endswith("_COPY") for kind in kinds):
                        copies_made += 1
                        completed = run_to_end(command(naive), scope.env())
                        assert_refused(self, completed, "own copy of sharedCounter", "copy relocation")
                        self.assertFalse(os.path.lexists(scope.path()))
                    else:
                        with WaitingRun(command(PROGRAM), scope.env()) as waiting:
                            self.assertEqual(waiting.wait_for_prompt(), LONE_RUN)
                            completed = run_to_end(command(naive), scope.env())
                            self.assertEqual(outcome(completed), (0, b"SharedCounter->(2)\n", b""))
                            self.assertEqual(waiting.finish(), (0, LONE_RUN, b""))
        # A plain executable gets a copy from every compiler the project supports.
        self.assertGreater(copies_made, 0, "no build made a copy relocation, so the refusal went untested")


class PrivateMounts(unittest.TestCase):
    """Runs InPrivateMounts in a mount namespace of its own, with a tmpfs on /run/user and on /dev/shm,
    so that the runtime directory can be made and /dev/shm filled without touching the machine's."""

    def test_in_a_mount_namespace_of_its_own(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make a mount namespace")
        unshare = shutil.which("unshare")
        if unshare is None:
            self.skipTest("unshare (util-linux) is not installed")
        probe = subprocess.run([unshare, "--mount", "true"], capture_output=True, timeout=GUARD_SECONDS)
        if probe.returncode != 0:
            self.skipTest("cannot make a mount namespace here: %s" % probe.stderr.decode(errors="replace").strip())
        inner = subprocess.run(
            [unshare, "--mount", "--propagation", "private", sys.executable, os.path.abspath(__file__), *OPTIONS]
            + ["--in-private-mounts", "InPrivateMounts"],
            capture_output=True,
            text=True,
            timeout=GUARD_SECONDS * 4,
        )
        print(inner.stdout + inner.stderr)
        if inner.returncode == runs.SKIP_RETURN_CODE:
            self.skipTest("a case in the mount namespace was skipped")
        self.assertEqual(inner.returncode, 0)


class InPrivateMounts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not IN_PRIVATE_MOUNTS:
            raise unittest.SkipTest("runs only inside PrivateMounts")

    def setUp(self):
        self.mounts = []
        self.mount_tmpfs("/run/user", "mode=0755")
        self.mount_tmpfs("/dev/shm", "mode=1777")
        self.uid = os.geteuid()
        self.runtime = "/run/user/%d" % self.uid

    def mount_tmpfs(self, target, options):
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", target], check=True, timeout=GUARD_SECONDS)
        self.mounts.append(target)

    def tearDown(self):
        # Mounts of this namespace only, the last one first.
        for target in reversed(self.mounts):
            subprocess.run(["umount", target], check=True, timeout=GUARD_SECONDS)

    def test_object_lives_in_the_runtime_directory_when_it_is_the_users_own(self):
        def directory(mode, owner=None):
            def make(path):
                os.mkdir(path)
                os.chmod(path, mode)
                if owner is not None:
                    os.chown(path, owner, owner)

            return make

        def symlink_to_own_directory(path):
            os.mkdir("/run/user/elsewhere", 0o700)
            os.symlink("/run/user/elsewhere", path)

        def regular_file(path):
            make_object_file(path)

        cases = [
            ("none", None, "shm"),
            ("the user's own, mode 0700", directory(0o700), "runtime"),
            ("mode 0750", directory(0o750), "shm"),
            ("mode 0701", directory(0o701), "shm"),
            ("another user's, mode 0700", directory(0o700, OTHER_UID), "shm"),
            ("a symbolic link to the user's own directory", symlink_to_own_directory, "shm"),
            ("a regular file", regular_file, "shm"),
        ]
        for name, prepare, place in cases:
            with self.subTest(name), Scope(self.id() + "-" + name) as scope:
                if prepare is not None:
                    prepare(self.runtime)
                expected = {
                    "runtime": "%s/tavrolin-%s" % (self.runtime, scope.name),
                    "shm": "/dev/shm/tavrolin-%d-%s" % (self.uid, scope.name),
                }
                try:
                    self.assertEqual(scope.path(), expected[place])
                    with WaitingRun(command(PROGRAM), scope.env()) as run:
                        self.assertEqual(run.wait_for_prompt(), LONE_RUN)
                        present = {where: os.path.isfile(path) for where, path in expected.items()}
                        self.assertEqual(present, {where: where == place for where in expected})
                        self.assertEqual(run.finish(), (0, LONE_RUN, b""))
                    self.assertFalse(os.path.lexists(expected[place]))
                finally:
                    for path in (self.runtime, "/run/user/elsewhere"):
                        if os.path.islink(path) or os.path.isfile(path):
                            os.unlink(path)
                        elif os.path.isdir(path):
                            os.rmdir(path)

    def test_runs_with_and_without_xdg_runtime_dir_share_the_counter(self):
        for name, has_runtime in [("with a runtime directory", True), ("without one", False)]:
            with self.subTest(name), Scope(self.id() + "-" + name) as scope, tempfile.TemporaryDirectory() as other:
                if has_runtime:
                    os.mkdir(self.runtime, 0o700)
                try:
                    without = scope.env()
                    without.pop("XDG_RUNTIME_DIR", None)
                    with WaitingRun(command(PROGRAM), without) as first:
                        self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                        second = run_to_end(command(PROGRAM), scope.env(XDG_RUNTIME_DIR=self.runtime))
                        self.assertEqual(outcome(second), (0, SECOND_RUN, b""))
                        third = run_to_end(command(PROGRAM), scope.env(XDG_RUNTIME_DIR=other))
                        self.assertEqual(outcome(third), (0, report(4, 5, 6, 6, 1, 6), b""))
                        self.assertEqual(first.finish(), (0, LONE_RUN, b""))
                finally:
                    if has_runtime:
                        os.rmdir(self.runtime)

    def test_no_descriptor_left_for_the_object_is_said_so(self):
        # One descriptor free: the loader opens the libraries with it, and so does the library its
        # runtime directory, which leaves none for the object.
        os.mkdir(self.runtime, 0o700)
        with Scope(self.id()) as scope:
            completed = run_to_end(command(PROGRAM), scope.env(), preexec_fn=lambda: limit_open_files(4))
            assert_refused(self, completed, scope.path(), "cannot open: Too many open files")
            self.assertEqual(os.listdir(self.runtime), [])

    def test_full_file_system_gives_one_line_not_a_signal(self):
        with Scope(self.id()) as scope:
            # Two pages, filled by another file.
            self.mount_tmpfs("/dev/shm", "mode=1777,size=%d" % (2 * OBJECT_SIZE))
            filler = "/dev/shm/filler"
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                with contextlib.suppress(OSError):
                    while True:
                        os.write(fd, bytes(OBJECT_SIZE))
            finally:
                os.close(fd)
            completed = run_to_end(command(PROGRAM), scope.env())
            assert_refused(self, completed, scope.path(), "cannot allocate its page: No space left on device")
            self.assertFalse(os.path.lexists(scope.path()))
            os.unlink(filler)
            later = run_to_end(command(PROGRAM), scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))


# System calls that would mean a thread, a child, a timer or a wait loop at load.
NOT_AT_LOAD = {
    "clone", "clone3", "fork", "vfork", "poll", "ppoll", "select", "pselect6", "epoll_create1", "epoll_wait",
    "epoll_pwait", "nanosleep", "clock_nanosleep", "inotify_init1", "timerfd_create", "setitimer", "alarm",
}
# With the names that 32-bit x86 gives some of them.
STAT_CALLS = {"newfstatat", "fstat", "statx", "fstatat64", "fstat64"}
LOCK_CALLS = {"fcntl", "fcntl64"}
ATTACHING_CALLS = {"openat", "fallocate", "mmap", "mmap2", "close", "geteuid", "geteuid32"} | STAT_CALLS | LOCK_CALLS
LEAVING_CALLS = {"unlinkat", "close"} | STAT_CALLS | LOCK_CALLS


class LoadCost(unittest.TestCase):
    def test_attaching_and_leaving_make_only_the_calls_they_need(self):
        if command(PROGRAM)[0] != PROGRAM:
            self.skipTest("the program runs under an emulator, whose own threads and calls a trace would show")
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed")
        probe = run_to_end([strace, "-f", "-qq", "-o", os.devnull, "true"], dict(os.environ))
        if probe.returncode != 0:
            self.skipTest("cannot trace here: %s" % probe.stderr.decode(errors="replace").strip())
        with Scope(self.id()) as scope, tempfile.TemporaryDirectory() as trace_dir:
            trace = os.path.join(trace_dir, "trace")
            # LeakSanitizer, where built in, cannot work under a tracer.
            asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
            env = scope.env(ASAN_OPTIONS=asan_options)
            completed = run_to_end([strace, "-f", "-qq", "-o", trace, *command(PROGRAM)], env)
            self.assertEqual((completed.returncode, completed.stdout), (0, LONE_RUN), completed.stderr)
            with open(trace) as file:
                call_pattern = re.compile(r"(\d+)\s+(\w+)\((.*)")
                calls = [match.groups() for match in map(call_pattern.match, file) if match]

        self.assertEqual(len({pid for pid, _, _ in calls}), 1, "more than one thread or process")
        names = [name for _, name, _ in calls]
        runtime_directory = '"/run/user/%d"' % os.geteuid()
        # From looking for the runtime directory to letting the next process in (unlocking byte 0).
        start = next(i for i, (_, _, arguments) in enumerate(calls) if arguments.startswith("AT_FDCWD, " + runtime_directory))
        end = next(i for i, (_, name, arguments) in enumerate(calls) if i > start and "F_UNLCK" in arguments)
        attaching = names[start : end + 1]
        # From the read at the prompt to the end.
        reading = max(i for i, (_, name, arguments) in enumerate(calls) if name == "read" and arguments.startswith("0,"))
        leaving = [name for name in names[reading + 1 :] if name not in ("exit_group", "write")]
        print("system calls of attaching:", " ".join(attaching))
        print("system calls of leaving:", " ".join(leaving))
        self.assertFalse(set(names) & NOT_AT_LOAD)
        self.assertLessEqual(set(attaching), ATTACHING_CALLS)
        self.assertLessEqual(len(attaching), 11)
        self.assertLessEqual(set(leaving), LEAVING_CALLS)
        self.assertLessEqual(len(leaving), 6)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--user-tool", required=True)
    parser.add_argument("--dlopen-tool", required=True)
    parser.add_argument("--include-dir", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cflags", default="")
    parser.add_argument("--in-private-mounts", action="store_true")
    arguments, test_names = parser.parse_known_args()
    PROGRAM = os.path.abspath(arguments.program)
    LIBRARY = os.path.abspath(arguments.library)
    USER_TOOL = os.path.abspath(arguments.user_tool)
    DLOPEN_TOOL = os.path.abspath(arguments.dlopen_tool)
    INCLUDE_DIR = arguments.include_dir
    C_COMPILER = arguments.cc
    C_FLAGS = shlex.split(arguments.cflags)
    IN_PRIVATE_MOUNTS = arguments.in_private_mounts
    OPTIONS = [argument for argument in sys.argv[1:] if argument not in test_names and argument != "--in-private-mounts"]
    runs.run_tests(sys.modules[__name__], test_names)
