#!/usr/bin/env python3
"""Runs killed at each system call they make from the library's first on, under umasks that leave a new
file's owner without access (0277, 0777), and made both ways the library makes an object (an unnamed
file given its name, or a temporary name renamed): each is followed by a run that must work as if
nothing had happened, so no moment of a run leaves anything that stops a later one. And runs stopped
at each system call once the object they made has its name: a run beside them must join it, so a new
object is ready (its page, mode, layout and first user) from the moment it has its name.

The runs have no capabilities, so that file modes bind them as they bind any user (root's override
them). Usage: see support.py.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import types
import unittest

import support  # first: it puts tests/ on the module path
import runs
from runs import LONE_RUN, Scope, command, outcome, run_to_end, wait_until
from support import SECOND_RUN, capless_command, options

CALL = re.compile(r"(\w+)\(")
EXECUTED = re.compile(r'execve\("([^"]+)".* = 0$')
NAMED = re.compile(r"(linkat|renameat2)\(.* = 0$")


def word_bits(path):
    """32 or 64: the personality an executable runs in, from its ELF class."""
    with open(path, "rb") as executable:
        return {1: 32, 2: 64}[executable.read(5)[4]]


def library_calls(trace, uid):
    """Each system call of a traced run from the library's first on (it looks for the runtime directory
    first), as (name, personality, the number of calls of that name in that personality so far, this
    one included, the trace's line): strace counts the calls it injects into so, from the process's
    start, across exec (a 64-bit setpriv before a 32-bit program counts apart)."""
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
            calls.append((*key, counts[key], line.rstrip("\n")))
        executed = EXECUTED.match(line.rstrip("\n"))
        if executed:
            bits = word_bits(executed.group(1))
    return calls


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
            calls = library_calls(lines, os.geteuid())
    test.assertGreater(len(calls), 10, "the library's calls were not found in the trace")
    return calls


class KilledAtEverySystemCall(unittest.TestCase):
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
            self.assertFalse(os.path.lexists(scope.path()), where)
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
    prefix = "tavrolin-" if folder.startswith("/run/") else "tavrolin-%d-" % os.geteuid()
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


class FailedReopening(unittest.TestCase):
    def test_failed_look_at_the_childs_descriptor_is_reported_as_it_failed(self):
        """The parent opens the object again for its child and looks at what it opened: a failure of that
        look is the child's line with the error that it was, not "Stale file handle"."""
        strace, _ = tracer_and_ways(self)
        with Scope(self.id()) as scope:
            env = traced_env(scope)
            argv = command(options.user_tool, "fork")
            with tempfile.TemporaryDirectory() as trace_dir:
                trace = os.path.join(trace_dir, "trace")
                traced = run_to_end([strace, "-qq", "-o", trace, *argv], env)
                self.assertEqual(outcome(traced), (0, b"ready\n1\n", b""))
                with open(trace) as lines:
                    calls = library_calls(lines, os.geteuid())
            reopened = next(i for i, (name, _, _, line) in enumerate(calls)
                            if name == "openat" and '"%s"' % scope.path() in line and "O_NONBLOCK" in line)
            name, bits, number, _ = next(call for call in calls[reopened + 1 :] if "stat" in call[0])
            injection = "--inject=%s@%d:error=EIO:when=%d" % (name, bits, number)
            failed = run_to_end([strace, "-qq", "-o", os.devnull, injection, *argv], env)
            line = "tavrolin: %s: this forked process counts as a user only while its parent runs: %s\n" % (
                scope.path(), support.error_text(5))
            self.assertEqual(outcome(failed), (0, b"ready\n1\n", line.encode()))
            self.assertFalse(os.path.lexists(scope.path()))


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
    """A run stopped after each system call from the one that gives its new object its name to the end
    of attaching: a run started meanwhile joins that object as a later user, which checks its page, mode
    and layout, and shares the counter with it once it goes on."""

    def test_run_beside_one_stopped_once_its_object_is_named_joins_it(self):
        strace, ways = tracer_and_ways(self)
        stops = 0
        for way, prefix in ways:
            with self.subTest(way=way), Scope("%s-%s" % (self.id(), way)) as scope:
                argv = prefix + command(options.program)
                env = traced_env(scope)
                calls = traced_lone_run(self, strace, argv, env)
                named = next(i for i, call in enumerate(calls) if NAMED.match(call[3]))
                attached = next(i for i, call in enumerate(calls) if i > named and call[0] == "getpid")
                # A signal injected at a call comes once the call is done: stopped at the naming call
                # itself, the run has just given its object its name.
                for call, bits, number, _ in calls[named : attached + 1]:
                    where = "beside a run stopped at %s #%d" % (call, number)
                    injection = "--inject=%s@%d:signal=SIGSTOP:when=%d" % (call, bits, number)
                    with tempfile.TemporaryDirectory() as trace_dir:
                        trace = os.path.join(trace_dir, "trace")
                        maker = subprocess.Popen([strace, "-qq", "-o", trace, injection, *argv], env=env,
                                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                 stderr=subprocess.PIPE)
                        try:
                            wait_until(lambda: has_stopped(trace), "the run to stop at %s #%d" % (call, number),
                                       types.SimpleNamespace(process=maker))
                            self.assertTrue(os.path.isfile(scope.path()), where)
                            beside = run_to_end(command(options.program), env)
                            self.assertEqual(outcome(beside), (0, LONE_RUN, b""), where)
                            os.kill(traced_child(maker), signal.SIGCONT)
                            stdout, stderr = maker.communicate(timeout=runs.GUARD_SECONDS)
                        finally:
                            if maker.poll() is None:
                                maker.kill()
                                maker.wait()
                    self.assertEqual((maker.returncode, stdout, stderr), (0, SECOND_RUN, b""), where)
                    self.assertFalse(os.path.lexists(scope.path()), where)
                    stops += 1
        print("%d runs stopped once their object had its name, each joined by a run beside it" % stops)


if __name__ == "__main__":
    support.main(sys.modules[__name__])
