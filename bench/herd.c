/* Starts COUNT runs of PROGRAM at once and holds them all at their prompt, then lets them all go at
   once. The forked children wait on a start pipe and exec together when it closes: that close is the
   herd's release. Every run's standard input is one shared pipe, closed once each run has written
   its prompt or ended, so that all read end of input together. Their standard output is one shared
   pipe, all of which is kept in the file DIR/stdout: a run writes its report and prompt in one write
   of less than PIPE_BUF bytes, so the reports do not interleave, and counting prompts in it counts
   the runs that reached theirs; each prompt is timed as the read that brings it returns. Each run's
   standard error goes to the file DIR/INDEX.

   With SINGLE_RUNS, once the herd is at its prompt (COUNT may be 0), PROGRAM is run that many times
   on its own beside it, one after the other, each with standard input at end of input (/dev/null)
   and standard output a pipe read to its end, its standard error appended to DIR/single; then the
   herd is let go.

   Prints one line per run, "INDEX EXIT_STATUS" (128 + the signal for a run ended by one, -1 for one
   the guard had to kill); one per prompt, "arrival NANOSECONDS" (from the release, in the order they
   arrived); "prompts COUNT"; and with SINGLE_RUNS one per single run, "single NANOSECONDS EXIT_STATUS
   OUTPUT_BYTES", timed from its spawn to its reaped exit. Exit status 0 unless the herd could not be
   started or a single run could not be made.

   Usage: herd COUNT DIR PROGRAM [SINGLE_RUNS] */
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

enum { MAX_RUNS = 100000, MAX_SINGLE_RUNS = 10000, GUARD_SECONDS = 120 };

extern char **environ;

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

/* What the herd has written so far, and when each prompt arrived. */
struct herd_output {
    int fd;
    int kept; /* DIR/stdout */
    char carry[sizeof prompt];
    size_t carried;
    long prompts;
    long long *arrivals; /* nanoseconds from the release, one per prompt, up to max_arrivals */
    long max_arrivals;
    double released_at;
};

/* Reads what has arrived, keeps it, and counts and times the prompts in it, carrying over the tail
   that may hold the start of one. 0 when nothing more is there for now (or at the end), -1 on an
   error. */
static int read_output(struct herd_output *herd)
{
    char buffer[65536 + sizeof prompt];
    memcpy(buffer, herd->carry, herd->carried);
    ssize_t got = read(herd->fd, buffer + herd->carried, 65536);
    if (got <= 0)
        return got == 0 || errno == EINTR || errno == EAGAIN ? 0 : -1;
    const long long arrived = (long long)((seconds_now() - herd->released_at) * 1e9);
    if (write(herd->kept, buffer + herd->carried, (size_t)got) != got)
        return -1;
    size_t length = herd->carried + (size_t)got;
    const char *at = buffer;
    const char *end = buffer + length;
    while ((at = memmem(at, (size_t)(end - at), prompt, sizeof prompt - 1)) != NULL) {
        if (herd->prompts < herd->max_arrivals)
            herd->arrivals[herd->prompts] = arrived;
        ++herd->prompts;
        at += sizeof prompt - 1;
    }
    herd->carried = length < sizeof prompt - 2 ? length : sizeof prompt - 2;
    memmove(herd->carry, end - herd->carried, herd->carried);
    return 1;
}

/* Reaps the runs that have ended; returns how many. */
static long reap_ended(pid_t *children, int *statuses, long count)
{
    long reaped = 0;
    pid_t child;
    int status;
    while ((child = waitpid(-1, &status, WNOHANG)) > 0) {
        for (long i = 0; i < count; ++i)
            if (children[i] == child) {
                statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                children[i] = 0;
            }
        ++reaped;
    }
    return reaped;
}

/* One run of program on its own, as run-timer times it. */
static int time_single_run(char *program, const char *dir)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/single", dir);
    struct timed_run run;
    if (time_run(program, environ, path, &run) == -1)
        return -1;
    printf("single %lld %d %ld\n", run.elapsed_ns, run.status, run.output_bytes);
    return 0;
}

static int time_single_runs(char *program, const char *dir, long runs)
{
    for (long i = 0; i < runs; ++i)
        if (time_single_run(program, dir) == -1) {
            fprintf(stderr, "herd: %s: %s\n", program, strerror(errno));
            return -1;
        }
    return 0;
}

static int usage(void)
{
    fprintf(stderr,
            "usage: herd COUNT DIR PROGRAM [SINGLE_RUNS] (COUNT 0 to %d, 0 only with SINGLE_RUNS; "
            "SINGLE_RUNS 1 to %d)\n",
            MAX_RUNS, MAX_SINGLE_RUNS);
    return 2;
}

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5)
        return usage();
    long count = strcmp(argv[1], "0") == 0 ? 0 : parse_count(argv[1], MAX_RUNS);
    long single_runs = argc == 5 ? parse_count(argv[4], MAX_SINGLE_RUNS) : 0;
    if (count < 0 || single_runs < 0 || (count == 0 && single_runs == 0))
        return usage();
    char path[4096];
    snprintf(path, sizeof path, "%s/stdout", argv[2]);
    pid_t *children = calloc((size_t)count + 1, sizeof *children);
    int *statuses = calloc((size_t)count + 1, sizeof *statuses);
    struct herd_output herd = {.max_arrivals = count,
                               .arrivals = calloc((size_t)count + 1, sizeof(long long))};
    int start[2], input[2], output[2];
    if (children == NULL || statuses == NULL || herd.arrivals == NULL || pipe2(start, O_CLOEXEC) == -1 ||
        pipe2(input, O_CLOEXEC) == -1 || pipe2(output, O_CLOEXEC) == -1 ||
        fcntl(output[0], F_SETFL, O_NONBLOCK) == -1 ||
        (herd.kept = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) == -1) {
        fprintf(stderr, "herd: %s\n", strerror(errno));
        return 1;
    }
    herd.fd = output[0];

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
    herd.released_at = seconds_now();
    close(start[1]);

    const double deadline = seconds_now() + GUARD_SECONDS;
    long ended = 0;
    int released = 0;
    int singles_failed = 0;
    while (ended < count || !released) {
        struct pollfd readable = {.fd = output[0], .events = POLLIN};
        poll(&readable, 1, count > 0 ? 20 : 0);
        while (read_output(&herd) > 0)
            ;
        ended += reap_ended(children, statuses, count);
        if (!released && (herd.prompts + ended >= count || seconds_now() > deadline)) {
            singles_failed = time_single_runs(argv[3], argv[2], single_runs) == -1;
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
    /* Whatever is left in the pipe once all have ended. */
    while (read_output(&herd) > 0)
        ;
    for (long i = 0; i < count; ++i)
        printf("%ld %d\n", i, statuses[i]);
    for (long i = 0; i < herd.prompts && i < herd.max_arrivals; ++i)
        printf("arrival %lld\n", herd.arrivals[i]);
    printf("prompts %ld\n", herd.prompts);
    return singles_failed;
}
