"""The program and the DLL of a Windows tree as a hardening review sees them, read from the files
(pe.py): a random base with the base relocations to move the image, data execution prevention, the
whole 64-bit address space on 64-bit, stack protection, and on 32-bit SafeSEH or no SEH handlers at
all. MinGW-w64 builds protect the stack with libssp (its __stack_chk_fail is linked in); MSVC-mode
builds with /GS, whose cookie the load configuration names, and Control Flow Guard."""

import sys
import unittest

import pe
import support
from support import runs

# The cookie's value in the file: the loader replaces it with a random one at load.
DEFAULT_SECURITY_COOKIE = {32: 0xBB40E64E, 64: 0x00002B992DDFA232}


def random_base(image):
    return image.dll_characteristics & pe.DYNAMIC_BASE and image.directory(pe.BASE_RELOCATION)[1] != 0


def links_stack_protector(image):
    # 32-bit C names carry a leading underscore.
    return any(name.lstrip("_") == "stack_chk_fail" for name in image.symbols())


def has_random_cookie(image):
    config = image.load_config()
    if config is None or config.security_cookie == 0:
        return False
    value = int.from_bytes(image.read(config.security_cookie - image.image_base, image.bits // 8), "little")
    return value == DEFAULT_SECURITY_COOKIE[image.bits]


def guards_control_flow(image):
    config = image.load_config()
    return (
        image.dll_characteristics & pe.GUARD_CF
        and config is not None
        and config.guard_flags & pe.IMAGE_GUARD_CF_INSTRUMENTED
        and config.guard_check_function != 0
    )


def safe_exception_handlers(image):
    config = image.load_config()
    has_table = config is not None and config.se_handler_table != 0 and config.se_handler_count != 0
    return image.dll_characteristics & pe.NO_SEH or has_table


# (property, the toolchains and widths it applies to, what must hold, what is wrong when it does not)
PROPERTIES = [
    ("dynamic-base", "mingw msvc", (32, 64), random_base, "no DYNAMIC_BASE, or no base relocations to move it"),
    ("nx-compat", "mingw msvc", (32, 64), lambda image: image.dll_characteristics & pe.NX_COMPAT, "no NX_COMPAT"),
    ("high-entropy-va", "mingw msvc", (64,), lambda image: image.dll_characteristics & pe.HIGH_ENTROPY_VA,
     "no HIGH_ENTROPY_VA"),
    ("stack-protector", "mingw", (32, 64), links_stack_protector,
     "links no __stack_chk_fail: its functions with buffers are not protected"),
    ("gs-cookie", "msvc", (32, 64), has_random_cookie,
     "the load configuration names no /GS cookie that the loader makes random"),
    ("control-flow-guard", "msvc", (32, 64), guards_control_flow,
     "no GUARD_CF, or no load configuration with Control Flow Guard tables"),
    ("safe-seh", "mingw msvc", (32,), safe_exception_handlers, "neither a SafeSEH handler table nor NO_SEH"),
]


class Hardening(unittest.TestCase):
    def test_each_file_has_each_property(self):
        checked = 0
        for name, toolchains, widths, holds, problem in PROPERTIES:
            if OPTIONS.toolchain not in toolchains.split():
                continue
            for kind, image in FILES:
                if image.bits not in widths:
                    continue
                with self.subTest(name, file=image.path):
                    checked += 1
                    self.assertTrue(holds(image), "%s %s: %s" % (kind, image.path, problem))
        self.assertGreater(checked, 0)


if __name__ == "__main__":
    OPTIONS, ARCH, TEST_NAMES = support.parse_arguments(
        __doc__.splitlines()[0],
        (["--toolchain"], {"required": True, "choices": ("mingw", "msvc"), "help": "how the tree was built"}),
        (["--program"], {"action": "append", "default": [], "help": "a program file of this tree (repeatable)"}),
        (["--library"], {"required": True}),
    )
    FILES = [("program", pe.Image(path)) for path in OPTIONS.program] + [("library", pe.Image(OPTIONS.library))]
    for _, image in FILES:
        if (image.machine, image.magic) != (ARCH.machine, ARCH.magic):
            sys.exit("%s is not a %s-bit image" % (image.path, OPTIONS.architecture))
    runs.run_tests(sys.modules[__name__], TEST_NAMES)
