#!/usr/bin/env python3
"""The installed tree: its layout, a program that still runs once the tree is moved, and consumers
built against it through the CMake package and through pkg-config.

Every test installs the build into a prefix of its own, then moves the prefix elsewhere, so each
check also shows that nothing in the tree points back to where it was installed.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sharing"))

import counter_runs  # noqa: E402
from counter_runs import GUARD_SECONDS, LONE_RUN, Scope, WaitingRun, outcome, report, run_to_end  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER_AFTER_A_WAITING_RUN = b"SharedCounter->(2)\nIncSharedCounter()->(3)\nSharedCounter->(3)\n"

ARGUMENTS = None


def run_checked(command, **options):
    completed = subprocess.run(command, capture_output=True, text=True, timeout=GUARD_SECONDS, **options)
    if completed.returncode != 0:
        raise AssertionError(
            "%s failed (%d):\n%s%s" % (command, completed.returncode, completed.stdout, completed.stderr)
        )
    return completed.stdout


def install_and_move(work_dir):
    """Installs the build under one prefix, then moves the whole tree; returns where it now is."""
    staged = os.path.join(work_dir, "staged")
    run_checked([ARGUMENTS.cmake, "--install", ARGUMENTS.build_dir, "--prefix", staged])
    moved = os.path.join(work_dir, "moved", "elsewhere")
    os.makedirs(os.path.dirname(moved))
    os.rename(staged, moved)
    return moved


def dynamic_section(binary):
    return run_checked(["readelf", "-dW", binary])


def relocation_kinds(binary, symbol):
    listing = run_checked(["readelf", "-rW", binary])
    return [line.split()[2] for line in listing.splitlines() if re.search(r"\s%s(\s|\+|$)" % symbol, line)]


def environment_without_library_path(scope):
    env = scope.env()
    env.pop("LD_LIBRARY_PATH", None)
    return env


class ConsumerChecks(unittest.TestCase):
    def assert_reaches_variable_through_binding(self, binary):
        kinds = relocation_kinds(binary, "sharedCounter")
        self.assertTrue(kinds, "%s has no relocation for sharedCounter" % binary)
        self.assertFalse([kind for kind in kinds if kind.endswith("_COPY")], "%s: %s" % (binary, kinds))

    def assert_shares_with_installed_program(self, prefix, consumer, consumer_env):
        """With the installed program waiting at its prompt, the consumer continues its counter."""
        scope = Scope(self.id() + "-" + os.path.basename(consumer))
        program = os.path.join(prefix, "bin", "counter-report")
        with scope, WaitingRun([program], environment_without_library_path(scope)) as waiting:
            self.assertEqual(waiting.wait_for_prompt(), LONE_RUN)
            completed = run_to_end([consumer], dict(consumer_env, TAVROLIN_SCOPE=scope.name))
            self.assertEqual(outcome(completed), (0, CONSUMER_AFTER_A_WAITING_RUN, b""))
            self.assertEqual(waiting.finish(), (0, LONE_RUN, b""))


class InstallTree(ConsumerChecks):
    def test_layout(self):
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            for relative in [
                "bin/counter-report",
                "lib/libtavrolin.so.1",
                "lib/libtavrolin.so",
                "include/tavrolin.h",
                "share/man/man1/counter-report.1",
                "lib/cmake/Tavrolin/TavrolinConfig.cmake",
                "lib/cmake/Tavrolin/TavrolinConfigVersion.cmake",
                "lib/cmake/Tavrolin/TavrolinTargets.cmake",
                "lib/pkgconfig/tavrolin.pc",
            ]:
                self.assertTrue(os.path.isfile(os.path.join(prefix, relative)), relative)
            # The SONAME link and the development link both lead to the one library file.
            library = os.path.join(prefix, "lib", "libtavrolin.so.1")
            self.assertTrue(os.path.islink(library))
            development_link = os.path.join(prefix, "lib", "libtavrolin.so")
            self.assertEqual(os.path.realpath(development_link), os.path.realpath(library))
            self.assertIn("(SONAME)             Library soname: [libtavrolin.so.1]", dynamic_section(library))
            with open(os.path.join(prefix, "include", "tavrolin.h")) as installed, open(
                os.path.join(ARGUMENTS.source_dir, "include", "tavrolin.h")
            ) as source:
                self.assertEqual(installed.read(), source.read())

            program_dynamic = dynamic_section(os.path.join(prefix, "bin", "counter-report"))
            self.assertIn("(RUNPATH)            Library runpath: [$ORIGIN/../lib]", program_dynamic)
            self.assertNotIn("(RPATH)", program_dynamic)
            self.assertIn("Shared library: [libtavrolin.so.1]", program_dynamic)
            self.assert_reaches_variable_through_binding(os.path.join(prefix, "bin", "counter-report"))

    def test_moved_program_runs_with_its_own_library(self):
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            program = os.path.join(prefix, "bin", "counter-report")
            installed_library = os.path.realpath(os.path.join(prefix, "lib", "libtavrolin.so.1"))
            scope = Scope(self.id())
            with scope, WaitingRun([program], environment_without_library_path(scope)) as first:
                self.assertEqual(first.wait_for_prompt(), LONE_RUN)
                with open("/proc/%d/maps" % first.pid) as maps:
                    mapped = {line.split()[-1] for line in maps if "libtavrolin" in line}
                self.assertEqual(mapped, {installed_library})
                second = run_to_end([program], environment_without_library_path(scope))
                self.assertEqual(outcome(second), (0, report(2, 3, 4, 4, 1, 4), b""))
                self.assertEqual(first.finish(), (0, LONE_RUN, b""))


class CMakePackage(ConsumerChecks):
    def test_consumers_found_with_find_package(self):
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            build = os.path.join(work_dir, "consumer-build")
            run_checked(
                [
                    ARGUMENTS.cmake,
                    "-S", os.path.join(HERE, "project"),
                    "-B", build,
                    "-G", ARGUMENTS.generator,
                    "-DCMAKE_MAKE_PROGRAM=" + ARGUMENTS.make_program,
                    "-DCMAKE_PREFIX_PATH=" + prefix,
                    "-DCMAKE_C_COMPILER=" + ARGUMENTS.cc,
                    "-DCMAKE_CXX_COMPILER=" + ARGUMENTS.cxx,
                    "-DCMAKE_C_FLAGS=" + ARGUMENTS.cflags,
                    "-DCMAKE_CXX_FLAGS=" + ARGUMENTS.cxxflags,
                    "-DCMAKE_EXE_LINKER_FLAGS=" + ARGUMENTS.exe_linker_flags,
                ]
            )
            run_checked([ARGUMENTS.cmake, "--build", build])
            for name in ("consumer-c", "consumer-cxx"):
                with self.subTest(name):
                    consumer = os.path.join(build, name)
                    self.assert_reaches_variable_through_binding(consumer)
                    # It was linked against the moved tree, not against the build that made it.
                    self.assertIn(os.path.join(prefix, "lib"), dynamic_section(consumer))
                    self.assert_shares_with_installed_program(prefix, consumer, dict(os.environ))


class PkgConfig(ConsumerChecks):
    def test_consumer_built_with_pkg_config(self):
        if not ARGUMENTS.pkg_config:
            self.skipTest("pkg-config is not installed")
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            pc_env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
            pc_output = run_checked([ARGUMENTS.pkg_config, "--cflags", "--libs", "tavrolin"], env=pc_env)
            flags = shlex.split(pc_output)
            include_dirs = [flag[2:] for flag in flags if flag.startswith("-I")]
            self.assertEqual([os.path.realpath(d) for d in include_dirs], [os.path.join(prefix, "include")])

            consumer = os.path.join(work_dir, "consumer-pkg-config")
            source = os.path.join(HERE, "project", "consumer.c")
            run_checked([ARGUMENTS.cc, *shlex.split(ARGUMENTS.cflags), source, *flags, "-o", consumer])
            self.assert_reaches_variable_through_binding(consumer)
            consumer_env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(prefix, "lib"))
            self.assert_shares_with_installed_program(prefix, consumer, consumer_env)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--make-program", default="")
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--cflags", default="")
    parser.add_argument("--cxxflags", default="")
    parser.add_argument("--exe-linker-flags", default="")
    parser.add_argument("--pkg-config", default="")
    ARGUMENTS, test_names = parser.parse_known_args()
    counter_runs.run_tests(sys.modules[__name__], test_names)
