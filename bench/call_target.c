/* The anchor for one process's IncSharedCounter: a function of the same shape in a small shared
   library of its own, called through the PLT, whose lock xadd is on a page-aligned variable of its
   own that the caller maps a shared page over (bench_call_page), as the library does with its own. */
#include <stdint.h>

#define BENCH_API __attribute__((visibility("default")))

static struct {
    volatile int32_t counter;
    unsigned char unused[65536 - sizeof(int32_t)];
} page __attribute__((aligned(65536)));

BENCH_API void *bench_call_page(void)
{
    return &page;
}

BENCH_API int32_t bench_call_increment(void)
{
    return __atomic_add_fetch(&page.counter, 1, __ATOMIC_SEQ_CST);
}
