#!/usr/bin/env python3
"""The shared counter of libtavrolin.so.1 between processes, seen through runs of counter-report.

Usage: test_sharing.py --program P --library L --include-dir I --cc CC --cflags FLAGS [TestCase ...]
"""

import argparse
import contextlib
import fcntl
import os
import re
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

import counter_runs
from counter_runs import (
    GUARD_SECONDS,
    LONE_RUN,
    OBJECT_SIZE,
    Scope,
    WaitingRun,
    object_path,
    outcome,
    report,
    report_values,
    run_to_end,
    wait_until,
)

SECOND_RUN = report(2, 3, 4, 4, 1, 4)
OTHER_UID = 61234
CLOSE_ON_EXEC = 0o2000000

PROGRAM = ""
LIBRARY = ""
INCLUDE_DIR = ""
C_COMPILER = ""
C_FLAGS = []


def object_value(path):
    """The counter as it lies in the object, and whether the rest of the page is still zero."""
    with open(path, "rb") as file:
        content = file.read()
    return struct.unpack("=i", content[:4])[0], content[4:] == bytes(len(content) - 4), len(content)


def assert_refused(test, completed, *expected_texts):
    """A refusal at load: nothing on stdout, a failure status, one stderr line with the given texts."""
    test.assertEqual(completed.stdout, b"")
    test.assertNotEqual(completed.returncode, 0)
    test.assertEqual(completed.stderr.count(b"\n"), 1, completed.stderr)
    test.assertTrue(completed.stderr.endswith(b"\n"), completed.stderr)
    for text in expected_texts:
        test.assertIn(text.encode(), completed.stderr)


class TwoRunsAtOnce(unittest.TestCase):
    def test_second_run_continues_from_the_first(self):
        with Scope(self.id()) as scope, WaitingRun([PROGRAM], scope.env()) as first:
            self.assertEqual(first.wait_for_prompt(), LONE_RUN)
            second = run_to_end([PROGRAM], scope.env())
            self.assertEqual(outcome(second), (0, SECOND_RUN, b""))
            self.assertEqual(first.finish(), (0, LONE_RUN, b""))


class FreshStart(unittest.TestCase):
    def test_run_after_all_ended_starts_from_zero(self):
        with Scope(self.id()) as scope:
            with WaitingRun([PROGRAM], scope.env()) as first:
                self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                with WaitingRun([PROGRAM], scope.env()) as second:
                    self.assertEqual(second.wait_for_prompt(), SECOND_RUN)
                    self.assertEqual(first.finish(), (0, LONE_RUN, b""))
                    self.assertEqual(second.finish(), (0, SECOND_RUN, b""))
            # The object still holds 4; only the next user's arrival resets it.
            self.assertEqual(object_value(scope.path()), (4, True, OBJECT_SIZE))
            later = run_to_end([PROGRAM], scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))

    def test_killed_runs_leave_no_state_behind(self):
        with Scope(self.id()) as scope:
            with WaitingRun([PROGRAM], scope.env()) as first:
                self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                with WaitingRun([PROGRAM], scope.env()) as second:
                    self.assertEqual(second.wait_for_prompt(), SECOND_RUN)
                    first.kill()
                    # The counter lives on while the second run still has the library loaded.
                    third = run_to_end([PROGRAM], scope.env())
                    self.assertEqual(third.stdout, report(4, 5, 6, 6, 1, 6))
                    second.kill()
            later = run_to_end([PROGRAM], scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))


def whole_file_lock(fd, lock_type):
    """An open-file-description lock on the whole file, as a process attaching to it would hold."""
    request = struct.pack("hh4xqqi4x", lock_type, os.SEEK_SET, 0, 0, 0)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, request)


def has_lock_waiter(path):
    """Whether /proc/locks shows a process blocked on a lock of this file."""
    device_and_inode = os.stat(path)
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if "->" not in fields:
                continue
            major, minor, inode = fields[-3].split(":")
            if (int(inode), os.makedev(int(major, 16), int(minor, 16))) == (
                device_and_inode.st_ino,
                device_and_inode.st_dev,
            ):
                return True
    return False


class StartUp(unittest.TestCase):
    def test_run_waits_while_another_process_attaches(self):
        with Scope(self.id()) as scope:
            fd = os.open(scope.path(), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
            try:
                os.ftruncate(fd, OBJECT_SIZE)
                # This process stands for one that is still attaching: it holds every byte.
                whole_file_lock(fd, fcntl.F_WRLCK)
                with WaitingRun([PROGRAM], scope.env()) as run:
                    wait_until(lambda: has_lock_waiter(scope.path()), "the run to wait on a lock", run)
                    whole_file_lock(fd, fcntl.F_UNLCK)
                    self.assertEqual(run.wait_for_prompt(), LONE_RUN)
                    self.assertEqual(run.finish(), (0, LONE_RUN, b""))
            finally:
                os.close(fd)


class ManyRunsAtOnce(unittest.TestCase):
    RUNS = 64

    def test_no_increment_lost_or_repeated(self):
        with Scope(self.id()) as scope, contextlib.ExitStack() as stack:
            runs = [stack.enter_context(WaitingRun([PROGRAM], scope.env())) for _ in range(self.RUNS)]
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


def snapshot(path):
    """What a refused run must leave unchanged: the kind, mode, owner, size, inode and content."""
    status = os.lstat(path)
    state = [stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode), status.st_uid, status.st_ino]
    if stat.S_ISLNK(status.st_mode):
        state.append(os.readlink(path))
    elif stat.S_ISDIR(status.st_mode):
        state.append(sorted(os.listdir(path)))
    elif stat.S_ISREG(status.st_mode):
        state += [status.st_size, status.st_mtime_ns]
        with open(path, "rb") as file:
            state.append(file.read())
    return state


def make_object_file(path, mode, owner=None):
    """A file that looks like a counter object holding 7, with the given mode and owner."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, struct.pack("=i", 7) + bytes(OBJECT_SIZE - 4))
    os.fchmod(fd, mode)
    if owner is not None:
        os.fchown(fd, owner, owner)
    os.close(fd)


class HostileObject(unittest.TestCase):
    def test_object_that_fails_the_check_is_refused_and_left_alone(self):
        def wide_mode(mode):
            return lambda path, spare: make_object_file(path, mode)

        def link_to_valid_object(path, spare):
            make_object_file(spare, 0o600)
            os.symlink(spare, path)

        def dangling_link(path, spare):
            os.symlink(spare, path)

        def other_owner(path, spare):
            if os.geteuid() != 0:
                self.skipTest("needs root to make a file owned by another user")
            make_object_file(path, 0o600, owner=OTHER_UID)

        cases = [
            ("mode 0644", wide_mode(0o644), "refused: mode 0644"),
            ("mode 0660", wide_mode(0o660), "refused: mode 0660"),
            ("mode 0604", wide_mode(0o604), "refused: mode 0604"),
            ("symlink to a valid object", link_to_valid_object, "symbolic link"),
            ("dangling symlink", dangling_link, "symbolic link"),
            ("directory", lambda path, spare: os.mkdir(path, 0o700), "Is a directory"),
            ("fifo", lambda path, spare: os.mkfifo(path, 0o600), "not a regular file"),
            ("owned by another uid", other_owner, "owned by uid %d" % OTHER_UID),
        ]
        for name, prepare, reason in cases:
            scope = Scope(self.id() + "-" + name)
            with self.subTest(name), scope, tempfile.TemporaryDirectory() as spare_dir:
                path = scope.path()
                spare = os.path.join(spare_dir, "object")
                prepare(path, spare)
                before = snapshot(path)
                spare_before = snapshot(spare) if os.path.lexists(spare) else None

                completed = run_to_end([PROGRAM], scope.env())

                assert_refused(self, completed, path, reason)
                self.assertEqual(snapshot(path), before)
                self.assertEqual(snapshot(spare) if os.path.lexists(spare) else None, spare_before)

    def test_wrong_size_while_in_use_is_refused(self):
        for size in (0, 100, 2 * OBJECT_SIZE):
            with self.subTest(size=size), Scope("%s-%d" % (self.id(), size)) as scope:
                with WaitingRun([PROGRAM], scope.env()) as holder:
                    self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
                    os.truncate(scope.path(), size)
                    before = snapshot(scope.path())

                    completed = run_to_end([PROGRAM], scope.env())

                    assert_refused(self, completed, scope.path(), "size %d" % size)
                    self.assertEqual(snapshot(scope.path()), before)
                    # The holder's page must be backed again before it ends: a leak checker reads it.
                    os.truncate(scope.path(), OBJECT_SIZE)
                    self.assertEqual(holder.finish(), (0, LONE_RUN, b""))


class OtherUser(unittest.TestCase):
    def test_each_user_has_a_counter_of_its_own(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the program under another uid")
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            self.skipTest("setpriv (util-linux) is not installed")
        with Scope(self.id(), uids=[OTHER_UID]) as scope, tempfile.TemporaryDirectory() as copy_dir:
            # The build tree may not be readable by another user: it runs a copy.
            os.chmod(copy_dir, 0o755)
            program_copy = shutil.copy(PROGRAM, os.path.join(copy_dir, "counter-report"))
            shutil.copy(LIBRARY, os.path.join(copy_dir, "libtavrolin.so.1"))
            as_other_user = [setpriv, "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups"]
            other = as_other_user + [program_copy]
            other_env = scope.env(LD_LIBRARY_PATH=copy_dir)

            with WaitingRun([PROGRAM], scope.env()) as own, WaitingRun(other, other_env) as others:
                self.assertEqual(own.wait_for_prompt(), LONE_RUN)
                self.assertEqual(others.wait_for_prompt(), LONE_RUN)
                own_second = run_to_end([PROGRAM], scope.env())
                self.assertEqual(outcome(own_second), (0, SECOND_RUN, b""))
                others_second = run_to_end(other, other_env)
                self.assertEqual(outcome(others_second), (0, SECOND_RUN, b""))
                status = os.lstat(scope.path(OTHER_UID))
                self.assertTrue(stat.S_ISREG(status.st_mode))
                self.assertEqual((status.st_uid, stat.S_IMODE(status.st_mode)), (OTHER_UID, 0o600))
                self.assertEqual(own.finish(), (0, LONE_RUN, b""))
                self.assertEqual(others.finish(), (0, LONE_RUN, b""))


def closed_stdout_command(closing="exec \"$0\" >&-"):
    return ["/bin/sh", "-c", closing, PROGRAM]


class StdoutClosed(unittest.TestCase):
    def test_report_is_not_written_into_the_object(self):
        with Scope(self.id()) as scope, WaitingRun([PROGRAM], scope.env()) as holder:
            self.assertEqual(holder.wait_for_prompt(), LONE_RUN)

            closed = run_to_end(closed_stdout_command(), scope.env())

            # Its report could not be written anywhere, so it fails; the object holds just the counter.
            self.assertEqual(closed.returncode, 1, closed.stderr)
            self.assertEqual(object_value(scope.path()), (4, True, OBJECT_SIZE))
            later = run_to_end([PROGRAM], scope.env())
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


def has_mapped(pid, path):
    with open("/proc/%d/maps" % pid) as maps:
        return any(line.rstrip("\n").endswith(" " + path) for line in maps)


class Descriptors(unittest.TestCase):
    def test_object_descriptor_is_above_the_standard_ones_and_close_on_exec(self):
        cases = [
            ("standard streams open", None, {0, 1, 2}),
            ("stdout closed", "exec \"$0\" >&-", {0, 2}),
            ("stdout and stderr closed", "exec \"$0\" >&- 2>&-", {0}),
        ]
        for name, closing, standard_open in cases:
            with self.subTest(name), Scope(self.id() + "-" + name) as scope:
                command = [PROGRAM] if closing is None else closed_stdout_command(closing)
                stdout = subprocess.PIPE if closing is None else subprocess.DEVNULL
                with WaitingRun(command, scope.env(), stdout=stdout) as run:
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
                completed = run_to_end([PROGRAM], env)
                created = os.path.lexists(object_path(scope_name))
                if created:
                    os.unlink(object_path(scope_name))
                assert_refused(self, completed, "TAVROLIN_SCOPE")
                self.assertFalse(created, "an object was made for a refused name")

    def test_longest_plain_name_is_taken(self):
        scope = Scope(self.id())
        scope.name = (scope.name + "-" * 64)[:64]
        with scope:
            completed = run_to_end([PROGRAM], scope.env())
            self.assertEqual(outcome(completed), (0, LONE_RUN, b""))
            self.assertTrue(os.path.isfile(scope.path()))


def relocations_of(binary, symbol):
    listing = subprocess.run(["readelf", "-rW", binary], capture_output=True, text=True, check=True).stdout
    return [line.split()[2] for line in listing.splitlines() if re.search(r"\s%s(\s|\+|$)" % symbol, line)]


class CopyRelocation(unittest.TestCase):
    def test_program_reaches_the_variable_through_the_binding(self):
        kinds = relocations_of(PROGRAM, "sharedCounter")
        self.assertTrue(kinds, "no relocation for sharedCounter")
        self.assertFalse([kind for kind in kinds if kind.endswith("_COPY")], kinds)

    def test_program_with_its_own_copy_is_refused_at_load(self):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "naive_consumer.c")
        library_dir = os.path.dirname(LIBRARY)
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
                    if not any(kind.endswith("_COPY") for kind in kinds):
                        self.skipTest("no copy relocation made with %s: %s" % (build_flags, kinds))

                    completed = run_to_end([naive], scope.env())

                    assert_refused(self, completed, "own copy of sharedCounter", "copy relocation")
                    self.assertFalse(os.path.lexists(scope.path()))


# System calls that would mean a thread, a child, a timer or a wait loop at load.
NOT_AT_LOAD = {
    "clone", "clone3", "fork", "vfork", "poll", "ppoll", "select", "pselect6", "epoll_create1", "epoll_wait",
    "epoll_pwait", "nanosleep", "clock_nanosleep", "inotify_init1", "timerfd_create", "setitimer", "alarm",
}
SHARING_CALLS = {"openat", "newfstatat", "fstat", "fcntl", "ftruncate", "mmap"}


class LoadCost(unittest.TestCase):
    def test_attaching_makes_only_the_calls_it_needs(self):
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
            completed = run_to_end([strace, "-f", "-qq", "-o", trace, PROGRAM], env)
            self.assertEqual((completed.returncode, completed.stdout), (0, LONE_RUN), completed.stderr)
            with open(trace) as file:
                call_pattern = re.compile(r"(\d+)\s+(\w+)\((.*)")
                calls = [match.groups() for match in map(call_pattern.match, file) if match]

        self.assertEqual(len({pid for pid, _, _ in calls}), 1, "more than one thread or process")
        self.assertFalse({name for _, name, _ in calls} & NOT_AT_LOAD)
        opening = [i for i, (_, name, arguments) in enumerate(calls) if scope.path() in arguments]
        self.assertEqual(len(opening), 1, [calls[i] for i in opening])
        # From opening the object to letting the next process in (unlocking the gate, byte 0).
        unlocking = next(
            i
            for i, (_, name, arguments) in enumerate(calls)
            if i > opening[0] and name == "fcntl" and "F_UNLCK" in arguments
        )
        attaching = [name for _, name, _ in calls[opening[0] : unlocking + 1]]
        print("system calls of attaching:", " ".join(attaching))
        self.assertLessEqual(set(attaching), SHARING_CALLS | {"geteuid"})
        self.assertLessEqual(len(attaching), 14)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--include-dir", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cflags", default="")
    arguments, test_names = parser.parse_known_args()
    PROGRAM = os.path.abspath(arguments.program)
    LIBRARY = os.path.abspath(arguments.library)
    INCLUDE_DIR = arguments.include_dir
    C_COMPILER = arguments.cc
    C_FLAGS = shlex.split(arguments.cflags)
    counter_runs.run_tests(sys.modules[__name__], test_names)
