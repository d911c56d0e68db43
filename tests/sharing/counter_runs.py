"""Runs of counter-report against the real library, each test in a counter scope of its own.

A run that waits at its prompt keeps the library loaded, so the shared counter stays alive for the
runs started meanwhile. Waits are on events (the prompt read from the run's stdout pipe, a mapping
appearing in /proc); the timeouts only guard against a hang.
"""

import os
import re
import select
import shlex
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from expected_output import PROMPT, report  # noqa: E402

GUARD_SECONDS = 60
SKIP_RETURN_CODE = 77
# The object is one page of the system the runs see.
OBJECT_SIZE = os.sysconf("SC_PAGE_SIZE")

LONE_RUN = report(0, 1, 2, 2, 1, 2)

# What a cross build's tests put in front of each built program they start (qemu-user, say).
EMULATOR = shlex.split(os.environ.get("TAVROLIN_TEST_EMULATOR", ""))


def command(path, *args):
    """The argv that runs a built program with these arguments, under the emulator if there is one."""
    return [*EMULATOR, path, *args]

_REPORT_PATTERN = re.compile(
    rb"Program start\n"
    rb"SharedCounter->\((-?\d+)\)\n"
    rb"IncSharedCounter\(\)->\((-?\d+)\)\n"
    rb"IncSharedCounter\(\)->\((-?\d+)\)\n"
    rb"GetSharedCounter\(\)->\((-?\d+)\)\n"
    rb"IncNonSharedCounter->\((-?\d+)\)\n"
    rb"SharedCounter->\((-?\d+)\)\n" + re.escape(PROMPT) + rb"\Z"
)


def report_values(stdout):
    """The six values of a complete report, in the order they were printed."""
    match = _REPORT_PATTERN.match(stdout)
    if match is None:
        raise AssertionError("not a complete report: %r" % stdout)
    return [int(value) for value in match.groups()]


def command(path, *args):
    """The argv that starts a built binary with these arguments."""
    return [path, *args]


def runtime_directory(uid):
    """The user's runtime directory if the library would use it: the user's own, closed to others."""
    path = "/run/user/%d" % uid
    try:
        status = os.lstat(path)
    except OSError:
        return None
    if stat.S_ISDIR(status.st_mode) and status.st_uid == uid and status.st_mode & 0o077 == 0:
        return path
    return None


def object_path(scope, uid=None):
    """Where the library keeps the object of a scope: in the runtime directory, else in /dev/shm."""
    uid = os.geteuid() if uid is None else uid
    directory = runtime_directory(uid)
    if directory is not None:
        return "%s/tavrolin-%s" % (directory, scope)
    return "/dev/shm/tavrolin-%d-%s" % (uid, scope)


class Scope:
    """A counter scope named after the test and this process; its objects are removed at the end."""

    def __init__(self, test_name, uids=()):
        plain = re.sub(r"[^A-Za-z0-9_-]", "-", test_name)[-40:]
        self.name = "%s-%d" % (plain, os.getpid())
        self.uids = [os.geteuid(), *uids]

    def path(self, uid=None):
        return object_path(self.name, uid)

    def env(self, **extra):
        env = dict(os.environ)
        env["TAVROLIN_SCOPE"] = self.name
        env.update(extra)
        return env

    def remove_objects(self):
        for uid in self.uids:
            path = self.path(uid)
            try:
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                else:
                    os.unlink(path)
            except FileNotFoundError:
                pass

    def __enter__(self):
        self.remove_objects()
        return self

    def __exit__(self, *exc):
        self.remove_objects()


class WaitingRun:
    """A run with stdin and stdout on pipes: it waits at its prompt until finish() closes stdin."""

    def __init__(self, command, env, stdout=subprocess.PIPE, **options):
        self.process = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE, env=env, **options
        )
        self.stdout = b""

    @property
    def pid(self):
        return self.process.pid

    def wait_for_prompt(self):
        """Reads stdout until the prompt has arrived; returns everything read so far."""
        deadline = time.monotonic() + GUARD_SECONDS
        fd = self.process.stdout.fileno()
        while not self.stdout.endswith(PROMPT):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                self.kill()
                raise AssertionError("no prompt within %d s; stdout so far %r" % (GUARD_SECONDS, self.stdout))
            readable, _, _ = select.select([fd], [], [], remaining)
            if readable:
                chunk = os.read(fd, 65536)
                if not chunk:
                    self.kill()
                    stderr = self.process.stderr.read()
                    raise AssertionError("stdout ended before the prompt: %r, %r" % (self.stdout, stderr))
                self.stdout += chunk
        return self.stdout

    def finish(self, answer=b"x\n"):
        """Answers the prompt; returns (exit status, the whole stdout, stderr)."""
        rest, stderr = self.process.communicate(input=answer, timeout=GUARD_SECONDS)
        return self.process.returncode, self.stdout + (rest or b""), stderr

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.communicate(timeout=GUARD_SECONDS)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.kill()


def run_to_end(command, env, stdin=subprocess.DEVNULL, **options):
    """A run whose stdin is at its end: it writes its report and exits at once."""
    return subprocess.run(command, stdin=stdin, capture_output=True, env=env, timeout=GUARD_SECONDS, **options)


def read_line(stream, what):
    """One line from a pipe of a running process (b"" at its end, or the part before it), read byte by
    byte so that nothing after the line is taken."""
    deadline = time.monotonic() + GUARD_SECONDS
    fd = stream.fileno()
    line = b""
    while not line.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError("no %s within %d s; read so far %r" % (what, GUARD_SECONDS, line))
        readable, _, _ = select.select([fd], [], [], remaining)
        if readable:
            byte = os.read(fd, 1)
            if not byte:
                break
            line += byte
    return line


def outcome(completed):
    """Exit status, stdout and stderr of a finished run, to compare in one go."""
    return completed.returncode, completed.stdout, completed.stderr


def wait_until(condition, what, run):
    """Waits for a condition that a run makes true (a mapping, a lock); fails at once if it ends."""
    deadline = time.monotonic() + GUARD_SECONDS
    while not condition():
        if run.process.poll() is not None:
            raise AssertionError("the run ended (%d) before %s" % (run.process.returncode, what))
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for %s" % what)
        time.sleep(0.01)


def run_tests(module, test_names):
    """Runs the named tests of a module; exits 77 (skipped) when a test or a case within one was skipped
    and none failed."""
    loader = unittest.defaultTestLoader
    if test_names:
        suite = loader.loadTestsFromNames(test_names, module)
    else:
        suite = loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    # A case skipped inside a test (a subtest) leaves that test partly unrun: it is reported as skipped.
    if result.testsRun > 0 and result.skipped:
        for test, reason in result.skipped:
            print("skipped: %s: %s" % (test, reason))
        sys.exit(SKIP_RETURN_CODE)
    sys.exit(0)
