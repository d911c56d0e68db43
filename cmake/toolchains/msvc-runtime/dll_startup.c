/* The entry point of a DLL that clang-cl builds here, in place of the MSVC C run-time's: there is
   nothing to set up (the loader makes the /GS cookie random), so it hands over to DllMain. */
#include <windows.h>

#ifdef _WIN64
#    pragma comment(linker, "/include:_load_config_used")
#else
#    pragma comment(linker, "/include:__load_config_used")
#endif

BOOL WINAPI DllMain(HINSTANCE image, DWORD reason, LPVOID reserved);

BOOL WINAPI _DllMainCRTStartup(HINSTANCE image, DWORD reason, LPVOID reserved)
{
    return DllMain(image, reason, reserved);
}
