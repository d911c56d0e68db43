/* Runs programs one after the other, in turn, each with standard input at end of input (/dev/null)
   and standard output a pipe that is read to its end. For every run it prints one line:
   "GROUP NANOSECONDS MAX_RSS_KIB EXIT_STATUS OUTPUT_BYTES", the time taken from the spawn to the
   reaped exit.

   Usage: run-timer RUNS -- [NAME=VALUE...] PROGRAM [-- [NAME=VALUE...] PROGRAM...]
   The NAME=VALUE words are added to the environment of that program only. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
    int output[2];
    if (pipe2(output, O_CLOEXEC) == -1)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);

    char *arguments[] = {program->path, NULL};
    pid_t child;
    const double start = seconds_now();
    int spawn_error = posix_spawn(&child, program->path, &actions, NULL, arguments, program->environment);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (spawn_error != 0) {
        close(output[0]);
        errno = spawn_error;
        return -1;
    }

    char buffer[4096];
    long output_bytes = 0;
    ssize_t got;
    while ((got = read(output[0], buffer, sizeof buffer)) > 0 || (got == -1 && errno == EINTR))
        if (got > 0)
            output_bytes += got;
    int status;
    struct rusage usage;
    pid_t reaped;
    while ((reaped = wait4(child, &status, 0, &usage)) == -1 && errno == EINTR)
        ;
    const long long elapsed = (long long)((seconds_now() - start) * 1e9);
    close(output[0]);
    if (reaped == -1)
        return -1;

    printf("%d %lld %ld %d %ld\n", group, elapsed, usage.ru_maxrss,
           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output_bytes);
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
