"""The program and the library as a hardening review sees them: a position-independent program with an
interpreter, full RELRO with immediate binding, no text relocations, a non-executable stack, stack
protection, RUNPATH rather than RPATH, packed relative relocations where the build has them, the
checking variants of the C library's functions (_FORTIFY_SOURCE) where it is optimised, and the C++
run-time linked into the program unless the build chose it dynamic.
Read from the files themselves (tools/elf.py), so files of any machine are read alike."""

import argparse
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import runs  # noqa: E402
from elf import ElfFile  # noqa: E402


# (property, the files it applies to, what must hold, what is wrong when it does not)
PROPERTIES = [
    ("position-independent", "program", lambda elf: elf.type == "DYN", "ELF type is not DYN"),
    ("interpreter", "program", lambda elf: "INTERP" in elf.segments, "no INTERP segment"),
    ("relro", "program library", lambda elf: "GNU_RELRO" in elf.segments, "no GNU_RELRO segment"),
    ("bind-now", "program library", ElfFile.binds_now, "no BIND_NOW (FLAGS) nor NOW (FLAGS_1): lazy binding"),
    ("no-text-relocations", "program library", lambda elf: not elf.has_text_relocations(), "has text relocations"),
    ("stack-not-executable", "program library", lambda elf: "E" not in elf.segments.get("GNU_STACK", "E"),
     "GNU_STACK missing or executable"),
    ("stack-protector", "program library", lambda elf: "__stack_chk_fail" in elf.imports,
     "does not import __stack_chk_fail: its functions with buffers are not protected"),
    ("no-rpath", "program library", lambda elf: "RPATH" not in elf.dynamic, "has an RPATH"),
    ("runpath", "program", lambda elf: elf.runpath_entries() and all(elf.runpath_entries()),
     "no RUNPATH, or one with an empty entry (the current directory)"),
    ("packed-relocations", "program library", lambda elf: "RELR" in elf.dynamic,
     "no packed relative relocations (RELR)"),
    ("fortified", "library", lambda elf: checking_variants(elf),
     "imports no checking variant (__vsnprintf_chk, ...): built without _FORTIFY_SOURCE"),
    ("static-cxx-runtime", "program", lambda elf: not cxx_runtime_libraries(elf),
     "needs the C++ run-time's libraries: linked dynamically"),
    ("dynamic-cxx-runtime", "program", lambda elf: cxx_runtime_libraries(elf),
     "needs no libstdc++: the build asked for the C++ run-time linked dynamically"),
]


def checking_variants(elf):
    return sorted(name for name in elf.imports if name.endswith("_chk") and name != "__stack_chk_fail")


def cxx_runtime_libraries(elf):
    return [name for name in elf.dynamic.get("NEEDED", ()) if name.startswith(("libstdc++.so", "libgcc_s.so"))]


def applies(name):
    """Whether a property is one this build must have."""
    return {
        "packed-relocations": ARGS.packed_relocations,
        "fortified": ARGS.fortified and runs.C_LIBRARIES[runs.c_library(ARGS.library)]["checking_variants"],
        "static-cxx-runtime": ARGS.cxx_runtime == "static",
        "dynamic-cxx-runtime": ARGS.cxx_runtime == "dynamic",
    }.get(name, True)


class Hardening(unittest.TestCase):
    def test_each_file_has_each_property(self):
        for name, kinds, holds, problem in PROPERTIES:
            if not applies(name):
                continue
            for kind in kinds.split():
                for elf in FILES[kind]:
                    with self.subTest(name, file=elf.path):
                        self.assertTrue(holds(elf), "%s %s: %s" % (kind, elf.path, problem))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", action="append", default=[], help="a program file (repeatable; none where the tree builds the library alone)")
    parser.add_argument("--library", required=True)
    parser.add_argument("--packed-relocations", action="store_true", help="the build packs relative relocations")
    parser.add_argument("--fortified", action="store_true", help="the build is optimised with _FORTIFY_SOURCE")
    parser.add_argument("--cxx-runtime", choices=("static", "dynamic"), required=True,
                        help="how the program must have the C++ run-time")
    ARGS, test_names = parser.parse_known_args()
    FILES = {"program": [ElfFile(path) for path in ARGS.program], "library": [ElfFile(ARGS.library)]}
    runs.run_tests(sys.modules[__name__], test_names)
