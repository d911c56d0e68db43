/* Loads and unloads the library again and again under a small limit of open files:
     dlopen-cycles LIBRARY CYCLES
   Each cycle makes one increment. Prints the first and the last value, the open descriptors before
   and after, whether the library is still mapped, and in how many cycles the increment or the
   unloading changed errno (set to EDOM before each); then "ready", and waits for the end of stdin,
   so that a test can look at the process while it no longer has the library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "open_descriptors.h"

enum { OPEN_FILES_LIMIT = 64 };

static int is_mapped(const char *library)
{
    const char *name = strrchr(library, '/') ? strrchr(library, '/') + 1 : library;
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == NULL)
        return -1;
    int found = 0;
    char line[4096];
    while (!found && fgets(line, sizeof line, maps) != NULL)
        found = strstr(line, name) != NULL;
    fclose(maps);
    return found;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: dlopen-cycles LIBRARY CYCLES\n");
        return 2;
    }
    struct rlimit limit = {.rlim_cur = OPEN_FILES_LIMIT, .rlim_max = OPEN_FILES_LIMIT};
    if (setrlimit(RLIMIT_NOFILE, &limit) == -1) {
        perror("dlopen-cycles: setrlimit");
        return 1;
    }
    long cycles = atol(argv[2]);
    int before = open_descriptors();
    int32_t first = 0, last = 0;
    long errno_changed = 0;
    for (long cycle = 0; cycle < cycles; cycle++) {
        void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (library == NULL) {
            fprintf(stderr, "dlopen-cycles: cycle %ld: %s\n", cycle + 1, dlerror());
            return 1;
        }
        int32_t (*increment)(void);
        /* The POSIX way from a symbol's address to a function pointer. */
        *(void **)&increment = dlsym(library, "IncSharedCounter");
        if (increment == NULL) {
            fprintf(stderr, "dlopen-cycles: %s\n", dlerror());
            return 1;
        }
        errno = EDOM;
        last = increment();
        if (cycle == 0)
            first = last;
        int closed = dlclose(library);
        if (errno != EDOM)
            errno_changed++;
        if (closed != 0) {
            fprintf(stderr, "dlopen-cycles: dlclose: %s\n", dlerror());
            return 1;
        }
    }
    printf("first %" PRId32 " last %" PRId32
           " descriptors before %d after %d mapped %d errno changed %ld\nready\n",
           first, last, before, open_descriptors(), is_mapped(argv[1]), errno_changed);
    fflush(stdout);
    char rest[64];
    while (read(STDIN_FILENO, rest, sizeof rest) > 0)
        continue;
    return 0;
}
