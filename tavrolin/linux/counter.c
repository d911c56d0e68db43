/* Tavrolin on Linux: sharedCounter lives in a page of its own that, at load, is replaced by a
   mapping of a per-user shared memory object, so every process of that user that has the
   library loaded reads and changes the same variable. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "shared_object.h"
#include "tavrolin.h"

enum { MAX_ATTEMPTS = 100 };

/* Laid out for the largest page size, so that one system page of any supported kernel can be
   mapped over its start, and whatever that page covers holds nothing else. */
static struct {
    volatile int32_t counter;
    unsigned char unused[MAX_PAGE_SIZE - sizeof(int32_t)];
} shared_page __attribute__((aligned(MAX_PAGE_SIZE)));
_Static_assert(sizeof shared_page == MAX_PAGE_SIZE, "the remapped page must hold nothing else");

/* The exported variable is the first word of that page, so the page can be remapped whole. */
extern volatile int32_t sharedCounter __attribute__((alias("shared_page")));

static int32_t non_shared_counter;

static struct shared_object object = {.fd = -1};
static int attached;
/* The process that took the users lock on object.fd's open file. A child made without the fork
   handlers (_Fork, a raw clone) shares that open file, and with it the lock, with its parent: only
   the process that took the lock gives it back, or judges whether it is the last user. */
static pid_t lock_owner;

/* Forks are serialised from before_fork to the after-fork handlers: the descriptor opened for one
   child is the forking thread's alone, and no child inherits one opened for another. */
static pthread_mutex_t fork_lock = PTHREAD_MUTEX_INITIALIZER;
static int fork_fd = -1;
static int fork_error;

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

static int is_plain_name(const char *name)
{
    size_t length = strlen(name);
    if (length == 0 || length > MAX_SCOPE_LENGTH || name[0] == '.')
        return 0;
    return strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") == length;
}

/* A set-user-ID or set-group-ID program takes no scope from whoever runs it. */
static const char *scope_name(void)
{
    const char *scope = secure_getenv("TAVROLIN_SCOPE");
    if (scope == NULL)
        return "default";
    if (!is_plain_name(scope))
        refuse("TAVROLIN_SCOPE refused: not a plain name "
               "(1 to %d letters, digits, '.', '_' or '-', not starting with '.')",
               MAX_SCOPE_LENGTH);
    return scope;
}

static int map_page(int fd)
{
    void *page = mmap(&shared_page, object.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    return page == MAP_FAILED ? -1 : 0;
}

/* A forked child shares its parent's open file description, and with it the lock that counts it as
   a user: before the fork the parent opens a second one, which only the child keeps. */
static void before_fork(void)
{
    int saved_errno = errno;
    pthread_mutex_lock(&fork_lock);
    fork_fd = -1;
    fork_error = 0;
    if (attached) {
        fork_fd = reopen_object(&object);
        if (fork_fd != -1 && count_as_user(fork_fd) == -1) {
            fork_error = errno;
            close(fork_fd);
            fork_fd = -1;
        } else if (fork_fd == -1) {
            fork_error = errno;
        }
    }
    errno = saved_errno;
}

static void after_fork_in_parent(void)
{
    int saved_errno = errno;
    /* The child's copy keeps the open file description, and its lock, alive. */
    if (is_object(&object, fork_fd))
        close(fork_fd);
    fork_fd = -1;
    pthread_mutex_unlock(&fork_lock);
    errno = saved_errno;
}

static void after_fork_in_child(void)
{
    int saved_errno = errno;
    int fd = fork_fd;
    int error = fork_error;
    fork_fd = -1;
    /* Another thread of the parent may have closed it and given its number to a file of its own. */
    if (fd != -1 && !is_object(&object, fd)) {
        fd = -1;
        error = EBADF;
    }
    if (attached) {
        if (fd != -1 && map_page(fd) == 0) {
            /* The parent's descriptor, unless the program has given its number to a file of its own. */
            if (is_object(&object, object.fd))
                close(object.fd);
            object.fd = fd;
            lock_owner = getpid();
        } else {
            if (fd != -1) {
                error = errno;
                close(fd);
            }
            say("%s: this forked process counts as a user only while its parent runs: %s", object.path,
                strerror(error));
        }
    }
    pthread_mutex_unlock(&fork_lock);
    errno = saved_errno;
}

/* A refusal once this process has joined: it removes the object if no other process uses it, so
   that nothing is left behind. */
__attribute__((noreturn)) static void refuse_joined(const char *failed, int error)
{
    if (take_gate(&object, LEAVE_GIVE_UP_MS, LEAVE_GIVE_UP_MS) == 1 && is_last_user(&object) == 1)
        unlinkat(object.dir, object.name, 0);
    refuse("%s: %s: %s", object.path, failed, strerror(error));
}

/* The object made here was opened before it had a name, and would be shown under none ("#inode
   (deleted)"): the process keeps a descriptor opened by its name instead. */
static void keep_named_descriptor(void)
{
    int fd = reopen_object(&object);
    if (fd == -1)
        refuse_joined("cannot open", errno);
    const char *failed = count_as_user(fd) == -1 ? "cannot lock" : map_page(fd) == -1 ? "cannot map" : NULL;
    if (failed != NULL) {
        int error = errno;
        close(fd);
        refuse_joined(failed, error);
    }
    close(object.fd);
    object.fd = fd;
}

__attribute__((constructor)) static void attach(void)
{
    /* A program compiled without the options that Tavrolin::tavrolin and tavrolin.pc give holds a
       copy of the variable of its own (a copy relocation), which the remapped page cannot reach. */
    void *bound = dlsym(RTLD_DEFAULT, "sharedCounter");
    if (bound != NULL && bound != (void *)&shared_page)
        refuse("the program holds its own copy of sharedCounter (a copy relocation), "
               "so the counter cannot be shared; build it with the compile options of "
               "Tavrolin::tavrolin or tavrolin.pc");

    long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0 || page_size > MAX_PAGE_SIZE)
        refuse("page size %ld is larger than the counter's page (%d bytes)", page_size, MAX_PAGE_SIZE);
    locate_object(&object, scope_name(), (size_t)page_size);

    int first = 0;
    int made = 0;
    for (int attempt = 1;; attempt++) {
        if (open_object(&object) == OBJECT_MISSING) {
            made = make_object(&object);
            if (made)
                break;
        } else {
            int gate = take_gate(&object, START_NOTICE_MS, START_GIVE_UP_MS);
            if (gate == -1)
                refuse("%s: cannot lock: %s", object.path, strerror(errno));
            if (gate == 0)
                refuse("%s: gave up after %d s: another process holds its start-up lock", object.path,
                       START_GIVE_UP_MS / 1000);
            struct stat named;
            if (still_named(&object, &named)) {
                first = join_users(&object);
                if (first == -1)
                    refuse("%s: cannot lock: %s", object.path,
                           errno == EAGAIN ? "another process holds a lock on it" : strerror(errno));
                if (!first)
                    check_layout(&object);
                prepare_object(&object, &named, first);
                break;
            }
            /* Its last user removed it meanwhile: start over with the name as it is now. */
            close(object.fd);
            object.fd = -1;
        }
        if (attempt == MAX_ATTEMPTS)
            refuse("%s: cannot attach: it was removed or made %d times while opening it", object.path,
                   MAX_ATTEMPTS);
    }
    if (made) {
        keep_named_descriptor();
    } else {
        if (map_page(object.fd) == -1)
            refuse_joined("cannot map", errno);
        /* No process has had the counter since all ended: it starts again from 0. */
        if (first)
            __atomic_store_n(&shared_page.counter, 0, __ATOMIC_SEQ_CST);
        if (release_gate(&object) == -1)
            refuse_joined("cannot unlock", errno);
    }
    forget_directory(&object);
    lock_owner = getpid();
    attached = 1;
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    /* object.fd stays open: its read lock counts this process as a user until it leaves. */
}

/* Under the gate, for the process that took the lock: removes the object if no other process uses
   it, and gives the locks back. At most one line, and never an end of the process: this runs while
   the host exits. */
static void give_back_lock(void)
{
    int gate = take_gate(&object, LEAVE_GIVE_UP_MS, LEAVE_GIVE_UP_MS);
    int last = gate == 1 ? is_last_user(&object) : 0;
    struct stat named;
    if (gate == 0)
        say("%s: left in place: another process holds its start-up lock", object.path);
    else if (gate == -1 || last == -1)
        say("%s: left in place: cannot lock: %s", object.path, strerror(errno));
    else if (last && still_named(&object, &named))
        /* A process that opened it meanwhile finds the name gone once it has the gate. */
        unlinkat(AT_FDCWD, object.path, 0);
    release_locks(object.fd);
}

/* At exit or unload. The mapping holds the open file, and with it its locks, until the page is
   unmapped, so the locks are given back here, not left to close. A descriptor number that no
   longer leads to the object is the host's now: it is left alone, and the object with it, whose
   lock the kernel drops with the mapping. */
__attribute__((destructor)) static void leave(void)
{
    if (!attached)
        return;
    int saved_errno = errno;
    attached = 0;
    if (is_object(&object, object.fd)) {
        if (lock_owner == getpid())
            give_back_lock();
        close(object.fd);
    }
    object.fd = -1;
    errno = saved_errno;
}
