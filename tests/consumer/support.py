"""What the drivers of the consumer tests have in common: their options (the build under test, its
sources and its compilers), the commands they run, and the checks of a built or installed tree and of
the programs built against it.

Every driver takes: --build-dir B --source-dir S --cmake CMAKE --ctest CTEST --generator G [--make-program M]
[--toolchain-file T] [--library-architecture A] --cc CC --cxx CXX [--cflags F] [--cxxflags F]
[--exe-linker-flags F] [--config C] [--multi-config] [TestCase ...]
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402
from elf import ElfFile  # noqa: E402
from runs import GUARD_SECONDS, LONE_RUN, Scope, WaitingRun, command, outcome, report, run_to_end  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER_AFTER_A_WAITING_RUN = b"SharedCounter->(2)\nIncSharedCounter()->(3)\nSharedCounter->(3)\n"
# Configuring and building the whole project again takes longer than one run.
BUILD_SECONDS = 600

# The build under test, its sources and its compilers; set by main().
options = argparse.Namespace()
# The RUNPATH from the program's folder to the library's, as a tree that is moved keeps it.
RELATIVE = "relative"


def run_checked(argv, timeout=GUARD_SECONDS, **settings):
    completed = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **settings)
    if completed.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (argv, completed.returncode, completed.stdout, completed.stderr))
    return completed.stdout


def config_options(config):
    """The --config option of cmake --build and --install, for a configuration that has a name."""
    return ["--config", config] if config else []


def built(build_dir, name, config):
    """Where a CMake build folder keeps the program `name`: a multi-config one in a folder per
    configuration."""
    if options.multi_config:
        return os.path.join(build_dir, config, name)
    return os.path.join(build_dir, name)


def install_and_move(work_dir):
    """Installs the build under one prefix, then moves the whole tree; returns where it now is."""
    staged = os.path.join(work_dir, "staged")
    run_checked([options.cmake, "--install", options.build_dir, "--prefix", staged] + config_options(options.config))
    moved = os.path.join(work_dir, "moved", "elsewhere")
    os.makedirs(os.path.dirname(moved))
    os.rename(staged, moved)
    return moved


def cache_value(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
        for line in cache:
            match = re.match(r"%s:[A-Z]+=(.*)$" % re.escape(name), line.rstrip("\n"))
            if match:
                return match.group(1)
    raise AssertionError("%s is not in the cache of %s" % (name, build_dir))


def dynamic_entries(binary):
    """{tag: [values]} of the dynamic section, e.g. {"RUNPATH": ["$ORIGIN/../lib"]}."""
    entries = {}
    for line in run_checked(["readelf", "-dW", binary]).splitlines():
        match = re.match(r"\s*0x[0-9a-f]+\s+\((\w+)\)\s+.*?\[(.*)\]\s*$", line)
        if match:
            entries.setdefault(match.group(1), []).append(match.group(2))
    return entries


def relocation_kinds(binary, symbol):
    # Read from the file (tests/elf.py): on MIPS a global GOT entry is filled in without a relocation.
    return ElfFile(binary).relocations_of(symbol)


def compiler_settings():
    """The compilers, flags and toolchain of the build under test, as -D options for a CMake project."""
    settings = [
        "-G", options.generator,
        "-DCMAKE_C_COMPILER=" + options.cc,
        "-DCMAKE_CXX_COMPILER=" + options.cxx,
        "-DCMAKE_C_FLAGS=" + options.cflags,
        "-DCMAKE_CXX_FLAGS=" + options.cxxflags,
        "-DCMAKE_EXE_LINKER_FLAGS=" + options.exe_linker_flags,
    ]
    if options.make_program:
        settings.append("-DCMAKE_MAKE_PROGRAM=" + options.make_program)
    if options.toolchain_file:
        # A cross toolchain looks for packages in its sysroot only; the installed tree is elsewhere.
        settings += ["-DCMAKE_TOOLCHAIN_FILE=" + options.toolchain_file, "-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH"]
    return settings


def environment_without_library_path(scope):
    env = scope.env()
    env.pop("LD_LIBRARY_PATH", None)
    return env


def build_runpath():
    """The RUNPATH that the build under test gives its installed program: None where it was configured
    for a libdir that the loader searches by itself, else relative."""
    loader_dirs = cache_value(options.build_dir, "TAVROLIN_LOADER_DIRS").split(";")
    prefix = cache_value(options.build_dir, "CMAKE_INSTALL_PREFIX")
    libdir = os.path.join(prefix, cache_value(options.build_dir, "CMAKE_INSTALL_LIBDIR"))
    return None if os.path.normpath(libdir) in loader_dirs else RELATIVE


class Checks(unittest.TestCase):
    """Checks of a tree of built or installed files: the program in its bindir, the library in its
    libdir, and the programs of someone else's built against it."""

    def assert_reaches_variable_through_binding(self, binary):
        kinds = relocation_kinds(binary, "sharedCounter")
        print("%s: %s for sharedCounter" % (os.path.basename(binary), ", ".join(kinds)))
        self.assertTrue(kinds, "%s has no relocation for sharedCounter" % binary)
        self.assertFalse([kind for kind in kinds if kind.endswith("_COPY")], "%s: %s" % (binary, kinds))

    def assert_program_runs_with_its_library(self, bindir, libdir, runpath=RELATIVE):
        """runpath: the program's RUNPATH, a path or RELATIVE (from bindir to libdir); None where the
        loader finds the library in libdir by itself, which the run stands in for with
        LD_LIBRARY_PATH, as libdir may be staged under DESTDIR."""
        program = os.path.join(bindir, "counter-report")
        entries = dynamic_entries(program)
        if runpath == RELATIVE:
            runpath = "$ORIGIN/" + os.path.relpath(libdir, bindir)
        print("RUNPATH of %s: %s" % (program, entries.get("RUNPATH")))
        self.assertEqual(entries.get("RUNPATH"), None if runpath is None else [runpath])
        self.assertNotIn("RPATH", entries)
        self.assertIn("libtavrolin.so.1", entries.get("NEEDED", []))
        self.assert_reaches_variable_through_binding(program)

        library = os.path.realpath(os.path.join(libdir, "libtavrolin.so.1"))
        scope = Scope(self.id())
        env = environment_without_library_path(scope)
        if runpath is None:
            env["LD_LIBRARY_PATH"] = libdir
        with scope, WaitingRun(command(program), env) as first:
            self.assertEqual(first.wait_for_prompt(), LONE_RUN)
            with open("/proc/%d/maps" % first.pid) as maps:
                mapped = {line.split()[-1] for line in maps if "libtavrolin" in line}
            self.assertEqual(mapped, {library})
            second = run_to_end(command(program), env)
            self.assertEqual(outcome(second), (0, report(2, 3, 4, 4, 1, 4), b""))
            self.assertEqual(first.finish(), (0, LONE_RUN, b""))

    def assert_shares_with_waiting_program(self, bindir, consumer, consumer_env, program_env=None):
        """With the tree's counter-report waiting at its prompt, the consumer continues its counter.
        program_env: what the program needs beyond its scope (LD_LIBRARY_PATH where it has no RUNPATH)."""
        self.assert_reaches_variable_through_binding(consumer)
        scope = Scope(self.id() + "-" + os.path.basename(consumer))
        program = os.path.join(bindir, "counter-report")
        env = dict(environment_without_library_path(scope), **(program_env or {}))
        with scope, WaitingRun(command(program), env) as waiting:
            self.assertEqual(waiting.wait_for_prompt(), LONE_RUN)
            completed = run_to_end(command(consumer), dict(consumer_env, TAVROLIN_SCOPE=scope.name))
            self.assertEqual(outcome(completed), (0, CONSUMER_AFTER_A_WAITING_RUN, b""))
            self.assertEqual(waiting.finish(), (0, LONE_RUN, b""))

    def assert_cmake_consumers_share(self, work_dir, prefix, bindir, libdir, program_env=None):
        build = os.path.join(work_dir, "consumer-build")
        # The package lies in the libdir, which may be outside the prefix: find_package looks in
        # <entry>/<name>*/ too.
        search_path = ";".join([prefix, os.path.join(libdir, "cmake")])
        run_checked(
            [options.cmake, "-S", os.path.join(HERE, "project"), "-B", build, "-DCMAKE_PREFIX_PATH=" + search_path]
            + compiler_settings(),
            timeout=BUILD_SECONDS,
        )
        config = options.config or "Release"
        run_checked([options.cmake, "--build", build] + config_options(config), timeout=BUILD_SECONDS)
        for name in ("consumer-c", "consumer-cxx", "consumer-c-no-pie"):
            with self.subTest(name):
                consumer = built(build, name, config)
                # It was linked against the installed tree, not against the build that made it.
                entries = dynamic_entries(consumer)
                search_path = entries.get("RUNPATH", []) + entries.get("RPATH", [])
                self.assertIn(libdir, ":".join(search_path).split(":"), entries)
                self.assert_shares_with_waiting_program(bindir, consumer, dict(os.environ), program_env)

    def assert_pkg_config_consumer_shares(self, work_dir, bindir, libdir, includedir, program_env=None):
        pkg_config = runs.find_tool("pkg-config", "pkgconf")
        if pkg_config is None:
            runs.skip_for_want_of(self, runs.install_hint("pkg-config", "pkg-config"))
        pc_env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
        pc_env.pop("PKG_CONFIG_LIBDIR", None)
        flags = shlex.split(run_checked([pkg_config, "--cflags", "--libs", "tavrolin"], env=pc_env))
        include_dirs = [os.path.realpath(flag[2:]) for flag in flags if flag.startswith("-I")]
        self.assertEqual(include_dirs, [os.path.realpath(includedir)])
        library_dirs = [os.path.realpath(flag[2:]) for flag in flags if flag.startswith("-L")]
        self.assertEqual(library_dirs, [os.path.realpath(libdir)])

        consumer = os.path.join(work_dir, "consumer-pkg-config")
        source = os.path.join(HERE, "project", "consumer.c")
        run_checked([options.cc, *shlex.split(options.cflags), source, *flags, "-o", consumer])
        self.assert_shares_with_waiting_program(
            bindir, consumer, dict(os.environ, LD_LIBRARY_PATH=libdir), program_env
        )


def main(module):
    """Reads the options and runs the driver's tests."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--ctest", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--make-program", default="")
    parser.add_argument("--toolchain-file", default="")
    parser.add_argument("--library-architecture", default="")
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--cflags", default="")
    parser.add_argument("--cxxflags", default="")
    parser.add_argument("--exe-linker-flags", default="")
    # The configuration under test (ctest -C), and whether the generator keeps a folder per configuration.
    parser.add_argument("--config", default="")
    parser.add_argument("--multi-config", action="store_true")
    _, test_names = parser.parse_known_args(namespace=options)
    runs.run_tests(module, test_names)
