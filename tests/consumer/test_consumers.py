#!/usr/bin/env python3
"""Programs of someone else's built with Tavrolin, all sharing one counter with counter-report: against
the installed tree through the CMake package and through pkg-config (CMakePackage, PkgConfig), and
with the project added to theirs from its sources by add_subdirectory or FetchContent (Subproject).
ManPageBuilding: tavrolin(3)'s examples of building a program, run as shown. PackageVersion: the
versions that find_package accepts. NoOption: a compiler that takes none of the options that keep a
program off a private copy of sharedCounter stops find_package with one line; so does a CMake older than the package needs
(CMakeVersion), and configuring the project for a static library (SharedOnly). OwnFlags: hardening
that the build's own flags turn off stays off.

Options: see support.py.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile

import support
import runs
from elf import ElfFile
from support import (
    BUILD_SECONDS,
    HERE,
    Checks,
    built,
    cache_value,
    compiler_settings,
    config_options,
    install_and_move,
    options,
    run_checked,
)

class OwnFlags(Checks):
    # (flag, the variable it is added to, the property it turns off, whether the library still has it)
    CASES = [
        ("-fno-stack-protector", "CMAKE_C_FLAGS", "stack protection", lambda f: "__stack_chk_fail" in f.imports),
        ("-Wl,-z,norelro", "CMAKE_SHARED_LINKER_FLAGS", "RELRO", lambda f: "GNU_RELRO" in f.segments),
        ("-Wl,-z,lazy", "CMAKE_SHARED_LINKER_FLAGS", "immediate binding", lambda f: f.binds_now()),
    ]

    def test_hardening_the_flags_turn_off_stays_off(self):
        """What the build's own flags choose is theirs, as a distribution's _FORTIFY_SOURCE is: the
        project adds none of its own hardening options, which the Ninja generator would put after them
        on the link line (the Makefile generator puts them before)."""
        flags = {"CMAKE_C_FLAGS": options.cflags, "CMAKE_SHARED_LINKER_FLAGS": ""}
        for flag, variable, _, _ in self.CASES:
            flags[variable] += " " + flag
        settings = [s for s in compiler_settings() if not s.startswith("-DCMAKE_MAKE_PROGRAM=")]
        del settings[settings.index("-G"):settings.index("-G") + 2]
        for generator, tool in (("Unix Makefiles", "make"), ("Ninja", "ninja")):
            if not shutil.which(tool):
                continue
            with tempfile.TemporaryDirectory() as work_dir:
                build = os.path.join(work_dir, "build")
                run_checked([options.cmake, "-S", options.source_dir, "-B", build, "-G", generator,
                             "-DCMAKE_BUILD_TYPE=Release", "-DTAVROLIN_BUILD_PROGRAM=OFF"] + settings
                            + ["-D%s=%s" % item for item in flags.items()], timeout=BUILD_SECONDS)
                run_checked([options.cmake, "--build", build, "--target", "tavrolin"], timeout=BUILD_SECONDS)
                library = ElfFile(os.path.join(build, "lib", "libtavrolin.so.1"))
            for flag, _, turned_off, still_has in self.CASES:
                with self.subTest(generator=generator, flag=flag):
                    self.assertFalse(still_has(library), "%s kept in spite of %s" % (turned_off, flag))


# The configuration the parent project builds: its CMAKE_BUILD_TYPE, named again for a multi-config one.
PARENT_CONFIG = "Debug"


class CMakePackage(Checks):
    def test_consumers_found_with_find_package(self):
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            libdir = os.path.join(prefix, cache_value(options.build_dir, "CMAKE_INSTALL_LIBDIR"))
            self.assert_cmake_consumers_share(work_dir, prefix, os.path.join(prefix, "bin"), libdir)


class PkgConfig(Checks):
    def test_consumer_built_with_pkg_config(self):
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            libdir = os.path.join(prefix, cache_value(options.build_dir, "CMAKE_INSTALL_LIBDIR"))
            self.assert_pkg_config_consumer_shares(
                work_dir, os.path.join(prefix, "bin"), libdir, os.path.join(prefix, "include")
            )


def man_page_examples(page, section):
    """The .EX blocks of a section of a man page's source, as a user types them."""
    with open(page, encoding="utf-8") as source:
        text = source.read()
    body = re.search(r"^\.SH %s\n(.*?)(?=^\.SH )" % re.escape(section), text, re.MULTILINE | re.DOTALL).group(1)
    return [block.replace("\\-", "-") for block in re.findall(r"^\.EX\n(.*?)^\.EE$", body, re.MULTILINE | re.DOTALL)]


class ManPageBuilding(Checks):
    def test_examples_of_tavrolin_3_build_programs_that_share_the_counter(self):
        """tavrolin(3)'s BUILDING examples, as shown: its CMake lines in a project of a program
        my-program, and its pkg-config command line (the tree's compiler for cc)."""
        cmake_lines, command_line = man_page_examples(os.path.join(options.source_dir, "man", "tavrolin.3.in"), "BUILDING")
        self.assertRegex(command_line, r"^cc my-program\.c .*-o my-program\n$")
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            bindir = os.path.join(prefix, "bin")
            libdir = os.path.join(prefix, cache_value(options.build_dir, "CMAKE_INSTALL_LIBDIR"))
            project = os.path.join(work_dir, "project")
            os.mkdir(project)
            shutil.copy(os.path.join(HERE, "project", "consumer.c"), os.path.join(project, "my-program.c"))
            with open(os.path.join(project, "CMakeLists.txt"), "w") as lists:
                lists.write("cmake_minimum_required(VERSION 3.25)\nproject(MyProgram LANGUAGES C)\n"
                            "add_executable(my-program my-program.c)\n" + cmake_lines)
            build = os.path.join(work_dir, "build")
            run_checked([options.cmake, "-S", project, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix] + compiler_settings(),
                        timeout=BUILD_SECONDS)
            config = options.config or "Release"
            run_checked([options.cmake, "--build", build] + config_options(config), timeout=BUILD_SECONDS)
            with self.subTest("CMake"):
                self.assert_shares_with_waiting_program(bindir, built(build, "my-program", config), dict(os.environ))

            with self.subTest("pkg-config"):
                pkg_config = runs.find_tool("pkg-config", "pkgconf")
                if pkg_config is None:
                    runs.skip_for_want_of(self, runs.install_hint("pkg-config", "pkg-config"))
                env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
                env.pop("PKG_CONFIG_LIBDIR", None)
                # The shell runs the line; cc and pkg-config are the tree's.
                shown = command_line.replace("pkg-config", shlex.quote(pkg_config), 1)
                typed = shlex.join([options.cc, *shlex.split(options.cflags)]) + shown[len("cc"):]
                run_checked(["/bin/sh", "-c", typed], cwd=project, env=env)
                # Installed under a prefix of its own, the program is run with LD_LIBRARY_PATH, as the page says.
                self.assert_shares_with_waiting_program(
                    bindir, os.path.join(project, "my-program"), dict(os.environ, LD_LIBRARY_PATH=libdir)
                )


class NoOption(Checks):
    def test_configuring_stops_when_the_compiler_takes_no_option(self):
        """A compiler that takes none of the options would build programs with a private copy of
        sharedCounter, which the library refuses: find_package stops the configuration instead."""
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            wrappers = {}
            for name, compiler in (("cc", options.cc), ("cxx", options.cxx)):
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
                [options.cmake, "-S", os.path.join(HERE, "project"), "-B", os.path.join(work_dir, "build")]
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


class CMakeVersion(Checks):
    def test_older_cmake_stops_with_one_line(self):
        """The package's checks need CMake 3.19: with an older one find_package stops and says so."""
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            project = os.path.join(work_dir, "project")
            os.mkdir(project)
            with open(os.path.join(project, "CMakeLists.txt"), "w") as lists:
                # The CMAKE_VERSION set here is what the package reads: it stands for a CMake 3.18.
                lists.write("cmake_minimum_required(VERSION 3.10)\nproject(OldCMake LANGUAGES C)\n"
                            "set(CMAKE_VERSION 3.18.4)\nfind_package(Tavrolin 1 CONFIG REQUIRED)\n")
            completed = subprocess.run(
                [options.cmake, "-S", project, "-B", os.path.join(work_dir, "build"), "-DCMAKE_PREFIX_PATH=" + prefix]
                + compiler_settings(),
                capture_output=True, text=True, timeout=BUILD_SECONDS,
            )
            self.assertNotEqual(completed.returncode, 0, completed.stdout)
            self.assertRegex(
                completed.stderr, r"\n *Tavrolin: its CMake package needs CMake 3\.19 or newer, not 3\.18\.4\n"
            )


class PackageVersion(Checks):
    def test_version_requests_follow_the_same_major_version_rule(self):
        """find_package(Tavrolin VERSION) finds the package for any request of its major version up to its
        own version; EXACT only for its version as the package gives it."""
        version = cache_value(options.build_dir, "CMAKE_PROJECT_VERSION")
        major, minor, patch = map(int, version.split("."))
        requests = [
            ("%d" % major, True),
            ("%d.%d" % (major, minor), True),
            (version, True),
            ("%d.%d" % (major, minor + 1), False),
            ("%d.%d.%d" % (major, minor, patch + 1), False),
            ("%d.0" % (major + 1), False),
            ("%d.0 EXACT" % (major + 1), False),
            (version + " EXACT", True),
            ("%d.%d.%d EXACT" % (major, minor, patch + 1), False),
        ]
        if major > 0:
            requests.append(("%d.99" % (major - 1), False))
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            project = os.path.join(work_dir, "project")
            os.mkdir(project)
            with open(os.path.join(project, "CMakeLists.txt"), "w") as lists:
                lists.write("cmake_minimum_required(VERSION 3.25)\nproject(Versions LANGUAGES NONE)\n")
                for request, _ in requests:
                    lists.write('find_package(Tavrolin %s CONFIG QUIET)\nmessage(STATUS "request %s: ${Tavrolin_FOUND}")\n'
                                % (request, request))
            found = run_checked(
                [options.cmake, "-S", project, "-B", os.path.join(work_dir, "build"), "-DCMAKE_PREFIX_PATH=" + prefix],
                timeout=BUILD_SECONDS,
            )
            answers = dict(re.findall(r"^-- request (.*?): (\S*)$", found, re.MULTILINE))
            for request, compatible in requests:
                with self.subTest(request):
                    self.assertEqual(answers.get(request) == "1", compatible, found)


class SharedOnly(Checks):
    def test_static_build_stops_with_one_line(self):
        """The counter is shared through the one loaded library: a static build would share nothing,
        so configuring with BUILD_SHARED_LIBS false, in any spelling CMake takes as false, stops and says
        why."""
        spellings = ["OFF", "off", "NO", "FALSE", "false", "N", "0", "IGNORE", "NOTFOUND", "libs-NOTFOUND", ""]
        for spelling in spellings:
            with self.subTest(spelling=spelling), tempfile.TemporaryDirectory() as work_dir:
                completed = subprocess.run(
                    [options.cmake, "-S", options.source_dir, "-B", os.path.join(work_dir, "build"),
                     "-DBUILD_SHARED_LIBS:STRING=" + spelling] + compiler_settings(),
                    capture_output=True, text=True, timeout=BUILD_SECONDS,
                )
                self.assertNotEqual(completed.returncode, 0, completed.stdout)
                self.assertRegex(
                    completed.stderr,
                    r"\n *Tavrolin is a shared library only: its counter is shared between processes through the one "
                    r"loaded library \(BUILD_SHARED_LIBS=%s\)\n" % re.escape(spelling),
                )


def archive_of_the_sources(work_dir):
    """The project's sources as a release archive would hold them, for FetchContent to download from a
    file:// URL; returns the URL."""
    source_dir = os.path.realpath(options.source_dir)
    left_out = {os.path.join(source_dir, name) for name in (".git", "build", "CMakeUserPresets.json")}
    left_out.add(os.path.realpath(options.build_dir))

    def without_build_trees(info):
        path = os.path.join(source_dir, os.path.relpath(info.name, "tavrolin"))
        if path in left_out or os.path.basename(path) == "__pycache__":
            return None
        return info

    archive = os.path.join(work_dir, "tavrolin.tar.gz")
    with tarfile.open(archive, "w:gz") as tar:
        tar.add(source_dir, arcname="tavrolin", filter=without_build_trees)
    return "file://" + archive


def standard_option(compile_commands, source_name):
    """The -std= option that compiled the source whose path ends in source_name (None: no option, the
    compiler's default)."""
    matches = [entry for entry in compile_commands if entry["file"].endswith(source_name)]
    if len(matches) != 1:
        raise AssertionError("%d compile commands for %s" % (len(matches), source_name))
    found = re.findall(r"(?:^|\s)(-std=\S+)", matches[0]["command"])
    return found[-1] if found else None


def installed_files(build, component):
    with tempfile.TemporaryDirectory() as prefix:
        run_checked([options.cmake, "--install", build, "--prefix", prefix, "--component", component]
                    + config_options(PARENT_CONFIG))
        return sorted(
            os.path.relpath(os.path.join(folder, name), prefix)
            for folder, _, names in os.walk(prefix)
            for name in names
        )


class Subproject(Checks):
    """The project added to someone else's from its sources: built under the parent's settings, with
    none of its own forced on the parent (output folders, standards, tests, packaging, options), and
    install components apart from the parent's."""

    # Each builds the whole project: one CTest test each, so that they run side by side.
    ONE_TEST_PER_METHOD = True

    def test_add_subdirectory(self):
        # Standards newer than the project's own least (and than the compilers' defaults, so that the
        # options show): its targets are compiled with the parent's.
        self.check_parent("add_subdirectory", c_standard=23, cxx_standard=20, newer=True)

    def test_fetch_content(self):
        # Older ones: its targets keep their own least. The parent's own libraries are static, and the
        # library stays shared.
        self.check_parent("FetchContent", c_standard=99, cxx_standard=11, newer=False, static_libraries=True)

    def check_parent(self, added_with, c_standard, cxx_standard, newer, static_libraries=False):
        with tempfile.TemporaryDirectory() as work_dir:
            work_dir = os.path.realpath(work_dir)
            build = os.path.join(work_dir, "build")
            if added_with == "FetchContent":
                source = "-DTAVROLIN_ARCHIVE_URL=" + archive_of_the_sources(work_dir)
            else:
                source = "-DTAVROLIN_SOURCE_DIR=" + os.path.realpath(options.source_dir)
            run_checked(
                [options.cmake, "-S", os.path.join(HERE, "parent"), "-B", build, "-DCMAKE_BUILD_TYPE=" + PARENT_CONFIG]
                + compiler_settings()
                # A multi-config build would list each source once per configuration.
                + (["-DCMAKE_CONFIGURATION_TYPES=" + PARENT_CONFIG] if options.multi_config else [])
                + ["-DTAVROLIN_ADDED_WITH=" + added_with, source]
                + ["-DPARENT_C_STANDARD=%d" % c_standard, "-DPARENT_CXX_STANDARD=%d" % cxx_standard]
                # A developer's option in the parent's cache builds no tests of the subproject.
                + ["-DTAVROLIN_BUILD_TESTS=ON"]
                + (["-DBUILD_SHARED_LIBS=OFF"] if static_libraries else []),
                timeout=BUILD_SECONDS,
            )
            run_checked([options.cmake, "--build", build] + config_options(PARENT_CONFIG), timeout=BUILD_SECONDS)
            self.assert_built_in_the_parents_folders(build)
            self.assert_standards(build, newer)
            self.assert_none_of_its_own_build(build)
            self.assert_components_apart(build)

    def assert_built_in_the_parents_folders(self, build):
        """The parent's output folders hold for the subproject's program and library, which run there,
        and the parent's programs share the counter with it."""
        programs, libraries = os.path.join(build, "programs"), os.path.join(build, "libraries")
        if options.multi_config:
            programs, libraries = os.path.join(programs, PARENT_CONFIG), os.path.join(libraries, PARENT_CONFIG)
        self.assertTrue(os.path.isfile(os.path.join(libraries, "libtavrolin.so.1")), os.listdir(build))
        self.assert_program_runs_with_its_library(programs, libraries)
        for name in ("consumer-c", "consumer-cxx"):
            with self.subTest(name):
                self.assert_shares_with_waiting_program(programs, os.path.join(programs, name), dict(os.environ))

    def assert_standards(self, build, newer):
        """The library's C and the program's C++ are compiled with the parent's standards where those are
        newer than their own least, with their own least otherwise."""
        with open(os.path.join(build, "compile_commands.json")) as listing:
            compile_commands = json.load(listing)
        for own, parents in (("/tavrolin/linux/counter.c", "/consumer.c"), ("/app/main.cpp", "/consumer.cpp")):
            with self.subTest(own):
                own_option = standard_option(compile_commands, own)
                parents_option = standard_option(compile_commands, parents)
                print("%s: %s, the parent's %s: %s" % (own, own_option, parents, parents_option))
                if newer:
                    self.assertIsNotNone(parents_option)
                    self.assertEqual(own_option, parents_option)
                else:
                    self.assertNotEqual(own_option, parents_option)

    def assert_none_of_its_own_build(self, build):
        """No tests, packaging or developer options of the subproject's in the parent's build."""
        tests = run_checked([options.ctest, "-N"], cwd=build)
        self.assertEqual(re.findall(r"Test +#\d+: (\S+)", tests), ["parent.consumer-c"])
        self.assertFalse(os.path.exists(os.path.join(build, "CPackConfig.cmake")), "the subproject ran CPack")
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            cached = set(re.findall(r"(?m)^(\w+):", cache.read()))
        own = {"TAVROLIN_BUILD_BENCH", "TAVROLIN_PACKAGE_CONTACT", "TAVROLIN_HARDENING_WITHOUT"}
        self.assertFalse(cached & own, "options of its own build")

    def assert_components_apart(self, build):
        """The parent's component Runtime holds the parent's programs alone; the subproject's files are
        in components of its own name."""
        self.assertEqual(installed_files(build, "Runtime"), ["bin/consumer-c", "bin/consumer-cxx"])
        runtime = installed_files(build, "Tavrolin_Runtime")
        self.assertIn("bin/counter-report", runtime)
        self.assertTrue([path for path in runtime if path.endswith("/libtavrolin.so.1")], runtime)
        self.assertIn("include/tavrolin.h", installed_files(build, "Tavrolin_Development"))

if __name__ == "__main__":
    support.main(sys.modules[__name__])
