/* Which processes use the counter, kept in byte-range locks on the shared object (open file
   description locks, which the kernel drops with the last reference to the open file, however the
   process ends). The gate serialises attaching and leaving; every user holds a read lock on the
   users byte. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <string.h>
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

/* Returns 1 once the gate is taken, 0 if another process still holds it after give_up_ms. A timed
   blocking lock would need a signal of the host's, so the wait polls, with a sleep that grows from
   0.1 ms to about 50 ms. */
int take_gate(const struct shared_object *object, long notice_ms, long give_up_ms)
{
    long waited_us = 0;
    long pause_us = 100;
    int noticed = notice_ms >= give_up_ms;
    while (set_lock(object->fd, F_WRLCK, GATE_BYTE, 1) == -1) {
        if (!is_held_elsewhere(errno))
            refuse("%s: cannot lock: %s", object->path, strerror(errno));
        if (waited_us >= give_up_ms * 1000)
            return 0;
        if (!noticed && waited_us >= notice_ms * 1000) {
            say("%s: waiting: another process holds its start-up lock", object->path);
            noticed = 1;
        }
        struct timespec pause = {.tv_sec = 0, .tv_nsec = pause_us * 1000};
        nanosleep(&pause, NULL);
        waited_us += pause_us;
        if (pause_us < 50000)
            pause_us *= 2;
    }
    return 1;
}

void open_gate(const struct shared_object *object)
{
    if (set_lock(object->fd, F_UNLCK, GATE_BYTE, 1) == -1)
        refuse("%s: cannot unlock: %s", object->path, strerror(errno));
}

/* Under the gate: joins the users and returns whether this process is the first since all ended. */
int join_users(const struct shared_object *object)
{
    int first = set_lock(object->fd, F_WRLCK, USERS_BYTE, 1) == 0;
    if (!first && !is_held_elsewhere(errno))
        refuse("%s: cannot lock: %s", object->path, strerror(errno));
    /* Holding the gate, no other process can take the users byte in between. */
    if (count_as_user(object->fd) == -1)
        refuse("%s: cannot lock: %s", object->path,
               is_held_elsewhere(errno) ? "another process holds a lock on it" : strerror(errno));
    return first;
}

/* Under the gate, for a user that is leaving: whether no other process uses the counter. */
int is_last_user(const struct shared_object *object)
{
    return set_lock(object->fd, F_WRLCK, USERS_BYTE, 1) == 0;
}

int count_as_user(int fd)
{
    return set_lock(fd, F_RDLCK, USERS_BYTE, 1);
}

void release_locks(int fd)
{
    set_lock(fd, F_UNLCK, 0, 0);
}
