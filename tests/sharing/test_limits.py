#!/usr/bin/env python3
"""The library within the limits of its host: while attaching, the object's descriptor is none of the
standard streams, and once attached none is kept; a full file system or no free descriptor gets one
line, not a signal.

Usage: see support.py.
"""

import contextlib
import errno
import fcntl
import itertools
import os
import resource
import signal
import struct
import subprocess
import sys
import termios
import unittest

import support  # first: it puts tests/ on the module path
import runs
from runs import LONE_RUN, Scope, WaitingRun, command, outcome, report, run_to_end, wait_until
from support import refusing_command, REFUSED, SECOND_RUN, object_value, page_content, page_size, error_text, assert_refused, make_object_file, snapshot, has_mapped, closed_stdout_command, limit_open_files, used_by_a_process, options


class OpenFilesLimit(unittest.TestCase):
    def test_no_descriptor_free_above_the_standard_ones_is_said_so(self):
        def stdout_closed_and_three_files():
            os.close(1)
            limit_open_files(3)

        # The loader opens the libraries at descriptor 1 and closes them again; the object would get 1
        # too, and no descriptor above 2 is allowed.
        if any(flag.startswith("-fsanitize=") and "address" in flag for flag in options.cflags):
            self.skipTest("AddressSanitizer's own start-up loops with stdout closed and no descriptor above 2")
        with Scope(self.id()) as scope:
            completed = run_to_end(command(options.program), scope.env(), preexec_fn=stdout_closed_and_three_files)
            # No object is there: the file it makes without a name gets descriptor 1, which cannot move
            # above 2.
            assert_refused(self, completed, scope.path(), "cannot make it: " + error_text(errno.EMFILE))
            self.assertFalse(os.path.lexists(scope.path()))
            later = run_to_end(command(options.program), scope.env())
            self.assertEqual(outcome(later), (0, LONE_RUN, b""))
            self.assertFalse(os.path.lexists(scope.path()))


class StdoutClosed(unittest.TestCase):
    def test_report_is_not_written_into_the_object(self):
        with Scope(self.id()) as scope, WaitingRun(command(options.program), scope.env()) as holder:
            self.assertEqual(holder.wait_for_prompt(), LONE_RUN)

            closed = run_to_end(closed_stdout_command(), scope.env())

            # Its report could not be written anywhere, so it fails; the object holds just the counter.
            self.assertEqual(closed.returncode, 1, closed.stderr)
            self.assertEqual(object_value(scope.path()), (4, True, page_size()))
            later = run_to_end(command(options.program), scope.env())
            self.assertEqual(outcome(later), (0, report(4, 5, 6, 6, 1, 6), b""))
            self.assertEqual(holder.finish(), (0, LONE_RUN, b""))


def descriptors_into(pid, folder):
    """The descriptors of a process that lead to a folder or into it, with their targets: the object, a
    file made there without a name ("#inode"), the folder itself."""
    return {int(name): target for name, target in support.descriptors(pid)
            if target == folder or target.startswith(folder + "/")}


def wait_until_reading_its_answer(run):
    """For a run whose stdout is closed, which shows no prompt: waits until it reads stdin, so past its
    load. It takes a space, which it skips as it waits for its answer."""
    stdin = run.process.stdin
    stdin.write(b" ")
    stdin.flush()

    def taken():
        unread = struct.unpack("i", fcntl.ioctl(stdin.fileno(), termios.FIONREAD, bytes(4)))[0]
        return unread == 0

    wait_until(taken, "the run to read its answer", run)


class Descriptors(unittest.TestCase):
    def test_object_is_no_standard_stream_while_attaching(self):
        # Each leftover is refused while the run has it open: by its mode as it is opened, by its second
        # name as its first user prepares it, by its layout or its size beside a user. A run started
        # with stderr closed would have the object as its stderr, and the line that refuses it would go
        # into it.
        page = page_size()
        cases = [
            ("group may read it", {"mode": 0o640}, False, False, "refused: mode 0640 gives access to group or others"),
            ("a second name", {}, True, False, "refused: has 2 hard links"),
            ("another layout, beside a user", {"content": page_content(7, mark=0x12345678)}, False, True,
             "refused: not laid out as this library lays it out"),
            ("another size, beside a user", {"content": page_content(7)[:100]}, False, True,
             "refused: size 100, expected %d" % page),
        ]
        for name, leftover, second_name, beside_a_user, refusal in cases:
            with self.subTest(name), Scope("%s-%s" % (self.id(), name.replace(" ", "-"))) as scope, \
                    contextlib.ExitStack() as stack:
                make_object_file(scope.path(), **leftover)
                if second_name:
                    other = os.path.join(os.path.dirname(scope.path()), ".second-name-of-" + os.path.basename(scope.path()))
                    os.link(scope.path(), other)
                    stack.callback(os.unlink, other)
                if beside_a_user:
                    stack.enter_context(used_by_a_process(scope.path()))
                before = snapshot(scope.path())
                closed = run_to_end(closed_stdout_command('exec "$@" 2>&-'), scope.env())
                self.assertEqual(outcome(closed), (REFUSED, b"", b""))
                self.assertEqual(snapshot(scope.path()), before, "the refusal went into the object")
                # With its stderr, the same run says why.
                told = run_to_end(command(options.program), scope.env())
                assert_refused(self, told, scope.path(), refusal)
                self.assertEqual(snapshot(scope.path()), before)

    def test_nothing_stays_open_once_attached(self):
        # A run that cannot write its report says so in its status.
        cases = [
            ("standard streams open", None, {0, 1, 2}, 0),
            ("stdout closed", 'exec "$@" >&-', {0, 2}, 1),
            ("stderr closed", 'exec "$@" 2>&-', {0, 1}, 0),
            ("stdout and stderr closed", 'exec "$@" >&- 2>&-', {0}, 1),
        ]
        # The run that makes the object, and one that opens it beside a run that holds it: the mapping
        # is all that either keeps, and the standard streams stay as they were.
        for (name, closing, standard_open, expected_status), joining in itertools.product(cases, (False, True)):
            with self.subTest(name, joining=joining), Scope("%s-%s-%d" % (self.id(), name, joining)) as scope, \
                    contextlib.ExitStack() as holding:
                if joining:
                    holder = holding.enter_context(WaitingRun(command(options.program), scope.env()))
                    self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
                argv = command(options.program) if closing is None else closed_stdout_command(closing)
                stdout = subprocess.PIPE if 1 in standard_open else subprocess.DEVNULL
                with WaitingRun(argv, scope.env(), stdout=stdout) as run:
                    if 1 in standard_open:
                        self.assertEqual(run.wait_for_prompt(), SECOND_RUN if joining else LONE_RUN)
                    else:
                        wait_until_reading_its_answer(run)
                    self.assertTrue(has_mapped(run.pid, scope.path()))
                    self.assertEqual(descriptors_into(run.pid, os.path.dirname(scope.path())), {})
                    open_standard = {n: os.readlink("/proc/%d/fd/%d" % (run.pid, n)) for n in (0, 1, 2)
                                     if os.path.lexists("/proc/%d/fd/%d" % (run.pid, n))}
                    self.assertEqual(set(open_standard), standard_open, open_standard)
                    status, _, _ = run.finish()
                    self.assertEqual(status, expected_status)


class NoDescriptorLeft(unittest.TestCase):
    # One descriptor free above the standard streams: the loader opens the libraries with it, one at a
    # time, and a run that joins the object's users opens the object with it. The run that makes the
    # object still has the file it made open as it opens the object by its name, which needs a second.
    def test_one_free_descriptor_is_enough_to_join_but_not_to_make_the_object(self):
        with Scope(self.id()) as scope:
            folder = os.path.dirname(scope.path())
            completed = run_to_end(command(options.program), scope.env(), preexec_fn=lambda: limit_open_files(4))
            assert_refused(self, completed, scope.path(), "cannot open: " + error_text(errno.EMFILE))
            self.assertEqual(os.listdir(folder), [])
            with WaitingRun(command(options.program), scope.env()) as holder:
                self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
                # A C program: under UndefinedBehaviorSanitizer, where built in, the C++ program's first
                # write to std::cout fails its check with only one descriptor free.
                joining = run_to_end(command(options.user_tool, "page-size"), scope.env(),
                                     preexec_fn=lambda: limit_open_files(4))
                self.assertEqual(outcome(joining), (0, b"%d\n" % page_size(), b""))
                self.assertEqual(holder.finish(), (0, LONE_RUN, b""))
            self.assertEqual(os.listdir(folder), [])


class FullFileSystem(unittest.TestCase):
    # A new object and an empty leftover that its first user must give its page; one set up under a
    # temporary name, where unnamed files fail, in FullFileSystemWithoutUnnamedFiles (a seccomp filter).
    CASES = (("unnamed", None), ("leftover", b""))

    def test_full_file_system_gives_one_line_not_a_signal(self):
        for making, leftover in self.CASES:
            with self.subTest(making), Scope("%s-%s" % (self.id(), making)) as scope:
                prefix = refusing_command(self, "tmpfile") if making == "renamed" else []
                # Two pages where the object would be, filled by another file.
                folder = os.path.dirname(scope.path())
                status = os.stat(folder)
                runs.mount_tmpfs(folder, "mode=%o,uid=%d,size=%d" % (status.st_mode & 0o7777, status.st_uid, 2 * page_size()))
                if leftover is not None:
                    make_object_file(scope.path(), content=leftover)
                filler = os.path.join(folder, "filler")
                fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
                try:
                    with contextlib.suppress(OSError):
                        while True:
                            os.write(fd, bytes(page_size()))
                finally:
                    os.close(fd)
                completed = run_to_end(prefix + command(options.program), scope.env())
                assert_refused(self, completed, scope.path(), "cannot allocate its page: " + error_text(errno.ENOSPC))
                # Nothing is left, no temporary name, and the leftover neither: no process used it.
                self.assertEqual(sorted(os.listdir(folder)), ["filler"])
                os.unlink(filler)
                later = run_to_end(command(options.program), scope.env())
                self.assertEqual(outcome(later), (0, LONE_RUN, b""))


class FullFileSystemWithoutUnnamedFiles(FullFileSystem):
    CASES = (("renamed", None),)


def limit_file_size(size):
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))


class FileSizeLimit(unittest.TestCase):
    """A file-size limit (ulimit -f) below one page: growing the object past it would end the run with
    SIGXFSZ."""

    def test_limit_below_one_page_is_said_so_without_a_signal(self):
        for size in (0, 1024, page_size() - 1):
            with self.subTest(limit=size), Scope("%s-%d" % (self.id(), size)) as scope:
                folder = os.path.dirname(scope.path())
                before = sorted(os.listdir(folder))
                completed = run_to_end(command(options.program), scope.env(), preexec_fn=limit_file_size(size))
                assert_refused(self, completed, scope.path(), "cannot make it: the file-size limit (ulimit -f) of %d "
                               "bytes is below its page of %d bytes; raise it" % (size, page_size()))
                self.assertEqual(sorted(os.listdir(folder)), before)

    def test_leftover_is_used_or_refused_by_what_must_be_written(self):
        # Each leftover, and how far into the file its first user must write: to its page's end where
        # it grows, otherwise to the last byte that differs from the layout (the counter aside), and not
        # at all where it is laid out already, as a killed run leaves it.
        page = page_size()
        laid_out = page_content(7)
        leftovers = [
            ("empty", b"", page),
            ("short", laid_out[:100], page),
            ("one page laid out", laid_out, 0),
            ("one page of another layout", page_content(7, mark=0x12345678), 8),
            ("one page with a byte set near its end", laid_out[:-1] + b"\x01", page),
            ("longer, laid out", laid_out + b"\xff" * 100, 0),
            ("longer, with a byte set near its page's end", laid_out[:-1] + b"\x01" + b"\xff" * 100, page),
        ]
        for name, content, reach in leftovers:
            for limit in (0, 1024, page):
                with self.subTest(name, limit=limit), Scope("%s-%s-%d" % (self.id(), name.replace(" ", "-"), limit)) as scope:
                    make_object_file(scope.path(), content=content)
                    before = snapshot(scope.path())
                    completed = run_to_end(command(options.program), scope.env(), preexec_fn=limit_file_size(limit))
                    if reach > limit:
                        failed = "cannot make it" if len(content) < page else "cannot lay out its page"
                        assert_refused(self, completed, scope.path(), "%s: the file-size limit (ulimit -f) of %d bytes "
                                       "is below its page of %d bytes; raise it" % (failed, limit, page))
                        self.assertEqual(snapshot(scope.path()), before)
                        os.unlink(scope.path())
                    else:
                        self.assertEqual(outcome(completed), (0, LONE_RUN, b""))
                        self.assertFalse(os.path.lexists(scope.path()))

    def test_limit_matters_only_to_a_run_that_writes_the_object(self):
        with Scope(self.id()) as scope:
            # One page is enough to make it; a run that joins one writes nothing.
            with WaitingRun(command(options.program), scope.env(), preexec_fn=limit_file_size(page_size())) as first:
                self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                beside = run_to_end(command(options.program), scope.env(), preexec_fn=limit_file_size(0))
                self.assertEqual(outcome(beside), (0, report(2, 3, 4, 4, 1, 4), b""))
                self.assertEqual(first.finish(), (0, LONE_RUN, b""))
            self.assertFalse(os.path.lexists(scope.path()))


def is_stopped(pid):
    with open("/proc/%d/stat" % pid) as status:
        return status.read().rsplit(")", 1)[1].split()[0] == "T"


class FullCount(unittest.TestCase):
    """A semaphore counts to 32,767: a run beyond as many users is refused in one line and counts on
    nothing, and once the count is below its largest again runs join and leave as before."""

    LARGEST = 32767

    def test_run_beyond_the_largest_count_is_refused(self):
        with Scope(self.id()) as scope, WaitingRun(command(options.program), scope.env()) as holder:
            self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
            set_id = support.users_set(scope.path())
            # As many shares as the count holds, the holder's among them (these without undo, as a
            # fork's reservations are).
            others = self.LARGEST - support.users_count(scope.path())
            support.semaphore_operations(set_id, (support.USERS, others, 0))
            try:
                refused = run_to_end(command(options.program), scope.env())
                assert_refused(self, refused, scope.path(),
                               "refused: %d processes use it already, as many as its count can hold" % self.LARGEST)
                self.assertEqual(support.users_count(scope.path()), self.LARGEST)
            finally:
                support.semaphore_operations(set_id, (support.USERS, -others, 0))
            # The refused run left the probe as it was, so the next run joins and is counted.
            self.assertEqual(support.semaphore_value(scope.path(), support.PROBE), 0)
            with WaitingRun(command(options.program), scope.env()) as later:
                self.assertEqual(later.wait_for_prompt(), SECOND_RUN)
                self.assertEqual(support.users_count(scope.path()), 2)
                self.assertEqual(later.finish(), (0, SECOND_RUN, b""))
            self.assertEqual(holder.finish(), (0, LONE_RUN, b""))
        self.assertIsNone(support.users_set(scope.path()))

    def test_fork_one_below_the_largest_count_is_counted(self):
        # The parent's share makes the count one below its largest, the child's reservation the largest:
        # the child takes it as its own without passing beyond.
        with Scope(self.id()) as scope, WaitingRun(command(options.program), scope.env()) as holder:
            self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
            set_id = support.users_set(scope.path())
            others = self.LARGEST - 2 - support.users_count(scope.path())
            support.semaphore_operations(set_id, (support.USERS, others, 0))
            try:
                # Held, the parent stops once its child is out of fork, so that the child takes its share
                # while the parent still holds its own.
                with WaitingRun(command(options.user_tool, "fork", "held"), scope.env()) as parent:
                    self.assertEqual(runs.read_line(parent.process.stdout, "the child's ready"), b"ready\n")
                    wait_until(lambda: is_stopped(parent.pid), "the parent to stop", parent)
                    self.assertEqual(support.users_count(scope.path()), self.LARGEST)
                    os.kill(parent.pid, signal.SIGCONT)
                    self.assertEqual(parent.process.wait(timeout=runs.GUARD_SECONDS), 0)
                    # The parent has left; the child holds its share.
                    self.assertEqual(support.users_count(scope.path()), self.LARGEST - 1)
                    parent.process.stdin.close()
                    self.assertEqual(runs.read_line(parent.process.stdout, "the child's value"), b"3\n")
                    self.assertEqual(runs.read_line(parent.process.stdout, "the child's end"), b"")
                    self.assertEqual(parent.process.stderr.read(), b"")
            finally:
                support.semaphore_operations(set_id, (support.USERS, -others, 0))
            self.assertEqual(support.users_count(scope.path()), 1)
            self.assertEqual(holder.finish(), (0, LONE_RUN, b""))
        self.assertIsNone(support.users_set(scope.path()))


if __name__ == "__main__":
    support.main(sys.modules[__name__])
