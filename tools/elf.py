"""The parts of an ELF file that the tests and the benchmarks look at, read field by field from the file
itself, so that 32- and 64-bit files of either byte order and of any machine are read alike, whatever a
tool would print: the file type, the segments with their flags and sizes, the dynamic loader it names,
the dynamic section, the imported symbols and the dynamic relocations."""

import struct

ET_NAMES = {1: "REL", 2: "EXEC", 3: "DYN", 4: "CORE"}
PT_NAMES = {
    1: "LOAD", 2: "DYNAMIC", 3: "INTERP", 4: "NOTE", 6: "PHDR", 7: "TLS",
    0x6474E550: "GNU_EH_FRAME", 0x6474E551: "GNU_STACK", 0x6474E552: "GNU_RELRO", 0x6474E553: "GNU_PROPERTY",
}
DT_NAMES = {
    1: "NEEDED", 14: "SONAME", 15: "RPATH", 22: "TEXTREL", 24: "BIND_NOW", 29: "RUNPATH", 30: "FLAGS",
    36: "RELR", 0x6FFFFFFB: "FLAGS_1", 0x70000013: "MIPS_GOTSYM",
}
# Dynamic tags whose value is an offset into the dynamic string table.
DT_STRINGS = {"NEEDED", "SONAME", "RPATH", "RUNPATH"}
DF_TEXTREL, DF_BIND_NOW, DF_1_NOW = 0x4, 0x8, 0x1
SHT_RELA, SHT_DYNAMIC, SHT_REL, SHT_DYNSYM = 4, 6, 9, 11
EM_MIPS = 8

# The dynamic relocations that tell how a program reaches a library's data, by machine (e_machine).
RELOCATION_NAMES = {
    3: ("R_386", {1: "32", 5: "COPY", 6: "GLOB_DAT", 7: "JMP_SLOT", 8: "RELATIVE"}),
    20: ("R_PPC", {1: "ADDR32", 19: "COPY", 20: "GLOB_DAT", 21: "JMP_SLOT", 22: "RELATIVE"}),
    21: ("R_PPC64", {38: "ADDR64", 19: "COPY", 20: "GLOB_DAT", 21: "JMP_SLOT", 22: "RELATIVE"}),
    22: ("R_390", {22: "64", 9: "COPY", 10: "GLOB_DAT", 11: "JMP_SLOT", 12: "RELATIVE"}),
    8: ("R_MIPS", {0: "NONE", 2: "32", 3: "REL32", 18: "64", 126: "COPY", 127: "JUMP_SLOT"}),
    40: ("R_ARM", {2: "ABS32", 20: "COPY", 21: "GLOB_DAT", 22: "JUMP_SLOT", 23: "RELATIVE"}),
    62: ("R_X86_64", {1: "64", 5: "COPY", 6: "GLOB_DAT", 7: "JUMP_SLOT", 8: "RELATIVE"}),
    183: ("R_AARCH64", {257: "ABS64", 1024: "COPY", 1025: "GLOB_DAT", 1026: "JUMP_SLOT", 1027: "RELATIVE"}),
    243: ("R_RISCV", {1: "32", 2: "64", 3: "RELATIVE", 4: "COPY", 5: "JUMP_SLOT"}),
}


class ElfFile:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as file:
            self.data = file.read()
        if self.data[:4] != b"\x7fELF":
            raise ValueError("%s: not an ELF file" % path)
        self.is_64 = self.data[4] == 2
        self.order = "<" if self.data[5] == 1 else ">"
        self._read_header()
        self._read_segments()
        self._read_sections()
        self._read_dynamic()

    def _unpack(self, layout, offset):
        return struct.unpack_from(self.order + layout, self.data, offset)

    def _read_header(self):
        if self.is_64:
            fields = self._unpack("HHIQQQIHHHHHH", 16)
        else:
            fields = self._unpack("HHIIIIIHHHHHH", 16)
        (e_type, self.machine, _, _, self._phoff, self._shoff, _, _, self._phentsize, self._phnum,
         self._shentsize, self._shnum, _) = fields
        self.type = ET_NAMES.get(e_type, str(e_type))

    def _read_segments(self):
        """{type name: flags} of the first segment of each type, the flags as the letters R, W and E; the
        dynamic loader that the INTERP segment names, or None; (address, file size, memory size) of each
        LOAD segment."""
        self.segments = {}
        self.interpreter = None
        self.loads = []
        for index in range(self._phnum):
            offset = self._phoff + index * self._phentsize
            if self.is_64:
                p_type, p_flags, p_offset, p_vaddr, _, p_filesz, p_memsz = self._unpack("IIQQQQQ", offset)
            else:
                p_type, p_offset, p_vaddr, _, p_filesz, p_memsz, p_flags = self._unpack("IIIIIII", offset)
            name = PT_NAMES.get(p_type, hex(p_type))
            if name == "LOAD":
                self.loads.append((p_vaddr, p_filesz, p_memsz))
            if name == "INTERP" and self.interpreter is None:
                self.interpreter = self.data[p_offset : p_offset + p_filesz].rstrip(b"\0").decode()
            self.segments.setdefault(name, "".join(letter for bit, letter in ((4, "R"), (2, "W"), (1, "E")) if p_flags & bit))

    def _read_sections(self):
        layout = "IIQQQQIIQQ" if self.is_64 else "IIIIIIIIII"
        self.sections = []
        for index in range(self._shnum):
            _, sh_type, _, _, sh_offset, sh_size, sh_link, _, _, sh_entsize = self._unpack(
                layout, self._shoff + index * self._shentsize)
            self.sections.append((sh_type, sh_offset, sh_size, sh_link, sh_entsize))

    def _string(self, table_index, offset):
        start = self.sections[table_index][1] + offset
        return self.data[start:self.data.index(b"\0", start)].decode()

    def _entries(self, section):
        _, offset, size, _, entsize = section
        return range(offset, offset + size, entsize) if entsize else range(0)

    def _read_dynamic(self):
        """The dynamic section as {tag name: [values]}, strings for the tags that name files or paths;
        the dynamic symbols; the symbols imported (undefined); the dynamic relocations."""
        self.dynamic = {}
        self.symbols = []
        self.imports = set()
        self.relocations = []
        for section in self.sections:
            if section[0] == SHT_DYNAMIC:
                for offset in self._entries(section):
                    tag, value = self._unpack("qQ" if self.is_64 else "iI", offset)
                    if tag == 0:
                        break
                    name = DT_NAMES.get(tag, hex(tag))
                    if name in DT_STRINGS:
                        value = self._string(section[3], value)
                    self.dynamic.setdefault(name, []).append(value)
            elif section[0] == SHT_DYNSYM:
                for offset in self._entries(section):
                    if self.is_64:
                        st_name, _, _, st_shndx, _, _ = self._unpack("IBBHQQ", offset)
                    else:
                        st_name, _, _, _, _, st_shndx = self._unpack("IIIBBH", offset)
                    name = self._string(section[3], st_name)
                    self.symbols.append(name)
                    if name and st_shndx == 0:
                        self.imports.add(name)
        prefix, names = RELOCATION_NAMES.get(self.machine, ("R_%d" % self.machine, {}))
        for section in self.sections:
            sh_type, _, _, link, _ = section
            if sh_type not in (SHT_REL, SHT_RELA) or link >= len(self.sections) or self.sections[link][0] != SHT_DYNSYM:
                continue
            for offset in self._entries(section):
                if self.is_64 and self.machine == EM_MIPS:
                    # 64-bit MIPS: the symbol's index in one word, then up to three relocation types,
                    # the first in the last byte.
                    _, symbol, _, _, _, kind = self._unpack("QIBBBB", offset)
                else:
                    _, info = self._unpack("QQ" if self.is_64 else "II", offset)
                    symbol, kind = (info >> 32, info & 0xFFFFFFFF) if self.is_64 else (info >> 8, info & 0xFF)
                kind_name = "%s_%s" % (prefix, names.get(kind, str(kind)))
                self.relocations.append((kind_name, self.symbols[symbol] if symbol < len(self.symbols) else ""))
        # MIPS has no relocation for a symbol of the global GOT, every dynamic symbol from DT_MIPS_GOTSYM
        # on: the loader fills in its entry by the symbol's index, as GLOB_DAT would elsewhere.
        if self.machine == EM_MIPS and "MIPS_GOTSYM" in self.dynamic:
            for name in self.symbols[self.dynamic["MIPS_GOTSYM"][0]:]:
                self.relocations.append(("R_MIPS_GLOBAL_GOT", name))

    def flags(self, tag):
        return self.dynamic.get(tag, [0])[0]

    def binds_now(self):
        return "BIND_NOW" in self.dynamic or bool(self.flags("FLAGS") & DF_BIND_NOW or self.flags("FLAGS_1") & DF_1_NOW)

    def has_text_relocations(self):
        return "TEXTREL" in self.dynamic or bool(self.flags("FLAGS") & DF_TEXTREL)

    def runpath_entries(self):
        return [entry for value in self.dynamic.get("RUNPATH", ()) for entry in value.split(":")]

    def relocations_of(self, symbol):
        """The kinds of the dynamic relocations that refer to a symbol, e.g. ["R_X86_64_GLOB_DAT"]."""
        return [kind for kind, name in self.relocations if name == symbol]
