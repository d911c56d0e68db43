/* Tavrolin's four symbols with private counters only: no shared object, no locks, nothing done at
   load. Run against it (same SONAME, found first through LD_LIBRARY_PATH), a program shows what the
   real library's load work costs. */
#include "tavrolin.h"

volatile int32_t sharedCounter;

static int32_t non_shared_counter;

int32_t IncSharedCounter(void)
{
    return __atomic_add_fetch(&sharedCounter, 1, __ATOMIC_SEQ_CST);
}

int32_t GetSharedCounter(void)
{
    return __atomic_load_n(&sharedCounter, __ATOMIC_SEQ_CST);
}

int32_t IncNonSharedCounter(void)
{
    return __atomic_add_fetch(&non_shared_counter, 1, __ATOMIC_RELAXED);
}
