/* A program with an interval timer of its own, which loads the library while the timer runs:
     timer-load LIBRARY
   Starts a 2 ms interval timer (ITIMER_REAL, a SIGALRM handler with SA_RESTART), then loads LIBRARY
   with dlopen and makes one increment. Prints "attached VALUE after TICKS ticks" and "ready", waits
   for the end of stdin and exits normally with the timer still running, so that the library's
   waits, at start-up and when leaving, are cut short by the signals again and again. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

static volatile sig_atomic_t ticks;

static void count_tick(int signal_number)
{
    (void)signal_number;
    ticks++;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: timer-load LIBRARY\n");
        return 2;
    }
    struct sigaction action = {.sa_handler = count_tick, .sa_flags = SA_RESTART};
    sigemptyset(&action.sa_mask);
    struct itimerval every_2_ms = {.it_interval = {0, 2000}, .it_value = {0, 2000}};
    if (sigaction(SIGALRM, &action, NULL) == -1 || setitimer(ITIMER_REAL, &every_2_ms, NULL) == -1) {
        perror("timer-load: timer");
        return 1;
    }
    void *library = dlopen(argv[1], RTLD_NOW);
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
