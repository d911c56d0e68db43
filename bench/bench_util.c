/*
 * Parses counts, reads the monotonic clock and maps unlinked /dev/shm files, keeping no state of
 * its own between calls.
 */
#define _GNU_SOURCE
#include "bench_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

long parse_count(const char *text, long max)
{
    char *end;
    /* strtol reports overflow through errno, hence the reset; "12x" leaves end at the x and gives
       -1. */
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > max)
        return -1;
    return value;
}

double seconds_now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

volatile int32_t *map_shared_counter(void *page)
{
    char path[64];
    snprintf(path, sizeof path, "/dev/shm/tavrolin-bench-%ld", (long)getpid());
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd == -1)
        return NULL;
    unlink(path);
    const size_t size = (size_t)sysconf(_SC_PAGESIZE);
    void *mapped = MAP_FAILED;
    /* MAP_FIXED replaces whatever was mapped at page, which must therefore be page-aligned and
       have that whole page to itself. */
    if (ftruncate(fd, (off_t)size) == 0)
        mapped = mmap(page, size, PROT_READ | PROT_WRITE, MAP_SHARED | (page ? MAP_FIXED : 0), fd, 0);
    close(fd);
    return mapped == MAP_FAILED ? NULL : (volatile int32_t *)mapped;
}
