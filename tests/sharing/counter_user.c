/* A program that uses the shared counter the way a test needs:
     counter-user increments THREADS COUNT: waits for a byte on stdin, then THREADS threads make COUNT
       increments each through IncSharedCounter; prints the value the last one returned.
     counter-user identity PATH: checks, as it starts and as it ends, that PATH names the object whose
       page it has mapped; prints "same INODE", or what differed.
     counter-user fork: makes one increment and forks; the parent ends at once, the child prints
       "ready", waits for the end of stdin, then prints GetSharedCounter.
     counter-user page-size: prints the page size that the process sees, for which the library sized
       the object. */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrolin.h"

static long increments_per_thread;

static void *make_increments(void *unused)
{
    (void)unused;
    for (long i = 0; i < increments_per_thread; i++)
        IncSharedCounter();
    return NULL;
}

static int increments(int threads, long count)
{
    increments_per_thread = count;
    char go;
    if (read(STDIN_FILENO, &go, 1) != 1) {
        fprintf(stderr, "counter-user: no start signal on stdin\n");
        return 1;
    }
    pthread_t thread[64];
    for (int i = 0; i < threads; i++) {
        if (pthread_create(&thread[i], NULL, make_increments, NULL) != 0) {
            fprintf(stderr, "counter-user: cannot start a thread\n");
            return 1;
        }
    }
    for (int i = 0; i < threads; i++)
        pthread_join(thread[i], NULL);
    printf("%" PRId32 "\n", GetSharedCounter());
    return 0;
}

/* The inode of the file mapped at sharedCounter's page, from /proc/self/maps; 0 if none. */
static unsigned long mapped_inode(void)
{
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == NULL)
        return 0;
    uintptr_t address = (uintptr_t)&sharedCounter;
    unsigned long inode = 0;
    char line[4096];
    while (fgets(line, sizeof line, maps) != NULL) {
        uintptr_t start, end;
        unsigned long found;
        if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %lu", &start, &end, &found) == 3 &&
            start <= address && address < end)
            inode = found;
    }
    fclose(maps);
    return inode;
}

static int check_identity(const char *path, const char *when)
{
    unsigned long mapped = mapped_inode();
    struct stat named;
    if (stat(path, &named) == -1) {
        printf("different %s: mapped inode %lu, %s: %s\n", when, mapped, path, strerror(errno));
        return 0;
    }
    if (mapped == 0 || mapped != (unsigned long)named.st_ino) {
        printf("different %s: mapped inode %lu, named inode %lu\n", when, mapped,
               (unsigned long)named.st_ino);
        return 0;
    }
    return 1;
}

static int identity(const char *path)
{
    if (!check_identity(path, "at start"))
        return 1;
    IncSharedCounter();
    if (!check_identity(path, "at end"))
        return 1;
    printf("same %lu\n", mapped_inode());
    return 0;
}

static int fork_and_leave(void)
{
    IncSharedCounter();
    fflush(stdout);
    pid_t child = fork();
    if (child == -1) {
        perror("counter-user: fork");
        return 1;
    }
    if (child > 0)
        return 0;
    printf("ready\n");
    fflush(stdout);
    char rest[64];
    while (read(STDIN_FILENO, rest, sizeof rest) > 0)
        continue;
    printf("%" PRId32 "\n", GetSharedCounter());
    return 0;
}

static int page_size(void)
{
    printf("%ld\n", sysconf(_SC_PAGESIZE));
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "increments") == 0 && atoi(argv[2]) >= 1 && atoi(argv[2]) <= 64)
        return increments(atoi(argv[2]), atol(argv[3]));
    if (argc == 3 && strcmp(argv[1], "identity") == 0)
        return identity(argv[2]);
    if (argc == 2 && strcmp(argv[1], "fork") == 0)
        return fork_and_leave();
    if (argc == 2 && strcmp(argv[1], "page-size") == 0)
        return page_size();
    fprintf(stderr, "usage: counter-user increments THREADS COUNT | identity PATH | fork | page-size\n");
    return 2;
}
