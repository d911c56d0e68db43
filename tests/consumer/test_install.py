#!/usr/bin/env python3
"""The installed tree: its layout, a program that runs with its own library, and consumers built
against it through the CMake package and through pkg-config, all sharing one counter.

InstallTree, CMakePackage and PkgConfig install this build into a prefix of their own and then move
the prefix, so each check also shows that nothing in the tree points back to where it was installed.
Layout configures and builds the project afresh for a distribution layout (/usr with the multiarch
libdir or lib through DESTDIR, lib64, an absolute libdir outside the prefix) and checks the same
there, with the RUNPATH of each: none where the loader searches the libdir by itself, else relative.
SharedOnly and CMakeVersion check the two configurations that must stop with one line.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402
from runs import GUARD_SECONDS, LONE_RUN, Scope, WaitingRun, command, outcome, report, run_to_end  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER_AFTER_A_WAITING_RUN = b"SharedCounter->(2)\nIncSharedCounter()->(3)\nSharedCounter->(3)\n"
# Configuring and building the whole project again takes longer than one run.
BUILD_SECONDS = 600

ARGUMENTS = None


def run_checked(argv, timeout=GUARD_SECONDS, **options):
    completed = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **options)
    if completed.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (argv, completed.returncode, completed.stdout, completed.stderr))
    return completed.stdout


def config_options(config):
    """The --config option of cmake --build and --install, for a configuration that has a name."""
    return ["--config", config] if config else []


def built(build_dir, name, config):
    """Where a CMake build folder keeps the program `name`: a multi-config one in a folder per
    configuration."""
    if ARGUMENTS.multi_config:
        return os.path.join(build_dir, config, name)
    return os.path.join(build_dir, name)


def install_and_move(work_dir):
    """Installs the build under one prefix, then moves the whole tree; returns where it now is."""
    staged = os.path.join(work_dir, "staged")
    run_checked([ARGUMENTS.cmake, "--install", ARGUMENTS.build_dir, "--prefix", staged]
                + config_options(ARGUMENTS.config))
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
    listing = run_checked(["readelf", "-rW", binary])
    return [line.split()[2] for line in listing.splitlines() if re.search(r"\s%s(\s|\+|$)" % symbol, line)]


def compiler_settings():
    """The compilers, flags and toolchain of the build under test, as -D options for a CMake project."""
    settings = [
        "-G", ARGUMENTS.generator,
        "-DCMAKE_C_COMPILER=" + ARGUMENTS.cc,
        "-DCMAKE_CXX_COMPILER=" + ARGUMENTS.cxx,
        "-DCMAKE_C_FLAGS=" + ARGUMENTS.cflags,
        "-DCMAKE_CXX_FLAGS=" + ARGUMENTS.cxxflags,
        "-DCMAKE_EXE_LINKER_FLAGS=" + ARGUMENTS.exe_linker_flags,
    ]
    if ARGUMENTS.make_program:
        settings.append("-DCMAKE_MAKE_PROGRAM=" + ARGUMENTS.make_program)
    if ARGUMENTS.toolchain_file:
        # A cross toolchain looks for packages in its sysroot only; the installed tree is elsewhere.
        settings += ["-DCMAKE_TOOLCHAIN_FILE=" + ARGUMENTS.toolchain_file, "-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH"]
    return settings


def environment_without_library_path(scope):
    env = scope.env()
    env.pop("LD_LIBRARY_PATH", None)
    return env


def build_runpath(bindir, libdir):
    """The RUNPATH this build gives its installed program, for an install that it was configured for
    at bindir and libdir: none for a folder that the loader searches by itself."""
    loader_dirs = cache_value(ARGUMENTS.build_dir, "TAVROLIN_LOADER_DIRS").split(";")
    prefix = cache_value(ARGUMENTS.build_dir, "CMAKE_INSTALL_PREFIX")
    configured_libdir = os.path.join(prefix, cache_value(ARGUMENTS.build_dir, "CMAKE_INSTALL_LIBDIR"))
    if os.path.normpath(configured_libdir) in loader_dirs:
        return None
    return "$ORIGIN/" + os.path.relpath(libdir, bindir)


class InstalledTreeChecks(unittest.TestCase):
    """Checks of an installed tree: prefix is where it lies now, libdir its library folder there."""

    def assert_reaches_variable_through_binding(self, binary):
        kinds = relocation_kinds(binary, "sharedCounter")
        print("%s: %s for sharedCounter" % (os.path.basename(binary), ", ".join(kinds)))
        self.assertTrue(kinds, "%s has no relocation for sharedCounter" % binary)
        self.assertFalse([kind for kind in kinds if kind.endswith("_COPY")], "%s: %s" % (binary, kinds))

    def assert_program_runs_with_its_library(self, bindir, libdir, runpath):
        """runpath: the RUNPATH the program must have, or None where the loader finds the library in
        libdir by itself; the run then stands in for that with LD_LIBRARY_PATH, as libdir may be
        staged under DESTDIR."""
        program = os.path.join(bindir, "counter-report")
        entries = dynamic_entries(program)
        print("RUNPATH of the installed program: %s" % entries.get("RUNPATH"))
        self.assertEqual(entries.get("RUNPATH"), None if runpath is None else [runpath])
        self.assertNotIn("RPATH", entries)
        self.assertIn("libtavrolin.so.1", entries.get("NEEDED", []))
        self.assert_reaches_variable_through_binding(program)

        installed_library = os.path.realpath(os.path.join(libdir, "libtavrolin.so.1"))
        scope = Scope(self.id())
        env = environment_without_library_path(scope)
        if runpath is None:
            env["LD_LIBRARY_PATH"] = libdir
        with scope, WaitingRun(command(program), env) as first:
            self.assertEqual(first.wait_for_prompt(), LONE_RUN)
            with open("/proc/%d/maps" % first.pid) as maps:
                mapped = {line.split()[-1] for line in maps if "libtavrolin" in line}
            self.assertEqual(mapped, {installed_library})
            second = run_to_end(command(program), env)
            self.assertEqual(outcome(second), (0, report(2, 3, 4, 4, 1, 4), b""))
            self.assertEqual(first.finish(), (0, LONE_RUN, b""))

    def assert_shares_with_installed_program(self, bindir, consumer, consumer_env, program_env=None):
        """With the installed program waiting at its prompt, the consumer continues its counter.
        program_env: what the program needs beyond the scope (LD_LIBRARY_PATH where it has no RUNPATH)."""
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
            [ARGUMENTS.cmake, "-S", os.path.join(HERE, "project"), "-B", build, "-DCMAKE_PREFIX_PATH=" + search_path]
            + compiler_settings(),
            timeout=BUILD_SECONDS,
        )
        config = ARGUMENTS.config or "Release"
        run_checked([ARGUMENTS.cmake, "--build", build] + config_options(config), timeout=BUILD_SECONDS)
        for name in ("consumer-c", "consumer-cxx", "consumer-c-no-pie"):
            with self.subTest(name):
                consumer = built(build, name, config)
                # It was linked against the installed tree, not against the build that made it.
                entries = dynamic_entries(consumer)
                search_path = entries.get("RUNPATH", []) + entries.get("RPATH", [])
                self.assertIn(libdir, ":".join(search_path).split(":"), entries)
                self.assert_shares_with_installed_program(bindir, consumer, dict(os.environ), program_env)

    def assert_pkg_config_consumer_shares(self, work_dir, bindir, libdir, includedir, program_env=None):
        if not ARGUMENTS.pkg_config:
            runs.skip_for_want_of(self, "pkg-config is not installed")
        pc_env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
        pc_env.pop("PKG_CONFIG_LIBDIR", None)
        flags = shlex.split(run_checked([ARGUMENTS.pkg_config, "--cflags", "--libs", "tavrolin"], env=pc_env))
        include_dirs = [os.path.realpath(flag[2:]) for flag in flags if flag.startswith("-I")]
        self.assertEqual(include_dirs, [os.path.realpath(includedir)])
        library_dirs = [os.path.realpath(flag[2:]) for flag in flags if flag.startswith("-L")]
        self.assertEqual(library_dirs, [os.path.realpath(libdir)])

        consumer = os.path.join(work_dir, "consumer-pkg-config")
        source = os.path.join(HERE, "project", "consumer.c")
        run_checked([ARGUMENTS.cc, *shlex.split(ARGUMENTS.cflags), source, *flags, "-o", consumer])
        self.assert_shares_with_installed_program(
            bindir, consumer, dict(os.environ, LD_LIBRARY_PATH=libdir), program_env
        )


class InstallTree(InstalledTreeChecks):
    def test_layout(self):
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            libdir = cache_value(ARGUMENTS.build_dir, "CMAKE_INSTALL_LIBDIR")
            for relative in [
                "bin/counter-report",
                libdir + "/libtavrolin.so.1",
                libdir + "/libtavrolin.so",
                "include/tavrolin.h",
                "share/man/man1/counter-report.1",
                libdir + "/cmake/Tavrolin/TavrolinConfig.cmake",
                libdir + "/cmake/Tavrolin/TavrolinConfigVersion.cmake",
                libdir + "/cmake/Tavrolin/TavrolinTargets.cmake",
                libdir + "/pkgconfig/tavrolin.pc",
            ]:
                self.assertTrue(os.path.isfile(os.path.join(prefix, relative)), relative)
            # The SONAME link and the development link both lead to the one library file.
            library = os.path.join(prefix, libdir, "libtavrolin.so.1")
            self.assertTrue(os.path.islink(library))
            development_link = os.path.join(prefix, libdir, "libtavrolin.so")
            self.assertEqual(os.path.realpath(development_link), os.path.realpath(library))
            self.assertEqual(dynamic_entries(library).get("SONAME"), ["libtavrolin.so.1"])
            with open(os.path.join(prefix, "include", "tavrolin.h")) as installed, open(
                os.path.join(ARGUMENTS.source_dir, "include", "tavrolin.h")
            ) as source:
                self.assertEqual(installed.read(), source.read())

    def test_moved_program_runs_with_its_own_library(self):
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            libdir = os.path.join(prefix, cache_value(ARGUMENTS.build_dir, "CMAKE_INSTALL_LIBDIR"))
            bindir = os.path.join(prefix, "bin")
            self.assert_program_runs_with_its_library(bindir, libdir, build_runpath(bindir, libdir))


class CMakePackage(InstalledTreeChecks):
    def test_consumers_found_with_find_package(self):
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            libdir = os.path.join(prefix, cache_value(ARGUMENTS.build_dir, "CMAKE_INSTALL_LIBDIR"))
            self.assert_cmake_consumers_share(work_dir, prefix, os.path.join(prefix, "bin"), libdir)


class PkgConfig(InstalledTreeChecks):
    def test_consumer_built_with_pkg_config(self):
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            libdir = os.path.join(prefix, cache_value(ARGUMENTS.build_dir, "CMAKE_INSTALL_LIBDIR"))
            self.assert_pkg_config_consumer_shares(
                work_dir, os.path.join(prefix, "bin"), libdir, os.path.join(prefix, "include")
            )


class NoOption(InstalledTreeChecks):
    def test_configuring_stops_when_the_compiler_takes_no_option(self):
        """A compiler that takes none of the options would build programs with a private copy of
        sharedCounter, which the library refuses: find_package stops the configuration instead."""
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            wrappers = {}
            for name, compiler in (("cc", ARGUMENTS.cc), ("cxx", ARGUMENTS.cxx)):
                wrappers[name] = os.path.join(work_dir, "refusing-" + name)
                with open(wrappers[name], "w") as script:
                    script.write(
                        "#!/bin/sh\nfor argument; do case $argument in\n"
                        "-mno-direct-extern-access|-fno-direct-access-external-data|-fPIC)\n"
                        '  echo "unrecognized option $argument" >&2; exit 1;;\n'
                        'esac; done\nexec %s "$@"\n' % shlex.quote(compiler)
                    )
                os.chmod(wrappers[name], 0o755)
            settings = [
                setting
                for setting in compiler_settings()
                if not setting.startswith(("-DCMAKE_C_COMPILER=", "-DCMAKE_CXX_COMPILER="))
            ]
            completed = subprocess.run(
                [ARGUMENTS.cmake, "-S", os.path.join(HERE, "project"), "-B", os.path.join(work_dir, "build")]
                + ["-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_COMPILER=" + wrappers["cc"]]
                + ["-DCMAKE_CXX_COMPILER=" + wrappers["cxx"]]
                + settings,
                capture_output=True,
                text=True,
                timeout=BUILD_SECONDS,
            )
            self.assertNotEqual(completed.returncode, 0, completed.stdout)
            # The message is one line of its own.
            self.assertRegex(
                completed.stderr,
                r"\n *Tavrolin: the C compiler [^\n]* accepts none of -mno-direct-extern-access, "
                r"-fno-direct-access-external-data, -fPIC, so its programs would hold a private copy of sharedCounter\n",
            )


class Layout(InstalledTreeChecks):
    """The project configured for a layout of its own, built, installed and used from where it lies."""

    # Each layout builds the project afresh: one test each, so that they run in parallel.
    ONE_TEST_PER_METHOD = True

    def check_layout(self, configure_options, destdir, runpath):
        """runpath: the RUNPATH the installed program must have, None for none."""
        with tempfile.TemporaryDirectory() as work_dir:
            work_dir = os.path.realpath(work_dir)
            options = [option.replace("@WORK@", work_dir) for option in configure_options]
            build = os.path.join(work_dir, "build")
            run_checked(
                [ARGUMENTS.cmake, "-S", ARGUMENTS.source_dir, "-B", build, "-DCMAKE_BUILD_TYPE=Release"]
                + compiler_settings() + options,
                timeout=BUILD_SECONDS,
            )
            run_checked([ARGUMENTS.cmake, "--build", build, "--config", "Release"], timeout=BUILD_SECONDS)
            root = os.path.join(work_dir, "root") if destdir else ""
            run_checked([ARGUMENTS.cmake, "--install", build, "--config", "Release"], env=dict(os.environ, DESTDIR=root))

            prefix = cache_value(build, "CMAKE_INSTALL_PREFIX")
            libdir = os.path.join(prefix, cache_value(build, "CMAKE_INSTALL_LIBDIR"))
            print("layout: prefix %s, libdir %s%s" % (prefix, libdir, ", DESTDIR " + root if root else ""))
            staged_prefix, staged_libdir = root + prefix, root + libdir
            bindir = os.path.join(staged_prefix, "bin")
            self.assertTrue(os.path.isfile(os.path.join(staged_libdir, "libtavrolin.so.1")))
            self.assert_program_runs_with_its_library(bindir, staged_libdir, runpath)
            # Where the loader finds the library by itself, LD_LIBRARY_PATH stands for that.
            program_env = {"LD_LIBRARY_PATH": staged_libdir} if runpath is None else {}
            self.assert_cmake_consumers_share(work_dir, staged_prefix, bindir, staged_libdir, program_env)
            self.assert_pkg_config_consumer_shares(
                work_dir, bindir, staged_libdir, os.path.join(staged_prefix, "include"), program_env
            )
            return prefix, libdir

    def test_usr_with_multiarch_libdir(self):
        multiarch = ARGUMENTS.library_architecture
        options = ["-DCMAKE_INSTALL_PREFIX=/usr"]
        if ARGUMENTS.toolchain_file and multiarch:
            # GNUInstallDirs picks the multiarch folder by itself only when building for this machine.
            options.append("-DCMAKE_INSTALL_LIBDIR=lib/" + multiarch)
        # The loader searches the multiarch folder by itself: the program has no RUNPATH.
        prefix, libdir = self.check_layout(options, destdir=True, runpath=None)
        self.assertEqual(prefix, "/usr")
        # Where the system has multiarch folders (Debian and its kin), the library goes in its own.
        self.assertEqual(libdir, "/usr/lib/" + multiarch if multiarch else "/usr/lib")

    def test_usr_with_lib(self):
        if not ARGUMENTS.library_architecture:
            # 64-bit glibc searches /usr/lib64 there, not /usr/lib; others /usr/lib.
            self.skipTest("whether the loader searches /usr/lib by itself depends on the system")
        # Debian's loader searches /usr/lib after the multiarch folders: no RUNPATH either.
        self.check_layout(
            ["-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_INSTALL_LIBDIR=lib"], destdir=True,
            runpath=None,
        )

    def test_lib64(self):
        self.check_layout(
            ["-DCMAKE_INSTALL_PREFIX=@WORK@/prefix", "-DCMAKE_INSTALL_LIBDIR=lib64"], destdir=False,
            runpath="$ORIGIN/../lib64",
        )

    def test_absolute_libdir_outside_the_prefix(self):
        self.check_layout(
            ["-DCMAKE_INSTALL_PREFIX=@WORK@/prefix", "-DCMAKE_INSTALL_LIBDIR=@WORK@/elsewhere/lib64"], destdir=False,
            runpath="$ORIGIN/../../elsewhere/lib64",
        )


class SharedOnly(unittest.TestCase):
    def test_static_build_stops_with_one_line(self):
        """The counter is shared through the one loaded library: a static build would share nothing,
        so configuring with BUILD_SHARED_LIBS=OFF stops and says why."""
        with tempfile.TemporaryDirectory() as work_dir:
            completed = subprocess.run(
                [ARGUMENTS.cmake, "-S", ARGUMENTS.source_dir, "-B", os.path.join(work_dir, "build"),
                 "-DBUILD_SHARED_LIBS=OFF"] + compiler_settings(),
                capture_output=True, text=True, timeout=BUILD_SECONDS,
            )
            self.assertNotEqual(completed.returncode, 0, completed.stdout)
            self.assertRegex(
                completed.stderr,
                r"\n *Tavrolin is a shared library only: its counter is shared between processes through the one "
                r"loaded library \(BUILD_SHARED_LIBS=OFF\)\n",
            )


class CMakeVersion(unittest.TestCase):
    def test_older_cmake_stops_with_one_line(self):
        """The package's checks need CMake 3.19: with an older one find_package stops and says so."""
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            project = os.path.join(work_dir, "project")
            os.mkdir(project)
            with open(os.path.join(project, "CMakeLists.txt"), "w") as lists:
                # CMAKE_VERSION set here is what the package reads: it stands for a CMake 3.18.
                lists.write("cmake_minimum_required(VERSION 3.10)\nproject(OldCMake LANGUAGES C)\n"
                            "set(CMAKE_VERSION 3.18.4)\nfind_package(Tavrolin 1 CONFIG REQUIRED)\n")
            completed = subprocess.run(
                [ARGUMENTS.cmake, "-S", project, "-B", os.path.join(work_dir, "build"), "-DCMAKE_PREFIX_PATH=" + prefix]
                + compiler_settings(),
                capture_output=True, text=True, timeout=BUILD_SECONDS,
            )
            self.assertNotEqual(completed.returncode, 0, completed.stdout)
            self.assertRegex(
                completed.stderr, r"\n *Tavrolin: its CMake package needs CMake 3\.19 or newer, not 3\.18\.4\n"
            )


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--make-program", default="")
    parser.add_argument("--toolchain-file", default="")
    parser.add_argument("--library-architecture", default="")
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--cflags", default="")
    parser.add_argument("--cxxflags", default="")
    parser.add_argument("--exe-linker-flags", default="")
    parser.add_argument("--pkg-config", default="")
    # The configuration under test (ctest -C), and whether the generator keeps one folder per configuration.
    parser.add_argument("--config", default="")
    parser.add_argument("--multi-config", action="store_true")
    ARGUMENTS, test_names = parser.parse_known_args()
    runs.run_tests(sys.modules[__name__], test_names)
