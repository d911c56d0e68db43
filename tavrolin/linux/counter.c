/* Tavrolin on Linux: sharedCounter lives in a page of its own that, at load, is replaced by a
   mapping of a per-user shared memory object, so every process of that user that has the
   library loaded reads and changes the same variable. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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
   the process that took the lock gives it back, or judges whether it is the last user. Its pid alone
   does not say it: the first child of a pid namespace's first process that made a new one (unshare)
   has pid 1 too, so the pid namespace is kept beside it. */
struct process_identity {
    pid_t pid;
    dev_t namespace_device; /* 0 and 0 where /proc cannot say */
    ino_t namespace_inode;
};
static struct process_identity lock_owner;

static struct process_identity this_process(void)
{
    struct process_identity identity = {.pid = getpid()};
    struct stat status;
    if (stat("/proc/self/ns/pid", &status) == 0) {
        identity.namespace_device = status.st_dev;
        identity.namespace_inode = status.st_ino;
    }
    return identity;
}

static void note_lock_owner(void)
{
    lock_owner = this_process();
}

static int is_lock_owner(void)
{
    struct process_identity self = this_process();
    return self.pid == lock_owner.pid && self.namespace_device == lock_owner.namespace_device &&
           self.namespace_inode == lock_owner.namespace_inode;
}

/* Forks take no lock. Each forking thread has a slot, found by its pthread_self(), from before_fork
   to its after-fork handler: the descriptor opened for its child, the error if there is none, and the
   thread's signal mask. Signals stay blocked in the thread for that while, so a signal handler that
   forks runs before or after it, never inside it, and never waits on it. A child inherits the
   descriptors that other threads opened for their children meanwhile, and closes them: they are
   marked (O_NONBLOCK, and this copy's mark as the file offset, which the library never uses
   otherwise), their numbers are kept in a bitmap that is never cleared, and a child that finds
   another thread's slot before its number was known looks at all its descriptors. */
enum { FORK_SLOTS = 64, KNOWN_NUMBERS = 1024 };
static const int FORK_OPEN_FLAGS = O_NONBLOCK;
struct fork_slot {
    uintptr_t thread; /* 0: free */
    int fd;           /* -1 until known */
    int error;
    sigset_t mask;
};
static struct fork_slot fork_slots[FORK_SLOTS];
/* Words, not bytes: RISC-V and others have no atomic operation on a byte without libatomic. */
static uint32_t fork_numbers[KNOWN_NUMBERS / 32];
static int fork_numbers_above;
/* Set once a fork found every slot taken: its child cannot tell its own slot-less fork from one
   that began before the handlers were registered (musl runs the child handlers registered
   meanwhile), which says nothing. */
static int forks_without_slot;

/* The file offset of this copy's descriptors for forked children: another copy of the library in the
   process (a plugin's) marks its own with its own address. */
static off_t fork_mark(void)
{
    return (off_t)(uintptr_t)&object;
}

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

static struct fork_slot *slot_of_this_thread(void)
{
    uintptr_t self = (uintptr_t)pthread_self();
    for (int i = 0; i < FORK_SLOTS; i++)
        if (__atomic_load_n(&fork_slots[i].thread, __ATOMIC_SEQ_CST) == self)
            return &fork_slots[i];
    return NULL;
}

static void note_fork_number(int fd)
{
    if (fd < KNOWN_NUMBERS)
        __atomic_or_fetch(&fork_numbers[fd / 32], (uint32_t)1 << (fd % 32), __ATOMIC_SEQ_CST);
    else
        __atomic_store_n(&fork_numbers_above, 1, __ATOMIC_SEQ_CST);
}

/* A forked child shares its parent's open file description, and with it the lock that counts it as
   a user: before the fork the parent opens a second one, which only the child keeps. */
static void before_fork(void)
{
    if (!__atomic_load_n(&attached, __ATOMIC_SEQ_CST))
        return;
    int saved_errno = errno;
    sigset_t all, previous;
    sigfillset(&all);
    if (pthread_sigmask(SIG_BLOCK, &all, &previous) != 0) {
        errno = saved_errno;
        return;
    }
    struct fork_slot *slot = NULL;
    for (int i = 0; i < FORK_SLOTS && slot == NULL; i++) {
        uintptr_t free_slot = 0;
        if (__atomic_compare_exchange_n(&fork_slots[i].thread, &free_slot, (uintptr_t)pthread_self(), 0,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            slot = &fork_slots[i];
    }
    if (slot == NULL) {
        /* As many forks at once as slots: this child counts while its parent runs, and says so. */
        __atomic_store_n(&forks_without_slot, 1, __ATOMIC_SEQ_CST);
        pthread_sigmask(SIG_SETMASK, &previous, NULL);
        errno = saved_errno;
        return;
    }
    slot->mask = previous;
    slot->error = 0;
    __atomic_store_n(&slot->fd, -1, __ATOMIC_SEQ_CST);
    int fd = reopen_object(&object, FORK_OPEN_FLAGS);
    if (fd != -1 && lseek(fd, fork_mark(), SEEK_SET) == -1) {
        slot->error = errno;
        close(fd);
        fd = -1;
    } else if (fd == -1) {
        slot->error = errno;
    }
    if (fd != -1) {
        note_fork_number(fd);
        __atomic_store_n(&slot->fd, fd, __ATOMIC_SEQ_CST);
        if (count_as_user(fd) == -1) {
            slot->error = errno;
            __atomic_store_n(&slot->fd, -1, __ATOMIC_SEQ_CST);
            close(fd);
        }
    }
    errno = saved_errno;
}

/* Gives the slot back and the thread its signal mask. */
static void free_slot(struct fork_slot *slot)
{
    sigset_t mask = slot->mask;
    __atomic_store_n(&slot->thread, 0, __ATOMIC_SEQ_CST);
    pthread_sigmask(SIG_SETMASK, &mask, NULL);
}

static void after_fork_in_parent(void)
{
    struct fork_slot *slot = slot_of_this_thread();
    if (slot == NULL)
        return;
    int saved_errno = errno;
    int fd = slot->fd;
    __atomic_store_n(&slot->fd, -1, __ATOMIC_SEQ_CST);
    /* The child's copy keeps the open file description, and its lock, alive. */
    if (fd != -1 && is_object(&object, fd))
        close(fd);
    free_slot(slot);
    errno = saved_errno;
}

/* In a child: whether fd is a descriptor that this copy of the library opened for another child. */
static int is_for_another_child(int fd, int own)
{
    if (fd == own || fd == object.fd || !is_object(&object, fd))
        return 0;
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & FORK_OPEN_FLAGS) != FORK_OPEN_FLAGS)
        return 0;
    off_t offset = lseek(fd, 0, SEEK_CUR);
    /* 0: opened by another thread that had not marked it yet, for its own child. */
    return offset == fork_mark() || offset == 0;
}

/* Every descriptor of the child, for a slot of another thread whose number was not known yet; from
   /proc/self/fd, or else up to the limit of open files. */
static void close_unknown_fork_descriptors(int own)
{
    int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder != -1) {
        char entries[2048] __attribute__((aligned(8)));
        long length;
        while ((length = syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0) {
            for (long at = 0; at < length;) {
                const struct {
                    uint64_t inode;
                    int64_t next;
                    unsigned short length;
                    unsigned char type;
                    char name[];
                } *entry = (const void *)(entries + at);
                at += entry->length;
                int fd = 0, digits = 0;
                for (const char *digit = entry->name; *digit >= '0' && *digit <= '9'; digit++, digits++)
                    fd = fd * 10 + (*digit - '0');
                if (digits > 0 && fd != folder && is_for_another_child(fd, own))
                    close(fd);
            }
        }
        close(folder);
        return;
    }
    struct rlimit limit;
    int highest =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? (int)limit.rlim_cur : 65536;
    for (int fd = STDERR_FILENO + 1; fd < highest; fd++)
        if (is_for_another_child(fd, own))
            close(fd);
}

/* The child is the forking thread alone: the descriptors of the other threads' slots, and any other
   this copy opened for a child, are not its own. */
static void close_other_fork_descriptors(const struct fork_slot *own_slot, int own)
{
    int unknown = fork_numbers_above;
    for (int i = 0; i < FORK_SLOTS; i++) {
        if (&fork_slots[i] != own_slot && fork_slots[i].thread != 0 && fork_slots[i].fd == -1)
            unknown = 1;
        if (&fork_slots[i] != own_slot)
            fork_slots[i].thread = 0;
    }
    if (unknown) {
        close_unknown_fork_descriptors(own);
        return;
    }
    for (int fd = 0; fd < KNOWN_NUMBERS; fd++)
        if ((fork_numbers[fd / 32] & ((uint32_t)1 << (fd % 32))) && is_for_another_child(fd, own))
            close(fd);
}

static void after_fork_in_child(void)
{
    struct fork_slot *slot = slot_of_this_thread();
    /* Without a slot, a fork that began before the handlers were registered: the child shares its
       parent's lock, as one made by _Fork does. */
    if (slot == NULL && (!attached || !forks_without_slot))
        return;
    int saved_errno = errno;
    int fd = slot != NULL ? slot->fd : -1;
    int error = slot != NULL ? slot->error : EAGAIN;
    close_other_fork_descriptors(slot, fd);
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
            note_lock_owner();
        } else {
            if (fd != -1) {
                error = errno;
                close(fd);
            }
            say("%s: this forked process counts as a user only while its parent runs: %s", object.path,
                strerror(error));
        }
    }
    if (slot != NULL) {
        slot->fd = -1;
        free_slot(slot);
    }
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
    int fd = reopen_object(&object, 0);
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

/* Whether an address lies in the program's own image, the first object that dl_iterate_phdr gives. */
static int is_in_first_object(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    uintptr_t *address = data;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
        uintptr_t start = (uintptr_t)info->dlpi_addr + (uintptr_t)segment->p_vaddr;
        if (segment->p_type == PT_LOAD && *address - start < (uintptr_t)segment->p_memsz)
            *address = 0;
    }
    return 1;
}

__attribute__((constructor)) static void attach(void)
{
    /* C requires errno to be 0 at main; whatever it is, it is left as the library found it. */
    int saved_errno = errno;
    /* A program compiled without the options that Tavrolin::tavrolin and tavrolin.pc give holds a
       copy of the variable of its own (a copy relocation), which the remapped page cannot reach. Only
       an executable can hold one: a variable found in another library is another copy of this one's,
       which a plugin may bring, and which maps the same object. */
    void *bound = dlsym(RTLD_DEFAULT, "sharedCounter");
    if (bound != NULL && bound != (void *)&shared_page) {
        uintptr_t address = (uintptr_t)bound;
        dl_iterate_phdr(is_in_first_object, &address);
        if (address == 0)
            refuse("the program holds its own copy of sharedCounter (a copy relocation), "
                   "so the counter cannot be shared; build it with the compile options of "
                   "Tavrolin::tavrolin or tavrolin.pc");
    }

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
                refuse("%s: gave up after %d s: another process holds its start-up lock; " END_ITS_USERS,
                       object.path, START_GIVE_UP_MS / 1000);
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
    note_lock_owner();
    __atomic_store_n(&attached, 1, __ATOMIC_SEQ_CST);
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    /* object.fd stays open: its read lock counts this process as a user until it leaves. */
    errno = saved_errno;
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
    else if (last && fstatat(AT_FDCWD, object.path, &named, AT_SYMLINK_NOFOLLOW) == -1) {
        /* No name: a logout manager removed it, and no newer object has it either. */
        if (errno != ENOENT)
            say("%s: left in place: cannot inspect: %s", object.path, strerror(errno));
    } else if (last && named.st_dev == object.device && named.st_ino == object.inode &&
               unlinkat(AT_FDCWD, object.path, 0) == -1 && errno != ENOENT) {
        /* A process that opened it meanwhile finds the name gone once it has the gate. */
        say("%s: left in place: cannot remove: %s", object.path, strerror(errno));
    }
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
    __atomic_store_n(&attached, 0, __ATOMIC_SEQ_CST);
    if (is_object(&object, object.fd)) {
        if (is_lock_owner())
            give_back_lock();
        close(object.fd);
    }
    object.fd = -1;
    errno = saved_errno;
}
