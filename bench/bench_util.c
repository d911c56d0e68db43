#define _GNU_SOURCE
#include "bench_util.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

int time_run(char *program, char *const environment[], const char *stderr_path, struct timed_run *run)
{
    int output[2];
    if (pipe2(output, O_CLOEXEC) == -1)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    if (stderr_path != NULL)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path, O_WRONLY | O_CREAT | O_APPEND,
                                         0600);

    char *arguments[] = {program, NULL};
    pid_t child;
    const double start = seconds_now();
    int spawn_error = posix_spawn(&child, program, &actions, NULL, arguments, environment);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (spawn_error != 0) {
        close(output[0]);
        errno = spawn_error;
        return -1;
    }

    char buffer[4096];
    run->output_bytes = 0;
    ssize_t got;
    while ((got = read(output[0], buffer, sizeof buffer)) > 0 || (got == -1 && errno == EINTR))
        if (got > 0)
            run->output_bytes += got;
    int status;
    struct rusage usage;
    pid_t reaped;
    while ((reaped = wait4(child, &status, 0, &usage)) == -1 && errno == EINTR)
        ;
    run->elapsed_ns = (long long)((seconds_now() - start) * 1e9);
    close(output[0]);
    if (reaped == -1)
        return -1;
    run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run->max_rss_kib = usage.ru_maxrss;
    return 0;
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
