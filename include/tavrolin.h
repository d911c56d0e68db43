/* The counters of the Tavrolin library, as programs see them; tavrolin(3) describes them. */
#ifndef TAVROLIN_H
#define TAVROLIN_H

#include <stdint.h>

#if defined(_WIN32)
#    if defined(TAVROLIN_BUILDING_LIBRARY)
#        define TAVROLIN_API __declspec(dllexport)
#    else
#        define TAVROLIN_API __declspec(dllimport)
#    endif
#else
#    define TAVROLIN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The shared counter. On Linux there is one per user and scope (TAVROLIN_SCOPE) for all of that user's
   processes that have the library loaded; on Windows one per DLL file, for every process that has
   that file loaded. Other processes change it behind the reader's back; read it, and change it only
   through IncSharedCounter. */
TAVROLIN_API extern volatile int32_t sharedCounter;

/* Adds 1 to the shared counter, atomically, and returns the new value; 2147483647 wraps to -2147483648. */
TAVROLIN_API int32_t IncSharedCounter(void);

/* Returns the shared counter's current value. */
TAVROLIN_API int32_t GetSharedCounter(void);

/* Adds 1 to this process's own counter, which starts at 0, and returns the new value. */
TAVROLIN_API int32_t IncNonSharedCounter(void);

#ifdef __cplusplus
}
#endif

#endif
