"""The trees bench/run configures, builds and measures: the build as shipped, one tree per hardening step
(each property turned off by flags on the tree's own configure line, which cmake/hardening.cmake leaves to
them) and one with the C++ run-time dynamic; and their ELF files (tools/elf.py, and objdump -d)."""

import concurrent.futures
import math
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import elf

REPO = Path(__file__).resolve().parent.parent

# Each hardening property off: (key, compile flags, link flags). Build i of the table leaves out the
# properties from i on; the build as shipped (build/bench itself) leaves out none.
PROPERTIES_OFF = [("pie", ["-fno-pie"], ["-no-pie"]), ("relr", [], ["-Wl,-z,nopack-relative-relocs"]),
                  ("relro", [], ["-Wl,-z,norelro"]), ("now", [], ["-Wl,-z,lazy"]),
                  ("stack-protector", ["-fno-stack-protector"], []), ("fortify", ["-U_FORTIFY_SOURCE"], [])]
STEP_LABELS = ["none: no PIE, no RELRO, lazy binding", "+ PIE", "+ packed relative relocations",
               "+ RELRO (-z relro)", "+ immediate binding (-z now)", "+ -fstack-protector-strong",
               "+ _FORTIFY_SOURCE=2: as shipped"]


def fail(message):
    sys.exit(f"bench/run: {message}")


def tool(name):
    return shutil.which(name) or fail(f"{name} not found (Debian: valgrind, strace, binutils, libbenchmark-dev)")


def run_quietly(command, stderr=subprocess.STDOUT, **options):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr, text=True,
                            **options)
    if result.returncode != 0:
        fail(f"failed: {' '.join(map(str, command))}\n{result.stdout}{result.stderr or ''}")
    return result.stdout


def build(folder, off=(), packed=True, options=(), targets=()):
    """A Release tree with the install RUNPATH ($ORIGIN/../lib), so the programs are bound as an
    installed copy is; the properties in off turned off explicitly by the tree's own flags."""
    compile_flags = [f for key, flags, _ in PROPERTIES_OFF if key in off for f in flags]
    link_flags = [f for key, _, flags in PROPERTIES_OFF if key in off and (packed or key != "relr") for f in flags]
    configure = [tool("cmake"), "-S", str(REPO), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release",
                 "-DTAVROLIN_BUILD_BENCH=ON", "-DCMAKE_INSTALL_LIBDIR=lib", "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON",
                 f"-DCMAKE_C_FLAGS={' '.join(compile_flags)}", f"-DCMAKE_CXX_FLAGS={' '.join(compile_flags)}",
                 f"-DCMAKE_EXE_LINKER_FLAGS={' '.join(link_flags)}",
                 f"-DCMAKE_SHARED_LINKER_FLAGS={' '.join(f for f in link_flags if f != '-no-pie')}", *options]
    if not (folder / "CMakeCache.txt").exists() and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    run_quietly(configure)
    run_quietly([tool("cmake"), "--build", str(folder), *(["--target", *targets] if targets else [])])


def cache_value(build_dir, name):
    match = re.search(rf"^{name}:\w+=(.*)$", (build_dir / "CMakeCache.txt").read_text(), re.M)
    return match.group(1) if match else None


class Build:
    """One tree: the program and its C baseline, counter-report-in-c."""

    def __init__(self, key, label, folder):
        self.key, self.label, self.folder = key, label, folder
        self.program, self.baseline = folder / "bin" / "counter-report", folder / "bin" / "counter-report-in-c"


def build_all(build_dir):
    """build/bench as shipped, and one tree per hardening step under build/bench/hardening."""
    build(build_dir)
    packed = cache_value(build_dir, "TAVROLIN_HAVE_PACKED_RELOCATIONS") in ("ON", "1", "TRUE")
    keys = [key for key, _, _ in PROPERTIES_OFF]
    steps = [(keys[i - 1] if i else "none", label, keys[i:]) for i, label in enumerate(STEP_LABELS[:-1])]
    steps = [step for step in steps if step[0] != "relr" or packed]
    builds = [Build(key, label, build_dir / "hardening" / key) for key, label, _ in steps]
    builds += [Build(None, STEP_LABELS[-1], build_dir),
               Build("dynamic-cxx-runtime", "as shipped, C++ run-time dynamic", build_dir / "hardening" / "dynamic")]
    targets = ("counter-report", "counter-report-in-c")
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        jobs = [pool.submit(build, b.folder, off, packed, (), targets) for b, (_, _, off) in zip(builds, steps)]
        jobs.append(pool.submit(build, builds[-1].folder, (), packed, ["-DTAVROLIN_STATIC_CXX_RUNTIME=OFF"], targets))
        for job in jobs:
            job.result()
    return builds, packed


class Summary:
    """A built file's hardening and binding, its imports and the zero-filled pages the loader maps for it."""

    def __init__(self, path):
        self.file = file = elf.ElfFile(str(path))
        self.imports = sorted(file.imports)
        page = os.sysconf("SC_PAGE_SIZE")
        # The pages past a segment's last page of file contents: the loader maps them anonymously.
        self.zero_fill_pages = sum(max(0, math.ceil((a + memory) / page) - math.ceil((a + size) / page))
                                   for a, size, memory in file.loads)

    def properties(self):
        f = self.file
        pie, relro, now = f.type == "DYN" and f.interpreter, "GNU_RELRO" in f.segments, f.binds_now()
        copies = sorted({name for kind, name in f.relocations if kind.endswith("_COPY")})
        words = ["PIE" if pie else "shared object" if f.type == "DYN" else "not a PIE",
                 ("full RELRO" if now else "partial RELRO") if relro else "no RELRO",
                 "bound at load (BIND_NOW)" if now else "lazy binding",
                 "packed relative relocations" if "RELR" in f.dynamic else "unpacked relocations",
                 "stack protector" if "__stack_chk_fail" in self.imports else "no __stack_chk_fail import",
                 "executable stack" if "E" in f.segments.get("GNU_STACK", "E") else "non-executable stack",
                 "TEXTREL" if f.has_text_relocations() else "no text relocations",
                 f"copy relocations: {', '.join(copies)}" if copies else "no copy relocation"]
        if f.runpath_entries():
            words.append(f"RUNPATH {':'.join(f.runpath_entries())}")
        elif "RPATH" in f.dynamic:
            words.append("RPATH (not RUNPATH)")
        return words


def referenced_symbols(path):
    """The symbols that the code of the file's functions refers to (objdump -d; PLT stubs left out)."""
    referenced, in_function = set(), False
    for line in run_quietly([tool("objdump"), "-d", "--no-show-raw-insn", str(path)]).splitlines():
        header = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
        if header:
            in_function = "@" not in header.group(1)
        elif in_function:
            referenced.update(re.findall(r"<([A-Za-z_][\w.]*)@", line))
    return referenced
