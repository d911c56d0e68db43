"""What the drivers of the sharing tests have in common: their options (the programs and library of the
tree), what the tree's programs are built for (byte order, page size, C library), the expected second
run, and helpers that make, lock, read and inspect the shared object.

Every driver takes: --program P --library L --user-tool U --dlopen-tool D --timer-tool T --refuse-tool R
--include-dir I --cc CC --cflags FLAGS [--page-sizes SIZE...] [--place=PLACE] [TestCase ...]

The object is one page of the processes that use it, laid out as tavrolin/linux/layout.c says:
the counter (a signed 32-bit integer), the layout mark, the page size, then zeros; each word in the
byte order of those processes.
"""

import argparse
import contextlib
import ctypes
import errno
import functools
import os
import re
import resource
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402
from elf import ElfFile  # noqa: E402
from runs import command, report  # noqa: E402

# The tree's programs and library, and the compiler that built them; set by main().
options = argparse.Namespace()

SECOND_RUN = report(2, 3, 4, 4, 1, 4)
OTHER_UID = 61234
CLOSE_ON_EXEC = 0o2000000
# The exit status of a run that the library refuses at load.
REFUSED = 1
# The library's patience at start-up, in seconds: a notice after about 1, giving up after 10.
GIVE_UP_SECONDS = 10
START_NOTICE = b"tavrolin: %s: waiting: another process holds its start-up lock\n"


def without_start_notices(stderr, path):
    """A run's standard error without the notice that it has waited a second for the start-up gate. Runs
    that start at once wait for the one that sets the object up, and on a busy machine that one may not
    run for a second: the notice is then what the library promises, and anything else is a fault."""
    return b"".join(line for line in stderr.splitlines(keepends=True) if line != START_NOTICE % path.encode())


LAYOUT_MARK = 0x54763031
OTHER_ORDER = {"<": ">", ">": "<"}


@functools.lru_cache(maxsize=None)
def byte_order():
    """The byte order of the tree's programs, "<" or ">" as struct writes it."""
    return ElfFile(options.program).order


@functools.lru_cache(maxsize=None)
def page_size():
    """The page size that the tree's programs see when the tests run them (under the tree's emulator,
    which may set it), asked of a built program in a counter scope of its own."""
    with runs.Scope("page-size") as scope:
        completed = runs.run_to_end(command(options.user_tool, "page-size"), scope.env())
    if completed.returncode != 0 or not completed.stdout.strip().isdigit():
        raise AssertionError("counter-user page-size: status %d, %r" % (completed.returncode, completed.stdout + completed.stderr))
    return int(completed.stdout)


def c_library():
    """What the C library of the tree's programs does where C libraries differ (runs.C_LIBRARIES)."""
    return runs.C_LIBRARIES[runs.c_library(options.program)]


def error_text(number):
    """strerror()'s words for an errno value in the C library of the tree's programs."""
    return c_library()["errors"][number]


def page_content(value, order=None, size=None, mark=LAYOUT_MARK):
    """An object's whole content as the processes of a byte order and page size lay it out."""
    order = order or byte_order()
    size = size or page_size()
    return struct.pack(order + "iII", value, mark, size) + bytes(size - 12)


def object_value(path):
    """The counter as it lies in the object, whether the rest of the page is this tree's layout (the
    mark, the page size, zeros), and the object's size."""
    with open(path, "rb") as file:
        content = file.read()
    value = struct.unpack(byte_order() + "i", content[:4])[0]
    return value, content[4:] == page_content(value)[4 : len(content)], len(content)


def write_counter(path, value):
    """Sets the counter in an object that runs use, as one of them would."""
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, struct.pack(byte_order() + "i", value), 0)
    finally:
        os.close(fd)


def assert_refused(test, completed, *expected_texts):
    """A refusal at load: nothing on stdout, status 1, one stderr line with the given texts."""
    test.assertEqual(completed.stdout, b"")
    test.assertEqual(completed.returncode, REFUSED, completed.stderr)
    test.assertEqual(completed.stderr.count(b"\n"), 1, completed.stderr)
    test.assertTrue(completed.stderr.endswith(b"\n"), completed.stderr)
    for text in expected_texts:
        test.assertIn(text.encode(), completed.stderr)


def make_object_file(path, mode=0o600, value=7, content=None):
    """A file that looks like a counter object holding a value (or the content given), with the given
    mode."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, page_content(value) if content is None else content)
    os.fchmod(fd, mode)
    os.close(fd)


# The semaphore set that counts an object's users, as tavrolin/linux/users.c makes and finds it.
USERS, GATE, PROBE = 0, 1, 2
IPC_CREAT, IPC_EXCL, IPC_NOWAIT, SEM_UNDO = 0o1000, 0o2000, 0o4000, 0x1000
IPC_RMID, GETVAL = 0, 12
_libc = ctypes.CDLL(None, use_errno=True)


class _Operation(ctypes.Structure):
    _fields_ = [("number", ctypes.c_ushort), ("change", ctypes.c_short), ("flags", ctypes.c_short)]


def _checked(result, what):
    if result == -1:
        number = ctypes.get_errno()
        raise OSError(number, "%s: %s" % (what, os.strerror(number)))
    return result


def users_set(path, create=False, mode=0o600):
    """The id of an object's semaphore set, or None where there is none; made with the mode if asked."""
    key = ctypes.c_int32(runs.users_key(path)).value
    found = _libc.semget(key, 0, 0)
    if found == -1 and ctypes.get_errno() == errno.ENOENT:
        if not create:
            return None
        return _checked(_libc.semget(key, 3, IPC_CREAT | IPC_EXCL | mode), "semget")
    return _checked(found, "semget")


def semaphore_operations(set_id, *operations):
    """One semop(2) on a set: (number, change, flags) each."""
    array = (_Operation * len(operations))(*[_Operation(*operation) for operation in operations])
    _checked(_libc.semop(set_id, array, len(operations)), "semop")


def semaphore_value(path, number):
    """The value of one semaphore of an object's set, or None where there is no set."""
    set_id = users_set(path)
    return None if set_id is None else _checked(_libc.semctl(set_id, number, GETVAL), "semctl")


def users_count(path):
    """The users that an object's set counts, or None where there is no set."""
    return semaphore_value(path, USERS)


def remove_set(set_id):
    _checked(_libc.semctl(set_id, 0, IPC_RMID), "semctl")


@contextlib.contextmanager
def gate_held(path):
    """This process holds the gate of the object's set, as a process stopped while attaching would. It
    lets go as the library's last user does: while it holds the gate no process can join, so where
    none uses the set it removes it (a run waiting meanwhile finds or makes a set again); otherwise it
    opens the gate."""
    set_id = users_set(path, create=True)
    semaphore_operations(set_id, (GATE, 0, IPC_NOWAIT), (GATE, 1, SEM_UNDO))
    try:
        yield
    finally:
        if _checked(_libc.semctl(set_id, USERS, GETVAL), "semctl") == 0:
            remove_set(set_id)
        else:
            semaphore_operations(set_id, (GATE, -1, SEM_UNDO))


@contextlib.contextmanager
def used_by_a_process(path):
    """This process counts as a user of the object, as a run that has it mapped would. It leaves as the
    library does: the last user takes the gate as its share ends, and then removes the set."""
    set_id = users_set(path, create=True)
    semaphore_operations(set_id, (USERS, 1, SEM_UNDO))
    try:
        yield
    finally:
        try:
            semaphore_operations(set_id, (USERS, -1, SEM_UNDO | IPC_NOWAIT), (USERS, 0, IPC_NOWAIT),
                                 (GATE, 0, IPC_NOWAIT), (GATE, 1, SEM_UNDO | IPC_NOWAIT))
        except OSError as error:
            if error.errno != errno.EAGAIN:
                raise
            semaphore_operations(set_id, (USERS, -1, SEM_UNDO))
        else:
            remove_set(set_id)


def has_mapped(pid, path):
    with open("/proc/%d/maps" % pid) as maps:
        return any(line.rstrip("\n").endswith(" " + path) for line in maps)


def snapshot(path):
    """What a refused run must leave unchanged: the kind, mode, owner, size, inode and content."""
    status = os.lstat(path)
    state = [stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode), status.st_uid, status.st_ino]
    if stat.S_ISLNK(status.st_mode):
        state.append(os.readlink(path))
    elif stat.S_ISDIR(status.st_mode):
        state.append(sorted(os.listdir(path)))
    elif stat.S_ISREG(status.st_mode):
        state += [status.st_size, status.st_mtime_ns, status.st_nlink]
        with open(path, "rb") as file:
            state.append(file.read())
    return state


def maps_uid(uid):
    """Whether the user namespace of this process has the uid (a namespace of the tests' own may not)."""
    with open("/proc/self/uid_map") as uid_map:
        for line in uid_map:
            inside, _, count = map(int, line.split())
            if inside <= uid < inside + count:
                return True
    return False


def skip_unless_another_user(test, what):
    """Skips a test or a case that makes something of OTHER_UID's ("needs root to WHAT") unless this
    process can: root, in a user namespace that has that uid (one of the tests' own, as a user's run
    makes, has only uid 0, which is that user)."""
    if os.geteuid() != 0 or not maps_uid(OTHER_UID):
        runs.skip_for_want_of_root(test, what)


@contextlib.contextmanager
def other_user_command():
    """The argv prefix and the environment to run a copy of the program as another user (the build
    tree may not be readable by another user), or None and what skips the test that needs it."""
    if os.geteuid() != 0 or not maps_uid(OTHER_UID):
        yield None, lambda test: skip_unless_another_user(test, "run the program as another user")
        return
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        yield None, lambda test: runs.skip_for_want_of(test, runs.install_hint("setpriv", "util-linux"))
        return
    with tempfile.TemporaryDirectory() as copy_dir:
        os.chmod(copy_dir, 0o755)
        program_copy = shutil.copy(options.program, os.path.join(copy_dir, "counter-report"))
        shutil.copy(options.library, os.path.join(copy_dir, "libtavrolin.so.1"))
        as_other_user = [setpriv, "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups"]
        yield (as_other_user + command(program_copy), copy_dir), None


def capless_command():
    """The argv prefix that runs a program as this user without any capability, so that file modes
    apply to it as to any user (root overrides them), or None and the reason why that cannot be done."""
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None, runs.install_hint("setpriv", "util-linux")
    argv = [setpriv, "--securebits=+noroot,+noroot_locked", "--bounding-set=-all", "--inh-caps=-all"]
    probe = subprocess.run(argv + ["true"], capture_output=True, timeout=runs.GUARD_SECONDS)
    if probe.returncode != 0:
        return None, "cannot drop capabilities here: %s" % probe.stderr.decode(errors="replace").strip()
    return argv, None


def refusing_command(test, lacking):
    """The argv prefix that runs a program where unnamed files ("tmpfile", "old-tmpfile") or naming them
    ("link") fail (refuse_calls.c), or skips the test (or its case) where no seccomp filter can be set."""
    probe = runs.run_to_end(command(options.refuse_tool, lacking, "/bin/true"), dict(os.environ))
    if probe.returncode == 77:
        reason = probe.stderr.decode(errors="replace").strip()
        if runs.EMULATOR:
            test.skipTest("the emulator takes no seccomp filter: %s" % reason)
        runs.skip_for_want_of(test, reason)
    return command(options.refuse_tool, lacking)


def closed_stdout_command(closing='exec "$@" >&-'):
    return ["/bin/sh", "-c", closing, "sh", *command(options.program)]


def limit_open_files(count):
    resource.setrlimit(resource.RLIMIT_NOFILE, (count, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


def descriptors(pid):
    """The descriptors of a process and what each leads to, as /proc shows it."""
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            yield name, os.readlink("/proc/%d/fd/%s" % (pid, name))
        except FileNotFoundError:
            continue


def increments_of(test, reports):
    """The IncSharedCounter values of runs that were alive at the same time, each run's six values
    checked against one another: its own non-shared count is 1, and within one run the shared counter
    only grows, also where it is read as the variable."""
    increments = []
    for shared_first, inc_first, inc_second, get, non_shared, shared_second in reports:
        test.assertEqual(non_shared, 1)
        test.assertLess(shared_first, inc_first)
        test.assertLess(inc_first, inc_second)
        test.assertLessEqual(inc_second, get)
        test.assertLessEqual(get, shared_second)
        increments += [inc_first, inc_second]
    return increments


def object_descriptors(pid, path):
    """The descriptors of a process that refer to the object, with their fdinfo flags."""
    found = {}
    for name, target in descriptors(pid):
        if target == path:
            # The process may close it meanwhile, as the library closes the runtime directory's.
            try:
                with open("/proc/%d/fdinfo/%s" % (pid, name)) as info:
                    flags = re.search(r"^flags:\s+([0-7]+)$", info.read(), re.MULTILINE).group(1)
            except FileNotFoundError:
                continue
            found[int(name)] = int(flags, 8)
    return found


def main(module):
    """Parses the options every sharing driver takes, then runs the module's tests."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--user-tool", required=True)
    parser.add_argument("--dlopen-tool", required=True)
    parser.add_argument("--timer-tool", required=True)
    parser.add_argument("--refuse-tool", required=True)
    parser.add_argument("--include-dir", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cflags", default="")
    parser.add_argument("--page-sizes", type=int, nargs="+", default=[],
                        help="the page sizes of the architecture's kernels, where the emulator can give them")
    parsed, test_names = parser.parse_known_args()
    for name in ("program", "library", "user_tool", "dlopen_tool", "timer_tool", "refuse_tool"):
        setattr(options, name, os.path.abspath(getattr(parsed, name)))
    options.include_dir = parsed.include_dir
    options.cc = parsed.cc
    options.cflags = shlex.split(parsed.cflags)
    options.page_sizes = parsed.page_sizes
    runs.run_tests(module, test_names)
