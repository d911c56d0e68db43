#!/usr/bin/env python3
"""The installed tree: its files and links, and a program that runs with its own library from wherever
the tree lies. InstallTree installs this build into a prefix of its own and then moves the prefix, so
each check also shows that nothing in the tree points back to where it was installed. Layout configures
and builds the project afresh for a distribution layout (/usr with the multiarch libdir or lib through
DESTDIR, lib64, an absolute libdir outside the prefix), and checks the program, with the RUNPATH of the
layout (none where the loader searches the libdir by itself, else relative), and the consumers built
against the tree there.

Options: see support.py.
"""

import os
import sys
import tempfile

import support
from support import (
    BUILD_SECONDS,
    Checks,
    build_runpath,
    cache_value,
    compiler_settings,
    dynamic_entries,
    install_and_move,
    options,
    run_checked,
)


class InstallTree(Checks):
    def test_files_and_links(self):
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            libdir = cache_value(options.build_dir, "CMAKE_INSTALL_LIBDIR")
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
                os.path.join(options.source_dir, "include", "tavrolin.h")
            ) as source:
                self.assertEqual(installed.read(), source.read())

    def test_moved_program_runs_with_its_own_library(self):
        with tempfile.TemporaryDirectory() as work_dir:
            prefix = install_and_move(work_dir)
            libdir = os.path.join(prefix, cache_value(options.build_dir, "CMAKE_INSTALL_LIBDIR"))
            self.assert_program_runs_with_its_library(os.path.join(prefix, "bin"), libdir, build_runpath())


class Layout(Checks):
    """The project configured for a layout of its own, built, installed and used from where it lies."""

    # Each layout builds the whole project: one CTest test each, so that they run side by side.
    ONE_TEST_PER_METHOD = True

    def check_layout(self, configure_settings, destdir, runpath):
        """runpath: the RUNPATH the installed program must have, None for none."""
        with tempfile.TemporaryDirectory() as work_dir:
            work_dir = os.path.realpath(work_dir)
            settings = [setting.replace("@WORK@", work_dir) for setting in configure_settings]
            build = os.path.join(work_dir, "build")
            run_checked(
                [options.cmake, "-S", options.source_dir, "-B", build, "-DCMAKE_BUILD_TYPE=Release"]
                + compiler_settings() + settings,
                timeout=BUILD_SECONDS,
            )
            run_checked([options.cmake, "--build", build, "--config", "Release"], timeout=BUILD_SECONDS)
            root = os.path.join(work_dir, "root") if destdir else ""
            run_checked([options.cmake, "--install", build, "--config", "Release"], env=dict(os.environ, DESTDIR=root))

            prefix = cache_value(build, "CMAKE_INSTALL_PREFIX")
            libdir = os.path.normpath(os.path.join(prefix, cache_value(build, "CMAKE_INSTALL_LIBDIR")))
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
        multiarch = options.library_architecture
        settings = ["-DCMAKE_INSTALL_PREFIX=/usr"]
        if options.toolchain_file and multiarch:
            # GNUInstallDirs picks the multiarch folder by itself only when building for this machine.
            settings.append("-DCMAKE_INSTALL_LIBDIR=lib/" + multiarch)
        # The loader searches the multiarch folder by itself: the program has no RUNPATH.
        prefix, libdir = self.check_layout(settings, destdir=True, runpath=None)
        self.assertEqual(prefix, "/usr")
        # Where the system has multiarch folders (Debian and its kin), the library goes in its own.
        self.assertEqual(libdir, "/usr/lib/" + multiarch if multiarch else "/usr/lib")

    def test_usr_with_lib(self):
        if not options.library_architecture:
            # 64-bit glibc without multiarch searches /usr/lib64, not /usr/lib; others /usr/lib.
            self.skipTest("whether the loader searches /usr/lib by itself depends on the system")
        # Debian's loader searches /usr/lib after the multiarch folders: no RUNPATH either; also where the
        # libdir is given as a string with a trailing slash, which CMake keeps.
        for libdir in ("lib", "lib/"):
            with self.subTest(libdir=libdir):
                self.check_layout(["-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_INSTALL_LIBDIR:STRING=" + libdir], destdir=True,
                                  runpath=None)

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


if __name__ == "__main__":
    support.main(sys.modules[__name__])
