#!/usr/bin/env python3
"""The install components: every installed file belongs to Runtime or Development, and each holds
what the packages take from it.

Usage: test_components.py --cmake CMAKE --build-dir DIR --version V --bindir B --libdir L
       --includedir I --mandir M [--windows]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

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
        runtime = ["%s/counter-report.exe" % a.bindir, "%s/tavrolin.dll" % a.bindir, "README-windows.txt",
                   "LICENSE.txt"]
        development.append("%s/libtavrolin.dll.a" % a.libdir)
    else:
        runtime = ["%s/counter-report" % a.bindir, "%s/libtavrolin.so.1" % a.libdir,
                   "%s/libtavrolin.so.%s" % (a.libdir, a.version), "%s/man1/counter-report.1" % a.mandir]
        development += ["%s/libtavrolin.so" % a.libdir] + ["%s/man3/%s.3" % (a.mandir, page) for page in (
            "tavrolin", "sharedCounter", "IncSharedCounter", "GetSharedCounter", "IncNonSharedCounter")]
    return {"Runtime": sorted(runtime), "Development": sorted(development), "Unspecified": []}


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
    ARGUMENTS = parser.parse_args()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Components)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
