"""The 32-bit Windows build, cross-compiled with MinGW-w64 and run under wine.

Subcommands, each one CTest test:
  build          configures and builds the cross tree (counter-report.exe, tavrolin.dll, value fixtures)
  prefix-create  makes the wine prefix that the wine tests share (the first start of a prefix is slow)
  prefix-remove  stops that prefix's wineserver and removes the prefix
  check NAME     one of the checks below

Every run of wine uses the prefix under --wine-dir, never the user's own, and has a timeout. Each check
copies the program and its DLL into a folder of its own: wine keeps one copy of a shared section per
DLL file, so checks running in parallel in the same prefix never see each other's counter.

Exit status 77 (skipped) when the cross compiler or wine is missing, unless the environment has
TAVROLIN_REQUIRE_WINDOWS_TESTS=1, which makes that a failure.
"""

import argparse
import os
import re
import select
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import expected_output  # noqa: E402
from expected_output import PROMPT  # noqa: E402

SKIP_RETURN_CODE = 77
GUARD_SECONDS = 240
EXPORTED_NAMES = {"sharedCounter", "IncSharedCounter", "GetSharedCounter", "IncNonSharedCounter"}
# The DLLs that every Windows has; anything else next to tavrolin.dll would have to be shipped.
SYSTEM_DLL = re.compile(r"(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll", re.IGNORECASE)

CROSS_COMPILER = "i686-w64-mingw32-g++"
CROSS_OBJDUMP = "i686-w64-mingw32-objdump"
TOOLCHAIN_FILE = "i686-w64-mingw32.cmake"

options = None


def report(*values):
    """The whole stdout of a run under Windows text mode that saw these six values."""
    return expected_output.report(*values, line_end=b"\r\n")


LONE_RUN = report(0, 1, 2, 2, 1, 2)


# Tools


def missing_wine():
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        return ["wine"]
    # Debian's wine without wine32:i386 has only the 64-bit loader, which cannot start a 32-bit prefix.
    if os.path.exists("/usr/lib/wine/wine64") and not os.path.exists("/usr/lib/wine/wine"):
        return ["wine32:i386"]
    return []


def missing_cross_tools():
    return [tool for tool in (CROSS_COMPILER, CROSS_OBJDUMP) if shutil.which(tool) is None]


def require_tools(missing):
    """Ends the test as skipped (or failed, where the tests are required) if a tool is missing."""
    if not missing:
        return
    line = "%s not found: %s" % (", ".join(missing), options.install_hint)
    if os.environ.get("TAVROLIN_REQUIRE_WINDOWS_TESTS") == "1":
        print("FAIL: %s (TAVROLIN_REQUIRE_WINDOWS_TESTS=1)" % line)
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
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "WINEPATH", "WINEDLLPATH"):
        env.pop(name, None)
    home = os.path.join(options.wine_dir, "home")
    env.update(
        WINEPREFIX=wine_prefix(),
        WINEARCH="win32",
        WINEDEBUG="-all",
        WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=",
        TMPDIR=os.path.join(options.wine_dir, "tmp"),
        HOME=home,
        XDG_CONFIG_HOME=os.path.join(home, ".config"),
        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
        XDG_CACHE_HOME=os.path.join(home, ".cache"),
    )
    return env


def stop_wineserver():
    """Ends this prefix's wineserver and every process in it, and waits until it is gone."""
    if os.path.isdir(wine_prefix()) and shutil.which("wineserver") is not None:
        for argument in ("-k", "-w"):
            subprocess.run(["wineserver", argument], env=wine_env(), timeout=GUARD_SECONDS, check=False)


def prefix_create():
    require_tools(missing_wine())
    stop_wineserver()
    shutil.rmtree(options.wine_dir, ignore_errors=True)
    for folder in ("home", "tmp"):
        os.makedirs(os.path.join(options.wine_dir, folder))
    env = wine_env()
    subprocess.run(
        ["wine", "wineboot", "--init"], stdin=subprocess.DEVNULL, env=env, timeout=GUARD_SECONDS, check=True
    )
    # wineboot returns before the prefix is written out; the server ends once it is.
    subprocess.run(["wineserver", "-w"], env=env, timeout=GUARD_SECONDS, check=True)
    with open(os.path.join(wine_prefix(), "system.reg"), encoding="utf-8", errors="replace") as registry:
        if "#arch=win32" not in registry.read():
            raise SystemExit("the wine prefix %s is not a 32-bit prefix" % wine_prefix())


def prefix_remove():
    stop_wineserver()
    shutil.rmtree(options.wine_dir, ignore_errors=True)


# The cross build


def build():
    require_tools(missing_cross_tools())
    # Flags meant for the build machine's compiler must not reach the cross compiler.
    env = {
        name: value
        for name, value in os.environ.items()
        if name not in ("CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CMAKE_TOOLCHAIN_FILE")
    }
    configure = [
        options.cmake,
        "-S",
        options.source_dir,
        "-B",
        options.cross_dir,
        "-G",
        options.generator,
        "-DCMAKE_TOOLCHAIN_FILE=%s" % os.path.join(options.source_dir, "cmake", "toolchains", TOOLCHAIN_FILE),
        "-DCMAKE_BUILD_TYPE=%s" % options.build_type,
        "-DTAVROLIN_BUILD_TESTS=ON",
        "-DCMAKE_COMPILE_WARNING_AS_ERROR=%s" % options.warnings_as_errors,
    ]
    subprocess.run(configure, env=env, stdin=subprocess.DEVNULL, timeout=GUARD_SECONDS, check=True)
    subprocess.run(
        [options.cmake, "--build", options.cross_dir, "--target", "windows-test-binaries"],
        env=env,
        stdin=subprocess.DEVNULL,
        timeout=GUARD_SECONDS,
        check=True,
    )


def cross_binary(name):
    return os.path.join(options.cross_dir, "bin", name)


def objdump(path):
    return subprocess.run(
        [CROSS_OBJDUMP, "-p", path], capture_output=True, text=True, timeout=GUARD_SECONDS, check=True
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


def exported_names(dump):
    names = []
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) == 2:
        for line in table[1].splitlines()[1:]:
            entry = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if not entry:
                break
            names.append(entry.group(1))
    return names


def data_directory(dump, name):
    """(RVA, size) of a data directory entry such as "Delay Import Directory"."""
    entry = re.search(r"Entry [0-9a-f] ([0-9a-fA-F]+) ([0-9a-fA-F]+) %s" % re.escape(name), dump)
    if entry is None:
        raise AssertionError("objdump -p shows no %s entry" % name)
    return int(entry.group(1), 16), int(entry.group(2), 16)


# Runs under wine


def wine_run(folder, stdin_bytes):
    return subprocess.run(
        ["wine", os.path.join(folder, "counter-report.exe")],
        input=stdin_bytes,
        capture_output=True,
        cwd=folder,
        env=wine_env(),
        timeout=GUARD_SECONDS,
    )


class WaitingRun:
    """A run under wine with stdin and stdout on pipes: it waits at its prompt until finish()."""

    def __init__(self, folder):
        self.process = subprocess.Popen(
            ["wine", os.path.join(folder, "counter-report.exe")],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=folder,
            env=wine_env(),
        )
        self.stdout = b""

    def wait_for_prompt(self):
        deadline = time.monotonic() + GUARD_SECONDS
        fd = self.process.stdout.fileno()
        while not self.stdout.endswith(PROMPT):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("no prompt within %d s; stdout so far %r" % (GUARD_SECONDS, self.stdout))
            readable, _, _ = select.select([fd], [], [], remaining)
            if readable:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise AssertionError("stdout ended before the prompt: %r" % self.stdout)
                self.stdout += chunk
        return self.stdout

    def finish(self, answer):
        """Answers the prompt; returns (exit status, the whole stdout, stderr)."""
        rest, stderr = self.process.communicate(answer, timeout=GUARD_SECONDS)
        return self.process.returncode, self.stdout + rest, stderr

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate(timeout=GUARD_SECONDS)


class WindowsTests(unittest.TestCase):
    def folder(self, name, dll=None):
        """A fresh folder under the work dir with a copy of counter-report.exe and, if given, a DLL."""
        path = os.path.join(options.work_dir, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        shutil.copy2(cross_binary("counter-report.exe"), path)
        if dll is not None:
            shutil.copy2(dll, os.path.join(path, "tavrolin.dll"))
        return path

    def assert_lone_run(self, result):
        self.assertEqual(result.stdout, LONE_RUN)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)

    def test_output_bytes(self):
        folder = self.folder("output_bytes", cross_binary("tavrolin.dll"))
        # Empty and blank lines, as a console delivers them, do not end the wait; the x does.
        self.assert_lone_run(wine_run(folder, b"\r\n \t\r\nx\r\nleft unread\r\n"))

    def test_end_of_input(self):
        folder = self.folder("end_of_input", cross_binary("tavrolin.dll"))
        for stdin_bytes in (b"", b"\r\n\t \r\n"):
            with self.subTest(stdin=stdin_bytes):
                self.assert_lone_run(wine_run(folder, stdin_bytes))

    def test_missing_dll(self):
        result = wine_run(self.folder("missing_dll"), b"x\n")
        self.assertEqual(result.stdout, b"")
        self.assertNotEqual(result.returncode, 0)

    def test_two_runs(self):
        folder = self.folder("two_runs", cross_binary("tavrolin.dll"))
        with WaitingRun(folder) as first:
            self.assertEqual(first.wait_for_prompt(), LONE_RUN)
            second = wine_run(folder, b"y\n")
            self.assertEqual((second.returncode, second.stdout), (0, report(2, 3, 4, 4, 1, 4)))
            status, stdout, stderr = first.finish(b"x\n")
        self.assertEqual((status, stdout, stderr), (0, LONE_RUN, b""))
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

    def test_exe_image(self):
        dump = objdump(cross_binary("counter-report.exe"))
        self.assertRegex(dump, r"file format pei-i386")
        self.assertRegex(dump, r"Magic\s+010b\s+\(PE32\)")
        self.assertRegex(dump, r"Subsystem\s+00000003\s+\(Windows CUI\)")
        imports = imports_by_dll(dump)
        from_library = [names for dll, names in imports.items() if dll.lower() == "tavrolin.dll"]
        self.assertEqual([sorted(names) for names in from_library], [sorted(EXPORTED_NAMES)])
        others = [dll for dll in imports if dll.lower() != "tavrolin.dll" and not SYSTEM_DLL.fullmatch(dll)]
        self.assertEqual(others, [], "the program needs DLLs beyond tavrolin.dll and the system's own")
        # Bound at load, so that Windows refuses to start the program if a name is missing.
        self.assertEqual(data_directory(dump, "Delay Import Directory"), (0, 0))

    def test_dll_image(self):
        dump = objdump(cross_binary("tavrolin.dll"))
        self.assertRegex(dump, r"file format pei-i386")
        self.assertRegex(dump, r"Characteristics 0x[0-9a-f]+\n(\t.*\n)*\tDLL\n")
        self.assertEqual(sorted(exported_names(dump)), sorted(EXPORTED_NAMES))
        others = [dll for dll in imports_by_dll(dump) if not SYSTEM_DLL.fullmatch(dll)]
        self.assertEqual(others, [], "tavrolin.dll needs DLLs beyond the system's own")


def value_fixtures():
    """{target: (its tavrolin.dll, the six values a run prints)}, as the cross tree lists them."""
    fixtures = {}
    listing = os.path.join(options.cross_dir, "tests", "windows", "value-fixtures.txt")
    with open(listing, encoding="utf-8") as lines:
        for line in lines.read().splitlines():
            target, dll, values = line.split("\t")
            fixtures[target] = (dll, [int(value) for value in values.split(",")])
    return fixtures


CHECKS = {
    "output_bytes": missing_wine,
    "end_of_input": missing_wine,
    "missing_dll": missing_wine,
    "two_runs": missing_wine,
    "value_fixtures": missing_wine,
    "exe_image": lambda: [],
    "dll_image": lambda: [],
}


def check(name):
    require_tools(missing_cross_tools() + CHECKS[name]())
    os.makedirs(options.work_dir, exist_ok=True)
    suite = unittest.defaultTestLoader.loadTestsFromName("WindowsTests.test_" + name, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


def main():
    global options
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["build", "prefix-create", "prefix-remove", "check"])
    parser.add_argument("check_name", nargs="?", choices=sorted(CHECKS))
    parser.add_argument("--install-hint", required=True)
    parser.add_argument("--source-dir")
    parser.add_argument("--cross-dir")
    parser.add_argument("--wine-dir")
    parser.add_argument("--work-dir")
    parser.add_argument("--cmake")
    parser.add_argument("--generator")
    parser.add_argument("--build-type")
    parser.add_argument("--warnings-as-errors", default="OFF")
    options = parser.parse_args()
    if options.command == "build":
        build()
    elif options.command == "prefix-create":
        prefix_create()
    elif options.command == "prefix-remove":
        prefix_remove()
    else:
        check(options.check_name)


if __name__ == "__main__":
    main()
