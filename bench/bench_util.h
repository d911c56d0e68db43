/* What the C benchmark programs share: reading a count from the command line, a monotonic clock,
   one timed run of a program, and a page of shared memory of the kind the library keeps its counter in (a
   MAP_SHARED mapping of a /dev/shm file, unlinked at once, so that the mapping stays until the process ends).
 */
#ifndef BENCH_UTIL_H
#define BENCH_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The decimal count in text, from 1 to max; -1 if it is anything else. */
long parse_count(const char *text, long max);

double seconds_now(void);

struct timed_run {
    long long elapsed_ns; /* from posix_spawn to the reaped exit */
    int status;           /* the exit status, 128 + the signal for a run ended by one */
    long output_bytes;
    long max_rss_kib;
};

/* Runs program with its standard input at its end (/dev/null) and its standard output a pipe read to
   its end; its standard error goes to stderr_path, or where the caller's goes where that is NULL.
   Returns 0, or -1 with errno set. */
int time_run(char *program, char *const environment[], const char *stderr_path, struct timed_run *run);

/* Maps a fresh zeroed shared page at page, or anywhere where page is NULL; returns its first word,
   or NULL with errno set. */
volatile int32_t *map_shared_counter(void *page);

#ifdef __cplusplus
}
#endif

#endif
