/* The DllMain of a DLL that has none of its own, as in the MSVC C run-time: it accepts every call. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE image, DWORD reason, LPVOID reserved)
{
    (void)image;
    (void)reason;
    (void)reserved;
    return TRUE;
}
