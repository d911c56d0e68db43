/* Which processes use the counter, counted by a System V semaphore set of the object's own. Every
   operation that a process may not undo itself is made with SEM_UNDO, so the kernel takes it back
   however the process ends, and every count costs one operation whatever the number of users:
     USERS  one share for each process that uses the object;
     GATE   0 while open; held by a first user while it sets the object up, and by the last while it
            removes it;
     PROBE  always 0. Each share also leaves PROBE_UNDO in the process's undo value for it, which a
            second share would take beyond the kernel's range (ERANGE): a program that a user
            executes keeps its undo values, and so its share, and is told apart by that.
   Nothing here ends the process: leaving uses these too. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/sem.h>
#include <time.h>

#include "shared_object.h"

enum { USERS, GATE, PROBE, SEMAPHORES };
enum { PROBE_UNDO = 16385 };   /* twice that is below the lowest undo value, -32768 */
enum { PROBE_OPERATIONS = 2 }; /* in TAKE_PROBE and GIVE_PROBE */
static const unsigned OWNER_ONLY = 0600;

/* Taking a share, and giving one back, each moves the probe's undo value by PROBE_UNDO. */
#define TAKE_PROBE                                                                                           \
    {PROBE, PROBE_UNDO, SEM_UNDO | IPC_NOWAIT},                                                              \
    {                                                                                                        \
        PROBE, -PROBE_UNDO, IPC_NOWAIT                                                                       \
    }
#define GIVE_PROBE                                                                                           \
    {PROBE, PROBE_UNDO, IPC_NOWAIT},                                                                         \
    {                                                                                                        \
        PROBE, -PROBE_UNDO, SEM_UNDO | IPC_NOWAIT                                                            \
    }
#define COUNT(operations) (sizeof(operations) / sizeof(operations)[0])

/* The caller defines it (semctl(2)). */
union semaphore_argument {
    int value;
    struct semid_ds *status;
    unsigned short *values;
};

/* FNV-1a of the device of the object's folder, as 8 little-endian bytes, and of its path: the same
   for every word size and byte order, and another for each private /dev/shm. 0 is IPC_PRIVATE. */
key_t users_key(const struct shared_object *object)
{
    uint32_t hash = 2166136261u;
    uint64_t device = (uint64_t)object->folder_device;
    for (int i = 0; i < 8; i++)
        hash = (hash ^ (uint8_t)(device >> (8 * i))) * 16777619u;
    for (const char *byte = object->path; *byte != '\0'; byte++)
        hash = (hash ^ (uint8_t)*byte) * 16777619u;
    return hash == 0 ? 1 : (key_t)hash;
}

/* The permission bits of a set. qemu-user gives s390x programs the mode 16 bits up, where the
   kernel's own field is wider than the program's. */
static unsigned set_mode(const struct semid_ds *status)
{
    unsigned mode = (unsigned)status->sem_perm.mode;
    if ((mode & 0777) == 0 && (mode >> 16) != 0)
        mode >>= 16;
    return mode & 0777;
}

/* A set at the key that this user did not make alone for itself could be changed by another user. */
static int is_own_set(int set, uid_t user)
{
    struct semid_ds status;
    union semaphore_argument argument = {.status = &status};
    if (semctl(set, 0, IPC_STAT, argument) == -1)
        return -1;
    return status.sem_perm.uid == user && status.sem_perm.cuid == user && set_mode(&status) == OWNER_ONLY &&
           status.sem_nsems == SEMAPHORES;
}

int find_users_set(struct shared_object *object)
{
    key_t key = users_key(object);
    for (;;) {
        int set = semget(key, 0, 0);
        if (set != -1) {
            int own = is_own_set(set, object->user);
            if (own == 1) {
                object->users_set = set;
                object->users_set_is_new = 0;
                return USERS_SET_FOUND;
            }
            if (own == 0 || errno == EACCES)
                return USERS_SET_FOREIGN;
            if (errno != EIDRM && errno != EINVAL)
                return -1;
            continue; /* removed meanwhile */
        }
        if (errno == EACCES)
            return USERS_SET_FOREIGN;
        if (errno != ENOENT)
            return -1;
        set = semget(key, SEMAPHORES, IPC_CREAT | IPC_EXCL | (int)OWNER_ONLY);
        if (set != -1) {
            object->users_set = set;
            object->users_set_is_new = 1;
            return USERS_SET_FOUND;
        }
        if (errno != EEXIST)
            return -1;
    }
}

/* The whole milliseconds from start to end, rounded down, so that a wait is never counted as over
   before its time. The nanoseconds are added up before the division: divided on their own, a negative
   difference (end's nanoseconds below start's) would round toward zero, that is up. */
long milliseconds_between(const struct timespec *start, const struct timespec *end)
{
    long long nanoseconds =
        (long long)(end->tv_sec - start->tv_sec) * 1000000000 + (end->tv_nsec - start->tv_nsec);
    long long milliseconds = nanoseconds / 1000000;
    if (nanoseconds % 1000000 < 0)
        milliseconds--;
    return (long)milliseconds;
}

struct gate_wait {
    struct timespec started;
    int clock_started;
    int noticed;
    long notice_ms;
    long give_up_ms;
};

/* Waits, in the kernel, until the gate is open or the wait is over; returns 1 when it may be open, 0
   once give_up_ms have passed since the first call. The host's signals cut the wait short, so the
   monotonic clock, not the sum of the waits, says how long it has waited. */
static int wait_for_open_gate(const struct shared_object *object, struct gate_wait *wait)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!wait->clock_started) {
        wait->started = now;
        wait->clock_started = 1;
    }
    long waited_ms = milliseconds_between(&wait->started, &now);
    if (waited_ms >= wait->give_up_ms)
        return 0;
    if (!wait->noticed && waited_ms >= wait->notice_ms) {
        say("%s: waiting: another process holds its start-up lock", object->path);
        wait->noticed = 1;
    }
    long until_ms = wait->noticed ? wait->give_up_ms : wait->notice_ms;
    /* One millisecond more, so that the wait is over when it ends, whatever the rounding. */
    long pause_ms = until_ms - waited_ms + 1;
    struct timespec pause = {.tv_sec = pause_ms / 1000, .tv_nsec = (pause_ms % 1000) * 1000000};
    struct sembuf open_gate[] = {{GATE, 0, 0}};
    if (semtimedop(object->users_set, open_gate, COUNT(open_gate), &pause) == -1 && errno != EAGAIN &&
        errno != EINTR)
        return -1;
    return 1;
}

/* After ERANGE from a join: whether the probe says this process holds a share already, or the count
   is at its largest (SEMVMX) instead. */
static int holds_share_already(const struct shared_object *object)
{
    struct sembuf take[] = {TAKE_PROBE};
    struct sembuf give[] = {GIVE_PROBE};
    if (semop(object->users_set, take, COUNT(take)) == 0)
        return semop(object->users_set, give, COUNT(give)) == 0 ? 0 : -1;
    return errno == ERANGE ? 1 : -1;
}

static int role_after_range_error(const struct shared_object *object)
{
    int held = holds_share_already(object);
    return held == -1 ? -1 : held ? ALREADY_A_USER : TOO_MANY_USERS;
}

int join_users(const struct shared_object *object, long notice_ms, long give_up_ms)
{
    /* A later user joins while there are users and the gate is open; the first, while there are
       none, takes the gate too. */
    struct sembuf as_later[] = {TAKE_PROBE,
                                {GATE, 0, IPC_NOWAIT},
                                {USERS, -1, SEM_UNDO | IPC_NOWAIT},
                                {USERS, 2, SEM_UNDO | IPC_NOWAIT}};
    struct sembuf as_first[] = {TAKE_PROBE,
                                {USERS, 0, IPC_NOWAIT},
                                {GATE, 0, IPC_NOWAIT},
                                {GATE, 1, SEM_UNDO | IPC_NOWAIT},
                                {USERS, 1, SEM_UNDO | IPC_NOWAIT}};
    struct gate_wait wait = {.notice_ms = notice_ms, .give_up_ms = give_up_ms};
    int try_later = !object->users_set_is_new;
    for (;;) {
        if (try_later) {
            if (semop(object->users_set, as_later, COUNT(as_later)) == 0)
                return JOINED_LATER;
            if (errno == ERANGE)
                return role_after_range_error(object);
            if (errno != EAGAIN)
                return -1;
        }
        try_later = 1;
        if (semop(object->users_set, as_first, COUNT(as_first)) == 0)
            return JOINED_FIRST;
        if (errno == ERANGE)
            return role_after_range_error(object);
        if (errno != EAGAIN)
            return -1;
        int open = wait_for_open_gate(object, &wait);
        if (open != 1)
            return open == 0 ? GATE_STAYED_HELD : -1;
    }
}

int open_gate(const struct shared_object *object)
{
    struct sembuf release[] = {{GATE, -1, SEM_UNDO | IPC_NOWAIT}};
    return semop(object->users_set, release, COUNT(release));
}

/* Ends a share: the last takes the gate as it goes, any other just goes; if another process has held
   the gate for give_up_ms, the share goes without it. A process's own share is ended with undo and
   gives the probe back; a reservation for a child has neither. */
static int end_share(const struct shared_object *object, int own, long give_up_ms)
{
    const short share_flags = own ? SEM_UNDO | IPC_NOWAIT : IPC_NOWAIT;
    struct sembuf as_last[] = {GIVE_PROBE,
                               {USERS, -1, share_flags},
                               {USERS, 0, IPC_NOWAIT},
                               {GATE, 0, IPC_NOWAIT},
                               {GATE, 1, SEM_UNDO | IPC_NOWAIT}};
    struct sembuf as_other[] = {GIVE_PROBE, {USERS, -2, share_flags}, {USERS, 1, share_flags}};
    struct sembuf without_gate[] = {GIVE_PROBE, {USERS, -1, share_flags}};
    const size_t skipped = own ? 0 : PROBE_OPERATIONS;
    struct gate_wait wait = {.notice_ms = give_up_ms, .give_up_ms = give_up_ms, .noticed = 1};
    for (;;) {
        if (semop(object->users_set, as_last + skipped, COUNT(as_last) - skipped) == 0)
            return LEFT_LAST;
        if (errno != EAGAIN)
            return -1;
        if (semop(object->users_set, as_other + skipped, COUNT(as_other) - skipped) == 0)
            return LEFT;
        if (errno != EAGAIN)
            return -1;
        int open = wait_for_open_gate(object, &wait);
        if (open == -1)
            return -1;
        if (open == 0)
            return semop(object->users_set, without_gate + skipped, COUNT(without_gate) - skipped) == 0
                       ? LEFT_GATE_HELD
                       : -1;
    }
}

int leave_users(const struct shared_object *object, long give_up_ms)
{
    return end_share(object, 1, give_up_ms);
}

int remove_users_set(const struct shared_object *object)
{
    return semctl(object->users_set, 0, IPC_RMID);
}

/* A forked child does not inherit its parent's undo values: the parent holds a share for it, without
   undo, from before the fork until the child takes it as its own, so that the count stays above 0
   if the parent ends first. */
int reserve_share(const struct shared_object *object)
{
    struct sembuf reserve[] = {{USERS, 1, IPC_NOWAIT}};
    return semop(object->users_set, reserve, COUNT(reserve));
}

int release_reserved_share(const struct shared_object *object)
{
    struct sembuf release[] = {{USERS, -1, IPC_NOWAIT}};
    return semop(object->users_set, release, COUNT(release));
}

/* For a child that could not take the share reserved for it: its parent may have ended meanwhile,
   and then the reservation is the last share, whose end takes the gate (LEFT_LAST). A child does not
   wait for the gate; where the gate's undo value cannot be had either, the reservation goes alone. */
int give_back_reserved_share(const struct shared_object *object)
{
    int left = end_share(object, 0, 0);
    if (left != -1)
        return left;
    return release_reserved_share(object) == 0 ? LEFT_GATE_HELD : -1;
}

/* The reservation goes before the share comes, so that the count never passes its largest value. */
int take_reserved_share(const struct shared_object *object)
{
    struct sembuf take[] = {TAKE_PROBE, {USERS, -1, IPC_NOWAIT}, {USERS, 1, SEM_UNDO | IPC_NOWAIT}};
    return semop(object->users_set, take, COUNT(take));
}

int take_share(const struct shared_object *object)
{
    struct sembuf take[] = {TAKE_PROBE, {USERS, 1, SEM_UNDO | IPC_NOWAIT}};
    return semop(object->users_set, take, COUNT(take));
}
