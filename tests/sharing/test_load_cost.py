#!/usr/bin/env python3
"""What attaching and leaving cost the host: only the system calls they need, on one thread.

Usage: see support.py.
"""

import os
import re
import shutil
import sys
import tempfile
import unittest

import support  # first: it puts tests/ on the module path
import runs
from runs import LONE_RUN, Scope, command, run_to_end
from support import options


# System calls that would mean a thread, a child, a timer or a wait loop at load.
NOT_AT_LOAD = {
    "clone", "clone3", "fork", "vfork", "poll", "ppoll", "select", "pselect6", "epoll_create1", "epoll_wait",
    "epoll_pwait", "nanosleep", "clock_nanosleep", "inotify_init1", "timerfd_create", "setitimer", "alarm",
}


# With the names that 32-bit x86 gives some of them, and lstat, which musl makes of
# fstatat(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW).
STAT_CALLS = {"newfstatat", "fstat", "statx", "fstatat64", "fstat64", "lstat", "lstat64", "stat", "stat64"}


# The read at the prompt: musl's stdio reads with readv.
READ_CALLS = {"read", "readv"}


LOCK_CALLS = {"fcntl", "fcntl64"}


# A lone run makes the object: the file-size limit, then an unnamed file, laid out (pwritev), given
# its name (linkat).
ATTACHING_CALLS = ({"openat", "fallocate", "pwritev", "linkat", "mmap", "mmap2", "close", "geteuid", "geteuid32",
                    "getpid", "prlimit64", "ugetrlimit"} | STAT_CALLS | LOCK_CALLS)


# Leaving checks that its descriptor still leads to the object, and that this process took the lock.
LEAVING_CALLS = {"unlinkat", "close", "getpid"} | STAT_CALLS | LOCK_CALLS


class LoadCost(unittest.TestCase):
    def test_attaching_and_leaving_make_only_the_calls_they_need(self):
        if command(options.program)[0] != options.program:
            self.skipTest("the program runs under an emulator, whose own threads and calls a trace would show")
        strace = shutil.which("strace")
        if strace is None:
            runs.skip_for_want_of(self, runs.install_hint("strace", "strace"))
        probe = run_to_end([strace, "-f", "-qq", "-o", os.devnull, "true"], dict(os.environ))
        if probe.returncode != 0:
            runs.skip_for_want_of(self, "cannot trace here: %s" % probe.stderr.decode(errors="replace").strip())
        with Scope(self.id()) as scope, tempfile.TemporaryDirectory() as trace_dir:
            trace = os.path.join(trace_dir, "trace")
            # LeakSanitizer, where built in, cannot work under a tracer.
            asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
            env = scope.env(ASAN_OPTIONS=asan_options)
            completed = run_to_end([strace, "-f", "-qq", "-o", trace, *command(options.program)], env)
            self.assertEqual((completed.returncode, completed.stdout), (0, LONE_RUN), completed.stderr)
            with open(trace) as file:
                call_pattern = re.compile(r"(\d+)\s+(\w+)\((.*)")
                calls = [match.groups() for match in map(call_pattern.match, file) if match]

        self.assertEqual(len({pid for pid, _, _ in calls}), 1, "more than one thread or process")
        names = [name for _, name, _ in calls]
        runtime_directory = '"/run/user/%d"' % os.geteuid()
        # From looking for the runtime directory to noting the process that took the lock, its last call.
        start = next(i for i, (_, _, arguments) in enumerate(calls) if arguments.startswith("AT_FDCWD, " + runtime_directory))
        end = next(i for i, (_, name, _) in enumerate(calls) if i > start and name == "getpid")
        attaching = names[start : end + 1]
        # From the read at the prompt to the end.
        reading = max(i for i, (_, name, arguments) in enumerate(calls) if name in READ_CALLS and arguments.startswith("0,"))
        leaving = [name for name in names[reading + 1 :] if name not in ("exit_group", "write")]
        print("system calls of attaching:", " ".join(attaching))
        print("system calls of leaving:", " ".join(leaving))
        self.assertFalse(set(names) & NOT_AT_LOAD)
        self.assertLessEqual(set(attaching), ATTACHING_CALLS)
        # A lone run in the runtime directory makes 18, the layout's pwritev among them, and the look at its pid
        # namespace that tells a _Fork child with its parent's pid from the parent.
        self.assertLessEqual(len(attaching), 18)
        self.assertLessEqual(set(leaving), LEAVING_CALLS)
        # 9, the look at the pid namespace among them.
        self.assertLessEqual(len(leaving), 9)


if __name__ == "__main__":
    support.main(sys.modules[__name__])
