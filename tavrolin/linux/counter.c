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
/* Whether this process holds its users lock itself, not only through a parent it was forked from. */
static int holds_own_lock;
/* Between the two halves of a fork: the child's own open file description, or -1. */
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

static const char *scope_name(void)
{
    const char *scope = getenv("TAVROLIN_SCOPE");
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
    fork_fd = -1;
    if (object.fd == -1 || !holds_own_lock)
        return;
    fork_fd = reopen_object(&object);
    if (fork_fd != -1 && count_as_user(fork_fd) == -1) {
        fork_error = errno;
        close(fork_fd);
        fork_fd = -1;
    } else if (fork_fd == -1) {
        fork_error = errno;
    }
}

static void after_fork_in_parent(void)
{
    /* The child's copy keeps the open file description, and its lock, alive. */
    if (fork_fd != -1)
        close(fork_fd);
    fork_fd = -1;
}

static void after_fork_in_child(void)
{
    if (object.fd == -1 || !holds_own_lock)
        return;
    if (fork_fd != -1 && map_page(fork_fd) == 0) {
        close(object.fd);
        object.fd = fork_fd;
    } else {
        if (fork_fd != -1) {
            fork_error = errno;
            close(fork_fd);
        }
        holds_own_lock = 0;
        say("%s: this forked process counts as a user only while its parent runs: %s", object.path,
            strerror(fork_error));
    }
    fork_fd = -1;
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

    struct stat named;
    for (int attempt = 1;; attempt++) {
        if (open_object(&object)) {
            if (!take_gate(&object, START_NOTICE_MS, START_GIVE_UP_MS))
                refuse("%s: gave up after %d s: another process holds its start-up lock", object.path,
                       START_GIVE_UP_MS / 1000);
            if (still_named(&object, &named))
                break;
            /* Its last user removed it meanwhile: start over with the name as it is now. */
            close(object.fd);
            object.fd = -1;
        }
        if (attempt == MAX_ATTEMPTS)
            refuse("%s: cannot attach: it was removed %d times while opening it", object.path, MAX_ATTEMPTS);
    }
    int first = join_users(&object);
    if (!first)
        check_layout(&object);
    prepare_object(&object, &named, first);
    if (map_page(object.fd) == -1)
        refuse("%s: cannot map: %s", object.path, strerror(errno));
    /* No process has had the counter since all ended: it starts again from 0. */
    if (first) {
        __atomic_store_n(&shared_page.counter, 0, __ATOMIC_SEQ_CST);
        mark_layout(&object, &shared_page);
    }
    open_gate(&object);
    forget_directory(&object);
    holds_own_lock = 1;
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    /* object.fd stays open: its read lock counts this process as a user until it leaves. */
}

/* At exit or unload. The mapping holds the open file, and with it its locks, until the page is
   unmapped, so the locks are given back here, not left to close. */
__attribute__((destructor)) static void leave(void)
{
    if (object.fd == -1)
        return;
    int saved_errno = errno;
    if (holds_own_lock) {
        struct stat named;
        if (!take_gate(&object, LEAVE_GIVE_UP_MS, LEAVE_GIVE_UP_MS))
            say("%s: left in place: another process holds its start-up lock", object.path);
        else if (is_last_user(&object) && still_named(&object, &named))
            /* A process that opened it meanwhile finds the name gone once it has the gate. */
            unlinkat(AT_FDCWD, object.path, 0);
        release_locks(object.fd);
    }
    close(object.fd);
    object.fd = -1;
    errno = saved_errno;
}
