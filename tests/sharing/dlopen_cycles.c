/* Loads and unloads the library again and again under a small limit of open files:
     dlopen-cycles LIBRARY CYCLES [forking]
   Each cycle makes one increment. Prints the first and the last value, the open descriptors before
   and after, whether the library is still mapped, and in how many cycles the increment or the
   unloading changed errno (set to EDOM before each); then "ready", and waits for the end of stdin,
   so that a test can look at the process while it no longer has the library. With forking, another
   thread forks all the while, each child ending at once with _exit, and the cycles go on until it has
   made at least MIN_CHILDREN; the line after the figures says "children N clean C", how many it
   made and how many ended with status 0.
     dlopen-cycles second-copy LIBRARY COPY
   Loads LIBRARY with RTLD_GLOBAL, then COPY, another file of the library, as a plugin that brings
   its own would; increments through one, the other, then the first, and prints the three values and
   sharedCounter as each copy has it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "open_descriptors.h"

enum { OPEN_FILES_LIMIT = 64, MIN_CHILDREN = 200 };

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

static volatile int cycling = 1;
static long children, clean_children;

static void *fork_while_cycling(void *unused)
{
    (void)unused;
    while (__atomic_load_n(&cycling, __ATOMIC_SEQ_CST)) {
        pid_t child = fork();
        if (child == 0)
            _exit(0);
        if (child == -1)
            continue;
        __atomic_add_fetch(&children, 1, __ATOMIC_SEQ_CST);
        int status;
        while (waitpid(child, &status, 0) == -1 && errno == EINTR)
            continue;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            clean_children++;
    }
    return NULL;
}

typedef int32_t (*counter_function)(void);

static counter_function function_of(void *library, const char *name)
{
    counter_function function;
    /* The POSIX way from a symbol's address to a function pointer. */
    *(void **)&function = dlsym(library, name);
    if (function == NULL) {
        fprintf(stderr, "dlopen-cycles: %s\n", dlerror());
        exit(1);
    }
    return function;
}

static int second_copy(const char *library, const char *copy)
{
    void *first = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
    if (first == NULL) {
        fprintf(stderr, "dlopen-cycles: %s\n", dlerror());
        return 1;
    }
    void *second = dlopen(copy, RTLD_NOW | RTLD_LOCAL);
    if (second == NULL || second == first) {
        fprintf(stderr, "dlopen-cycles: %s\n", second == NULL ? dlerror() : "the copy is the same library");
        return 1;
    }
    counter_function first_increment = function_of(first, "IncSharedCounter");
    counter_function second_increment = function_of(second, "IncSharedCounter");
    volatile int32_t *first_variable = dlsym(first, "sharedCounter");
    volatile int32_t *second_variable = dlsym(second, "sharedCounter");
    if (first_variable == NULL || second_variable == NULL || first_variable == second_variable) {
        fprintf(stderr, "dlopen-cycles: no sharedCounter of each copy's own\n");
        return 1;
    }
    int32_t a = first_increment();
    int32_t b = second_increment();
    int32_t c = first_increment();
    printf("%" PRId32 " %" PRId32 " %" PRId32 " variables %" PRId32 " %" PRId32 "\n", a, b, c,
           *first_variable, *second_variable);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "second-copy") == 0)
        return second_copy(argv[2], argv[3]);
    int forking = argc == 4 && strcmp(argv[3], "forking") == 0;
    if (argc != 3 && !forking) {
        fprintf(stderr, "usage: dlopen-cycles LIBRARY CYCLES [forking] | second-copy LIBRARY COPY\n");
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
    pthread_t forker;
    if (forking && pthread_create(&forker, NULL, fork_while_cycling, NULL) != 0) {
        fprintf(stderr, "dlopen-cycles: cannot start a thread\n");
        return 1;
    }
    for (long cycle = 0;
         cycle < cycles || (forking && __atomic_load_n(&children, __ATOMIC_SEQ_CST) < MIN_CHILDREN);
         cycle++) {
        void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (library == NULL) {
            fprintf(stderr, "dlopen-cycles: cycle %ld: %s\n", cycle + 1, dlerror());
            return 1;
        }
        int32_t (*increment)(void) = function_of(library, "IncSharedCounter");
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
    if (forking) {
        __atomic_store_n(&cycling, 0, __ATOMIC_SEQ_CST);
        pthread_join(forker, NULL);
    }
    printf("first %" PRId32 " last %" PRId32 " descriptors before %d after %d mapped %d errno changed %ld\n",
           first, last, before, open_descriptors(), is_mapped(argv[1]), errno_changed);
    if (forking)
        printf("children %ld clean %ld\n", children, clean_children);
    printf("ready\n");
    fflush(stdout);
    char rest[64];
    while (read(STDIN_FILENO, rest, sizeof rest) > 0)
        continue;
    return 0;
}
