/*
 * Turns a new /dev/shm file, named by process id, into one shared page.
 */
#define _GNU_SOURCE
#include "shared_memory.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

enum { PAGE_BYTES = 4096 };

volatile int32_t *map_shared_counter(void)
{
    char path[64];
    snprintf(path, sizeof path, "/dev/shm/tavrolin-bench-%ld", (long)getpid());
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd == -1)
        return NULL;
    unlink(path);
    void *page = MAP_FAILED;
    /* The new file is empty: ftruncate supplies the zeroed bytes, without which touching the page
       would raise SIGBUS. */
    if (ftruncate(fd, PAGE_BYTES) == 0)
        page = mmap(NULL, PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return page == MAP_FAILED ? NULL : (volatile int32_t *)page;
}
