"""Running counter-report as a black box: the library it binds, its streams, and waits that end on
an event (output seen, a FIFO opened, the process gone), each with a generous guard against hangs."""

import argparse
import contextlib
import errno
import fcntl
import os
import select
import shlex
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from expected_output import PROMPT, report  # noqa: E402,F401

# Only a guard against hangs: on a healthy run every wait ends on its event long before this.
GUARD_SECONDS = 60

LONE_RUN_OUTPUT = (
    b"Program start\n"
    b"SharedCounter->(0)\n"
    b"IncSharedCounter()->(1)\n"
    b"IncSharedCounter()->(2)\n"
    b"GetSharedCounter()->(2)\n"
    b"IncNonSharedCounter->(1)\n"
    b"SharedCounter->(2)\n"
    b"afslutter - tast tegn og retur "
)

# What a cross build's tests put in front of each built program they start (qemu-user, say).
EMULATOR = shlex.split(os.environ.get("TAVROLIN_TEST_EMULATOR", ""))


def command(path, *args):
    """The argv that runs a built program with these arguments, under the emulator if there is one."""
    return [*EMULATOR, path, *args]


CALLS_OF_A_RUN = b"IncSharedCounter\nIncSharedCounter\nGetSharedCounter\nIncNonSharedCounter\n"


def command(path, *args):
    """The argv that starts a built binary with these arguments."""
    return [path, *args]


def argument_parser():
    """Options every test takes: --program, the path of the built counter-report."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    return parser


def run_tests(test_case):
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(test_case)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


def environment(library_dir, **settings):
    """The caller's environment with library_dir alone on the library search path."""
    env = {name: value for name, value in os.environ.items() if not name.startswith(("PROBE_", "TAVROLIN_"))}
    env["LD_LIBRARY_PATH"] = library_dir
    env.update(settings)
    return env


@contextlib.contextmanager
def private_scope(name):
    """A counter scope of the real library that no other test uses; its object is removed after."""
    scope = "test-%s-%d" % (name, os.getpid())
    try:
        yield scope
    finally:
        # A run that ends normally removes the object; a killed one may leave it in either place.
        for path in ("/run/user/%d/tavrolin-%s" % (os.geteuid(), scope), "/dev/shm/tavrolin-%d-%s" % (os.geteuid(), scope)):
            with contextlib.suppress(FileNotFoundError, NotADirectoryError):
                os.unlink(path)


def run(program, env, args=(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, preexec_fn=None):
    return subprocess.run(
        command(program, *args),
        stdin=stdin,
        stdout=stdout,
        stderr=subprocess.PIPE,
        env=env,
        timeout=GUARD_SECONDS,
        preexec_fn=preexec_fn,
    )


def _deadline_left(deadline, what, data):
    left = deadline - time.monotonic()
    if left <= 0:
        raise AssertionError("no %s within %d s; read so far: %r" % (what, GUARD_SECONDS, data))
    return left


def read_until(fd, wanted):
    """Reads fd until it has given `wanted` bytes or ended; returns what it gave."""
    data = b""
    deadline = time.monotonic() + GUARD_SECONDS
    while len(data) < wanted:
        ready, _, _ = select.select([fd], [], [], _deadline_left(deadline, "%d bytes" % wanted, data))
        if not ready:
            continue
        chunk = _read_or_end(fd)
        if not chunk:
            break
        data += chunk
    return data


def read_to_end(fd):
    return read_until(fd, sys.maxsize)


def read_available(fd):
    """Whatever fd holds now, without waiting for more."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    data = b""
    try:
        while True:
            try:
                chunk = _read_or_end(fd)
            except BlockingIOError:
                break
            if not chunk:
                break
            data += chunk
    finally:
        fcntl.fcntl(fd, fcntl.F_SETFL, flags)
    return data


def _read_or_end(fd):
    try:
        return os.read(fd, 65536)
    except OSError as error:
        # A pseudo-terminal's master reports the end of its last slave as EIO.
        if error.errno == errno.EIO:
            return b""
        raise


def make_gates(folder, calls=4):
    """The FIFOs at which the probe library's calls wait when PROBE_GATE_DIR=folder, in call order."""
    gates = [os.path.join(folder, "call-%d" % call) for call in range(1, calls + 1)]
    for gate in gates:
        os.mkfifo(gate)
    return gates


def open_gate(fifo, process):
    """Opens the writing end of a FIFO once the process waits on its reading end, which proves the
    process is inside that call; closing the returned descriptor lets the call return."""
    deadline = time.monotonic() + GUARD_SECONDS
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
        if process.poll() is not None:
            raise AssertionError("the program ended (status %d) before %s" % (process.returncode, fifo))
        _deadline_left(deadline, "call reaching " + fifo, b"")
        time.sleep(0.01)


def emulated_path(path):
    """Where a path of the emulated system lies here: qemu-user's -L names the folder that holds the
    emulated system's files, which qemu maps for the program's own opens but not for the file it runs."""
    if "-L" in EMULATOR[:-1]:
        in_prefix = os.path.join(EMULATOR[EMULATOR.index("-L") + 1], path.lstrip("/"))
        if os.path.exists(in_prefix):
            return in_prefix
    return path


def program_interpreter(program):
    """The dynamic loader that the program's ELF header names (its PT_INTERP segment)."""
    with open(program, "rb") as file:
        image = file.read()
    order = "<" if image[5] == 1 else ">"
    if image[4] == 2:  # 64-bit: p_type, p_flags, p_offset, p_vaddr, p_paddr, p_filesz
        (table,) = struct.unpack_from(order + "Q", image, 0x20)
        entry_size, entries = struct.unpack_from(order + "HH", image, 0x36)
        layout, offset_field, size_field = "IIQQQQ", 2, 5
    else:  # 32-bit: p_type, p_offset, p_vaddr, p_paddr, p_filesz
        (table,) = struct.unpack_from(order + "I", image, 0x1C)
        entry_size, entries = struct.unpack_from(order + "HH", image, 0x2A)
        layout, offset_field, size_field = "IIIII", 1, 4
    for index in range(entries):
        fields = struct.unpack_from(order + layout, image, table + index * entry_size)
        if fields[0] == 3:  # PT_INTERP
            start, size = fields[offset_field], fields[size_field]
            return emulated_path(image[start : start + size].rstrip(b"\0").decode())
    raise AssertionError("%s names no dynamic loader" % program)
