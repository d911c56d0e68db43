"""The program and the library as a hardening review sees them: a position-independent program with an
interpreter, full RELRO with immediate binding, no text relocations, a non-executable stack, stack
protection, RUNPATH rather than RPATH, and packed relative relocations where the build has them.
Read with readelf only, so 32- and 64-bit files of any machine are read alike."""

import argparse
import re
import subprocess
import sys
import unittest

SEGMENT = re.compile(r"^\s*(\S+)\s+(?:0x[0-9a-f]+\s+){5}([RWE ]+?)\s+0x[0-9a-f]+$")
DYNAMIC_ENTRY = re.compile(r"^\s*0x[0-9a-f]+\s+\((\w+)\)\s+(.*)$")


class ElfFile:
    def __init__(self, readelf, path):
        self.path = path
        output = subprocess.run([readelf, "-hlWd", "--dyn-syms", path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, check=True, timeout=60).stdout
        self.type = re.search(r"^\s*Type:\s+(\w+)", output, re.M).group(1)
        self.segments = {}
        self.dynamic = {}
        self.imports = set()
        for line in output.splitlines():
            segment = SEGMENT.match(line)
            if segment:
                self.segments[segment.group(1)] = segment.group(2)
            entry = DYNAMIC_ENTRY.match(line)
            if entry:
                self.dynamic.setdefault(entry.group(1), []).append(entry.group(2))
            fields = line.split()
            if len(fields) >= 8 and fields[0].endswith(":") and fields[6] == "UND":
                self.imports.add(fields[7].split("@")[0])

    def flags(self, tag):
        return " ".join(self.dynamic.get(tag, ())).split()


def bind_now(elf):
    return "BIND_NOW" in elf.dynamic or "BIND_NOW" in elf.flags("FLAGS") or "NOW" in elf.flags("FLAGS_1")


def text_relocations(elf):
    return "TEXTREL" in elf.dynamic or "TEXTREL" in elf.flags("FLAGS")


def runpath_entries(elf):
    return [entry for value in elf.dynamic.get("RUNPATH", ()) for entry in
            re.match(r"Library runpath: \[(.*)\]$", value).group(1).split(":")]


# (property, the files it applies to, what must hold, what is wrong when it does not)
PROPERTIES = [
    ("position-independent", "program", lambda elf: elf.type == "DYN", "ELF type is not DYN"),
    ("interpreter", "program", lambda elf: "INTERP" in elf.segments, "no INTERP segment"),
    ("relro", "program library", lambda elf: "GNU_RELRO" in elf.segments, "no GNU_RELRO segment"),
    ("bind-now", "program library", bind_now, "no BIND_NOW (FLAGS) nor NOW (FLAGS_1): lazy binding"),
    ("no-text-relocations", "program library", lambda elf: not text_relocations(elf), "has text relocations"),
    ("stack-not-executable", "program library", lambda elf: "E" not in elf.segments.get("GNU_STACK", "E"),
     "GNU_STACK missing or executable"),
    ("stack-protector", "program library", lambda elf: "__stack_chk_fail" in elf.imports,
     "does not import __stack_chk_fail: its functions with buffers are not protected"),
    ("no-rpath", "program library", lambda elf: "RPATH" not in elf.dynamic, "has an RPATH"),
    ("runpath", "program", lambda elf: runpath_entries(elf) and all(runpath_entries(elf)),
     "no RUNPATH, or one with an empty entry (the current directory)"),
    ("packed-relocations", "program library", lambda elf: "RELR" in elf.dynamic,
     "no packed relative relocations (RELR)"),
]


class Hardening(unittest.TestCase):
    pass


def add_case(name, files, holds, problem):
    def test(self):
        for kind in files.split():
            for elf in FILES[kind]:
                with self.subTest(elf.path):
                    self.assertTrue(holds(elf), f"{kind} {elf.path}: {problem}")

    setattr(Hardening, "test_" + name.replace("-", "_"), test)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--readelf", required=True)
    parser.add_argument("--program", required=True, action="append", help="a program file (repeatable)")
    parser.add_argument("--library", required=True)
    parser.add_argument("--packed-relocations", action="store_true", help="the build packs relative relocations")
    ARGS = parser.parse_args()
    if not ARGS.readelf:
        sys.exit("readelf was not found when the build was configured: install binutils")
    FILES = {"program": [ElfFile(ARGS.readelf, path) for path in ARGS.program],
             "library": [ElfFile(ARGS.readelf, ARGS.library)]}
    for name, files, holds, problem in PROPERTIES:
        if name != "packed-relocations" or ARGS.packed_relocations:
            add_case(name, files, holds, problem)
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(Hardening))
    sys.exit(0 if result.wasSuccessful() else 1)
