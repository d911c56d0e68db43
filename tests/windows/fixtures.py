"""The set-up and clean-up of the Windows tests, each one CTest fixture test:
  prefix-create  makes the wine prefix that the wine tests share (the first start of a prefix is slow)
  prefix-remove  stops that prefix's wineserver and removes the prefix
  program-tree   configures and builds counter-report.exe in a MinGW-w64 tree of its own, for a tree
                 that does not build the program (an MSVC-mode tree: Debian has no MSVC-compatible C++
                 standard library)

Exit status 77 (skipped) when wine is missing, unless TAVROLIN_TESTS_NO_SKIPS=1 makes that a failure.
"""

import os
import shutil
import subprocess
import sys

import support
from support import runs

# A new prefix is written out by several wine processes in turn; on a loaded machine that takes minutes.
PREFIX_GUARD_SECONDS = 10 * runs.GUARD_SECONDS
BUILD_GUARD_SECONDS = 10 * runs.GUARD_SECONDS


def stop_wineserver(wine):
    """Ends this prefix's wineserver and every process in it, and waits until it is gone."""
    if os.path.isdir(wine.prefix()) and runs.EMULATOR and wine.server() is not None:
        for argument in ("-k", "-w"):
            subprocess.run([wine.server(), argument], env=wine.env(), timeout=PREFIX_GUARD_SECONDS, check=False)


def prefix_create(wine):
    missing = wine.missing()
    if missing:
        runs.end_for_want_of(missing)
    stop_wineserver(wine)
    shutil.rmtree(wine.wine_dir, ignore_errors=True)
    for folder in ("home", "tmp"):
        os.makedirs(os.path.join(wine.wine_dir, folder))
    env = wine.env()
    subprocess.run(
        runs.command("wineboot", "--init"), stdin=subprocess.DEVNULL, env=env, timeout=PREFIX_GUARD_SECONDS, check=True
    )
    # wineboot returns before the prefix is written out; the server ends once it is.
    subprocess.run([wine.server(), "-w"], env=env, timeout=PREFIX_GUARD_SECONDS, check=True)
    with open(os.path.join(wine.prefix(), "system.reg"), encoding="utf-8", errors="replace") as registry:
        if "#arch=%s" % wine.arch.wine_arch not in registry.read():
            sys.exit("the wine prefix %s is not a %s prefix" % (wine.prefix(), wine.arch.wine_arch))


def prefix_remove(wine):
    stop_wineserver(wine)
    shutil.rmtree(wine.wine_dir, ignore_errors=True)


def program_tree(options):
    """A Release tree of the program alone, configured afresh, so that it is built from these sources."""
    shutil.rmtree(options.tree, ignore_errors=True)
    steps = [
        [options.cmake, "-S", options.source_dir, "-B", options.tree, "-G", options.generator,
         "-DCMAKE_TOOLCHAIN_FILE=%s" % options.toolchain, "-DCMAKE_BUILD_TYPE=Release"],
        [options.cmake, "--build", options.tree, "--target", "counter-report", "--parallel", "2"],
    ]
    for step in steps:
        result = subprocess.run(step, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=BUILD_GUARD_SECONDS)
        if result.returncode != 0:
            sys.exit("%s\n%s%s\nfailed: %s" % (" ".join(step), result.stdout, result.stderr, " ".join(step)))
    print("built %s" % os.path.join(options.tree, "bin", "counter-report.exe"))


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else None
    if command not in ("prefix-create", "prefix-remove", "program-tree"):
        sys.exit("usage: fixtures.py prefix-create|prefix-remove|program-tree OPTIONS")
    del sys.argv[1]
    options, arch, rest = support.parse_arguments(
        __doc__.splitlines()[0],
        (["--wine-dir"], {}),
        (["--cmake"], {}),
        (["--source-dir"], {}),
        (["--tree"], {}),
        (["--toolchain"], {}),
        (["--generator"], {}),
    )
    if rest:
        sys.exit("fixtures.py: unknown arguments: %s" % " ".join(rest))
    if command == "program-tree":
        program_tree(options)
        return
    wine = support.Wine(options.wine_dir, arch)
    if command == "prefix-create":
        prefix_create(wine)
    else:
        prefix_remove(wine)


if __name__ == "__main__":
    main()
