#!/usr/bin/env python3
"""The checks on the object and its name: what the library refuses to use (another user's name, links,
wrong modes and sizes, an object that processes of another layout use, a semaphore set at its key that
is not the user's alone), the counter of each user, the mode of a new object under any umask, the scope
names it accepts, and where the object lives.

Usage: see support.py.
"""

import contextlib
import ctypes
import errno
import os
import socket
import shutil
import stat
import subprocess
import tempfile
import sys
import unittest

import support  # first: it puts tests/ on the module path
import runs
from runs import report, LONE_RUN, Scope, WaitingRun, command, object_path, outcome, run_to_end
from support import refusing_command, SECOND_RUN, OTHER_UID, assert_refused, capless_command, make_object_file, snapshot, other_user_command, page_size, page_content, error_text, used_by_a_process, object_value, options


class HostileObject(unittest.TestCase):
    def test_object_that_fails_the_check_is_refused_and_left_alone(self):
        def own_file(mode):
            return lambda path, spare: make_object_file(path, mode)

        def link_to_valid_object(path, spare):
            make_object_file(spare)
            os.symlink(spare, path)

        def hard_link_to_another_file(path, spare):
            with open(spare, "wb") as file:
                file.write(b"another file of the user's, not to be truncated or zeroed\n")
            os.chmod(spare, 0o600)
            os.link(spare, path)

        def another_users(prepare):
            def prepared(path, spare):
                support.skip_unless_another_user(self, "make a name owned by another user")
                prepare(path, spare)
                os.chown(path, OTHER_UID, OTHER_UID, follow_symlinks=False)

            return prepared

        def make_socket(path, spare):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
                listener.bind(path)
            os.chmod(path, 0o600)

        held = "held by uid %d, not by this user (uid %d); only that user or root can remove it, or set " \
               "TAVROLIN_SCOPE to use another counter" % (OTHER_UID, os.geteuid())
        # Each refusal of an object of the user's own says what mends it.
        not_a_counter = "; remove it, or set TAVROLIN_SCOPE to use another counter"
        open_to_others = " gives access to group or others; chmod 600 it, or remove it"
        cases = [
            ("mode 0644", own_file(0o644), "refused: mode 0644" + open_to_others),
            ("mode 0660", own_file(0o660), "refused: mode 0660" + open_to_others),
            ("mode 0604", own_file(0o604), "refused: mode 0604" + open_to_others),
            ("symlink to a valid object", link_to_valid_object, "refused: is a symbolic link" + not_a_counter),
            ("dangling symlink", lambda path, spare: os.symlink(spare, path),
             "refused: is a symbolic link" + not_a_counter),
            ("directory", lambda path, spare: os.mkdir(path, 0o700), "cannot open: " + error_text(errno.EISDIR)),
            ("fifo", lambda path, spare: os.mkfifo(path, 0o600), "refused: not a regular file" + not_a_counter),
            ("socket", make_socket, "refused: not a regular file" + not_a_counter),
            ("hard link to another file", hard_link_to_another_file,
             "refused: has 2 hard links, so it is another file too" + not_a_counter),
            ("another user's file, mode 0600", another_users(own_file(0o600)), held),
            ("another user's file, mode 0666", another_users(own_file(0o666)), held),
            ("another user's fifo", another_users(lambda path, spare: os.mkfifo(path, 0o666)), held),
            ("another user's directory", another_users(lambda path, spare: os.mkdir(path, 0o777)), held),
            ("another user's dangling symlink", another_users(lambda path, spare: os.symlink(spare, path)), held),
            ("another user's symlink to a valid object", another_users(link_to_valid_object), held),
        ]
        for name, prepare, reason in cases:
            scope = Scope(self.id() + "-" + name)
            # Beside the object, so that a hard link to it can be made.
            spare = os.path.join(os.path.dirname(scope.path()), "spare-" + scope.name)
            with self.subTest(name), scope:
                try:
                    prepare(scope.path(), spare)
                    before = snapshot(scope.path())
                    spare_before = snapshot(spare) if os.path.lexists(spare) else None

                    completed = run_to_end(command(options.program), scope.env())

                    assert_refused(self, completed, scope.path(), reason)
                    self.assertEqual(snapshot(scope.path()), before)
                    self.assertEqual(snapshot(spare) if os.path.lexists(spare) else None, spare_before)
                finally:
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(spare)

    def test_wrong_size_while_in_use_is_refused(self):
        for size in (0, 100, 2 * page_size()):
            with self.subTest(size=size), Scope("%s-%d" % (self.id(), size)) as scope:
                with WaitingRun(command(options.program), scope.env()) as holder:
                    self.assertEqual(holder.wait_for_prompt(), LONE_RUN)
                    os.truncate(scope.path(), size)
                    before = snapshot(scope.path())

                    completed = run_to_end(command(options.program), scope.env())

                    assert_refused(self, completed, scope.path(), "size %d, expected %d; end the processes that use "
                                   "it (fuser -v lists them), or set TAVROLIN_SCOPE" % (size, page_size()))
                    self.assertEqual(snapshot(scope.path()), before)
                    # The holder's page must be backed again before it ends: a leak checker reads it.
                    os.truncate(scope.path(), page_size())
                    self.assertEqual(holder.finish(), (0, LONE_RUN, b""))


# Makes a semaphore set at a key, as any process of its user can: KEY SEMAPHORES MODE [UID], UID being a
# user to give it to once made (IPC_SET, which its creator may do, and which leaves it its creator).
# Prints its id. struct ipc_perm begins with the key and the owner, 32 bits each, on every Linux.
MAKE_SET = """
import ctypes, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
key, semaphores, mode = (int(argument, 0) for argument in sys.argv[1:4])
set_id = libc.semget(ctypes.c_int32(key).value, semaphores, 0o1000 | 0o2000 | mode)
if set_id == -1:
    sys.exit("semget: errno %d" % ctypes.get_errno())
if len(sys.argv) > 4:
    status = ctypes.create_string_buffer(1024)
    IPC_SET, IPC_STAT = 1, 2
    if libc.semctl(set_id, 0, IPC_STAT, status) == -1:
        sys.exit("semctl IPC_STAT: errno %d" % ctypes.get_errno())
    struct.pack_into("=I", status, 4, int(sys.argv[4]))
    if libc.semctl(set_id, 0, IPC_SET, status) == -1:
        sys.exit("semctl IPC_SET: errno %d" % ctypes.get_errno())
print(set_id)
"""


def set_state(set_id):
    """What a refused run must leave unchanged of a set: its row in /proc/sysvipc/sem (owner, creator,
    mode, number of semaphores, times of its last operation and change) and its values."""
    with open("/proc/sysvipc/sem") as listing:
        row = next(line.split() for line in listing.readlines()[1:] if line.split() and int(line.split()[1]) == set_id)
    getval = 12
    libc = ctypes.CDLL(None, use_errno=True)
    return row, [libc.semctl(set_id, number, getval) for number in range(int(row[3]))]


class HostileSet(unittest.TestCase):
    """A semaphore set at the key of the user's object that is not this user's alone, made by another
    user, or open to others, or not the library's (another number of semaphores): another user could
    change the count of the object's users, so that the last user removes it under the others, or none
    does. The run is refused in one line, whether a leftover object of the user's is there or not, and
    leaves the set and the object as they were."""

    def test_set_that_is_not_this_users_alone_is_refused_and_left_alone(self):
        capless, capless_reason = capless_command()
        # (case, the set's maker, its mode, its semaphores, given to this user, run without capabilities)
        cases = [
            ("another user's, mode 0666", OTHER_UID, 0o666, 3, False, False),
            # semget asks for no permission, but a look at the set (IPC_STAT) is refused: EACCES. Root reads it
            # anyway, so the run has no capabilities, as any user.
            ("another user's, mode 0600, closed to this user", OTHER_UID, 0o600, 3, False, True),
            # Its creator can still change its values, and its mode, whoever owns it.
            ("made by another user and given to this one", OTHER_UID, 0o600, 3, True, False),
            ("this user's, mode 0660", os.geteuid(), 0o660, 3, False, False),
            ("this user's, one semaphore", os.geteuid(), 0o600, 1, False, False),
        ]
        setpriv = shutil.which("setpriv")
        for name, maker, mode, semaphores, given, without_capabilities in cases:
            for leftover in (False, True):
                with self.subTest(name, leftover_object=leftover), \
                        Scope("%s-%s-%s" % (self.id(), name, leftover)) as scope:
                    maker_argv = [sys.executable, "-c", MAKE_SET]
                    if maker != os.geteuid():
                        support.skip_unless_another_user(self, "make a semaphore set owned by another user")
                        if setpriv is None:
                            runs.skip_for_want_of(self, runs.install_hint("setpriv", "util-linux"))
                        maker_argv[:0] = [setpriv, "--reuid=%d" % maker, "--regid=%d" % maker, "--clear-groups"]
                    argv = command(options.program)
                    if without_capabilities:
                        if capless is None:
                            runs.skip_for_want_of(self, capless_reason)
                        argv = capless + argv
                    key = runs.users_key(scope.path())
                    made = subprocess.run(maker_argv + [hex(key), str(semaphores), oct(mode)]
                                          + ([str(os.geteuid())] if given else []),
                                          capture_output=True, timeout=runs.GUARD_SECONDS)
                    self.assertEqual(made.returncode, 0, made.stderr)
                    set_id = int(made.stdout)
                    try:
                        self.assertEqual(support.users_set(scope.path()), set_id)
                        if leftover:
                            make_object_file(scope.path())
                            before = snapshot(scope.path())
                        set_before = set_state(set_id)

                        completed = run_to_end(argv, scope.env())

                        assert_refused(self, completed,
                                       "semaphore set 0x%08x for %s: refused: not this user's alone, so another user "
                                       "could change its count; its owner or root can remove it (ipcrm -S 0x%08x), or "
                                       "set TAVROLIN_SCOPE to use another counter" % (key, scope.path(), key))
                        self.assertEqual(set_state(set_id), set_before)
                        if leftover:
                            self.assertEqual(snapshot(scope.path()), before)
                        else:
                            self.assertFalse(os.path.lexists(scope.path()))
                    finally:
                        subprocess.run(["ipcrm", "-s", str(set_id)], capture_output=True, timeout=runs.GUARD_SECONDS)


class OtherLayout(unittest.TestCase):
    """Processes that would read one object differently (another byte order, another page size)
    refuse one another's object rather than misread it; a leftover that no process uses is taken
    over and laid out afresh."""

    def layouts(self):
        """(name, the object's content, why a process of this tree refuses it while it is in use)"""
        order, size = support.byte_order(), page_size()
        other_size = 65536 if size != 65536 else 4096
        order_names = {"<": "little-endian", ">": "big-endian"}
        other_order = support.OTHER_ORDER[order]
        # What mends each: the end of the processes that use it, or another scope.
        mend = "; end the processes that use it (fuser -v lists them), or set TAVROLIN_SCOPE to use another counter"
        return [
            ("the other byte order", page_content(7, order=other_order),
             "refused: made by a process of the other byte order (%s), this one is %s%s"
             % (order_names[other_order], order_names[order], mend)),
            ("%d-byte pages" % other_size, page_content(7, size=other_size),
             "refused: made by a process with %d-byte pages, this one has %d%s" % (other_size, size, mend)),
            ("an unknown mark", page_content(7, mark=0x12345678),
             "refused: not laid out as this library lays it out (layout mark 0x12345678, expected 0x%08x)%s"
             % (support.LAYOUT_MARK, mend)),
            ("no mark", bytes(size), "(layout mark 0x00000000, expected 0x%08x)" % support.LAYOUT_MARK),
        ]

    def test_object_of_another_layout_in_use_is_refused(self):
        for name, content, reason in self.layouts():
            with self.subTest(name), Scope(self.id() + "-" + name) as scope:
                make_object_file(scope.path(), content=content)
                before = snapshot(scope.path())
                with used_by_a_process(scope.path()):
                    completed = run_to_end(command(options.program), scope.env())
                assert_refused(self, completed, scope.path(), reason)
                self.assertEqual(snapshot(scope.path()), before)

    def test_object_of_this_layout_in_use_is_shared(self):
        # As a process of the other word size (i686 beside x86-64) lays it out: the same bytes.
        with Scope(self.id()) as scope:
            make_object_file(scope.path(), value=7)
            with used_by_a_process(scope.path()):
                completed = run_to_end(command(options.program), scope.env())
                self.assertEqual(outcome(completed), (0, report(7, 8, 9, 9, 1, 9), b""))
                self.assertEqual(object_value(scope.path()), (9, True, page_size()))

    def test_leftover_of_another_layout_is_taken_over(self):
        for name, content, _ in self.layouts():
            with self.subTest(name), Scope(self.id() + "-" + name) as scope:
                # With something in the rest of the page, which the new layout clears.
                make_object_file(scope.path(), content=content[:12] + b"\xff" * (len(content) - 12))
                with WaitingRun(command(options.program), scope.env()) as run:
                    self.assertEqual(run.wait_for_prompt(), LONE_RUN)
                    self.assertEqual(object_value(scope.path()), (2, True, page_size()))
                    later = run_to_end(command(options.program), scope.env())
                    self.assertEqual(outcome(later), (0, SECOND_RUN, b""))
                    self.assertEqual(run.finish(), (0, LONE_RUN, b""))
                self.assertFalse(os.path.lexists(scope.path()))


class OtherUser(unittest.TestCase):
    def test_each_user_has_a_counter_of_its_own(self):
        with other_user_command() as (other, skip):
            if other is None:
                skip(self)
            other, copy_dir = other
            with Scope(self.id(), uids=[OTHER_UID]) as scope:
                other_env = scope.env(LD_LIBRARY_PATH=copy_dir)
                with WaitingRun(command(options.program), scope.env()) as own, WaitingRun(other, other_env) as others:
                    self.assertEqual(own.wait_for_prompt(), LONE_RUN)
                    self.assertEqual(others.wait_for_prompt(), LONE_RUN)
                    own_second = run_to_end(command(options.program), scope.env())
                    self.assertEqual(outcome(own_second), (0, SECOND_RUN, b""))
                    others_second = run_to_end(other, other_env)
                    self.assertEqual(outcome(others_second), (0, SECOND_RUN, b""))
                    status = os.lstat(scope.path(OTHER_UID))
                    self.assertTrue(stat.S_ISREG(status.st_mode))
                    self.assertEqual((status.st_uid, stat.S_IMODE(status.st_mode)), (OTHER_UID, 0o600))
                    self.assertEqual(own.finish(), (0, LONE_RUN, b""))
                    self.assertEqual(others.finish(), (0, LONE_RUN, b""))


class Umask(unittest.TestCase):
    def test_new_object_is_for_its_owner_whatever_the_umask(self):
        def narrow_umask():
            os.umask(0o277)

        with other_user_command() as (other, skip):
            # As root, a 0400 object would still open; another user shows the fault.
            runners = [("this user", command(options.program), {}, os.geteuid())]
            if other is not None:
                runners.append(("another user", other[0], {"LD_LIBRARY_PATH": other[1]}, OTHER_UID))
            for name, argv, extra_env, uid in runners:
                with self.subTest(name), Scope(self.id() + "-" + name, uids=[uid]) as scope:
                    env = scope.env(**extra_env)
                    with WaitingRun(argv, env, preexec_fn=narrow_umask) as first:
                        self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                        self.assertEqual(stat.S_IMODE(os.stat(scope.path(uid)).st_mode), 0o600)
                        second = run_to_end(argv, env, preexec_fn=narrow_umask)
                        self.assertEqual(outcome(second), (0, SECOND_RUN, b""))
                        self.assertEqual(first.finish(), (0, LONE_RUN, b""))
            if other is None:
                with self.subTest("another user"):
                    skip(self)


class BadScopeName(unittest.TestCase):
    def test_name_that_is_not_plain_is_refused(self):
        for scope_name in ["", "../x", "a/b", ".hidden", ".", "..", "a" * 65, "a\nb", "a b"]:
            with self.subTest(scope=scope_name):
                env = dict(os.environ, TAVROLIN_SCOPE=scope_name)
                completed = run_to_end(command(options.program), env)
                created = os.path.lexists(object_path(scope_name))
                if created:
                    os.unlink(object_path(scope_name))
                assert_refused(self, completed, "TAVROLIN_SCOPE")
                self.assertFalse(created, "an object was made for a refused name")

    def test_longest_plain_name_is_taken(self):
        scope = Scope(self.id())
        scope.name = (scope.name + "-" * 64)[:64]
        with scope, WaitingRun(command(options.program), scope.env()) as run:
            self.assertEqual(run.wait_for_prompt(), LONE_RUN)
            self.assertTrue(os.path.isfile(scope.path()))
            self.assertEqual(run.finish(), (0, LONE_RUN, b""))

class SetIdProgram(unittest.TestCase):
    """Whoever runs a set-user-ID or set-group-ID program controls its environment: the library takes
    no scope from it there (secure_getenv), and such a program uses the default one."""

    PLACES = ("shm",)

    def test_set_id_program_takes_no_scope_from_whoever_runs_it(self):
        if runs.EMULATOR:
            self.skipTest("a program under the emulator is not set-user-ID: the emulator is what runs")
        support.skip_unless_another_user(self, "make a program set-user-ID for another user")
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "counter_user.c")
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o755)
            shutil.copy(options.library, os.path.join(folder, "libtavrolin.so.1"))
            built = os.path.join(folder, "counter-user")
            sources = [source]
            if any(flag.startswith("-fsanitize=") for flag in options.cflags):
                # A set-user-ID process cannot read its own environment from /proc, where the sanitizers
                # look for their options, and LeakSanitizer cannot trace it: the options are built in.
                sources.append(os.path.join(folder, "sanitizer_options.c"))
                with open(sources[-1], "w") as options_source:
                    options_source.write('const char *__asan_default_options(void) { return "detect_leaks=0"; }\n')
            # An absolute RUNPATH: a set-user-ID program ignores $ORIGIN and LD_LIBRARY_PATH.
            subprocess.run([options.cc, *options.cflags, "-fPIC", "-pie", "-pthread", "-I", options.include_dir, *sources,
                            "-o", built, os.path.join(folder, "libtavrolin.so.1"), "-Wl,-rpath," + folder],
                           check=True, timeout=runs.GUARD_SECONDS)
            cases = [("set-user-ID", stat.S_ISUID, OTHER_UID), ("set-group-ID", stat.S_ISGID, os.geteuid())]
            for name, bit, user in cases:
                with self.subTest(name), Scope(self.id() + "-" + name, uids=[OTHER_UID]) as scope:
                    program = os.path.join(folder, name)
                    shutil.copy(built, program)
                    os.chown(program, OTHER_UID, OTHER_UID)
                    os.chmod(program, 0o755 | bit)
                    default = object_path("default", user)
                    self.assertFalse(os.path.lexists(default))
                    with WaitingRun([program, "wait"], scope.env()) as run:
                        self.assertEqual(runs.read_line(run.process.stdout, "ready"), b"ready\n")
                        self.assertEqual((os.path.lexists(scope.path(user)), os.path.isfile(default)), (False, True))
                        status, _, stderr = run.finish(answer=b"")
                        self.assertEqual((status, stderr), (0, b""))
                    self.assertFalse(os.path.lexists(default))


class Leftovers(unittest.TestCase):
    def test_leftover_of_another_size_is_given_one_page_by_the_next_run(self):
        # Left by a killed run, or by another program: no process uses it, so the next run takes it.
        for size in (0, 100, page_size() + 1, 2 * page_size()):
            with self.subTest(size=size), Scope("%s-%d" % (self.id(), size)) as scope:
                make_object_file(scope.path())
                os.truncate(scope.path(), size)
                with WaitingRun(command(options.program), scope.env()) as first:
                    self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                    self.assertEqual(os.stat(scope.path()).st_size, page_size())
                    # A run beside it finds one page, as it must.
                    second = run_to_end(command(options.program), scope.env())
                    self.assertEqual(outcome(second), (0, SECOND_RUN, b""))
                    self.assertEqual(first.finish(), (0, LONE_RUN, b""))
                self.assertFalse(os.path.lexists(scope.path()))

    def test_leftover_its_owner_cannot_write_is_named_for_what_it_is(self):
        capless, reason = capless_command()
        if capless is None:
            runs.skip_for_want_of(self, reason)
        for mode in (0o400, 0o000):
            with self.subTest(mode="%04o" % mode), Scope("%s-%o" % (self.id(), mode)) as scope:
                make_object_file(scope.path(), mode)
                before = snapshot(scope.path())
                completed = run_to_end(capless + command(options.program), scope.env())
                assert_refused(self, completed, scope.path(),
                               "refused: mode %04o does not let its owner read and write it; chmod 600 it, or "
                               "remove it" % mode)
                self.assertEqual(snapshot(scope.path()), before)


class MadeWithoutUnnamedFiles(unittest.TestCase):
    """Where the folder cannot hold a file without a name, or such a file cannot be given one (no /proc,
    no privilege to name a descriptor), the object is set up under a temporary name and renamed."""

    def test_object_is_made_whole_before_it_has_its_name(self):
        # Unnamed files refused as a file system without them refuses them, as a kernel that does not know
        # them does, and naming them refused.
        for lacking in ("tmpfile", "old-tmpfile", "link"):
            with self.subTest(lacking), Scope(self.id() + "-" + lacking) as scope:
                folder = os.path.dirname(scope.path())
                before = set(os.listdir(folder))
                refusing = refusing_command(self, lacking)
                with WaitingRun(refusing + command(options.program), scope.env(), preexec_fn=lambda: os.umask(0o277)) as first:
                    self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                    self.assertEqual(stat.S_IMODE(os.stat(scope.path()).st_mode), 0o600)
                    second = run_to_end(refusing + command(options.program), scope.env())
                    self.assertEqual(outcome(second), (0, SECOND_RUN, b""))
                    self.assertEqual(first.finish(), (0, LONE_RUN, b""))
                # Neither the object nor a temporary name is left.
                self.assertEqual(set(os.listdir(folder)), before)


class RuntimeDirectory(unittest.TestCase):
    """The object is in /dev/shm whatever the user's runtime directory (/run/user/UID), which a login
    manager makes at the first login and removes at the last, and whatever XDG_RUNTIME_DIR says: the
    processes of a user alive at once share one counter however the directory comes, goes or changes
    between their starts, and nothing is made in it."""

    # Each case makes the runtime directory itself, in a place that has none.
    PLACES = ("shm",)

    def test_runs_alive_at_once_share_one_counter_whatever_the_runtime_directory(self):
        runtime = "/run/user/%d" % os.geteuid()

        def set_runtime_directory(mode):
            if mode is None:
                # As the login manager removes it: whatever is in it goes too.
                if os.path.lexists(runtime):
                    shutil.rmtree(runtime)
                return
            if not os.path.isdir(runtime):
                os.mkdir(runtime)
            os.chmod(runtime, mode)

        def made_in_runtime_directory():
            return sorted(os.listdir(runtime)) if os.path.isdir(runtime) else []

        def environment(scope, runtime_variable):
            env = scope.env()
            env.pop("XDG_RUNTIME_DIR", None)
            if runtime_variable is not None:
                env["XDG_RUNTIME_DIR"] = runtime_variable
            return env

        # The directory's mode as the first run starts, and as the second does; None: there is none.
        changes = [
            ("never there", None, None),
            ("made between the starts", None, 0o700),
            ("removed between the starts", 0o700, None),
            ("there all along", 0o700, 0o700),
            ("opened to others", 0o700, 0o755),
            ("closed to others", 0o755, 0o700),
            ("made unreadable", 0o700, 0o300),
            ("unreadable, then opened to others", 0o300, 0o755),
        ]
        with tempfile.TemporaryDirectory() as elsewhere:
            # XDG_RUNTIME_DIR of the first run and of the second; None: unset.
            variables = [
                ("unset", None, None),
                ("the runtime directory", runtime, runtime),
                ("set for the second run only", None, runtime),
                ("elsewhere for the first run only", elsewhere, None),
            ]
            for i, (change, before, after) in enumerate(changes):
                for j, (variable, first_variable, second_variable) in enumerate(variables):
                    with self.subTest(change, XDG_RUNTIME_DIR=variable), Scope("%s-%d-%d" % (self.id(), i, j)) as scope:
                        try:
                            set_runtime_directory(before)
                            with WaitingRun(command(options.program), environment(scope, first_variable)) as first:
                                self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                                self.assertTrue(os.path.isfile(scope.path()))
                                self.assertEqual(made_in_runtime_directory(), [])
                                set_runtime_directory(after)
                                second = run_to_end(command(options.program), environment(scope, second_variable))
                                self.assertEqual(outcome(second), (0, SECOND_RUN, b""))
                                self.assertEqual(made_in_runtime_directory(), [])
                                self.assertEqual(first.finish(), (0, LONE_RUN, b""))
                            self.assertFalse(os.path.lexists(scope.path()))
                            self.assertIsNone(support.users_set(scope.path()))
                            self.assertEqual(made_in_runtime_directory(), [])
                        finally:
                            set_runtime_directory(None)


if __name__ == "__main__":
    support.main(sys.modules[__name__])
