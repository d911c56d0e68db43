/* Runs programs one after the other, in turn, each with standard input at end of input (/dev/null)
   and standard output a pipe that is read to its end. For every run it prints one line:
   "GROUP NANOSECONDS MAX_RSS_KIB EXIT_STATUS OUTPUT_BYTES", the time taken from the spawn to the
   reaped exit.

   Usage: run-timer RUNS -- [NAME=VALUE...] PROGRAM [-- [NAME=VALUE...] PROGRAM...]
   The NAME=VALUE words are added to the environment of that program only. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "bench_util.h"

extern char **environ;

enum { MAX_GROUPS = 32, MAX_ADDED = 8, MAX_INHERITED = 256 };

struct program {
    char *path;
    char *environment[MAX_ADDED + MAX_INHERITED + 1];
};

static int time_one_run(const struct program *program, int group)
{
    struct timed_run run;
    if (time_run(program->path, program->environment, NULL, &run) == -1)
        return -1;
    printf("%d %lld %ld %d %ld\n", group, run.elapsed_ns, run.max_rss_kib, run.status, run.output_bytes);
    return 0;
}

static int usage(void)
{
    fprintf(stderr, "usage: run-timer RUNS -- [NAME=VALUE...] PROGRAM [-- [NAME=VALUE...] PROGRAM...]\n");
    return 2;
}

int main(int argc, char **argv)
{
    static struct program programs[MAX_GROUPS];
    int groups = 0;
    size_t inherited = 0;
    while (environ[inherited] != NULL)
        ++inherited;
    long runs = argc > 1 ? parse_count(argv[1], 1000000) : -1;
    if (runs <= 0 || inherited > MAX_INHERITED || argc < 3)
        return usage();

    for (int i = 2; i < argc;) {
        if (strcmp(argv[i], "--") != 0 || groups == MAX_GROUPS)
            return usage();
        struct program *program = &programs[groups++];
        int added = 0;
        for (++i; i < argc && added < MAX_ADDED && strchr(argv[i], '=') != NULL; ++i)
            program->environment[added++] = argv[i];
        if (i == argc || strcmp(argv[i], "--") == 0)
            return usage();
        program->path = argv[i++];
        memcpy(&program->environment[added], environ, (inherited + 1) * sizeof *environ);
    }

    for (long run = 0; run < runs; ++run)
        for (int g = 0; g < groups; ++g)
            if (time_one_run(&programs[g], g) == -1) {
                fprintf(stderr, "run-timer: %s: %s\n", programs[g].path, strerror(errno));
                return 1;
            }
    return 0;
}
