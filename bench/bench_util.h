/* What the C benchmark programs share: reading a count from the command line, a monotonic clock,
   and a page of shared memory of the kind the library keeps its counter in (a MAP_SHARED mapping of
   a /dev/shm file, unlinked at once, so that the mapping stays until the process ends). */
#ifndef BENCH_UTIL_H
#define BENCH_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The decimal count in text, from 1 to max; -1 if it is anything else. */
long parse_count(const char *text, long max);

double seconds_now(void);

/* Maps a fresh zeroed shared page at page, or anywhere where page is NULL; returns its first word,
   or NULL with errno set. */
volatile int32_t *map_shared_counter(void *page);

#ifdef __cplusplus
}
#endif

#endif
