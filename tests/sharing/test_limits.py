#!/usr/bin/env python3
"""The library within the limits of its host: the object's descriptor is none of the standard streams
and closes on exec, and a full file system or no free descriptor gets one line, not a signal.

Usage: see support.py.
"""

import contextlib
import errno
import itertools
import os
import resource
import subprocess
import sys
import unittest

import support  # first: it puts tests/ on the module path
import runs
from runs import LONE_RUN, Scope, WaitingRun, command, outcome, report, run_to_end, wait_until
from support import refusing_command, CLOSE_ON_EXEC, object_value, page_content, page_size, error_text, assert_refused, make_object_file, snapshot, has_mapped, closed_stdout_command, limit_open_files, object_descriptors, options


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
            # Opening the object or making it, as the place has it.
            assert_refused(self, completed, scope.path(), ": " + error_text(errno.EMFILE))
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


class Descriptors(unittest.TestCase):
    def test_object_descriptor_is_above_the_standard_ones_and_close_on_exec(self):
        # A run that cannot write its report says so in its status.
        cases = [
            ("standard streams open", None, {0, 1, 2}, 0),
            ("stdout closed", 'exec "$@" >&-', {0, 2}, 1),
            ("stderr closed", 'exec "$@" 2>&-', {0, 1}, 0),
            ("stdout and stderr closed", 'exec "$@" >&- 2>&-', {0}, 1),
        ]
        # The run that makes the object, and one that opens it beside a run that holds it.
        for (name, closing, standard_open, expected_status), joining in itertools.product(cases, (False, True)):
            with self.subTest(name, joining=joining), Scope("%s-%s-%d" % (self.id(), name, joining)) as scope, \
                    contextlib.ExitStack() as holding:
                if joining:
                    holder = holding.enter_context(WaitingRun(command(options.program), scope.env()))
                    self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
                argv = command(options.program) if closing is None else closed_stdout_command(closing)
                stdout = subprocess.PIPE if closing is None else subprocess.DEVNULL
                with WaitingRun(argv, scope.env(), stdout=stdout) as run:
                    # The mapping is made after the object's descriptor has found its final number; the
                    # runtime directory's, which may have a standard stream's number, is closed after it.
                    runtime_directory = os.path.dirname(scope.path())
                    wait_until(lambda: has_mapped(run.pid, scope.path())
                               and not object_descriptors(run.pid, runtime_directory), "the library to attach", run)
                    descriptors = object_descriptors(run.pid, scope.path())
                    self.assertEqual(len(descriptors), 1, descriptors)
                    fd, flags = descriptors.popitem()
                    self.assertGreaterEqual(fd, 3)
                    self.assertTrue(flags & CLOSE_ON_EXEC, "flags %o" % flags)
                    open_standard = {n for n in (0, 1, 2) if os.path.lexists("/proc/%d/fd/%d" % (run.pid, n))}
                    self.assertEqual(open_standard, standard_open)
                    status, _, _ = run.finish()
                    self.assertEqual(status, expected_status)


class NoDescriptorLeft(unittest.TestCase):
    # One descriptor free: the loader opens the libraries with it, and so does the library its runtime
    # directory, which leaves none for the object.
    PLACES = ("runtime",)

    def test_no_descriptor_left_for_the_object_is_said_so(self):
        runtime = os.path.dirname(runs.object_path("any"))
        with Scope(self.id()) as scope:
            completed = run_to_end(command(options.program), scope.env(), preexec_fn=lambda: limit_open_files(4))
            assert_refused(self, completed, scope.path(), "cannot open: " + error_text(errno.EMFILE))
            self.assertEqual(os.listdir(runtime), [])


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


if __name__ == "__main__":
    support.main(sys.modules[__name__])
