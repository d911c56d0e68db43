#!/usr/bin/env python3
"""The install components: every installed file belongs to Tavrolin_Runtime or Tavrolin_Development,
and each holds what the packages take from it.

Usage: test_components.py --cmake CMAKE --build-dir DIR --version V --build-type T --bindir B --libdir L
       --includedir I --mandir M [--windows --import-library NAME [--without-program]] [TestCase ...]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402

INSTALL_SECONDS = 300
ARGUMENTS = None


def installed(component):
    """The files and links that `cmake --install --component` puts under a fresh prefix."""
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run(
            [ARGUMENTS.cmake, "--install", ARGUMENTS.build_dir, "--prefix", prefix, "--component", component]
            + ([] if ARGUMENTS.build_type == "NoConfig" else ["--config", ARGUMENTS.build_type]),
            check=True, capture_output=True, timeout=INSTALL_SECONDS,
        )
        found = []
        for folder, _, files in os.walk(prefix):
            found += [os.path.relpath(os.path.join(folder, name), prefix) for name in files]
        return sorted(found)


def expected_files():
    a = ARGUMENTS
    cmake_package = ["%s/cmake/Tavrolin/%s" % (a.libdir, name) for name in (
        "TavrolinConfig.cmake", "TavrolinConfigVersion.cmake", "TavrolinNoCopyRelocation.cmake", "TavrolinTargets.cmake",
        "TavrolinTargets-%s.cmake" % a.build_type.lower())]
    development = ["%s/tavrolin.h" % a.includedir, "%s/pkgconfig/tavrolin.pc" % a.libdir, *cmake_package]
    if a.windows:
        runtime = ["%s/tavrolin.dll" % a.bindir, "README-windows.txt", "LICENSE.txt"]
        if not a.without_program:
            runtime.append("%s/counter-report.exe" % a.bindir)
        development.append("%s/%s" % (a.libdir, a.import_library))
    else:
        runtime = ["%s/counter-report" % a.bindir, "%s/libtavrolin.so.1" % a.libdir,
                   "%s/libtavrolin.so.%s" % (a.libdir, a.version), "%s/man1/counter-report.1" % a.mandir]
        development += ["%s/libtavrolin.so" % a.libdir] + ["%s/man3/%s.3" % (a.mandir, page) for page in (
            "tavrolin", "sharedCounter", "IncSharedCounter", "GetSharedCounter", "IncNonSharedCounter")]
    return {"Tavrolin_Runtime": sorted(runtime), "Tavrolin_Development": sorted(development), "Unspecified": []}


class Components(unittest.TestCase):
    def test_each_file_in_its_component(self):
        for component, files in expected_files().items():
            with self.subTest(component=component):
                self.assertEqual(installed(component), files)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--build-dir", "--version", "--build-type", "--bindir", "--libdir", "--includedir",
                   "--mandir"):
        parser.add_argument(option, required=True)
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--import-library", help="Windows: the import library's file name")
    parser.add_argument("--without-program", action="store_true", help="Windows: the tree builds the library alone")
    ARGUMENTS, test_names = parser.parse_known_args()
    runs.run_tests(sys.modules[__name__], test_names)
