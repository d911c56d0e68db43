/* Which processes use the counter, kept in byte-range locks on the shared object (open file
   description locks, which the kernel drops with the last reference to the open file, however the
   process ends). The gate serialises attaching and leaving; every user holds a read lock on the
   users byte. Nothing here ends the process: leaving uses these too. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <time.h>

#include "shared_object.h"

enum { GATE_BYTE = 0, USERS_BYTE = 1 };

static int set_lock(int fd, short type, off_t start, off_t length)
{
    struct flock lock = {.l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = length};
    return fcntl(fd, F_OFD_SETLK, &lock);
}

static int is_held_elsewhere(int error)
{
    return error == EAGAIN || error == EACCES;
}

static long milliseconds_since(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* In nanoseconds first: dividing the nanoseconds' difference alone takes a negative one towards
       zero, so that 999.5 ms would count as a whole second. */
    long long elapsed_ns =
        (long long)(now.tv_sec - start->tv_sec) * 1000000000 + (now.tv_nsec - start->tv_nsec);
    return (long)(elapsed_ns / 1000000);
}

/* Returns 1 once the gate is taken, 0 if another process still holds it after give_up_ms. A timed
   blocking lock would need a signal of the host's, so the wait polls, with a sleep that grows from
   0.1 ms to about 50 ms. The host's signals cut sleeps short, so the monotonic clock, not the sum of
   the sleeps, says how long it has waited. */
int take_gate(const struct shared_object *object, long notice_ms, long give_up_ms)
{
    struct timespec started;
    int clock_started = 0;
    long pause_us = 100;
    int noticed = notice_ms >= give_up_ms;
    while (set_lock(object->fd, F_WRLCK, GATE_BYTE, 1) == -1) {
        if (!is_held_elsewhere(errno))
            return -1;
        if (!clock_started) {
            clock_gettime(CLOCK_MONOTONIC, &started);
            clock_started = 1;
        }
        long waited_ms = milliseconds_since(&started);
        if (waited_ms >= give_up_ms)
            return 0;
        if (!noticed && waited_ms >= notice_ms) {
            say("%s: waiting: another process holds its start-up lock", object->path);
            noticed = 1;
        }
        struct timespec pause = {.tv_sec = 0, .tv_nsec = pause_us * 1000};
        nanosleep(&pause, NULL);
        if (pause_us < 50000)
            pause_us *= 2;
    }
    return 1;
}

int release_gate(const struct shared_object *object)
{
    return set_lock(object->fd, F_UNLCK, GATE_BYTE, 1);
}

/* Under the gate: joins the users and returns whether this process is the first since all ended;
   EAGAIN: another process holds a write lock on the users byte, which no library process does. */
int join_users(const struct shared_object *object)
{
    int first = set_lock(object->fd, F_WRLCK, USERS_BYTE, 1) == 0;
    if (!first && !is_held_elsewhere(errno))
        return -1;
    /* Holding the gate, no other process can take the users byte in between. */
    if (count_as_user(object->fd) == -1) {
        if (is_held_elsewhere(errno))
            errno = EAGAIN;
        return -1;
    }
    return first;
}

/* Under the gate, for a user that is leaving: whether no other process uses the counter. */
int is_last_user(const struct shared_object *object)
{
    if (set_lock(object->fd, F_WRLCK, USERS_BYTE, 1) == 0)
        return 1;
    return is_held_elsewhere(errno) ? 0 : -1;
}

int count_as_user(int fd)
{
    return set_lock(fd, F_RDLCK, USERS_BYTE, 1);
}

void release_locks(int fd)
{
    set_lock(fd, F_UNLCK, 0, 0);
}
