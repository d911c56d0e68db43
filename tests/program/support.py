"""Running counter-report as a black box: the library it binds, its streams, and waits that end on
an event (output seen, a FIFO opened, the process gone), each with a generous guard against hangs."""

import argparse
import contextlib
import errno
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402
from runs import GUARD_SECONDS, command  # noqa: E402

# Taken by the drivers from here, with the rest of what they share.
LONE_RUN = runs.LONE_RUN
read_available = runs.read_available
read_to_end = runs.read_to_end
read_until = runs.read_until
report = runs.report

CALLS_OF_A_RUN = b"IncSharedCounter\nIncSharedCounter\nGetSharedCounter\nIncNonSharedCounter\n"


def argument_parser():
    """Options every test takes: --program, the path of the built counter-report."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    return parser


def run_tests(test_case):
    """Runs every test class of the driver that holds test_case: its one CTest test runs them all."""
    runs.run_tests(sys.modules[test_case.__module__], [])


def environment(library_dir, **settings):
    """The caller's environment with library_dir alone on the library search path."""
    env = {name: value for name, value in os.environ.items() if not name.startswith(("PROBE_", "TAVROLIN_"))}
    env["LD_LIBRARY_PATH"] = library_dir
    env.update(settings)
    return env


@contextlib.contextmanager
def private_scope(name):
    """The name of a counter scope of the real library that no other test uses (runs.Scope)."""
    with runs.Scope(name) as scope:
        yield scope.name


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
        if time.monotonic() > deadline:
            raise AssertionError("no call reached %s within %d s" % (fifo, GUARD_SECONDS))
        time.sleep(0.01)
