/* Tavrolin on Windows: sharedCounter lives in a section of the DLL image that is marked shared, so
   the loader maps one copy of it into every process that has the DLL loaded. Once no process has it
   loaded the copy is gone, and the next process starts again from the image's 0.

   Each compiler marks the section in its own way, and one that is not told gives a DLL whose counter
   is each process's own: such a DLL refuses to load (DllMain below). */
#include <windows.h>

#include "tavrolin.h"

_Static_assert(sizeof(LONG) == sizeof(int32_t), "the Interlocked operations must work on the counter");

/* Initialised, so that the variable is data in the image, never common or bss. */
#if defined(_MSC_VER)
/* MSVC and clang-cl: the linker directive marks the section read, write and shared. */
#    pragma data_seg(".shared")
volatile int32_t sharedCounter = 0;
#    pragma data_seg()
#    pragma comment(linker, "/SECTION:.shared,RWS")
#elif defined(__clang__)
/* Clang in mingw mode ignores GCC's shared attribute; lld takes the same directive as the MSVC linker
   from the object's .drectve section. GNU ld does not read it, hence GCC's attribute below. */
__asm__(".section .drectve\n\t.ascii \" -section:.shared,RWS\"\n\t.text");
volatile int32_t sharedCounter __attribute__((section(".shared"))) = 0;
#else
volatile int32_t sharedCounter __attribute__((section(".shared"), shared)) = 0;
#endif

static volatile LONG non_shared_counter = 0;

int32_t IncSharedCounter(void)
{
    return InterlockedIncrement((volatile LONG *)&sharedCounter);
}

int32_t GetSharedCounter(void)
{
    /* Compares with 0 and, if equal, stores 0: a read with the same full barrier as the increment. */
    return InterlockedCompareExchange((volatile LONG *)&sharedCounter, 0, 0);
}

int32_t IncNonSharedCounter(void)
{
    return InterlockedIncrement(&non_shared_counter);
}

/* The flags of the image's section that holds sharedCounter, as the loader mapped it. */
static DWORD counter_section_flags(HINSTANCE image)
{
    const BYTE *base = (const BYTE *)image;
    const IMAGE_NT_HEADERS *headers =
        (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
    const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(headers);
    const DWORD counter = (DWORD)((ULONG_PTR)&sharedCounter - (ULONG_PTR)base);
    for (WORD index = 0; index < headers->FileHeader.NumberOfSections; index++, section++) {
        if (counter - section->VirtualAddress < section->Misc.VirtualSize)
            return section->Characteristics;
    }
    return 0;
}

/* The loader lock is held and the C run-time may not be set up: the Win32 API only. */
static void report_unshared_counter(void)
{
    static const char line[] = "tavrolin: the section holding sharedCounter is not shared (built without the "
                               "shared section flag), so the counter cannot be shared\r\n";
    const HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written;
    if (error_output != NULL && error_output != INVALID_HANDLE_VALUE)
        WriteFile(error_output, line, sizeof line - 1, &written, NULL);
}

/* A DLL whose counter is not shared would run quietly with a counter of each process's own; it fails
   its load instead, so that a program bound to it does not start and LoadLibrary returns NULL. */
BOOL WINAPI DllMain(HINSTANCE image, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH && !(counter_section_flags(image) & IMAGE_SCN_MEM_SHARED)) {
        report_unshared_counter();
        return FALSE;
    }
    return TRUE;
}
