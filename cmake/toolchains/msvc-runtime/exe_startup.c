/* The entry point of a console program that clang-cl builds here, in place of the MSVC C run-time's:
   the Universal CRT (ucrtbase.dll) sets itself up when it is loaded, and is told the kind of program
   and given its arguments and environment; the program's status goes to exit, which flushes the
   streams. C only: there are no constructors to run. */
#include <corecrt_startup.h>
#include <stdlib.h>

#ifdef _WIN64
#    pragma comment(linker, "/include:_load_config_used")
#else
#    pragma comment(linker, "/include:__load_config_used")
#endif

int main(int argc, char **argv, char **envp);

int mainCRTStartup(void)
{
    _set_app_type(_crt_console_app);
    _configure_narrow_argv(_crt_argv_unexpanded_arguments);
    _initialize_narrow_environment();
    exit(main(__argc, __argv, _get_initial_narrow_environment()));
}
