"""What readelf and objdump say of a built file: its hardening and binding, its imports, the
zero-filled pages the loader maps for it, and which of its functions refer to each import."""

import collections
import os
import re
import subprocess

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def output_of(*command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True).stdout


class Summary:
    def __init__(self, path):
        headers = output_of("readelf", "-hlWd", "--dyn-syms", str(path))
        relocations = output_of("readelf", "-rW", str(path))
        dynamic = bool(re.search(r"^\s*Type:\s+DYN", headers, re.M))
        self.pie = dynamic and "INTERP" in headers
        self.shared_object = dynamic and not self.pie
        self.relro = "GNU_RELRO" in headers
        self.now = bool(re.search(r"\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b|\(BIND_NOW\)", headers))
        self.relr = "(RELR)" in headers
        self.textrel = "TEXTREL" in headers
        stack = re.search(r"^\s*GNU_STACK\s+(?:0x[0-9a-f]+\s+){5}([RWE ]+?)\s+0x", headers, re.M)
        self.executable_stack = stack is None or "E" in stack.group(1)
        self.imports = sorted({fields[7].split("@")[0] for fields in map(str.split, headers.splitlines())
                               if len(fields) >= 8 and fields[0].endswith(":") and fields[6] == "UND"})
        self.stack_protector = "__stack_chk_fail" in self.imports
        self.copies = sorted({fields[4].split("@")[0] for fields in map(str.split, relocations.splitlines())
                              if len(fields) >= 5 and "_COPY" in fields[2]})
        runpath = re.search(r"\(RUNPATH\)\s+Library runpath: \[(.*)\]", headers)
        self.runpath = runpath.group(1) if runpath else None
        self.rpath = "(RPATH)" in headers
        self.zero_fill_pages = sum(zero_fill_pages(*segment) for segment in load_segments(headers))

    def properties(self):
        words = ["PIE" if self.pie else "shared object" if self.shared_object else "not a PIE",
                 ("full RELRO" if self.now else "partial RELRO") if self.relro else "no RELRO",
                 "bound at load (BIND_NOW)" if self.now else "lazy binding",
                 "packed relative relocations" if self.relr else "unpacked relocations",
                 "stack protector" if self.stack_protector else "no __stack_chk_fail import",
                 "executable stack" if self.executable_stack else "non-executable stack",
                 "TEXTREL" if self.textrel else "no text relocations",
                 f"copy relocations: {', '.join(self.copies)}" if self.copies else "no copy relocation"]
        if self.runpath or self.rpath:
            words.append(f"RUNPATH {self.runpath}" if self.runpath else "RPATH (not RUNPATH)")
        return words


def load_segments(headers):
    """(virtual address, file size, memory size) of each LOAD program header."""
    for line in headers.splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[0] == "LOAD":
            yield int(fields[2], 16), int(fields[4], 16), int(fields[5], 16)


def zero_fill_pages(address, file_size, memory_size):
    """The pages of a segment past the last page that holds file contents: the loader maps them
    anonymously, with one more mmap."""
    def page_end(end):
        return -(-end // PAGE_SIZE) * PAGE_SIZE
    return max(0, page_end(address + memory_size) - page_end(address + file_size)) // PAGE_SIZE


def import_users(path):
    """For each undefined symbol, the file's functions whose code refers to it (objdump -d)."""
    users = collections.defaultdict(set)
    function = None
    for line in output_of("objdump", "-d", "--no-show-raw-insn", str(path)).splitlines():
        header = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
        if header:
            function = None if "@" in header.group(1) else header.group(1)
            continue
        if function:
            for symbol in re.findall(r"<([A-Za-z_][\w.]*)@", line):
                users[symbol].add(function)
    return {name: sorted(users.get(name, ())) for name in Summary(path).imports}
