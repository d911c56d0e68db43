#!/usr/bin/env python3
"""Runs killed at each system call they make from the library's first on, under umasks that leave a new
file's owner without access (0277, 0777), and made both ways the library makes an object (an unnamed
file given its name, or a temporary name renamed): each is followed by a run that must work as if
nothing had happened, so no moment of a run leaves anything that stops a later one.

The runs have no capabilities, so that file modes bind them as they bind any user (root's override
them). Usage: see support.py.
"""

import os
import re
import shutil
import signal
import sys
import tempfile
import unittest

import support  # first: it puts tests/ on the module path
import runs
from runs import LONE_RUN, Scope, command, outcome, run_to_end
from support import capless_command, options

CALL = re.compile(r"(\w+)\(")
EXECUTED = re.compile(r'execve\("([^"]+)".* = 0$')


def word_bits(path):
    """32 or 64: the personality an executable runs in, from its ELF class."""
    with open(path, "rb") as executable:
        return {1: 32, 2: 64}[executable.read(5)[4]]


def library_calls(trace, uid):
    """Each system call of a traced run from the library's first on (it looks for the runtime directory
    first), as (name, personality, the number of calls of that name in that personality so far, this
    one included): strace counts the calls it injects into so, from the process's start, across exec
    (a 64-bit setpriv before a 32-bit program counts apart)."""
    counts = {}
    calls = []
    bits = None
    first = 'openat(AT_FDCWD, "/run/user/%d"' % uid
    for line in trace:
        match = CALL.match(line)
        if match is None:
            continue
        key = (match.group(1), bits)
        counts[key] = counts.get(key, 0) + 1
        if calls or line.startswith(first):
            calls.append((*key, counts[key]))
        executed = EXECUTED.match(line.rstrip("\n"))
        if executed:
            bits = word_bits(executed.group(1))
    return calls


class KilledAtEverySystemCall(unittest.TestCase):
    UMASKS = (0o277, 0o777)

    def test_no_run_killed_at_a_system_call_stops_the_next(self):
        if runs.EMULATOR:
            self.skipTest("the program runs under an emulator, whose own system calls a trace would show")
        strace = shutil.which("strace")
        if strace is None:
            runs.skip_for_want_of(self, "strace is not installed")
        probe = run_to_end([strace, "-qq", "-o", os.devnull, "true"], dict(os.environ))
        if probe.returncode != 0:
            runs.skip_for_want_of(self, "cannot trace here: %s" % probe.stderr.decode(errors="replace").strip())
        capless, reason = capless_command()
        if capless is None:
            runs.skip_for_want_of(self, reason)
        renaming = [options.refuse_tool, "tmpfile"]
        if run_to_end([*renaming, "/bin/true"], dict(os.environ)).returncode != 0:
            runs.skip_for_want_of(self, "no seccomp filter here, so no way to make the object by renaming it")
        ways = [("an unnamed file", []), ("a temporary name", renaming)]
        kills = 0
        for umask in self.UMASKS:
            for way, prefix in ways:
                with self.subTest(umask="%04o" % umask, way=way), Scope("%s-%o-%s" % (self.id(), umask, way)) as scope:
                    kills += self.kill_at_each_call(strace, prefix + capless + command(options.program), umask, scope,
                                                    leaves_temporary_names=bool(prefix))
        print("%d runs killed, each at one system call, each followed by a run that worked" % kills)

    def kill_at_each_call(self, strace, argv, umask, scope, leaves_temporary_names):
        # LeakSanitizer, where built in, cannot work under a tracer.
        env = scope.env(ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))

        def with_umask():
            os.umask(umask)

        with tempfile.TemporaryDirectory() as trace_dir:
            trace = os.path.join(trace_dir, "trace")
            traced = run_to_end([strace, "-qq", "-o", trace, *argv], env, preexec_fn=with_umask)
            self.assertEqual(outcome(traced), (0, LONE_RUN, b""))
            with open(trace) as lines:
                calls = library_calls(lines, os.geteuid())
        self.assertGreater(len(calls), 10, "the library's calls were not found in the trace")
        folder, name = os.path.split(scope.path())
        for call, bits, number in calls:
            where = "after a run killed at %s #%d" % (call, number)
            injection = "--inject=%s@%d:signal=SIGKILL:when=%d" % (call, bits, number)
            killed = run_to_end([strace, "-qq", "-o", os.devnull, injection, *argv], env, preexec_fn=with_umask)
            self.assertEqual(killed.returncode, -signal.SIGKILL, "not killed at %s #%d: %r" % (call, number, killed.stderr))
            later = run_to_end(argv, env, preexec_fn=with_umask)
            self.assertEqual(outcome(later), (0, LONE_RUN, b""), where)
            self.assertFalse(os.path.lexists(scope.path()), where)
        # Where the object is made under a temporary name, a run killed meanwhile leaves that name:
        # the user's own, closed to others, used by nothing.
        temporary = [entry for entry in os.listdir(folder) if entry.startswith(name + ".")]
        for entry in temporary:
            status = os.lstat(os.path.join(folder, entry))
            self.assertEqual((status.st_uid, status.st_mode & 0o077), (os.geteuid(), 0), entry)
            os.unlink(os.path.join(folder, entry))
        if not leaves_temporary_names:
            self.assertEqual(temporary, [])
        return len(calls)


if __name__ == "__main__":
    support.main(sys.modules[__name__])
