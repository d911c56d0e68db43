/* The counters of the Tavrolin library, as programs see them. */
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

/* The counter shared by every process that has the library loaded; it changes behind the reader's back. */
TAVROLIN_API extern volatile int32_t sharedCounter;

/* Adds 1 to the shared counter and returns the new value. */
TAVROLIN_API int32_t IncSharedCounter(void);

/* Returns the shared counter's current value. */
TAVROLIN_API int32_t GetSharedCounter(void);

/* Adds 1 to this process's own counter and returns the new value. */
TAVROLIN_API int32_t IncNonSharedCounter(void);

#ifdef __cplusplus
}
#endif

#endif
