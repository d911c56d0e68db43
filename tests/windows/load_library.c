/* A host that loads tavrolin.dll at run time, as a plug-in host does: LoadLibrary, then one line on
   stdout that says whether the DLL was loaded, with the error if not. Its status is 0 either way: a DLL
   that refuses to load costs its host the DLL and nothing more. */
#include <stdio.h>
#include <windows.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fputs("usage: load-library DLL\n", stderr);
        return 2;
    }
    HMODULE library = LoadLibraryA(argv[1]);
    if (library == NULL) {
        DWORD error = GetLastError();
        printf("%s: not loaded, error %lu\n", argv[1], (unsigned long)error);
        return 0;
    }
    printf("%s: loaded\n", argv[1]);
    FreeLibrary(library);
    return 0;
}
