/* Tavrolin on Linux: sharedCounter lives in a page of its own that, at load, is replaced by a
   mapping of a per-user shared memory object, so every process of that user that has the
   library loaded reads and changes the same variable. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrolin.h"

enum { SHARED_PAGE_SIZE = 4096, MAX_SCOPE_LENGTH = 64 };

/* Byte-range locks on the shared object: the gate serialises start-up, and every process that
   uses the counter holds a read lock on the users byte until it ends. */
enum { GATE_BYTE = 0, USERS_BYTE = 1 };

static struct {
    volatile int32_t counter;
    unsigned char unused[SHARED_PAGE_SIZE - sizeof(int32_t)];
} shared_page __attribute__((aligned(SHARED_PAGE_SIZE)));
_Static_assert(sizeof shared_page == SHARED_PAGE_SIZE, "the remapped page must hold nothing else");

/* The exported variable is the first word of that page, so the page can be remapped whole. */
extern volatile int32_t sharedCounter __attribute__((alias("shared_page")));

static int32_t non_shared_counter;

int32_t IncSharedCounter(void)
{
    return __atomic_add_fetch(&shared_page.counter, 1, __ATOMIC_SEQ_CST);
}

int32_t GetSharedCounter(void)
{
    return __atomic_load_n(&shared_page.counter, __ATOMIC_SEQ_CST);
}

int32_t IncNonSharedCounter(void)
{
    return __atomic_add_fetch(&non_shared_counter, 1, __ATOMIC_RELAXED);
}

/* The library cannot fail its own load, so it ends the process before the program starts. */
__attribute__((noreturn, format(printf, 1, 2))) static void refuse(const char *format, ...)
{
    char message[512];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(message, sizeof message - 1, format, arguments);
    va_end(arguments);
    if (length < 0)
        length = 0;
    if ((size_t)length > sizeof message - 2)
        length = sizeof message - 2;
    message[length] = '\n';
    ssize_t ignored = write(STDERR_FILENO, message, (size_t)length + 1);
    (void)ignored;
    _exit(EXIT_FAILURE);
}

static int is_plain_name(const char *name)
{
    size_t length = strlen(name);
    if (length == 0 || length > MAX_SCOPE_LENGTH || name[0] == '.')
        return 0;
    return strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") == length;
}

static int set_lock(int fd, short type, off_t byte, int wait)
{
    struct flock lock = {.l_type = type, .l_whence = SEEK_SET, .l_start = byte, .l_len = 1};
    int result;
    do
        result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    while (result == -1 && errno == EINTR);
    return result;
}

static void check_object(int fd, const char *path, uid_t user)
{
    struct stat status;
    if (fstat(fd, &status) == -1)
        refuse("tavrolin: %s: cannot inspect: %s", path, strerror(errno));
    if (!S_ISREG(status.st_mode))
        refuse("tavrolin: %s: refused: not a regular file", path);
    if (status.st_uid != user)
        refuse("tavrolin: %s: refused: owned by uid %ld, not by uid %ld", path, (long)status.st_uid,
               (long)user);
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        refuse("tavrolin: %s: refused: mode %04o gives access to group or others", path,
               (unsigned)(status.st_mode & 07777));
}

static int open_object(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd == -1 && errno == ELOOP)
        refuse("tavrolin: %s: refused: is a symbolic link", path);
    if (fd == -1)
        refuse("tavrolin: %s: cannot open: %s", path, strerror(errno));
    /* Started with a standard stream closed, the object would otherwise become that stream. */
    if (fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved == -1)
            refuse("tavrolin: %s: cannot move descriptor: %s", path, strerror(errno));
        close(fd);
        fd = moved;
    }
    return fd;
}

/* Joins the processes that use the counter and returns whether this one is the first since all
   ended. Locks go with the process, however it ends, so no state outlives the last user. */
static int join_users(int fd, const char *path)
{
    if (set_lock(fd, F_WRLCK, GATE_BYTE, 1) == -1)
        refuse("tavrolin: %s: cannot lock: %s", path, strerror(errno));
    int first = set_lock(fd, F_WRLCK, USERS_BYTE, 0) == 0;
    if (!first && errno != EAGAIN && errno != EACCES)
        refuse("tavrolin: %s: cannot lock: %s", path, strerror(errno));
    /* Holding the gate, no other process can take the users byte in between. */
    if (set_lock(fd, F_RDLCK, USERS_BYTE, 0) == -1)
        refuse("tavrolin: %s: cannot lock: %s", path, strerror(errno));
    return first;
}

/* The first user makes the object one page long; for the others it must be one already. */
static void check_size(int fd, const char *path, int first)
{
    struct stat status;
    if (fstat(fd, &status) == -1)
        refuse("tavrolin: %s: cannot inspect: %s", path, strerror(errno));
    if (status.st_size == SHARED_PAGE_SIZE)
        return;
    if (!first)
        refuse("tavrolin: %s: refused: size %lld, expected %d", path, (long long)status.st_size,
               SHARED_PAGE_SIZE);
    if (ftruncate(fd, SHARED_PAGE_SIZE) == -1)
        refuse("tavrolin: %s: cannot set its size: %s", path, strerror(errno));
}

__attribute__((constructor)) static void attach_shared_counter(void)
{
    /* A program compiled without the options that Tavrolin::tavrolin and tavrolin.pc give holds a
       copy of the variable of its own (a copy relocation), which the remapped page cannot reach. */
    void *bound = dlsym(RTLD_DEFAULT, "sharedCounter");
    if (bound != NULL && bound != (void *)&shared_page)
        refuse("tavrolin: the program holds its own copy of sharedCounter (a copy relocation), "
               "so the counter cannot be shared; build it with the compile options of "
               "Tavrolin::tavrolin or tavrolin.pc");

    long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0 || page_size > SHARED_PAGE_SIZE)
        refuse("tavrolin: page size %ld is larger than the shared page (%d bytes)", page_size,
               SHARED_PAGE_SIZE);

    const char *scope = getenv("TAVROLIN_SCOPE");
    if (scope == NULL)
        scope = "default";
    else if (!is_plain_name(scope))
        refuse("tavrolin: TAVROLIN_SCOPE refused: not a plain name "
               "(1 to %d letters, digits, '.', '_' or '-', not starting with '.')",
               MAX_SCOPE_LENGTH);

    uid_t user = geteuid();
    char path[128];
    snprintf(path, sizeof path, "/dev/shm/tavrolin-%ld-%s", (long)user, scope);

    int fd = open_object(path);
    check_object(fd, path, user);
    int first = join_users(fd, path);
    check_size(fd, path, first);

    if (mmap(&shared_page, SHARED_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) ==
        MAP_FAILED)
        refuse("tavrolin: %s: cannot map: %s", path, strerror(errno));
    /* No process has had the counter since all ended: it starts again from 0. */
    if (first)
        __atomic_store_n(&shared_page.counter, 0, __ATOMIC_SEQ_CST);

    if (set_lock(fd, F_UNLCK, GATE_BYTE, 0) == -1)
        refuse("tavrolin: %s: cannot unlock: %s", path, strerror(errno));
    /* fd stays open: its read lock marks this process as a user until it ends. */
}
