/* The Linux library's parts beside the four symbols, attaching and leaving (counter.c): the shared
   object that holds the counter (object.c), its layout (layout.c), the semaphore set that counts
   the processes that use it (users.c) and the one-line messages (messages.c). */
#ifndef TAVROLIN_SHARED_OBJECT_H
#define TAVROLIN_SHARED_OBJECT_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

/* The largest page size of the kernels that run the architecture's programs: the library's counter
   page is laid out for it. x86 ones have 4 KiB only. Elsewhere it is 64 KiB: arm64 kernels have 4,
   16 or 64 KiB, also for the 32-bit Arm programs (armhf, armel) they run; MIPS ones, 32- and 64-bit,
   4, 16 (Loongson) or 64 KiB; ppc64el ones 4 or 64 KiB. A larger alignment than needed would cost
   every load a few system calls to align the library. */
#if defined(__x86_64__) || defined(__i386__)
enum { MAX_PAGE_SIZE = 4096 };
#else
enum { MAX_PAGE_SIZE = 65536 };
#endif
enum { MAX_SCOPE_LENGTH = 64 };

struct shared_object {
    char path[128]; /* /dev/shm/tavrolin-UID-SCOPE */
    int fd;         /* while attaching; the mapping is all that is kept */
    uid_t user;     /* the effective user, whose object it is */
    dev_t folder_device;
    dev_t device;
    ino_t inode;
    struct stat opened; /* what open_object found */
    size_t size;        /* one system page */
    int users_set;
    int users_set_is_new;
};

/* object.c */
enum { OBJECT_OPENED, OBJECT_MISSING };
void locate_object(struct shared_object *object, const char *scope, size_t page_size);
int open_object(struct shared_object *object);
int make_object(struct shared_object *object);
void prepare_object(const struct shared_object *object, int first);
int reopen_object(const struct shared_object *object);
int move_above_standard_streams(int fd);

/* layout.c */
int write_layout(const struct shared_object *object);
int find_layout_differences(const struct shared_object *object, size_t *from, size_t *to);
int rewrite_layout(const struct shared_object *object, size_t from, size_t to);
void check_layout(const struct shared_object *object);

/* users.c: each returns -1 with errno set on a failure of the system */
enum { START_NOTICE_MS = 1000, START_GIVE_UP_MS = 10000, LEAVE_GIVE_UP_MS = 1000 };
enum { USERS_SET_FOUND, USERS_SET_FOREIGN };
enum { JOINED_FIRST, JOINED_LATER, ALREADY_A_USER, GATE_STAYED_HELD, TOO_MANY_USERS };
enum { MAX_USERS = 32767 }; /* a semaphore's largest value, SEMVMX */
enum { LEFT, LEFT_LAST, LEFT_GATE_HELD };
long milliseconds_between(const struct timespec *start, const struct timespec *end);
key_t users_key(const struct shared_object *object);
int find_users_set(struct shared_object *object);
int join_users(const struct shared_object *object, long notice_ms, long give_up_ms);
int open_gate(const struct shared_object *object);
int leave_users(const struct shared_object *object, long give_up_ms);
int remove_users_set(const struct shared_object *object);
int reserve_share(const struct shared_object *object);
int release_reserved_share(const struct shared_object *object);
int give_back_reserved_share(const struct shared_object *object);
int take_reserved_share(const struct shared_object *object);
int take_share(const struct shared_object *object);

/* What mends a refusal, for the end of its line: the end of the processes that use the object, or a
   scope of one's own instead. */
#define END_ITS_USERS "end the processes that use it (fuser -v lists them)"
#define OTHER_SCOPE "set TAVROLIN_SCOPE to use another counter"

/* messages.c; refuse() calls before_refusal first, where it is set */
extern void (*before_refusal)(void);
__attribute__((noreturn, format(printf, 1, 2))) void refuse(const char *format, ...);
__attribute__((format(printf, 1, 2))) void say(const char *format, ...);

#endif
