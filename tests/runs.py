"""Runs of counter-report, and of the other programs a tree builds, as the tests of every tree start
and read them: the expected output, byte for byte; the emulator of a cross build and the page size it
gives; the C library of a built program, and where C libraries differ in what the tests see; counter
scopes of the tests' own; a run that waits at its prompt; reads of a pipe or terminal with a guard
against hangs; the places where the library keeps its object, each made in a private mount
namespace; and the one runner, with its two kinds of skip (for want of a tool, of root).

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
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

# The ELF reader that the tests and the benchmarks share.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import elf  # noqa: E402

# Only a guard against hangs: on a healthy run every wait ends on its event long before this.
GUARD_SECONDS = 60
SKIP_RETURN_CODE = 77
# Where everything the tests need is installed (CI), a test that would skip for want of a tool or a
# privilege fails instead.
NO_SKIPS = os.environ.get("TAVROLIN_TESTS_NO_SKIPS") == "1"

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


def command_with_page_size(page_size, path, *args):
    """The same under qemu-user giving the program pages of page_size bytes, whatever page size the
    tree's emulator names (its -p, which would win over QEMU_PAGESIZE)."""
    emulator = list(EMULATOR)
    if not emulator or not os.path.basename(emulator[0]).startswith("qemu-"):
        raise ValueError("only qemu-user sets the page size a program sees; this tree runs %r" % command(path))
    while "-p" in emulator[1:-1]:
        at = emulator.index("-p", 1)
        del emulator[at : at + 2]
    return [*emulator, "-p", str(page_size), path, *args]


def emulated_page_size():
    """The page size that the tree's emulator gives its programs where it names one (qemu-user's -p),
    else None."""
    if "-p" in EMULATOR[1:-1]:
        return int(EMULATOR[EMULATOR.index("-p", 1) + 1])
    return None


def c_library(binary):
    """The C library that a built program or library runs on, "glibc" or "musl", from the loader a
    program names, or from the C library that a library needs (libc.so.6 or musl's libc.so)."""
    built = elf.ElfFile(binary)
    interpreter = os.path.basename(built.interpreter or "")
    needed = built.dynamic.get("NEEDED", [])
    if interpreter.startswith("ld-musl-") or (not interpreter and "libc.so" in needed):
        return "musl"
    if interpreter.startswith(("ld-linux", "ld64.so.", "ld.so.")) or (not interpreter and "libc.so.6" in needed):
        return "glibc"
    raise AssertionError("%s: no known C library's loader (INTERP %r) or libc (NEEDED %r)" % (binary, interpreter, needed))


# Where the C libraries differ in what the tests see.
C_LIBRARIES = {
    "glibc": {
        # strerror()'s words for the errors that the library's messages name.
        "errors": {errno.EMFILE: "Too many open files", errno.ENOSPC: "No space left on device",
                   errno.EISDIR: "Is a directory", errno.EBADF: "Bad file descriptor", errno.EPIPE: "Broken pipe",
                   errno.EACCES: "Permission denied", errno.EIO: "Input/output error"},
        # _FORTIFY_SOURCE makes optimised code call checking variants (__vsnprintf_chk, ...).
        "checking_variants": True,
    },
    "musl": {
        "errors": {errno.EMFILE: "No file descriptors available", errno.ENOSPC: "No space left on device",
                   errno.EISDIR: "Is a directory", errno.EBADF: "Bad file descriptor", errno.EPIPE: "Broken pipe",
                   errno.EACCES: "Permission denied", errno.EIO: "I/O error"},
        # No checking variants: _FORTIFY_SOURCE changes nothing.
        "checking_variants": False,
    },
}


def error_text(program, number):
    """The words for an errno value that a program's C library prints (strerror)."""
    return C_LIBRARIES[c_library(program)]["errors"][number]


def object_path(scope, uid=None):
    """Where the library keeps the object of a scope: /dev/shm, whatever the user's runtime directory."""
    uid = os.geteuid() if uid is None else uid
    return "/dev/shm/tavrolin-%d-%s" % (uid, scope)


def users_key(path):
    """The key of the semaphore set that counts an object's users (tavrolin/linux/users.c): FNV-1a of
    its folder's device, as 8 little-endian bytes, and of its path."""
    hashed = 2166136261
    for byte in struct.pack("<Q", os.stat(os.path.dirname(path)).st_dev) + path.encode():
        hashed = ((hashed ^ byte) * 16777619) & 0xFFFFFFFF
    return hashed or 1


def remove_users_set(path):
    """Removes the set of an object, as a killed last user leaves it."""
    for key, set_id, _, _, _ in semaphore_sets():
        if key & 0xFFFFFFFF == users_key(path):
            subprocess.run(["ipcrm", "-s", str(set_id)], capture_output=True, timeout=GUARD_SECONDS)


def semaphore_sets():
    """The System V semaphore sets of this IPC namespace: (key, id, mode, uid, cuid) for each."""
    with open("/proc/sysvipc/sem") as listing:
        rows = [line.split() for line in listing.readlines()[1:]]
    return [(int(row[0]), int(row[1]), int(row[2], 8), int(row[4]), int(row[6])) for row in rows if row]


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
        """Its objects, and the semaphore sets that count their users."""
        for uid in self.uids:
            path = self.path(uid)
            remove_users_set(path)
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
        except AssertionError as error:
            raise AssertionError("%s; stderr: %r" % (error, self.kill())) from None
        if not self.stdout.endswith(PROMPT):
            stderr = self.kill()
            raise AssertionError("stdout ended before the prompt (status %s): %r; stderr: %r"
                                 % (self.process.returncode, self.stdout, stderr))
        return self.stdout

    def finish(self, answer=b"x\n"):
        """Answers the prompt; returns (exit status, the whole stdout, stderr)."""
        rest, stderr = self.process.communicate(input=answer, timeout=GUARD_SECONDS)
        return self.process.returncode, self.stdout + (rest or b""), stderr

    def kill(self):
        """Ends the run at once if it still runs; returns what it wrote to stderr."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        if self.process.stderr is None or self.process.stderr.closed:
            self.process.wait(timeout=GUARD_SECONDS)
            return b""
        _, stderr = self.process.communicate(timeout=GUARD_SECONDS)
        return stderr or b""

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


def install_hint(tool, package):
    """The one form of a skip for want of a tool: what is missing and the Debian package that has it."""
    return "%s is not installed: install %s" % (tool, package)


def find_tool(*names):
    """The path of the first of these programs on PATH, looked up as the test runs (so that installing
    one is enough), or None."""
    for name in names:
        path = shutil.which(name)
        if path is not None:
            return path
    return None


def root_of_the_machine():
    """Whether this process is root outside any user namespace of the tests' own (where uid 0 is the
    user who ran the tests, and no other user exists)."""
    if os.geteuid() != 0:
        return False
    with open("/proc/self/uid_map") as uid_map:
        return uid_map.read().split() == ["0", "0", "4294967295"]


def _show_skip(reason):
    """Makes a skip's reason part of ctest's own output: a label of the test (ctest lists every label
    in its closing summary), with the test's ctest name, which the tests' CMakeLists give it."""
    reason = " ".join(reason.split())
    name = os.environ.get("TAVROLIN_TEST_NAME")
    if name:
        print("<CTestLabel>skipped: %s: %s</CTestLabel>" % (name, reason.replace("<", "(").replace(">", ")")))


def skip_for_want_of(test, reason):
    """Skips a test, or the case within one, that cannot run here for want of a tool (reason: from
    install_hint) or of a privilege other than root (for root: skip_for_want_of_root); where
    TAVROLIN_TESTS_NO_SKIPS=1 says that everything is installed, fails it instead. (A case that does not
    apply to this build at all, under an emulator say, skips with test.skipTest.)"""
    if NO_SKIPS:
        test.fail("%s (TAVROLIN_TESTS_NO_SKIPS=1)" % reason)
    test.skipTest(reason)


def needs_root(what):
    """The one form of a skip for want of root: "needs root to WHAT", and why this run is not."""
    if os.geteuid() == 0 and not root_of_the_machine():
        return "needs root to %s (uid 0 here is the user, in a user namespace of its own)" % what
    return "needs root to %s" % what


def skip_for_want_of_root(test, what):
    """Skips a test, or a case, that only root can run ("needs root to WHAT"). A user's run, even with
    TAVROLIN_TESTS_NO_SKIPS=1, skips it: no package gives a user root; root's run with it fails."""
    reason = needs_root(what)
    if NO_SKIPS and root_of_the_machine():
        test.fail("%s (TAVROLIN_TESTS_NO_SKIPS=1)" % reason)
    test.skipTest(reason)


def end_for_want_of(reason, only_root_can=False):
    """The same for a whole driver, before any test has started: exits 77, or 1 where
    TAVROLIN_TESTS_NO_SKIPS=1 (only_root_can: for root's run only, the reason being needs_root's)."""
    failing = NO_SKIPS and (not only_root_can or root_of_the_machine())
    print("%s: %s" % ("failed" if failing else "skipped", reason))
    if not failing:
        _show_skip(reason)
    sys.exit(1 if failing else SKIP_RETURN_CODE)


# The places a user's processes may run in: with a runtime directory of the user's own, or without
# one; the library keeps its object in /dev/shm in both. A test in a place runs in a mount namespace
# and an IPC namespace of its own, with a tmpfs on /dev/shm and one on /run/user (made where the
# machine has no /run/user), so that it neither sees nor touches the machine's objects and semaphore
# sets; once its tests have passed, no semaphore set may be left.
PLACES = ("runtime", "shm")
_PLACE_VARIABLE = "TAVROLIN_TEST_PLACE"


def _namespace_command():
    """unshare's argv for a private mount namespace: as root a plain one, otherwise one in a user
    namespace of its own, where the test is root; or None with the reason; and whether only root could
    have made one."""
    unshare = find_tool("unshare")
    if unshare is None:
        return None, install_hint("unshare", "util-linux"), False
    argv = [unshare, "--mount", "--ipc", "--propagation", "private"]
    if os.geteuid() != 0:
        argv[1:1] = ["--user", "--map-root-user"]
    probe = subprocess.run(argv + ["true"], capture_output=True, timeout=GUARD_SECONDS)
    if probe.returncode != 0:
        error = probe.stderr.decode(errors="replace").strip()
        if os.geteuid() != 0:
            # User namespaces are not allowed here (kernel.unprivileged_userns_clone=0, say).
            return None, needs_root("make a private mount namespace where user namespaces are not allowed: %s"
                                    % error), True
        return None, "cannot make a mount namespace here: %s" % error, False
    return argv, None, False


def mount_tmpfs(target, options):
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", target], check=True, timeout=GUARD_SECONDS)


def _make_place(place):
    """Inside the namespace: private mounts, and the runtime directory if the place has one."""
    mount_tmpfs("/dev/shm", "mode=1777")
    if os.path.isdir("/run/user"):
        mount_tmpfs("/run/user", "mode=0755")
    elif os.path.isdir("/run"):
        mount_tmpfs("/run", "mode=0755")
        os.mkdir("/run/user", 0o755)
    else:
        end_for_want_of("neither /run/user nor /run exists, so there is nowhere to mount a runtime directory")
    if place == "runtime":
        directory = "/run/user/%d" % os.geteuid()
        os.mkdir(directory)
        os.chmod(directory, 0o700)


def current_place():
    """The place this test process runs in, or None where it runs as the machine is."""
    return os.environ.get(_PLACE_VARIABLE)


def run_tests(module, test_names):
    """Runs the named tests of a module; exits 77 (skipped) when a test or a case within one was skipped
    and none failed. --place=PLACE among the names runs them in that place."""
    places = [name.split("=", 1)[1] for name in test_names if name.startswith("--place=")]
    test_names = [name for name in test_names if not name.startswith("--place=")]
    if places and current_place() is None:
        if places[0] not in PLACES:
            sys.exit("unknown place %r (known: %s)" % (places[0], ", ".join(PLACES)))
        argv, reason, only_root_can = _namespace_command()
        if argv is None:
            end_for_want_of(reason, only_root_can)
        env = dict(os.environ, **{_PLACE_VARIABLE: places[0]})
        sys.stdout.flush()
        os.execvpe(argv[0], argv + [sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]], env)
    if current_place() is not None and places:
        _make_place(current_place())
    loader = unittest.defaultTestLoader
    if test_names:
        suite = loader.loadTestsFromNames(test_names, module)
    else:
        suite = loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    if current_place() is not None and places and semaphore_sets():
        sys.exit("semaphore sets left behind: %r" % semaphore_sets())
    # A case skipped inside a test (a subtest) leaves that test partly unrun: it is reported as skipped.
    if result.testsRun > 0 and result.skipped:
        for test, reason in result.skipped:
            print("skipped: %s: %s" % (test, reason))
        for reason in sorted(set(reason for _, reason in result.skipped)):
            _show_skip(reason)
        sys.exit(SKIP_RETURN_CODE)
    sys.exit(0)
