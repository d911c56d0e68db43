/* A program with an interval timer of its own, which loads the library while the timer runs:
     timer-load [--step-wall-clock] LIBRARY
   Starts a 2 ms interval timer (ITIMER_REAL, a SIGALRM handler with SA_RESTART), then loads LIBRARY
   with dlopen and makes one increment. Prints "attached VALUE after TICKS ticks" and "ready", waits
   for the end of stdin and exits normally with the timer still running, so that the library's
   waits, at start-up and when leaving, are cut short by the signals again and again.
   --step-wall-clock: the wall clock, as clock_gettime, gettimeofday and time give it to the library
   (which finds them in this program first), steps an hour forward at every reading, as NTP, a resume
   or date -s steps it; the monotonic clock is left as it is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t ticks;

static int step_wall_clock;
static long wall_clock_steps;

static int is_wall_clock(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

int clock_gettime(clockid_t clock, struct timespec *now)
{
    static int (*real_clock_gettime)(clockid_t, struct timespec *);
    if (real_clock_gettime == NULL)
        *(void **)&real_clock_gettime = dlsym(RTLD_NEXT, "clock_gettime");
    int result = real_clock_gettime(clock, now);
    if (result == 0 && step_wall_clock && is_wall_clock(clock))
        now->tv_sec += (time_t)(3600 * ++wall_clock_steps);
    return result;
}

int gettimeofday(struct timeval *restrict now, void *restrict zone)
{
    (void)zone;
    struct timespec wall;
    if (clock_gettime(CLOCK_REALTIME, &wall) == -1)
        return -1;
    now->tv_sec = wall.tv_sec;
    now->tv_usec = (suseconds_t)(wall.tv_nsec / 1000);
    return 0;
}

time_t time(time_t *now)
{
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    if (now != NULL)
        *now = wall.tv_sec;
    return wall.tv_sec;
}

static void count_tick(int signal_number)
{
    (void)signal_number;
    ticks++;
}

int main(int argc, char **argv)
{
    step_wall_clock = argc == 3 && strcmp(argv[1], "--step-wall-clock") == 0;
    if (argc != 2 + step_wall_clock) {
        fprintf(stderr, "usage: timer-load [--step-wall-clock] LIBRARY\n");
        return 2;
    }
    const char *library_path = argv[argc - 1];
    struct sigaction action = {.sa_handler = count_tick, .sa_flags = SA_RESTART};
    sigemptyset(&action.sa_mask);
    struct itimerval every_2_ms = {.it_interval = {0, 2000}, .it_value = {0, 2000}};
    if (sigaction(SIGALRM, &action, NULL) == -1 || setitimer(ITIMER_REAL, &every_2_ms, NULL) == -1) {
        perror("timer-load: timer");
        return 1;
    }
    void *library = dlopen(library_path, RTLD_NOW);
    if (library == NULL) {
        fprintf(stderr, "timer-load: %s\n", dlerror());
        return 1;
    }
    int32_t (*increment)(void);
    /* The POSIX way from a symbol's address to a function pointer. */
    *(void **)&increment = dlsym(library, "IncSharedCounter");
    if (increment == NULL) {
        fprintf(stderr, "timer-load: %s\n", dlerror());
        return 1;
    }
    printf("attached %" PRId32 " after %ld ticks\nready\n", increment(), (long)ticks);
    fflush(stdout);
    char rest[64];
    for (;;) {
        ssize_t got = read(STDIN_FILENO, rest, sizeof rest);
        if (got == 0 || (got == -1 && errno != EINTR))
            break;
    }
    return 0;
}
