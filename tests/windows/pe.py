"""The parts of a PE image (a Windows program or DLL) that the Windows tests read, read from the file
itself, so that the tests need neither GNU nor LLVM objdump and read every compiler's files alike:
the headers, the sections, the exports, the imports, the load configuration and the COFF symbols."""

import collections
import struct

MACHINES = {0x014C: "i386", 0x8664: "x86-64"}
PE32, PE32_PLUS = 0x10B, 0x20B

# File header Characteristics.
IMAGE_FILE_DLL = 0x2000
# Optional header DllCharacteristics.
HIGH_ENTROPY_VA = 0x0020
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
NO_SEH = 0x0400
GUARD_CF = 0x4000
# Section Characteristics.
IMAGE_SCN_MEM_SHARED = 0x10000000
# Load configuration GuardFlags.
IMAGE_GUARD_CF_INSTRUMENTED = 0x00000100

SUBSYSTEM_WINDOWS_CUI = 3

# Data directory entries.
EXPORT, IMPORT, BASE_RELOCATION, LOAD_CONFIG, DELAY_IMPORT = 0, 1, 5, 10, 13

Section = collections.namedtuple("Section", "name virtual_address virtual_size raw_size raw_offset flags header_offset")
LoadConfig = collections.namedtuple(
    "LoadConfig", "size security_cookie se_handler_table se_handler_count guard_check_function guard_flags"
)

SECTION_HEADER = struct.Struct("<8sIIIIIIHHI")
SYMBOL = struct.Struct("<8sIhHBB")


class Image:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as image:
            self.data = image.read()
        data = self.data
        if data[:2] != b"MZ":
            raise ValueError("%s: not a PE image (no MZ header)" % path)
        pe_offset = self.unpack("<I", 0x3C)
        if data[pe_offset : pe_offset + 4] != b"PE\0\0":
            raise ValueError("%s: not a PE image (no PE signature)" % path)
        (
            self.machine,
            section_count,
            _,
            self.symbol_table_offset,
            self.symbol_count,
            optional_size,
            self.characteristics,
        ) = struct.unpack_from("<HHIIIHH", data, pe_offset + 4)
        optional = pe_offset + 24
        self.magic = self.unpack("<H", optional)
        if self.magic == PE32:
            self.image_base = self.unpack("<I", optional + 28)
            directories_offset = optional + 96
        elif self.magic == PE32_PLUS:
            self.image_base = self.unpack("<Q", optional + 24)
            directories_offset = optional + 112
        else:
            raise ValueError("%s: optional header magic %#x is neither PE32 nor PE32+" % (path, self.magic))
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, optional + 68)
        directory_count = self.unpack("<I", directories_offset - 4)
        self.directories = [
            struct.unpack_from("<II", data, directories_offset + 8 * index) for index in range(directory_count)
        ]
        self.sections = []
        for index in range(section_count):
            header_offset = optional + optional_size + SECTION_HEADER.size * index
            fields = SECTION_HEADER.unpack_from(data, header_offset)
            name, virtual_size, address, raw_size, raw_offset, flags = fields[:5] + fields[-1:]
            self.sections.append(
                Section(self.section_name(name), address, virtual_size, raw_size, raw_offset, flags, header_offset)
            )

    def unpack(self, layout, offset):
        return struct.unpack_from(layout, self.data, offset)[0]

    @property
    def bits(self):
        return 64 if self.magic == PE32_PLUS else 32

    def directory(self, index):
        """(RVA, size) of a data directory entry; (0, 0) where the image has none."""
        return self.directories[index] if index < len(self.directories) else (0, 0)

    # The COFF string table follows the symbol table; long section and symbol names are kept there.
    def string_table_name(self, offset):
        start = self.symbol_table_offset + SYMBOL.size * self.symbol_count + offset
        return self.data[start : self.data.index(b"\0", start)].decode("ascii", "replace")

    def section_name(self, raw):
        name = raw.rstrip(b"\0").decode("ascii", "replace")
        if name.startswith("/") and name[1:].isdigit() and self.symbol_table_offset:
            return self.string_table_name(int(name[1:]))
        return name

    def section_at(self, rva):
        holding = [
            section
            for section in self.sections
            if section.virtual_address <= rva < section.virtual_address + max(section.virtual_size, section.raw_size)
        ]
        return holding[0] if len(holding) == 1 else None

    def read(self, rva, size):
        section = self.section_at(rva)
        if section is None:
            raise ValueError("%s: no section holds RVA %#x" % (self.path, rva))
        # Past the section's data in the file, as in uninitialised data, the image holds zeros.
        within = rva - section.virtual_address
        available = max(0, min(size, section.raw_size - within))
        start = section.raw_offset + within
        return self.data[start : start + available].ljust(size, b"\0")

    def string(self, rva):
        section = self.section_at(rva)
        start = section.raw_offset + rva - section.virtual_address
        return self.data[start : self.data.index(b"\0", start)].decode("ascii")

    def exports(self):
        """{exported name: its RVA}."""
        rva, size = self.directory(EXPORT)
        if not size:
            return {}
        base, function_count, name_count, functions, names, ordinals = struct.unpack("<IIIIII", self.read(rva + 16, 24))
        addresses = struct.unpack("<%dI" % function_count, self.read(functions, 4 * function_count))
        name_rvas = struct.unpack("<%dI" % name_count, self.read(names, 4 * name_count))
        name_ordinals = struct.unpack("<%dH" % name_count, self.read(ordinals, 2 * name_count))
        return {self.string(name): addresses[ordinal] for name, ordinal in zip(name_rvas, name_ordinals)}

    def imports(self):
        """{DLL name as written: [imported names, or "#ordinal"]}, from the import table (bound at load)."""
        rva, size = self.directory(IMPORT)
        imports = {}
        entry = rva
        while size:
            lookup, _, _, name, thunks = struct.unpack("<IIIII", self.read(entry, 20))
            if name == 0:
                break
            names = imports.setdefault(self.string(name), [])
            width, ordinal_flag = (8, 1 << 63) if self.bits == 64 else (4, 1 << 31)
            table = lookup or thunks
            while True:
                value = int.from_bytes(self.read(table, width), "little")
                if value == 0:
                    break
                names.append("#%d" % (value & 0xFFFF) if value & ordinal_flag else self.string((value & 0x7FFFFFFF) + 2))
                table += width
            entry += 20
        return imports

    def load_config(self):
        """The load configuration's fields that the hardening checks read; None where the image has none."""
        rva, size = self.directory(LOAD_CONFIG)
        if not size:
            return None
        structure_size = struct.unpack("<I", self.read(rva, 4))[0]
        raw = self.read(rva, structure_size).ljust(0x98, b"\0")
        if self.bits == 64:
            cookie, handlers, handler_count, guard_check = struct.unpack_from("<QQQQ", raw, 0x58)
            guard_flags = struct.unpack_from("<I", raw, 0x90)[0]
        else:
            cookie, handlers, handler_count, guard_check = struct.unpack_from("<IIII", raw, 0x3C)
            guard_flags = struct.unpack_from("<I", raw, 0x58)[0]
        return LoadConfig(structure_size, cookie, handlers, handler_count, guard_check, guard_flags)

    def symbols(self):
        """The names in the COFF symbol table (empty once stripped, and in MSVC-style images)."""
        names = []
        index = 0
        while index < self.symbol_count:
            raw, _, _, _, _, aux_count = SYMBOL.unpack_from(self.data, self.symbol_table_offset + SYMBOL.size * index)
            if raw[:4] == b"\0\0\0\0":
                names.append(self.string_table_name(struct.unpack_from("<I", raw, 4)[0]))
            else:
                names.append(raw.rstrip(b"\0").decode("ascii", "replace"))
            index += 1 + aux_count
        return names


def without_flag(path, copy, section_name_or_rva, flag):
    """Writes a copy of the image whose section (named, or holding the RVA) lacks the given flag."""
    image = Image(path)
    if isinstance(section_name_or_rva, str):
        section = next(section for section in image.sections if section.name == section_name_or_rva)
    else:
        section = image.section_at(section_name_or_rva)
    data = bytearray(image.data)
    struct.pack_into("<I", data, section.header_offset + 36, section.flags & ~flag)
    with open(copy, "wb") as out:
        out.write(data)
    return section
