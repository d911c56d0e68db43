#!/usr/bin/env python3
"""The Debian packages: made by cpack from a Release build of these sources, checked by lintian,
then installed with dpkg into a clean root, where the installed program runs and programs of
someone else's build against the installed files with pkg-config and with the CMake package.

The clean root is this machine's system seen through an overlay in a private mount namespace
(unshare -m): dpkg checks the packages' dependencies against what the machine has installed, and
what it writes goes to a temporary folder; the machine itself is left as it was. That needs root.

Exit status 77 (skipped) when root or a tool is missing, unless the environment has
TAVROLIN_TESTS_NO_SKIPS=1, which makes that a failure (of root's run: a user's still skips). The work
folder is removed at the end, so that a run as root leaves no files of root's in a user's build tree.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402
from runs import report  # noqa: E402

# Only a guard against hangs; a Release build on a loaded two-core machine takes a minute or two.
BUILD_SECONDS = 900
HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER_ALONE = b"SharedCounter->(0)\nIncSharedCounter()->(1)\nSharedCounter->(1)\n"
PACKAGE_NAMES = ("libtavrolin1", "libtavrolin-dev", "counter-report")
MAN3_PAGES = ("GetSharedCounter", "IncNonSharedCounter", "IncSharedCounter", "sharedCounter", "tavrolin")
# Each tool, and the Debian package that has it.
TOOLS = {"dpkg": "dpkg", "dpkg-deb": "dpkg", "dpkg-shlibdeps": "dpkg-dev", "dpkg-architecture": "dpkg-dev",
         "file": "file", "readelf": "binutils", "lintian": "lintian", "unshare": "util-linux", "chroot": "coreutils",
         "mount": "mount"}

ARGUMENTS = None
PACKAGES = {}


def run_checked(command, **options):
    completed = subprocess.run(command, capture_output=True, timeout=BUILD_SECONDS, **options)
    if completed.returncode != 0:
        raise AssertionError(
            "%s failed (%d):\n%s%s"
            % (command, completed.returncode, completed.stdout.decode(errors="replace"),
               completed.stderr.decode(errors="replace"))
        )
    return completed.stdout.decode()


def end_unless_it_can_run():
    """Ends the driver, skipped, where root or a tool is missing: root first, since a user's run can
    never have it."""
    if os.geteuid() != 0:
        runs.end_for_want_of(runs.needs_root("install the packages into a clean root (a mount namespace, chroot)"),
                             only_root_can=True)
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        runs.end_for_want_of("; ".join(runs.install_hint(tool, TOOLS[tool]) for tool in missing))


def build_packages(work_dir):
    """Configures, builds and packages a Release build; returns {package name: .deb path}."""
    build = os.path.join(work_dir, "release")
    output = os.path.join(work_dir, "packages")
    shutil.rmtree(work_dir, ignore_errors=True)
    run_checked(
        [
            ARGUMENTS.cmake, "-S", ARGUMENTS.source_dir, "-B", build, "-G", ARGUMENTS.generator,
            "-DCMAKE_MAKE_PROGRAM=" + ARGUMENTS.make_program,
            "-DCMAKE_C_COMPILER=" + ARGUMENTS.cc, "-DCMAKE_CXX_COMPILER=" + ARGUMENTS.cxx,
            "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_INSTALL_PREFIX=/usr",
        ]
    )
    # --config and -C name the configuration for multi-config generators too.
    run_checked([ARGUMENTS.cmake, "--build", build, "--parallel", "--config", "Release"])
    run_checked([ARGUMENTS.cpack, "-G", "DEB", "-C", "Release", "-B", output], cwd=build)
    debs = sorted(name for name in os.listdir(output) if name.endswith(".deb"))
    return {name.split("_")[0]: os.path.join(output, name) for name in debs}


def multiarch():
    return run_checked(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).strip()


def field(deb, name):
    return run_checked(["dpkg-deb", "--field", deb, name]).strip()


def contents(deb):
    """The files and links of a package, as paths without the leading './'."""
    listing = run_checked(["dpkg-deb", "--contents", deb])
    paths = []
    for line in listing.splitlines():
        path = line.split(None, 5)[5].split(" -> ")[0]
        if not path.endswith("/"):
            paths.append(path[2:])
    return sorted(paths)


def control_files(deb):
    with tempfile.TemporaryDirectory() as folder:
        run_checked(["dpkg-deb", "--control", deb, folder])
        files = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), encoding="utf-8") as control_file:
                files[name] = control_file.read()
        return files


class DebianPackages(unittest.TestCase):
    def test_three_packages_with_their_files(self):
        self.assertEqual(sorted(PACKAGES), sorted(PACKAGE_NAMES))
        version = ARGUMENTS.version
        libdir = "usr/lib/" + multiarch()
        docs = ["usr/share/doc/%s/changelog.gz", "usr/share/doc/%s/copyright"]
        expected = {
            "libtavrolin1": ["%s/libtavrolin.so.1" % libdir, "%s/libtavrolin.so.%s" % (libdir, version)],
            "libtavrolin-dev": [
                "usr/include/tavrolin.h",
                "%s/cmake/Tavrolin/TavrolinConfig.cmake" % libdir,
                "%s/cmake/Tavrolin/TavrolinConfigVersion.cmake" % libdir,
                "%s/cmake/Tavrolin/TavrolinNoCopyRelocation.cmake" % libdir,
                "%s/cmake/Tavrolin/TavrolinTargets-release.cmake" % libdir,
                "%s/cmake/Tavrolin/TavrolinTargets.cmake" % libdir,
                "%s/libtavrolin.so" % libdir,
                "%s/pkgconfig/tavrolin.pc" % libdir,
                *("usr/share/man/man3/%s.3.gz" % page for page in MAN3_PAGES),
                "usr/share/lintian/overrides/libtavrolin-dev",
            ],
            "counter-report": ["usr/bin/counter-report", "usr/share/man/man1/counter-report.1.gz"],
        }
        for package, files in expected.items():
            with self.subTest(package=package):
                self.assertEqual(contents(PACKAGES[package]), sorted(files + [doc % package for doc in docs]))
                self.assertEqual(field(PACKAGES[package], "Version"), version)

    def test_dependencies(self):
        version = ARGUMENTS.version
        library = field(PACKAGES["libtavrolin1"], "Depends")
        program = field(PACKAGES["counter-report"], "Depends").split(", ")
        self.assertRegex(library, r"^libc6 \(>= [0-9.]+\)$")
        self.assertIn("libtavrolin1 (>= %s)" % version, program)
        self.assertTrue([item for item in program if item.startswith("libc6 (>= ")], program)
        self.assertEqual(field(PACKAGES["libtavrolin-dev"], "Depends"), "libtavrolin1 (= %s)" % version)

    def test_library_package_control_files(self):
        control = control_files(PACKAGES["libtavrolin1"])
        self.assertEqual(control["shlibs"].strip(), "libtavrolin 1 libtavrolin1 (>= %s)" % ARGUMENTS.version)
        self.assertEqual(control["triggers"], "activate-noawait ldconfig\n")
        self.assertNotIn("postinst", control)
        self.assertNotIn("postrm", control)

    def test_no_runpath(self):
        """The library lies in a folder the loader searches by itself: neither file names a folder."""
        with tempfile.TemporaryDirectory() as folder:
            for package, path in (("counter-report", "usr/bin/counter-report"),
                                  ("libtavrolin1", "usr/lib/%s/libtavrolin.so.1" % multiarch())):
                with self.subTest(package=package):
                    run_checked(["dpkg-deb", "--extract", PACKAGES[package], folder])
                    dynamic = run_checked(["readelf", "-dW", os.path.join(folder, path)])
                    self.assertIn("(NEEDED)", dynamic)
                    self.assertNotRegex(dynamic, r"\((RUNPATH|RPATH)\)")

    def test_lintian_reports_no_error(self):
        completed = subprocess.run(
            ["lintian", "--fail-on", "error", *sorted(PACKAGES.values())],
            capture_output=True, text=True, timeout=BUILD_SECONDS,
        )
        print("lintian:\n" + completed.stdout + completed.stderr)
        errors = [line for line in completed.stdout.splitlines() if line.startswith("E: ")]
        self.assertEqual(errors, [])
        self.assertEqual(completed.returncode, 0)

    def test_installed_in_a_clean_root(self):
        with tempfile.TemporaryDirectory() as folder:
            completed = subprocess.run(
                ["unshare", "--mount", "--propagation", "private",
                 sys.executable, "-B", os.path.abspath(__file__), "--inside", folder, "--cc", ARGUMENTS.cc, "--cxx", ARGUMENTS.cxx, "--cmake", ARGUMENTS.cmake,
                 *sorted(PACKAGES.values())],
                capture_output=True, timeout=BUILD_SECONDS,
            )
            self.assertEqual(completed.returncode, 0, completed.stderr.decode(errors="replace"))
        seen = json.loads(completed.stdout)
        for step, (status, stdout, stderr) in seen.items():
            print("%s: status %d\n%s%s" % (step, status, stdout, stderr))
        program = seen["counter-report"]
        self.assertEqual(program, [0, report(0, 1, 2, 2, 1, 2).decode(), ""])
        # Found in the multiarch folder by the loader itself (/lib is /usr/lib on a merged /usr).
        installed_library = r"libtavrolin\.so\.1 => (/usr)?/lib/[^ /]+/libtavrolin\.so\.1 "
        self.assertRegex(seen["loader"][1], installed_library)
        for consumer in ("consumer-pkg-config", "consumer-c", "consumer-cxx"):
            with self.subTest(consumer=consumer):
                self.assertEqual(seen[consumer], [0, CONSUMER_ALONE.decode(), ""])
        self.assertEqual(seen["left after purge"], [0, "", ""])


# Inside the private mount namespace.


def inside(folder, debs):
    """Mounts the clean root, installs the packages there and runs what the test checks; prints
    {step: [status, stdout, stderr]} as JSON."""
    root, upper, work = (os.path.join(folder, name) for name in ("root", "upper", "work"))
    for path in (root, upper, work):
        os.mkdir(path)
    run_checked(["mount", "-t", "overlay", "overlay", "-o",
                 "lowerdir=/,upperdir=%s,workdir=%s" % (upper, work), root])
    run_checked(["mount", "--rbind", "/dev", os.path.join(root, "dev")])
    run_checked(["mount", "-t", "proc", "proc", os.path.join(root, "proc")])
    # Fresh /dev/shm, /run and /tmp: no counter object or runtime folder of the machine's is seen.
    for path in ("dev/shm", "run", "tmp"):
        run_checked(["mount", "-t", "tmpfs", "tmpfs", os.path.join(root, path)])

    for installed in ("usr/bin/counter-report", "usr/include/tavrolin.h"):
        if os.path.lexists(os.path.join(root, installed)):
            raise AssertionError("the root is not clean: /%s is there already" % installed)
    inner = os.path.join(root, "tmp", "packages")
    os.mkdir(inner)
    for deb in debs:
        shutil.copy(deb, inner)
    shutil.copytree(os.path.join(HERE, "..", "consumer", "project"), os.path.join(root, "tmp", "consumer"))

    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LC_ALL": "C"}

    def in_root(*command):
        completed = subprocess.run(["chroot", root, *command], stdin=subprocess.DEVNULL, capture_output=True,
                                   env=env, timeout=BUILD_SECONDS)
        return [completed.returncode, completed.stdout.decode(errors="replace"),
                completed.stderr.decode(errors="replace")]

    def checked(*command):
        status, stdout, stderr = in_root(*command)
        if status != 0:
            raise AssertionError("in the root, %s failed (%d):\n%s%s" % (command, status, stdout, stderr))

    checked("dpkg", "--install", *("/tmp/packages/" + os.path.basename(deb) for deb in debs))
    seen = {}
    seen["counter-report"] = in_root("counter-report")
    # Set inside the root, where the loader of the program reads it, not that of chroot.
    seen["loader"] = in_root("env", "LD_TRACE_LOADED_OBJECTS=1", "/usr/bin/counter-report")

    pkg_config_build = ("%s /tmp/consumer/consumer.c $(pkg-config --cflags --libs tavrolin) "
                        "-o /tmp/consumer/consumer-pkg-config" % ARGUMENTS.cc)
    checked("sh", "-c", pkg_config_build)
    seen["consumer-pkg-config"] = in_root("/tmp/consumer/consumer-pkg-config")
    checked(ARGUMENTS.cmake, "-S", "/tmp/consumer", "-B", "/tmp/consumer/build",
            "-DCMAKE_C_COMPILER=" + ARGUMENTS.cc, "-DCMAKE_CXX_COMPILER=" + ARGUMENTS.cxx)
    checked(ARGUMENTS.cmake, "--build", "/tmp/consumer/build")
    for consumer in ("consumer-c", "consumer-cxx"):
        seen[consumer] = in_root("/tmp/consumer/build/" + consumer)

    checked("dpkg", "--purge", *PACKAGE_NAMES)
    seen["left after purge"] = in_root("sh", "-c", "ls -d /usr/lib/*/libtavrolin* /usr/bin/counter-report "
                                       "/usr/include/tavrolin.h /usr/share/doc/*tavrolin* 2>/dev/null; true")
    print(json.dumps(seen))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("--source-dir")
    parser.add_argument("--work-dir")
    parser.add_argument("--version")
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cpack")
    parser.add_argument("--generator")
    parser.add_argument("--make-program", default="")
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cxx", required=True)
    ARGUMENTS, rest = parser.parse_known_args()
    if ARGUMENTS.inside:
        inside(ARGUMENTS.inside, rest)
        sys.exit(0)
    end_unless_it_can_run()
    try:
        PACKAGES.update(build_packages(ARGUMENTS.work_dir))
        runs.run_tests(sys.modules[__name__], [])
    finally:
        shutil.rmtree(ARGUMENTS.work_dir, ignore_errors=True)
