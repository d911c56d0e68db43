/* Starts COUNT runs of PROGRAM at once and holds them all at their prompt, then lets them all go at
   once. The forked children wait on a start pipe and exec together when it closes. Every run's
   standard input is one shared pipe, closed once each run has written its prompt or ended, so that
   all read end of input together. Their standard output is one shared pipe: a run writes its prompt
   in one write of less than PIPE_BUF bytes, so counting prompts in it counts the runs that reached
   theirs. Each run's standard error goes to the file DIR/INDEX.

   Prints one line per run, "INDEX EXIT_STATUS" (128 + the signal for a run ended by one, -1 for one
   the guard had to kill), then "prompts COUNT". Exit status 0 unless the herd could not be started.

   Usage: herd COUNT DIR PROGRAM */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_util.h"

enum { MAX_RUNS = 100000, GUARD_SECONDS = 120 };

static const char prompt[] = "afslutter - tast tegn og retur ";

static void start_child(long index, const char *dir, const int start[2], const int input[2],
                        const int output[2], char *program)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%ld", dir, index);
    int error_file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char ignored;
    if (error_file == -1 || dup2(input[0], STDIN_FILENO) == -1 || dup2(output[1], STDOUT_FILENO) == -1 ||
        dup2(error_file, STDERR_FILENO) == -1)
        _exit(126);
    close(error_file);
    /* The pipes themselves are close-on-exec; the write end of the start pipe must go now, or the
       read below would never see its end. */
    close(start[1]);
    if (read(start[0], &ignored, 1) != 0)
        _exit(126);
    char *arguments[] = {program, NULL};
    execv(program, arguments);
    _exit(127);
}

/* Counts the prompts in what arrived, carrying over the tail that may hold the start of one. */
static long count_prompts(int fd, char *carry, size_t *carried)
{
    char buffer[65536 + sizeof prompt];
    memcpy(buffer, carry, *carried);
    ssize_t got = read(fd, buffer + *carried, 65536);
    if (got <= 0)
        return got == 0 || errno == EINTR || errno == EAGAIN ? 0 : -1;
    size_t length = *carried + (size_t)got;
    long found = 0;
    const char *at = buffer;
    const char *end = buffer + length;
    while ((at = memmem(at, (size_t)(end - at), prompt, sizeof prompt - 1)) != NULL) {
        ++found;
        at += sizeof prompt - 1;
    }
    *carried = length < sizeof prompt - 2 ? length : sizeof prompt - 2;
    memmove(carry, end - *carried, *carried);
    return found;
}

int main(int argc, char **argv)
{
    long count = argc == 4 ? parse_count(argv[1], MAX_RUNS) : -1;
    if (count < 0) {
        fprintf(stderr, "usage: herd COUNT DIR PROGRAM (COUNT 1 to %d)\n", MAX_RUNS);
        return 2;
    }
    pid_t *children = calloc((size_t)count, sizeof *children);
    int *statuses = calloc((size_t)count, sizeof *statuses);
    int start[2], input[2], output[2];
    if (children == NULL || statuses == NULL || pipe2(start, O_CLOEXEC) == -1 ||
        pipe2(input, O_CLOEXEC) == -1 || pipe2(output, O_CLOEXEC) == -1 ||
        fcntl(output[0], F_SETFL, O_NONBLOCK) == -1) {
        fprintf(stderr, "herd: %s\n", strerror(errno));
        return 1;
    }

    for (long i = 0; i < count; ++i) {
        children[i] = fork();
        if (children[i] == -1) {
            fprintf(stderr, "herd: fork of run %ld: %s\n", i + 1, strerror(errno));
            for (long j = 0; j < i; ++j)
                kill(children[j], SIGKILL);
            while (wait(NULL) > 0)
                ;
            return 1;
        }
        if (children[i] == 0)
            start_child(i, argv[2], start, input, output, argv[3]);
    }
    close(start[0]);
    close(input[0]);
    close(output[1]);
    close(start[1]);

    const double deadline = seconds_now() + GUARD_SECONDS;
    char carry[sizeof prompt];
    size_t carried = 0;
    long prompts = 0;
    long ended = 0;
    int released = 0;
    while (ended < count) {
        struct pollfd readable = {.fd = output[0], .events = POLLIN};
        poll(&readable, 1, 20);
        long found;
        while ((found = count_prompts(output[0], carry, &carried)) > 0)
            prompts += found;
        pid_t child;
        int status;
        while ((child = waitpid(-1, &status, WNOHANG)) > 0) {
            for (long i = 0; i < count; ++i)
                if (children[i] == child) {
                    statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    children[i] = 0;
                }
            ++ended;
        }
        if (!released && (prompts + ended >= count || seconds_now() > deadline)) {
            close(input[1]);
            released = 1;
        }
        if (released && seconds_now() > deadline + 10) {
            for (long i = 0; i < count; ++i)
                if (children[i] != 0) {
                    kill(children[i], SIGKILL);
                    statuses[i] = -1;
                }
            while (wait(NULL) > 0)
                ;
            break;
        }
    }
    for (long i = 0; i < count; ++i)
        printf("%ld %d\n", i, statuses[i]);
    printf("prompts %ld\n", prompts);
    return 0;
}
