"""What the Windows drivers share: the architectures, the arguments that name the tree's files, and
wine confined to a prefix of the test run's own (under --wine-dir, never the user's own), every run
with a timeout.

A run's folder holds its own copy of the program and its DLL: wine, as Windows, keeps one copy of a
shared section per DLL file, so tests running in parallel in the same prefix never see each other's
counter.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402
from runs import GUARD_SECONDS  # noqa: E402

EXPORTED_NAMES = {"sharedCounter", "IncSharedCounter", "GetSharedCounter", "IncNonSharedCounter"}
# The DLLs that every Windows has; anything else next to tavrolin.dll would have to be shipped.
SYSTEM_DLL = re.compile(r"(kernel32|advapi32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll", re.IGNORECASE)

# The line of a tavrolin.dll that refuses to load because its counter's section is not shared.
UNSHARED_LINE = (
    b"tavrolin: the section holding sharedCounter is not shared (built without the shared section flag), "
    b"so the counter cannot be shared\r\n"
)

Architecture = collections.namedtuple("Architecture", "machine magic wine_arch debian_loader wine_package install_hint")
ARCHITECTURES = {
    "32": Architecture(
        machine=0x014C,
        magic=0x10B,
        wine_arch="win32",
        debian_loader="/usr/lib/wine/wine",
        wine_package="wine32:i386",
        install_hint="install 32-bit wine, e.g. on Debian: dpkg --add-architecture i386 && apt-get update"
        " && apt-get install wine wine32:i386; then configure this tree again",
    ),
    "64": Architecture(
        machine=0x8664,
        magic=0x20B,
        wine_arch="win64",
        debian_loader="/usr/lib/wine/wine64",
        wine_package="wine64",
        install_hint="install 64-bit wine, e.g. on Debian: apt-get install wine wine64; then configure this"
        " tree again",
    ),
}


def report(*values):
    """The whole stdout of a run under Windows text mode that saw these six values."""
    return runs.report(*values, line_end=b"\r\n")


LONE_RUN = report(0, 1, 2, 2, 1, 2)


def consumer_report(before, incremented, after):
    """The stdout of tests/consumer/project/consumer.c, in text mode."""
    return b"SharedCounter->(%d)\r\nIncSharedCounter()->(%d)\r\nSharedCounter->(%d)\r\n" % (before, incremented, after)


def parse_arguments(description, *extra):
    """The drivers' arguments (those of a driver's own first), and the names of the tests to run."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--architecture", required=True, choices=sorted(ARCHITECTURES))
    for names, options in extra:
        parser.add_argument(*names, **options)
    options, test_names = parser.parse_known_args()
    return options, ARCHITECTURES[options.architecture], test_names


# Wine


class Wine:
    def __init__(self, wine_dir, arch):
        self.wine_dir = wine_dir
        self.arch = arch

    def server(self):
        """The wineserver that goes with the configured loader, or the first on PATH."""
        beside = os.path.join(os.path.dirname(os.path.realpath(runs.EMULATOR[0])), "wineserver")
        return beside if os.access(beside, os.X_OK) else shutil.which("wineserver")

    def missing(self):
        """Why the tests cannot run wine here, with what to install; None where they can."""
        missing = []
        if not runs.EMULATOR or shutil.which(runs.EMULATOR[0]) is None or self.server() is None:
            missing = ["wine"]
        else:
            # Debian's wine starts whichever of its two loaders is installed, but a prefix only with its own.
            loaders = [ARCHITECTURES[width].debian_loader for width in ARCHITECTURES]
            if any(os.path.exists(loader) for loader in loaders) and not os.path.exists(self.arch.debian_loader):
                missing = [self.arch.wine_package]
        if not missing:
            return None
        return "%s not found: %s" % (", ".join(missing), self.arch.install_hint)

    def prefix(self):
        return os.path.join(self.wine_dir, "prefix")

    def env(self):
        """Wine confined to the test's own prefix, home and temporary folder (where wine keeps its
        server's socket): no display, no dialogs, no menu entries."""
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "WINEPATH", "WINEDLLPATH", "WINELOADER", "WINESERVER"):
            env.pop(name, None)
        home = os.path.join(self.wine_dir, "home")
        env.update(
            WINEPREFIX=self.prefix(),
            WINEARCH=self.arch.wine_arch,
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=",
            TMPDIR=os.path.join(self.wine_dir, "tmp"),
            HOME=home,
            XDG_CONFIG_HOME=os.path.join(home, ".config"),
            XDG_DATA_HOME=os.path.join(home, ".local", "share"),
            XDG_CACHE_HOME=os.path.join(home, ".cache"),
        )
        return env

    def run(self, program, stdin_bytes=b"", *args):
        """A run of a Windows program to its end, with stdin from the bytes given."""
        return subprocess.run(
            runs.command(program, *args), input=stdin_bytes, capture_output=True, env=self.env(), timeout=GUARD_SECONDS
        )


def fresh_folder(work_dir, name, files):
    """A fresh folder under the work dir holding copies of the files, {name in the folder: source}."""
    path = os.path.join(work_dir, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for copy_name, source in files.items():
        shutil.copy2(source, os.path.join(path, copy_name))
    return path
