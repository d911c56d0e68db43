"""The Windows build (counter-report.exe and tavrolin.dll, 32- or 64-bit), run under wine.

Subcommands, each one CTest test of the Windows cross tree:
  prefix-create  makes the wine prefix that the wine checks share (the first start of a prefix is slow)
  prefix-remove  stops that prefix's wineserver and removes the prefix
  check NAME     one of the checks below

Every run of wine uses the prefix under --wine-dir, never the user's own, and has a timeout. Each check
copies the program and its DLL into a folder of its own: wine keeps one copy of a shared section per
DLL file, so checks running in parallel in the same prefix never see each other's counter.

Exit status 77 (skipped) when wine is missing, unless the environment has
TAVROLIN_TESTS_NO_SKIPS=1, which makes that a failure.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402
from runs import GUARD_SECONDS, SKIP_RETURN_CODE, WaitingRun, command  # noqa: E402

EXPORTED_NAMES = {"sharedCounter", "IncSharedCounter", "GetSharedCounter", "IncNonSharedCounter"}
# The DLLs that every Windows has; anything else next to tavrolin.dll would have to be shipped.
SYSTEM_DLL = re.compile(r"(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll", re.IGNORECASE)

# DllCharacteristics bits: randomised base, data execution prevention, addresses above 4 GiB.
HIGH_ENTROPY_VA = 0x0020
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100

Architecture = collections.namedtuple(
    "Architecture", "file_format magic wine_arch dll_characteristics debian_loader wine_package install_hint"
)
ARCHITECTURES = {
    "32": Architecture(
        file_format="pei-i386",
        magic=r"010b\s+\(PE32\)",
        wine_arch="win32",
        dll_characteristics=DYNAMIC_BASE | NX_COMPAT,
        debian_loader="/usr/lib/wine/wine",
        wine_package="wine32:i386",
        install_hint="install 32-bit wine, e.g. on Debian: dpkg --add-architecture i386 && apt-get update"
        " && apt-get install wine wine32:i386; then configure this tree again",
    ),
    "64": Architecture(
        file_format="pei-x86-64",
        magic=r"020b\s+\(PE32\+\)",
        wine_arch="win64",
        dll_characteristics=HIGH_ENTROPY_VA | DYNAMIC_BASE | NX_COMPAT,
        debian_loader="/usr/lib/wine/wine64",
        wine_package="wine64",
        install_hint="install 64-bit wine, e.g. on Debian: apt-get install wine wine64; then configure this"
        " tree again",
    ),
}

options = None
arch = None


def report(*values):
    """The whole stdout of a run under Windows text mode that saw these six values."""
    return runs.report(*values, line_end=b"\r\n")


LONE_RUN = report(0, 1, 2, 2, 1, 2)


# Tools


def wineserver():
    """The wineserver that goes with the configured loader, or the first on PATH."""
    beside = os.path.join(os.path.dirname(os.path.realpath(runs.EMULATOR[0])), "wineserver")
    return beside if os.access(beside, os.X_OK) else shutil.which("wineserver")


def missing_wine():
    if not runs.EMULATOR or shutil.which(runs.EMULATOR[0]) is None or wineserver() is None:
        return ["wine"]
    # Debian's wine starts whichever of its two loaders is installed, but a prefix only with its own.
    debian = [ARCHITECTURES[width].debian_loader for width in ARCHITECTURES]
    if any(os.path.exists(loader) for loader in debian) and not os.path.exists(arch.debian_loader):
        return [arch.wine_package]
    return []


def require_tools(missing):
    """Ends the test as skipped (or failed, where the tests are required) if a tool is missing."""
    if not missing:
        return
    line = "%s not found: %s" % (", ".join(missing), arch.install_hint)
    if runs.NO_SKIPS:
        print("FAIL: %s (TAVROLIN_TESTS_NO_SKIPS=1)" % line)
        sys.exit(1)
    print("SKIP: %s" % line)
    sys.exit(SKIP_RETURN_CODE)


# The wine prefix


def wine_prefix():
    return os.path.join(options.wine_dir, "prefix")


def wine_env():
    """Wine confined to the test's own prefix, home and temporary folder (where wine keeps its server's
    socket): no display, no dialogs, no menu entries."""
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "WINEPATH", "WINEDLLPATH", "WINELOADER", "WINESERVER"):
        env.pop(name, None)
    home = os.path.join(options.wine_dir, "home")
    env.update(
        WINEPREFIX=wine_prefix(),
        WINEARCH=arch.wine_arch,
        WINEDEBUG="-all",
        WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=",
        TMPDIR=os.path.join(options.wine_dir, "tmp"),
        HOME=home,
        XDG_CONFIG_HOME=os.path.join(home, ".config"),
        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
        XDG_CACHE_HOME=os.path.join(home, ".cache"),
    )
    return env


# A new prefix is written out by several wine processes in turn; on a loaded machine that takes minutes.
PREFIX_GUARD_SECONDS = 10 * GUARD_SECONDS


def stop_wineserver():
    """Ends this prefix's wineserver and every process in it, and waits until it is gone."""
    if os.path.isdir(wine_prefix()) and runs.EMULATOR and wineserver() is not None:
        for argument in ("-k", "-w"):
            server = [wineserver(), argument]
            subprocess.run(server, env=wine_env(), timeout=PREFIX_GUARD_SECONDS, check=False)


def prefix_create():
    require_tools(missing_wine())
    stop_wineserver()
    shutil.rmtree(options.wine_dir, ignore_errors=True)
    for folder in ("home", "tmp"):
        os.makedirs(os.path.join(options.wine_dir, folder))
    env = wine_env()
    subprocess.run(
        command("wineboot", "--init"),
        stdin=subprocess.DEVNULL,
        env=env,
        timeout=PREFIX_GUARD_SECONDS,
        check=True,
    )
    # wineboot returns before the prefix is written out; the server ends once it is.
    subprocess.run([wineserver(), "-w"], env=env, timeout=PREFIX_GUARD_SECONDS, check=True)
    with open(os.path.join(wine_prefix(), "system.reg"), encoding="utf-8", errors="replace") as registry:
        if "#arch=%s" % arch.wine_arch not in registry.read():
            raise SystemExit("the wine prefix %s is not a %s prefix" % (wine_prefix(), arch.wine_arch))


def prefix_remove():
    stop_wineserver()
    shutil.rmtree(options.wine_dir, ignore_errors=True)


# The images


def objdump(path, option="-p"):
    return subprocess.run(
        [options.objdump, option, path], capture_output=True, text=True, timeout=GUARD_SECONDS, check=True
    ).stdout


def imports_by_dll(dump):
    """{DLL name as written: [imported names]} from the import tables of objdump -p."""
    imports = {}
    current = None
    for line in dump.splitlines():
        dll = re.match(r"\s*DLL Name: (\S+)", line)
        if dll:
            current = imports.setdefault(dll.group(1), [])
        elif current is not None and not line.strip():
            current = None
        elif current is not None:
            entry = re.match(r"\s*[0-9a-fA-F]+\s+\d+\s+(\S+)", line)
            if entry:
                current.append(entry.group(1))
    return imports


def exports(dump):
    """{exported name: its RVA} from the export tables of objdump -p."""
    addresses = dict(re.findall(r"^\s*\[\s*(\d+)\] \+base\[\s*\d+\]\s+([0-9a-fA-F]+) Export RVA", dump, re.M))
    names = {}
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) == 2:
        for line in table[1].splitlines()[1:]:
            entry = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)", line)
            if not entry:
                break
            names[entry.group(2)] = int(addresses[entry.group(1)], 16)
    return names


def headers(dump):
    """The file and optional headers of objdump -p, short enough to show in a failure."""
    return dump.split("\nThe Data Directory", 1)[0]


def header_value(dump, name):
    entry = re.search(r"^%s\s+([0-9a-fA-F]+)" % re.escape(name), dump, re.M)
    if entry is None:
        raise AssertionError("objdump -p shows no %s" % name)
    return int(entry.group(1), 16)


def data_directory(dump, name):
    """(RVA, size) of a data directory entry such as "Delay Import Directory"."""
    entry = re.search(r"Entry [0-9a-f] ([0-9a-fA-F]+) ([0-9a-fA-F]+) %s" % re.escape(name), dump)
    if entry is None:
        raise AssertionError("objdump -p shows no %s entry" % name)
    return int(entry.group(1), 16), int(entry.group(2), 16)


def sections(path):
    """[(name, address, size, flags)] from objdump -h."""
    listing = re.findall(
        r"^\s*\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+\S+\n\s+(.*)$",
        objdump(path, "-h"),
        re.M,
    )
    return [(name, int(start, 16), int(size, 16), flags.split(", ")) for name, size, start, flags in listing]


# Runs under wine


def wine_run(folder, stdin_bytes):
    return subprocess.run(
        command(os.path.join(folder, "counter-report.exe")),
        input=stdin_bytes,
        capture_output=True,
        env=wine_env(),
        timeout=GUARD_SECONDS,
    )


def value_fixtures():
    """{target: (its tavrolin.dll, the six values a run prints)}, from NAME:VALUES:DLL arguments."""
    fixtures = {}
    for argument in options.value_fixture:
        target, values, dll = argument.split(":", 2)
        fixtures[target] = (dll, [int(value) for value in values.split(",")])
    return fixtures


class WindowsTests(unittest.TestCase):
    def folder(self, name, dll=None, program=None):
        """A fresh folder under the work dir with a copy of counter-report.exe and, if given, a DLL."""
        path = os.path.join(options.work_dir, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        shutil.copy2(program or options.program, os.path.join(path, "counter-report.exe"))
        if dll is not None:
            shutil.copy2(dll, os.path.join(path, "tavrolin.dll"))
        return path

    def assert_lone_run(self, result):
        self.assertEqual(result.stdout, LONE_RUN)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)

    def assert_hardened(self, dump):
        characteristics = header_value(dump, "DllCharacteristics")
        self.assertEqual(
            characteristics & arch.dll_characteristics,
            arch.dll_characteristics,
            "DllCharacteristics %04x lack some of %04x" % (characteristics, arch.dll_characteristics),
        )
        # A randomised base needs the base relocations to move the image.
        self.assertNotEqual(data_directory(dump, "Base Relocation Directory")[1], 0)

    def test_output_bytes(self):
        folder = self.folder("output_bytes", options.library)
        # Empty and blank lines, as a console delivers them, do not end the wait; the x does.
        self.assert_lone_run(wine_run(folder, b"\r\n \t\r\nx\r\nleft unread\r\n"))

    def test_end_of_input(self):
        folder = self.folder("end_of_input", options.library)
        for stdin_bytes in (b"", b"\r\n\t \r\n"):
            with self.subTest(stdin=stdin_bytes):
                self.assert_lone_run(wine_run(folder, stdin_bytes))

    def test_missing_dll(self):
        result = wine_run(self.folder("missing_dll"), b"x\n")
        self.assertEqual(result.stdout, b"")
        self.assertNotEqual(result.returncode, 0)

    def test_two_runs(self):
        folder = self.folder("two_runs", options.library)
        program = os.path.join(folder, "counter-report.exe")
        with WaitingRun(command(program), wine_env()) as first:
            self.assertEqual(first.wait_for_prompt(), LONE_RUN)
            second = wine_run(folder, b"y\n")
            self.assertEqual((second.returncode, second.stdout), (0, report(2, 3, 4, 4, 1, 4)))
            self.assertEqual(first.finish(b"x\n"), (0, LONE_RUN, b""))
        # The wineserver may stay up (for the prefix's other processes), but it drops a DLL's shared
        # section once the last process with the DLL loaded has ended, before it serves a later one.
        self.assert_lone_run(wine_run(folder, b"z\n"))

    def test_value_fixtures(self):
        fixtures = value_fixtures()
        every_value = {value for _, values in fixtures.values() for value in values}
        for edge in (0, -(2**31), 2**31 - 1):
            self.assertIn(edge, every_value, "no value fixture prints %d" % edge)
        self.assertTrue(any(-(2**31) < value < 0 for value in every_value), "no fixture prints a negative")
        for name, (dll, values) in sorted(fixtures.items()):
            with self.subTest(fixture=name):
                result = wine_run(self.folder(name, dll), b"x\n")
                self.assertEqual(result.stdout, report(*values))
                self.assertEqual(result.returncode, 0)

    def test_install_strip(self):
        prefix = os.path.join(options.work_dir, "install_strip")
        shutil.rmtree(prefix, ignore_errors=True)
        subprocess.run(
            [options.cmake, "--install", options.build_dir, "--prefix", prefix, "--strip"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            timeout=GUARD_SECONDS,
            check=True,
        )
        installed = [os.path.join(prefix, "bin", name) for name in ("counter-report.exe", "tavrolin.dll")]
        for path in installed:
            with self.subTest(os.path.basename(path)):
                symbols = objdump(path, "-t")
                self.assertIn("SYMBOL TABLE:\nno symbols", symbols, "the symbol table is still there")
                debugging = [name for name, _, _, flags in sections(path) if "DEBUGGING" in flags]
                self.assertEqual(debugging, [])
        self.assert_lone_run(wine_run(self.folder("install_strip_run", installed[1], installed[0]), b"x\n"))

    def test_exe_image(self):
        dump = objdump(options.program)
        self.assertRegex(headers(dump), r"file format %s\n" % arch.file_format)
        self.assertRegex(headers(dump), r"Magic\s+%s" % arch.magic)
        self.assertRegex(headers(dump), r"Subsystem\s+00000003\s+\(Windows CUI\)")
        imports = imports_by_dll(dump)
        from_library = [names for dll, names in imports.items() if dll.lower() == "tavrolin.dll"]
        self.assertEqual([sorted(names) for names in from_library], [sorted(EXPORTED_NAMES)])
        others = [dll for dll in imports if dll.lower() != "tavrolin.dll" and not SYSTEM_DLL.fullmatch(dll)]
        self.assertEqual(others, [], "the program needs DLLs beyond tavrolin.dll and the system's own")
        # Bound at load, so that Windows refuses to start the program if a name is missing.
        self.assertEqual(data_directory(dump, "Delay Import Directory"), (0, 0))
        self.assert_hardened(dump)

    def test_dll_image(self):
        dump = objdump(options.library)
        self.assertRegex(headers(dump), r"file format %s\n" % arch.file_format)
        self.assertRegex(headers(dump), r"Magic\s+%s" % arch.magic)
        self.assertRegex(headers(dump), r"Characteristics 0x[0-9a-f]+\n(\t.*\n)*\tDLL\n")
        exported = exports(dump)
        self.assertEqual(sorted(exported), sorted(EXPORTED_NAMES))
        others = [dll for dll in imports_by_dll(dump) if not SYSTEM_DLL.fullmatch(dll)]
        self.assertEqual(others, [], "tavrolin.dll needs DLLs beyond the system's own")
        self.assert_hardened(dump)
        # The loader maps one copy of the section that holds the counter into every process.
        counter = header_value(dump, "ImageBase") + exported["sharedCounter"]
        listing = sections(options.library)
        holding = [(name, flags) for name, start, size, flags in listing if start <= counter < start + size]
        self.assertEqual(len(holding), 1, "no one section holds sharedCounter at %x" % counter)
        self.assertIn("SHARED", holding[0][1], "sharedCounter is in %s, which is not shared" % holding[0][0])


CHECKS = {
    "output_bytes": True,
    "end_of_input": True,
    "missing_dll": True,
    "two_runs": True,
    "value_fixtures": True,
    "install_strip": True,
    "exe_image": False,
    "dll_image": False,
}


def check(name):
    """Runs one check; those that need wine skip or fail without it."""
    if CHECKS[name]:
        require_tools(missing_wine())
    os.makedirs(options.work_dir, exist_ok=True)
    # Windows looks for a DLL in the current folder too: one that holds none.
    os.chdir(options.work_dir)
    suite = unittest.defaultTestLoader.loadTestsFromName("WindowsTests.test_" + name, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


def main():
    global options, arch
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["prefix-create", "prefix-remove", "check"])
    parser.add_argument("check_name", nargs="?", choices=sorted(CHECKS))
    parser.add_argument("--architecture", required=True, choices=sorted(ARCHITECTURES))
    parser.add_argument("--wine-dir", required=True)
    parser.add_argument("--work-dir")
    parser.add_argument("--program", help="the built counter-report.exe")
    parser.add_argument("--library", help="the built tavrolin.dll")
    parser.add_argument("--value-fixture", action="append", default=[], metavar="NAME:VALUES:DLL")
    parser.add_argument("--objdump")
    parser.add_argument("--cmake")
    parser.add_argument("--build-dir")
    options = parser.parse_args()
    arch = ARCHITECTURES[options.architecture]
    if options.command == "prefix-create":
        prefix_create()
    elif options.command == "prefix-remove":
        prefix_remove()
    else:
        check(options.check_name)


if __name__ == "__main__":
    main()
