"""The Windows images as the loader sees them, read from the files (pe.py): the format of the
architecture, a console program that binds the library's four names at load, a DLL that exports
exactly those and keeps sharedCounter in a shared section, and no DLL needed beyond the system's own
and tavrolin.dll."""

import sys
import unittest

import pe
import support
from support import EXPORTED_NAMES, SYSTEM_DLL, runs

OPTIONS = ARCH = None


class ImageTest(unittest.TestCase):
    def assert_format(self, image):
        self.assertEqual((image.machine, image.magic), (ARCH.machine, ARCH.magic), "%s is not a %s-bit image" % (
            image.path, OPTIONS.architecture))

    def assert_needs_system_dlls_only(self, image, own=()):
        others = [dll for dll in image.imports() if dll.lower() not in own and not SYSTEM_DLL.fullmatch(dll)]
        self.assertEqual(others, [], "%s needs DLLs beyond the system's own" % image.path)

    def assert_imports_from_library(self, image, names):
        from_library = [sorted(imported) for dll, imported in image.imports().items() if dll.lower() == "tavrolin.dll"]
        self.assertEqual(from_library, [sorted(names)])
        # Bound at load, so that Windows refuses to start the program if a name is missing.
        self.assertEqual(image.directory(pe.DELAY_IMPORT), (0, 0), "%s imports some names delayed" % image.path)


class ProgramImage(ImageTest):
    def test_program_image(self):
        image = pe.Image(OPTIONS.program)
        self.assert_format(image)
        self.assertEqual(image.subsystem, pe.SUBSYSTEM_WINDOWS_CUI, "not a console program")
        self.assertFalse(image.characteristics & pe.IMAGE_FILE_DLL)
        self.assert_imports_from_library(image, EXPORTED_NAMES)
        self.assert_needs_system_dlls_only(image, own=("tavrolin.dll",))


class ConsumerImage(ImageTest):
    """The C consumer built here imports the variable as data and a function, both bound at load."""

    def test_consumer_image(self):
        image = pe.Image(OPTIONS.consumer)
        self.assert_format(image)
        self.assertEqual(image.subsystem, pe.SUBSYSTEM_WINDOWS_CUI, "not a console program")
        self.assert_imports_from_library(image, {"sharedCounter", "IncSharedCounter"})
        self.assert_needs_system_dlls_only(image, own=("tavrolin.dll",))


class LibraryImage(ImageTest):
    def test_library_image(self):
        image = pe.Image(OPTIONS.library)
        self.assert_format(image)
        self.assertTrue(image.characteristics & pe.IMAGE_FILE_DLL, "not a DLL")
        exported = image.exports()
        self.assertEqual(sorted(exported), sorted(EXPORTED_NAMES))
        self.assert_needs_system_dlls_only(image)
        # The loader maps one copy of the section that holds the counter into every process.
        section = image.section_at(exported["sharedCounter"])
        self.assertIsNotNone(section, "no one section holds sharedCounter at RVA %#x" % exported["sharedCounter"])
        self.assertTrue(section.flags & pe.IMAGE_SCN_MEM_SHARED, "sharedCounter is in %s, which is not shared" % section.name)
        # Data in the image: a shared section's contents are what each new copy starts from.
        self.assertEqual(image.read(exported["sharedCounter"], 4), b"\0\0\0\0")


if __name__ == "__main__":
    OPTIONS, ARCH, TEST_NAMES = support.parse_arguments(
        __doc__.splitlines()[0],
        (["--program"], {"required": True, "help": "counter-report.exe, of this tree or another"}),
        (["--library"], {"required": True}),
        (["--consumer"], {"required": True}),
    )
    runs.run_tests(sys.modules[__name__], TEST_NAMES)
