"""Runs of counter-report, and of the other programs a tree builds, as the tests of every tree start
and read them: the expected output, byte for byte; the emulator of a cross build; counter scopes of
the tests' own; a run that waits at its prompt; reads of a pipe or terminal with a guard against
hangs; and the exit status that reports skips.

A run that waits at its prompt keeps the library loaded, so the shared counter stays alive for the
runs started meanwhile. Waits are on events (the prompt read from the run's stdout, a mapping
appearing in /proc); the guard only stops a hang.
"""

import errno
import fcntl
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

# Only a guard against hangs: on a healthy run every wait ends on its event long before this.
GUARD_SECONDS = 60
SKIP_RETURN_CODE = 77
# The object is one page of the system the runs see.
OBJECT_SIZE = os.sysconf("SC_PAGE_SIZE")

PROMPT = b"afslutter - tast tegn og retur "

LABELS = (
    b"SharedCounter->(",
    b"IncSharedCounter()->(",
    b"IncSharedCounter()->(",
    b"GetSharedCounter()->(",
    b"IncNonSharedCounter->(",
    b"SharedCounter->(",
)


def report(*values, line_end=b"\n"):
    """The whole output of a run that obtained these six values, in the program's order."""
    if len(values) != len(LABELS):
        raise ValueError("a run reports %d values, not %d" % (len(LABELS), len(values)))
    lines = [b"Program start"] + [label + b"%d)" % value for label, value in zip(LABELS, values)]
    return line_end.join(lines) + line_end + PROMPT


LONE_RUN = report(0, 1, 2, 2, 1, 2)

_REPORT_PATTERN = re.compile(
    re.escape(b"Program start\n")
    + b"".join(re.escape(label) + rb"(-?\d+)\)\n" for label in LABELS)
    + re.escape(PROMPT)
    + rb"\Z"
)


def report_values(stdout):
    """The six values of a complete report, in the order they were printed."""
    match = _REPORT_PATTERN.match(stdout)
    if match is None:
        raise AssertionError("not a complete report: %r" % stdout)
    return [int(value) for value in match.groups()]


# What a cross build's tests put in front of each built program they start (qemu-user, say).
EMULATOR = shlex.split(os.environ.get("TAVROLIN_TEST_EMULATOR", ""))


def command(path, *args):
    """The argv that runs a built program with these arguments, under the emulator if there is one."""
    return [*EMULATOR, path, *args]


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
        try:
            self.stdout += read_until(self.process.stdout.fileno(), PROMPT, self.stdout, what="prompt")
        except AssertionError:
            self.kill()
            raise
        if not self.stdout.endswith(PROMPT):
            self.kill()
            stderr = self.process.stderr.read() if self.process.stderr else b""
            raise AssertionError("stdout ended before the prompt: %r, %r" % (self.stdout, stderr))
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


def _read_or_end(fd, size):
    try:
        return os.read(fd, size)
    except OSError as error:
        # A pseudo-terminal's master reports the end of its last slave as EIO.
        if error.errno == errno.EIO:
            return b""
        raise


def read_until(fd, wanted, so_far=b"", chunk_size=65536, what=None):
    """Reads fd until what it gave ends in `wanted` (bytes) or is `wanted` long (a number), or fd has
    ended; returns what it gave. so_far: what was read before, which counts toward `wanted`."""
    data = b""
    deadline = time.monotonic() + GUARD_SECONDS

    def done():
        if isinstance(wanted, bytes):
            return (so_far + data).endswith(wanted)
        return len(data) >= wanted

    while not done():
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no %s within %d s; read so far: %r" % (what or repr(wanted), GUARD_SECONDS, so_far + data))
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = _read_or_end(fd, chunk_size)
            if not chunk:
                break
            data += chunk
    return data


def read_to_end(fd):
    return read_until(fd, sys.maxsize, what="end")


def read_line(stream, what=None):
    """One line from a pipe of a running process (b"" at its end, or the part before it), read byte by
    byte so that nothing after the line is taken."""
    return read_until(stream.fileno(), b"\n", chunk_size=1, what=what)


def read_available(fd):
    """Whatever fd holds now, without waiting for more."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    data = b""
    try:
        while True:
            try:
                chunk = _read_or_end(fd, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            data += chunk
    finally:
        fcntl.fcntl(fd, fcntl.F_SETFL, flags)
    return data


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
