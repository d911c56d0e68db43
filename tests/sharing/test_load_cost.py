#!/usr/bin/env python3
"""What attaching and leaving cost the host: only the system calls they need, on one thread.

Usage: see support.py.
"""

import contextlib
import os
import re
import shutil
import sys
import tempfile
import unittest

import support  # first: it puts tests/ on the module path
import runs
from runs import LONE_RUN, Scope, WaitingRun, command, run_to_end
from support import SECOND_RUN, options


# System calls that would mean a thread, a child, a timer or a wait loop at load.
NOT_AT_LOAD = {
    "clone", "clone3", "fork", "vfork", "poll", "ppoll", "select", "pselect6", "epoll_create1", "epoll_wait",
    "epoll_pwait", "nanosleep", "clock_nanosleep", "inotify_init1", "timerfd_create", "setitimer", "alarm",
}


# With the names that 32-bit x86 gives some of them, and lstat, which musl makes of
# fstatat(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW).
STAT_CALLS = {"newfstatat", "fstat", "statx", "fstatat64", "fstat64", "lstat", "lstat64", "stat", "stat64"}


# glibc makes semop a semtimedop without a timeout.
SEMAPHORE_CALLS = {"semget", "semctl", "semop", "semtimedop", "semtimedop_time64"}


MAP_CALLS = {"mmap", "mmap2"}


# The read at the prompt: musl's stdio reads with readv.
READ_CALLS = {"read", "readv"}


# Every run asks for its user, looks at /dev/shm, takes its share in one semop and notes its pid (its pid
# namespace too where it is pid 1, which may share its pid with a _Fork child), then opens the object
# and maps it.
COMMON_CALLS = {"geteuid", "geteuid32", "getpid", "openat", "close"} | STAT_CALLS | SEMAPHORE_CALLS | MAP_CALLS


# For a lone run and for one that joins a run at its prompt: the calls attaching may make, how many at
# most, whether it ends by opening the gate, and the same for leaving.
CASES = (
    # The first user makes the set (none is found: semget twice) and the object: the file-size limit,
    # then an unnamed file, laid out (pwritev), given its name (linkat) and opened again by it. The
    # gate, held from its share on, opens once the object is mapped and both descriptors are closed:
    # 19 calls. The last user takes the gate with its share's end in one semop, and removes the name
    # if it still leads to the object, then the set: 5, its pid among them.
    ("lone", LONE_RUN, COMMON_CALLS | {"prlimit64", "ugetrlimit", "fallocate", "pwritev", "linkat"}, 19, True,
     {"getpid", "unlinkat"} | STAT_CALLS | SEMAPHORE_CALLS, 5),
    # A later user finds the set (semctl checks that it is this user's alone), opens the object and
    # checks its layout (pread64): it writes nothing, 11 calls. Leaving, it is not the last: one semop
    # that would make it so fails, the next gives its share back; 3.
    ("joining", SECOND_RUN, COMMON_CALLS | {"pread64"}, 11, False, {"getpid"} | STAT_CALLS | SEMAPHORE_CALLS, 3),
)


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
        for name, expected_report, attaching_calls, most_attaching, opens_gate, leaving_calls, most_leaving in CASES:
            with self.subTest(name):
                calls = self.trace(strace, name, expected_report)
                self.assertEqual(len({pid for pid, _, _ in calls}), 1, "more than one thread or process")
                names = [call for _, call, _ in calls]
                self.assertFalse(set(names) & NOT_AT_LOAD)
                # No semaphore operation waits: nothing holds the gate.
                self.assertEqual([arguments for _, call, arguments in calls
                                  if call in SEMAPHORE_CALLS and "tv_sec" in arguments], [])

                # From asking for its user, just before its look at /dev/shm, to the mapping, the close of
                # the mapped descriptor and, for the first user, the opening of the gate.
                folder = next(i for i, (_, call, arguments) in enumerate(calls)
                              if call in STAT_CALLS and re.match(r'(AT_FDCWD, )?"/dev/shm",', arguments))
                self.assertIn(names[folder - 1], {"geteuid", "geteuid32"}, names[folder - 1 : folder + 1])
                mapping = next(i for i, (_, call, arguments) in enumerate(calls)
                               if i > folder and call in MAP_CALLS and "MAP_SHARED|MAP_FIXED" in arguments)
                mapped = re.search(r"MAP_SHARED\|MAP_FIXED, (\d+), ", calls[mapping][2]).group(1)
                self.assertEqual(names[mapping + 1], "close", names[mapping:])
                self.assertTrue(calls[mapping + 1][2].startswith(mapped + ")"), calls[mapping + 1])
                end = mapping + 1
                if opens_gate:
                    end += 1
                    self.assertIn(names[end], SEMAPHORE_CALLS, names[mapping:])
                attaching = names[folder - 1 : end + 1]
                # From the read at the prompt to the end.
                reading = max(i for i, (_, call, arguments) in enumerate(calls)
                              if call in READ_CALLS and arguments.startswith("0,"))
                leaving = [call for call in names[reading + 1 :] if call not in ("exit_group", "write")]
                print("%s run: %d system calls of attaching: %s" % (name, len(attaching), " ".join(attaching)))
                print("%s run: %d system calls of leaving: %s" % (name, len(leaving), " ".join(leaving)))
                self.assertLessEqual(set(attaching), attaching_calls)
                self.assertLessEqual(len(attaching), most_attaching)
                self.assertLessEqual(set(leaving), leaving_calls)
                self.assertLessEqual(len(leaving), most_leaving)

    def trace(self, strace, name, expected_report):
        """The system calls of a run, alone or beside a run at its prompt: (pid, name, arguments) each."""
        with Scope("%s-%s" % (self.id(), name)) as scope, tempfile.TemporaryDirectory() as trace_dir, \
                contextlib.ExitStack() as holding:
            if expected_report != LONE_RUN:
                holder = holding.enter_context(WaitingRun(command(options.program), scope.env()))
                self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
            trace = os.path.join(trace_dir, "trace")
            # LeakSanitizer, where built in, cannot work under a tracer.
            asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
            env = scope.env(ASAN_OPTIONS=asan_options)
            completed = run_to_end([strace, "-f", "-qq", "-o", trace, *command(options.program)], env)
            self.assertEqual((completed.returncode, completed.stdout), (0, expected_report), completed.stderr)
            if expected_report != LONE_RUN:
                self.assertEqual(holder.finish(), (0, LONE_RUN, b""))
            self.assertFalse(os.path.lexists(scope.path()))
            with open(trace) as file:
                call_pattern = re.compile(r"(\d+)\s+(\w+)\((.*)")
                return [match.groups() for match in map(call_pattern.match, file) if match]


if __name__ == "__main__":
    support.main(sys.modules[__name__])
