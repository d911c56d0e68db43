/* A program that uses the shared counter the way a test needs:
     counter-user increments THREADS COUNT: waits for a byte on stdin, then THREADS threads make COUNT
       increments each through IncSharedCounter; prints the value the last one returned.
     counter-user identity PATH: checks, as it starts and as it ends, that PATH names the object whose
       page it has mapped; prints "same INODE", or what differed.
     counter-user fork [held]: makes one increment and forks; the parent ends at once, the child prints
       "ready", waits for the end of stdin, then prints GetSharedCounter. Held, the parent first waits
       until its child has come out of fork (a SIGUSR1 from it), then stops itself (SIGSTOP), and ends
       once it is continued.
     counter-user non-shared THREADS COUNT: THREADS threads make COUNT calls each of
       IncNonSharedCounter; prints how many the counter holds.
     counter-user thread-forks THREADS FORKS [PROGRAM ARG...]: THREADS threads fork FORKS children
       each, all at once. Each child makes one increment, prints "ready" and waits for the end of
       stdin, or, with PROGRAM, executes it instead. The parent prints "children N descriptors before
       B after A" (its open descriptors before and after the forks) and ends, leaving the children.
     counter-user wait: makes one increment, prints "ready" and waits for the end of stdin.
     counter-user unhandled-fork: makes one increment, then a child without the fork handlers
       (_Fork) that makes one and exits normally; prints "child ended STATUS" and "ready", waits for
       the end of stdin, then prints GetSharedCounter.
     counter-user close-all PATH [FILE [fork]]: fails if one of its descriptors leads to PATH (the
       library keeps none); makes one increment and writes lines to stdout that only exit flushes, then
       closes every descriptor above 2, as daemons do. With FILE, opens it at the lowest free number N,
       one that the library used while it attached, prints "FILE at N" and, with fork, forks: the
       child prints whether N still leads to FILE. Then exits normally.
     counter-user page-size: prints the page size that the process sees, for which the library sized
       the object.
     counter-user errno: prints errno as main found it.
     counter-user signal-forks FORKS: single-threaded; makes FORKS children from its main line while
       an interval timer's handler makes one more at each tick, so that some ticks come while the
       main line is inside fork (ticks at twice the time that one of 10 forks before took; at most
       FORKS children of the handler). Each child makes one increment and ends with _exit. Prints
       "children N counter C": the children ended with status 0, and the counter after them.
     counter-user unhandled-fork new-pid-namespace: as unhandled-fork, but the child is the first
       process of a new pid namespace (unshare), and so has pid 1 there: run it as pid 1 of a pid
       namespace of its own, and the child has the pid of its parent.
     counter-user chroot-forks DIR N: makes one increment, changes its root to DIR, then forks N
       children that do as wait does; prints "children N" and ends, leaving them.
     counter-user seteuid-forks UID N: the same, changing its effective user to UID instead of its
       root. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "open_descriptors.h"
#include "tavrolin.h"

enum { MAX_THREADS = 64 };

static long increments_per_thread;

static void wait_for_end_of_stdin(void)
{
    char rest[64];
    for (;;) {
        ssize_t got = read(STDIN_FILENO, rest, sizeof rest);
        if (got == 0 || (got == -1 && errno != EINTR))
            return;
    }
}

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
    pthread_t thread[MAX_THREADS];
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

static int fork_and_leave(int held)
{
    IncSharedCounter();
    fflush(stdout);
    /* Blocked before the fork, so that the child's signal waits for the parent's sigwait. */
    sigset_t child_out, previous;
    sigemptyset(&child_out);
    sigaddset(&child_out, SIGUSR1);
    if (held && sigprocmask(SIG_BLOCK, &child_out, &previous) == -1) {
        perror("counter-user: sigprocmask");
        return 1;
    }
    pid_t child = fork();
    if (child == -1) {
        perror("counter-user: fork");
        return 1;
    }
    if (child > 0) {
        int got;
        if (held && (sigwait(&child_out, &got) != 0 || raise(SIGSTOP) != 0)) {
            fprintf(stderr, "counter-user: cannot wait for the child, or stop\n");
            return 1;
        }
        return 0;
    }
    if (held && (kill(getppid(), SIGUSR1) == -1 || sigprocmask(SIG_SETMASK, &previous, NULL) == -1)) {
        perror("counter-user: a signal to the parent");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    wait_for_end_of_stdin();
    printf("%" PRId32 "\n", GetSharedCounter());
    return 0;
}

static void *make_non_shared_increments(void *unused)
{
    (void)unused;
    for (long i = 0; i < increments_per_thread; i++)
        IncNonSharedCounter();
    return NULL;
}

static int non_shared(int threads, long count)
{
    increments_per_thread = count;
    pthread_t thread[MAX_THREADS];
    for (int i = 0; i < threads; i++) {
        if (pthread_create(&thread[i], NULL, make_non_shared_increments, NULL) != 0) {
            fprintf(stderr, "counter-user: cannot start a thread\n");
            return 1;
        }
    }
    for (int i = 0; i < threads; i++)
        pthread_join(thread[i], NULL);
    printf("%" PRId32 "\n", IncNonSharedCounter() - 1);
    return 0;
}

static int wait_as_user(void)
{
    IncSharedCounter();
    /* One write, not stdio: a child of a process with threads may find a stdio lock held. */
    static const char ready[] = "ready\n";
    if (write(STDOUT_FILENO, ready, sizeof ready - 1) != (ssize_t)(sizeof ready - 1))
        return 1;
    wait_for_end_of_stdin();
    return 0;
}

static long forks_per_thread;
static char **children_program;

static void *make_children(void *unused)
{
    (void)unused;
    for (long i = 0; i < forks_per_thread; i++) {
        pid_t child = fork();
        if (child == -1) {
            perror("counter-user: fork");
            exit(1);
        }
        if (child > 0)
            continue;
        if (children_program != NULL) {
            execvp(children_program[0], children_program);
            perror("counter-user: exec");
            _exit(127);
        }
        exit(wait_as_user());
    }
    return NULL;
}

static int thread_forks(int threads, long forks, char **program)
{
    forks_per_thread = forks;
    children_program = program;
    int before = open_descriptors();
    pthread_t thread[MAX_THREADS];
    for (int i = 0; i < threads; i++) {
        if (pthread_create(&thread[i], NULL, make_children, NULL) != 0) {
            fprintf(stderr, "counter-user: cannot start a thread\n");
            return 1;
        }
    }
    for (int i = 0; i < threads; i++)
        pthread_join(thread[i], NULL);
    printf("children %ld descriptors before %d after %d\n", threads * forks, before, open_descriptors());
    return 0;
}

/* A child made without running the fork handlers, as _Fork or a raw clone makes one. */
static pid_t fork_without_handlers(void)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return _Fork();
#else
    return (pid_t)syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
#endif
}

static int unhandled_fork(int new_pid_namespace)
{
    IncSharedCounter();
    fflush(stdout);
    if (new_pid_namespace && unshare(CLONE_NEWPID) == -1) {
        perror("counter-user: unshare(CLONE_NEWPID)");
        return 1;
    }
    pid_t child = fork_without_handlers();
    if (child == -1) {
        perror("counter-user: _Fork");
        return 1;
    }
    if (child == 0) {
        IncSharedCounter();
        exit(0);
    }
    int status;
    if (waitpid(child, &status, 0) == -1) {
        perror("counter-user: waitpid");
        return 1;
    }
    printf("child ended %d\nready\n", status);
    fflush(stdout);
    wait_for_end_of_stdin();
    printf("%" PRId32 "\n", GetSharedCounter());
    return 0;
}

/* The descriptor of this process that PATH's file is open on. */
static int descriptor_of(const char *path)
{
    struct stat wanted;
    if (stat(path, &wanted) == -1)
        return -1;
    for (int fd = STDERR_FILENO + 1; fd < 1024; fd++) {
        struct stat status;
        if (fstat(fd, &status) == 0 && status.st_dev == wanted.st_dev && status.st_ino == wanted.st_ino)
            return fd;
    }
    return -1;
}

/* closefrom(3), which glibc has since 2.34 and musl does not. */
static void close_above_standard_streams(void)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    closefrom(STDERR_FILENO + 1);
#else
    DIR *folder = opendir("/proc/self/fd");
    if (folder == NULL)
        return;
    for (struct dirent *entry; (entry = readdir(folder)) != NULL;) {
        int fd = atoi(entry->d_name);
        if (fd > STDERR_FILENO && fd != dirfd(folder))
            close(fd);
    }
    closedir(folder);
#endif
}

static int close_all(const char *path, const char *file, int with_fork)
{
    int object_fd = descriptor_of(path);
    if (object_fd != -1) {
        fprintf(stderr, "counter-user: descriptor %d leads to %s\n", object_fd, path);
        return 1;
    }
    printf("%" PRId32 "\n", IncSharedCounter());
    for (int line = 0; line < 20; line++)
        printf("line %d, written only when exit flushes stdout\n", line);
    close_above_standard_streams();
    if (file == NULL)
        return 0;
    int fd = open(file, O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        perror("counter-user: a file of its own");
        return 1;
    }
    printf("%s at %d\n", file, fd);
    if (!with_fork)
        return 0;
    fflush(stdout);
    pid_t child = fork();
    if (child == -1) {
        perror("counter-user: fork");
        return 1;
    }
    if (child == 0) {
        struct stat kept, named;
        int same = fstat(fd, &kept) == 0 && stat(file, &named) == 0 && kept.st_dev == named.st_dev &&
                   kept.st_ino == named.st_ino;
        printf("child: %d %s\n", fd, same ? "still leads to the file" : "no longer leads to the file");
        exit(0);
    }
    int status;
    waitpid(child, &status, 0);
    return 0;
}

static volatile sig_atomic_t handler_children, handler_failures, handler_limit;

/* A child that makes one increment and ends; returns whether the fork succeeded. */
static int fork_incrementing_child(void)
{
    pid_t child = fork();
    if (child == 0) {
        IncSharedCounter();
        _exit(0);
    }
    return child > 0;
}

static void fork_at_tick(int signal_number)
{
    (void)signal_number;
    if (handler_children >= handler_limit)
        return;
    int saved_errno = errno;
    if (fork_incrementing_child())
        handler_children++;
    else
        handler_failures++;
    errno = saved_errno;
}

/* Reaps the children that have ended, counting those that ended with status 0; waits for all of
   them with wait_for_all. */
static long reap_children(int wait_for_all, long *clean)
{
    long reaped = 0;
    for (;;) {
        int status;
        pid_t ended = waitpid(-1, &status, wait_for_all ? 0 : WNOHANG);
        if (ended == -1 && errno == EINTR)
            continue;
        if (ended <= 0)
            return reaped;
        reaped++;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            (*clean)++;
    }
}

static int signal_forks(long forks)
{
    /* Ticks at twice the time a fork takes here (a sanitizer makes forks slow): often inside a fork
       of the main line, and never so often that the handler's forks leave it no time. The handler
       makes at most as many children as the main line. */
    enum { TIMED_FORKS = 10 };
    long made = 0, reaped = 0, clean = 0;
    handler_limit = (sig_atomic_t)forks;
    struct timespec started, ended;
    clock_gettime(CLOCK_MONOTONIC, &started);
    for (int i = 0; i < TIMED_FORKS; i++)
        made += fork_incrementing_child();
    clock_gettime(CLOCK_MONOTONIC, &ended);
    long fork_us =
        ((ended.tv_sec - started.tv_sec) * 1000000 + (ended.tv_nsec - started.tv_nsec) / 1000) / TIMED_FORKS;
    long tick_us = fork_us * 2 > 200 ? fork_us * 2 : 200;
    struct sigaction action = {.sa_handler = fork_at_tick, .sa_flags = SA_RESTART};
    sigemptyset(&action.sa_mask);
    struct itimerval timer = {.it_interval = {tick_us / 1000000, tick_us % 1000000},
                              .it_value = {tick_us / 1000000, tick_us % 1000000}};
    if (sigaction(SIGALRM, &action, NULL) == -1 || setitimer(ITIMER_REAL, &timer, NULL) == -1) {
        perror("counter-user: timer");
        return 1;
    }
    for (long i = 0; i < forks; i++) {
        made += fork_incrementing_child();
        reaped += reap_children(0, &clean);
    }
    struct itimerval stopped = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &stopped, NULL);
    reaped += reap_children(1, &clean);
    long expected = made + handler_children;
    if (made != forks + TIMED_FORKS || handler_failures != 0) {
        fprintf(stderr, "counter-user: %ld of %ld forks, %d failed in the handler\n", made,
                forks + TIMED_FORKS, (int)handler_failures);
        return 1;
    }
    printf("children %ld of %ld counter %" PRId32 "\n", clean, expected, GetSharedCounter());
    return reaped == expected ? 0 : 1;
}

/* Children that do as wait does, forked once the caller has changed its root or its user. */
static int fork_waiting_children(long count)
{
    fflush(stdout);
    for (long i = 0; i < count; i++) {
        pid_t child = fork();
        if (child == -1) {
            perror("counter-user: fork");
            return 1;
        }
        if (child == 0)
            exit(wait_as_user());
    }
    printf("children %ld\n", count);
    return 0;
}

static int chroot_forks(const char *folder, long count)
{
    IncSharedCounter();
    if (chroot(folder) == -1 || chdir("/") == -1) {
        perror("counter-user: chroot");
        return 1;
    }
    return fork_waiting_children(count);
}

static int seteuid_forks(uid_t user, long count)
{
    IncSharedCounter();
    if (seteuid(user) == -1) {
        perror("counter-user: seteuid");
        return 1;
    }
    return fork_waiting_children(count);
}

static int page_size(void)
{
    printf("%ld\n", sysconf(_SC_PAGESIZE));
    return 0;
}

int main(int argc, char **argv)
{
    int errno_at_main = errno;
    const char *usage =
        "usage: counter-user increments THREADS COUNT | identity PATH | fork [held] | non-shared THREADS "
        "COUNT | thread-forks THREADS FORKS [PROGRAM ARG...] | wait | unhandled-fork | close-all PATH "
        "[FILE [fork]] | page-size | errno | signal-forks FORKS | unhandled-fork new-pid-namespace | "
        "chroot-forks DIR N | seteuid-forks UID N\n";
    int threads = argc >= 3 ? atoi(argv[2]) : 0;
    int threads_valid = threads >= 1 && threads <= MAX_THREADS;
    if (argc == 4 && strcmp(argv[1], "increments") == 0 && threads_valid)
        return increments(threads, atol(argv[3]));
    if (argc == 3 && strcmp(argv[1], "identity") == 0)
        return identity(argv[2]);
    if (argc == 2 && strcmp(argv[1], "fork") == 0)
        return fork_and_leave(0);
    if (argc == 3 && strcmp(argv[1], "fork") == 0 && strcmp(argv[2], "held") == 0)
        return fork_and_leave(1);
    if (argc == 4 && strcmp(argv[1], "non-shared") == 0 && threads_valid)
        return non_shared(threads, atol(argv[3]));
    if (argc >= 4 && strcmp(argv[1], "thread-forks") == 0 && threads_valid)
        return thread_forks(threads, atol(argv[3]), argc > 4 ? argv + 4 : NULL);
    if (argc == 2 && strcmp(argv[1], "wait") == 0)
        return wait_as_user();
    if (argc == 2 && strcmp(argv[1], "unhandled-fork") == 0)
        return unhandled_fork(0);
    if (argc == 3 && strcmp(argv[1], "unhandled-fork") == 0 && strcmp(argv[2], "new-pid-namespace") == 0)
        return unhandled_fork(1);
    if (argc == 2 && strcmp(argv[1], "errno") == 0) {
        printf("%d\n", errno_at_main);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "signal-forks") == 0)
        return signal_forks(atol(argv[2]));
    if (argc >= 3 && argc <= 5 && strcmp(argv[1], "close-all") == 0 &&
        (argc < 5 || strcmp(argv[4], "fork") == 0))
        return close_all(argv[2], argc >= 4 ? argv[3] : NULL, argc == 5);
    if (argc == 2 && strcmp(argv[1], "page-size") == 0)
        return page_size();
    if (argc == 4 && strcmp(argv[1], "chroot-forks") == 0)
        return chroot_forks(argv[2], atol(argv[3]));
    if (argc == 4 && strcmp(argv[1], "seteuid-forks") == 0)
        return seteuid_forks((uid_t)atol(argv[2]), atol(argv[3]));
    fputs(usage, stderr);
    return 2;
}
