"""The Windows build (counter-report.exe and tavrolin.dll, 32- or 64-bit) run under wine, in the
prefix that the fixture test windows.prefix_create makes (fixtures.py). Each test copies the files it
runs into a folder of its own under --work-dir, so that each has its own shared counter. A tree that
does not build the program runs its DLL with a program of another tree (--program).
"""

import os
import shutil
import subprocess
import sys
import unittest

import pe
import support
from support import LONE_RUN, UNSHARED_LINE, consumer_report, report, runs

ERROR_DLL_INIT_FAILED = 1114
BUILT = object()

OPTIONS = ARCH = WINE = None


class WineTest(unittest.TestCase):
    """Runs programs under wine; without wine it skips (or fails under TAVROLIN_TESTS_NO_SKIPS=1) with
    what to install."""

    def setUp(self):
        missing = WINE.missing()
        if missing:
            runs.skip_for_want_of(self, missing)

    def folder(self, name, dll=BUILT, program=None, **others):
        """A fresh folder with a copy of counter-report.exe, one of a DLL as tavrolin.dll (the built one
        unless another is named; none for None) and copies of other files, by their names in it."""
        files = {"counter-report.exe": program or OPTIONS.program}
        if dll is not None:
            files["tavrolin.dll"] = OPTIONS.library if dll is BUILT else dll
        files.update(others)
        return support.fresh_folder(OPTIONS.work_dir, name, files)

    def assert_lone_run(self, result):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, LONE_RUN, b""))


class OutputBytes(WineTest):
    def test_output_bytes(self):
        folder = self.folder("output_bytes")
        # Empty and blank lines, as a console delivers them, do not end the wait; the x does.
        self.assert_lone_run(WINE.run(os.path.join(folder, "counter-report.exe"), b"\r\n \t\r\nx\r\nleft unread\r\n"))


class EndOfInput(WineTest):
    def test_end_of_input(self):
        folder = self.folder("end_of_input")
        for stdin_bytes in (b"", b"\r\n\t \r\n"):
            with self.subTest(stdin=stdin_bytes):
                self.assert_lone_run(WINE.run(os.path.join(folder, "counter-report.exe"), stdin_bytes))


class MissingDll(WineTest):
    def test_missing_dll(self):
        result = WINE.run(os.path.join(self.folder("missing_dll", dll=None), "counter-report.exe"), b"x\n")
        self.assertEqual(result.stdout, b"")
        self.assertNotEqual(result.returncode, 0)


class TwoRuns(WineTest):
    def test_two_runs(self):
        program = os.path.join(self.folder("two_runs"), "counter-report.exe")
        with runs.WaitingRun(runs.command(program), WINE.env()) as first:
            self.assertEqual(first.wait_for_prompt(), LONE_RUN)
            second = WINE.run(program, b"y\n")
            self.assertEqual((second.returncode, second.stdout), (0, report(2, 3, 4, 4, 1, 4)))
            self.assertEqual(first.finish(b"x\n"), (0, LONE_RUN, b""))
        # The wineserver may stay up (for the prefix's other processes), but it drops a DLL's shared
        # section once the last process with the DLL loaded has ended, before it serves a later one.
        self.assert_lone_run(WINE.run(program, b"z\n"))


class CConsumer(WineTest):
    """A C program of someone else's (tests/consumer/project/consumer.c), built by this tree's compiler,
    shares the counter with counter-report.exe, built by whichever compiler built --program."""

    def test_shares_with_the_program(self):
        folder = self.folder("c_consumer", **{"consumer.exe": OPTIONS.consumer})
        consumer = os.path.join(folder, "consumer.exe")
        alone = WINE.run(consumer)
        self.assertEqual((alone.returncode, alone.stdout, alone.stderr), (0, consumer_report(0, 1, 1), b""))
        with runs.WaitingRun(runs.command(os.path.join(folder, "counter-report.exe")), WINE.env()) as program:
            self.assertEqual(program.wait_for_prompt(), LONE_RUN)
            result = WINE.run(consumer)
            self.assertEqual((result.returncode, result.stdout), (0, consumer_report(2, 3, 3)))
            self.assertEqual(program.finish(b"x\n"), (0, LONE_RUN, b""))


class ValueFixtures(WineTest):
    def fixtures(self):
        """{target: (its tavrolin.dll, the six values a run prints)}, from NAME:VALUES:DLL arguments."""
        fixtures = {}
        for argument in OPTIONS.value_fixture:
            target, values, dll = argument.split(":", 2)
            fixtures[target] = (dll, [int(value) for value in values.split(",")])
        return fixtures

    def test_value_fixtures(self):
        fixtures = self.fixtures()
        every_value = {value for _, values in fixtures.values() for value in values}
        for edge in (0, -(2**31), 2**31 - 1):
            self.assertIn(edge, every_value, "no value fixture prints %d" % edge)
        self.assertTrue(any(-(2**31) < value < 0 for value in every_value), "no fixture prints a negative")
        for name, (dll, values) in sorted(fixtures.items()):
            with self.subTest(fixture=name):
                result = WINE.run(os.path.join(self.folder(name, dll), "counter-report.exe"), b"x\n")
                self.assertEqual((result.returncode, result.stdout), (0, report(*values)))


class UnsharedSection(WineTest):
    """A tavrolin.dll whose counter's section lost its shared flag (a copy of the built one with the flag
    cleared, as a build without the mark gives) refuses to load, with one line on stderr."""

    def unshared_copy(self, name):
        folder = self.folder(name, dll=None, **{"load-library.exe": OPTIONS.load_library})
        image = pe.Image(OPTIONS.library)
        section = pe.without_flag(
            OPTIONS.library, os.path.join(folder, "tavrolin.dll"), image.exports()["sharedCounter"], pe.IMAGE_SCN_MEM_SHARED
        )
        self.assertTrue(section.flags & pe.IMAGE_SCN_MEM_SHARED, "the built DLL's %s is not shared" % section.name)
        return folder

    def test_program_does_not_start(self):
        folder = self.unshared_copy("unshared_program")
        result = WINE.run(os.path.join(folder, "counter-report.exe"), b"x\n")
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, UNSHARED_LINE)
        self.assertNotEqual(result.returncode, 0)

    def test_load_library_fails(self):
        folder = self.unshared_copy("unshared_load_library")
        result = WINE.run(os.path.join(folder, "load-library.exe"), b"", "tavrolin.dll")
        # The host goes on, with its own output and status: the refusal costs it the DLL, nothing more.
        self.assertEqual(
            (result.returncode, result.stdout, result.stderr),
            (0, b"tavrolin.dll: not loaded, error %d\r\n" % ERROR_DLL_INIT_FAILED, UNSHARED_LINE),
        )

    def test_shared_copy_loads(self):
        folder = self.folder("shared_load_library", **{"load-library.exe": OPTIONS.load_library})
        result = WINE.run(os.path.join(folder, "load-library.exe"), b"", "tavrolin.dll")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"tavrolin.dll: loaded\r\n", b""))


class InstallStrip(WineTest):
    def test_install_strip(self):
        prefix = os.path.join(OPTIONS.work_dir, "install_strip")
        shutil.rmtree(prefix, ignore_errors=True)
        subprocess.run(
            [OPTIONS.cmake, "--install", OPTIONS.build_dir, "--prefix", prefix, "--strip"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            timeout=runs.GUARD_SECONDS,
            check=True,
        )
        library = os.path.join(prefix, "bin", "tavrolin.dll")
        program = os.path.join(prefix, "bin", "counter-report.exe")
        installed = [library]
        if OPTIONS.program_built_here:
            installed.append(program)
        else:
            self.assertFalse(os.path.exists(program), "a tree that does not build the program installs one")
            program = OPTIONS.program
        for path in installed:
            with self.subTest(os.path.basename(path)):
                image = pe.Image(path)
                self.assertEqual(image.symbol_count, 0, "the symbol table is still there")
                debugging = [section.name for section in image.sections if section.name.startswith(".debug")]
                self.assertEqual(debugging, [])
        folder = self.folder("install_strip_run", dll=library, program=program)
        self.assert_lone_run(WINE.run(os.path.join(folder, "counter-report.exe"), b"x\n"))


if __name__ == "__main__":
    OPTIONS, ARCH, TEST_NAMES = support.parse_arguments(
        __doc__.splitlines()[0],
        (["--wine-dir"], {"required": True}),
        (["--work-dir"], {"required": True}),
        (["--program"], {"required": True, "help": "counter-report.exe, of this tree or another"}),
        (["--program-built-here"], {"action": "store_true", "help": "this tree builds and installs the program"}),
        (["--library"], {"required": True, "help": "the built tavrolin.dll"}),
        (["--consumer"], {"required": True, "help": "the C consumer built here"}),
        (["--load-library"], {"required": True, "help": "load-library.exe, built here"}),
        (["--value-fixture"], {"action": "append", "default": [], "metavar": "NAME:VALUES:DLL"}),
        (["--cmake"], {"required": True}),
        (["--build-dir"], {"required": True}),
    )
    WINE = support.Wine(OPTIONS.wine_dir, ARCH)
    os.makedirs(OPTIONS.work_dir, exist_ok=True)
    # Windows looks for a DLL in the current folder too: one that holds none.
    os.chdir(OPTIONS.work_dir)
    runs.run_tests(sys.modules[__name__], TEST_NAMES)
