/* Tavrolin on Windows: sharedCounter lives in a section of the DLL image that is marked shared,
   so the loader maps one copy of it into every process that has the DLL loaded. Once no process
   has it loaded the copy is gone, and the next process starts again from the image's 0. */
#include <windows.h>

#include "tavrolin.h"

_Static_assert(sizeof(LONG) == sizeof(int32_t), "the Interlocked operations must work on the counter");

/* Initialised, as GCC asks of a variable in a shared section: data in the image, never common or bss. */
volatile int32_t sharedCounter __attribute__((section(".shared"), shared)) = 0;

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
