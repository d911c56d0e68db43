/* Several processes increment one shared counter at once: either through IncSharedCounter or with
   a bare atomic increment on a page of /dev/shm mapped MAP_SHARED. Prints the total increments per
   second, from the moment all are released to the moment the last has finished.

   Usage: counter-contention library|bare PROCESSES INCREMENTS_PER_PROCESS */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_util.h"
#include "tavrolin.h"

enum { MAX_PROCESSES = 256 };

/* Process p runs on the p-th CPU this process may use (round robin), so that both kinds of run use
   the same CPUs: how far a cache line travels between them decides the cost of an increment. */
static void pin_to_cpu(long p)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == -1)
        return;
    int wanted = (int)(p % CPU_COUNT(&allowed));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed) && wanted-- == 0) {
            CPU_ZERO(&allowed);
            CPU_SET(cpu, &allowed);
            sched_setaffinity(0, sizeof allowed, &allowed);
            return;
        }
    }
}

/* Both loops take the new value, so that both make the same read-modify-write (lock xadd on x86). */
static inline void keep(int32_t value)
{
    __asm__ __volatile__("" : : "r"(value));
}

int main(int argc, char **argv)
{
    long processes = argc == 4 ? parse_count(argv[2], MAX_PROCESSES) : -1;
    long increments = argc == 4 ? parse_count(argv[3], 100000000) : -1;
    int use_library = argc == 4 && strcmp(argv[1], "library") == 0;
    if (processes < 0 || increments < 0 || (!use_library && strcmp(argv[1], "bare") != 0)) {
        fprintf(stderr, "usage: counter-contention library|bare PROCESSES INCREMENTS_PER_PROCESS\n");
        return 2;
    }

    volatile int32_t *counter = use_library ? &sharedCounter : map_shared_counter(NULL);
    if (counter == NULL) {
        fprintf(stderr, "counter-contention: cannot map shared memory: %s\n", strerror(errno));
        return 1;
    }
    const int32_t before = *counter;

    /* Children block reading the start pipe; closing its write end releases them all at once. */
    int start_pipe[2];
    if (pipe(start_pipe) == -1) {
        fprintf(stderr, "counter-contention: pipe: %s\n", strerror(errno));
        return 1;
    }
    for (long p = 0; p < processes; ++p) {
        pid_t child = fork();
        if (child == -1) {
            fprintf(stderr, "counter-contention: fork: %s\n", strerror(errno));
            return 1;
        }
        if (child == 0) {
            char ignored;
            close(start_pipe[1]);
            pin_to_cpu(p);
            if (read(start_pipe[0], &ignored, 1) != 0)
                _exit(1);
            if (use_library) {
                for (long i = 0; i < increments; ++i)
                    keep(IncSharedCounter());
            } else {
                for (long i = 0; i < increments; ++i)
                    keep(__atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST));
            }
            _exit(0);
        }
    }
    close(start_pipe[0]);

    const double start = seconds_now();
    close(start_pipe[1]);
    int failed = 0;
    for (long p = 0; p < processes; ++p) {
        int status;
        if (wait(&status) == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = 1;
    }
    const double elapsed = seconds_now() - start;

    /* Every increment must have landed; the counter wraps, so compare modulo 2^32. */
    const long total = processes * increments;
    const uint32_t grown = (uint32_t)*counter - (uint32_t)before;
    if (failed || grown != (uint32_t)total) {
        fprintf(stderr, "counter-contention: %ld increments made, the counter grew by %lu\n", total,
                (unsigned long)grown);
        return 1;
    }
    printf("%s %ld %ld %.9f %.0f\n", use_library ? "library" : "bare", processes, total, elapsed,
           (double)total / elapsed);
    return 0;
}
