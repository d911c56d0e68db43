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
/* Whether this process holds a share of the users count (users.c), and, while it attaches as the
   first user, the gate. */
static int share_held;
static int gate_held;
/* The process that holds the share. A child made without the fork handlers (_Fork, a raw clone)
   has a copy of this memory but no share: only the process that took the share gives it back, or
   judges whether it is the last user. Its pid alone does not say it: the first child of a pid
   namespace's first process that made a new one (unshare) has pid 1 too, so the pid namespace is
   kept beside it. */
struct process_identity {
    pid_t pid;
    dev_t namespace_device; /* 0 and 0 where /proc cannot say */
    ino_t namespace_inode;
};
static struct process_identity share_holder;

/* Only pid 1 can share its pid with its child, so only its pid namespace is looked at. */
static struct process_identity this_process(void)
{
    struct process_identity identity = {.pid = getpid()};
    struct stat status;
    if (identity.pid == 1 && stat("/proc/self/ns/pid", &status) == 0) {
        identity.namespace_device = status.st_dev;
        identity.namespace_inode = status.st_ino;
    }
    return identity;
}

static void note_share_holder(void)
{
    share_holder = this_process();
}

/* Where /proc cannot say (a chroot without it), the pid alone is compared. */
static int is_share_holder(void)
{
    struct process_identity self = this_process();
    int namespace_known = self.namespace_device != 0 || self.namespace_inode != 0;
    return self.pid == share_holder.pid &&
           (!namespace_known || (self.namespace_device == share_holder.namespace_device &&
                                 self.namespace_inode == share_holder.namespace_inode));
}

/* Forks take no lock and open nothing: the child inherits the mapping, and needs only a share of its
   own. Each forking thread has a slot, found by its pthread_self(), from before_fork to its
   after-fork handler: whether it reserved a share for its child, and the thread's signal mask.
   Signals stay blocked in the thread for that while, so a signal handler that forks runs before or
   after it, never inside it, and never waits on it. */
enum { FORK_SLOTS = 64 };
struct fork_slot {
    uintptr_t thread; /* 0: free */
    int reserved;
    int saved_errno;
    sigset_t mask;
};
static struct fork_slot fork_slots[FORK_SLOTS];
/* Set once a fork found every slot taken: its child takes a share without a reservation. */
static int forks_without_slot;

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

/* The share is reserved before the fork, so that the count stays above 0 if the parent ends before
   its child has taken it. errno is set to 0 so that the parent's handler can tell a failed fork. */
static void before_fork(void)
{
    if (!__atomic_load_n(&share_held, __ATOMIC_SEQ_CST) || !is_share_holder())
        return;
    int saved_errno = errno;
    sigset_t all, previous;
    sigfillset(&all);
    if (pthread_sigmask(SIG_BLOCK, &all, &previous) != 0)
        return;
    struct fork_slot *slot = NULL;
    for (int i = 0; i < FORK_SLOTS && slot == NULL; i++) {
        uintptr_t free_slot = 0;
        if (__atomic_compare_exchange_n(&fork_slots[i].thread, &free_slot, (uintptr_t)pthread_self(), 0,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            slot = &fork_slots[i];
    }
    if (slot == NULL) {
        __atomic_store_n(&forks_without_slot, 1, __ATOMIC_SEQ_CST);
        pthread_sigmask(SIG_SETMASK, &previous, NULL);
        errno = saved_errno;
        return;
    }
    slot->mask = previous;
    slot->saved_errno = saved_errno;
    slot->reserved = reserve_share(&object) == 0;
    errno = 0;
}

/* Gives the slot back and the thread its signal mask and errno. */
static void free_slot(struct fork_slot *slot)
{
    sigset_t mask = slot->mask;
    int saved_errno = slot->saved_errno;
    __atomic_store_n(&slot->thread, 0, __ATOMIC_SEQ_CST);
    pthread_sigmask(SIG_SETMASK, &mask, NULL);
    errno = saved_errno;
}

static void after_fork_in_parent(void)
{
    struct fork_slot *slot = slot_of_this_thread();
    if (slot == NULL)
        return;
    /* A failed fork has set errno: there is no child to take the reservation. */
    int fork_error = errno;
    if (slot->reserved && fork_error != 0)
        release_reserved_share(&object);
    free_slot(slot);
    if (fork_error != 0)
        errno = fork_error;
}

/* For the last user: the name goes if it still leads to the object; a newer object may have it. A
   failure gets a line where it may (not in a forked child). */
static void remove_object_name(int may_say)
{
    struct stat named;
    if (fstatat(AT_FDCWD, object.path, &named, AT_SYMLINK_NOFOLLOW) == -1) {
        /* No name: a logout manager removed it, or this process changed its root (chroot). */
        if (errno != ENOENT && may_say)
            say("%s: left in place: cannot inspect: %s", object.path, strerror(errno));
    } else if (named.st_dev == object.device && named.st_ino == object.inode &&
               unlinkat(AT_FDCWD, object.path, 0) == -1 && errno != ENOENT && may_say) {
        say("%s: left in place: cannot remove: %s", object.path, strerror(errno));
    }
}

/* The child is the forking thread alone: the other slots are not its own. It takes the share its
   parent reserved, or else, where there was no slot, one of its own. A child that gets none (the set
   was removed, or its user is refused) still has the counter, while others use it; it writes no
   line, and leaves nothing. */
static void after_fork_in_child(void)
{
    struct fork_slot *slot = slot_of_this_thread();
    for (int i = 0; i < FORK_SLOTS; i++)
        if (&fork_slots[i] != slot)
            fork_slots[i].thread = 0;
    /* Without a slot and with every slot free, a fork that began before the handlers were
       registered, or before this process held a share: the child holds none. */
    if (slot == NULL && !forks_without_slot)
        return;
    int saved_errno = errno;
    int taken;
    if (slot != NULL && slot->reserved) {
        taken = take_reserved_share(&object) == 0;
        if (!taken && give_back_reserved_share(&object) == LEFT_LAST) {
            remove_object_name(0);
            remove_users_set(&object);
        }
    } else {
        taken = share_held && take_share(&object) == 0;
    }
    __atomic_store_n(&share_held, taken, __ATOMIC_SEQ_CST);
    if (taken)
        note_share_holder();
    if (slot != NULL)
        free_slot(slot);
    else
        errno = saved_errno;
}

/* Gives this process's share back. The last user removes the object's name, if it still leads to
   the object, and then the set. At most one line, and never an end of the process: this runs while
   the host exits. */
static void give_back_share(int remove_name)
{
    int left = gate_held ? LEFT_LAST : leave_users(&object, LEAVE_GIVE_UP_MS);
    share_held = 0;
    gate_held = 0;
    if (left == LEFT_GATE_HELD) {
        say("%s: left in place: another process holds its start-up lock", object.path);
    } else if (left == -1) {
        /* The set is gone (ipcrm, a logout that removes the user's IPC objects), or the process's user
           changed (seteuid): the kernel takes the share back either way. */
        if (errno != EIDRM && errno != EINVAL && errno != EACCES && errno != EPERM)
            say("%s: left in place: cannot count its users: %s", object.path, strerror(errno));
    } else if (left == LEFT_LAST) {
        if (remove_name)
            remove_object_name(1);
        remove_users_set(&object);
    }
}

/* Before any refusal once this process holds a share: the share goes back, and the set with it if no
   other process uses it; the object's name is left to the refusal. */
static void give_back_share_before_refusal(void)
{
    if (share_held && is_share_holder())
        give_back_share(0);
}

/* A refusal of the object that this process has made or set up: it removes the object too if no
   other process uses it, so that nothing is left behind. */
__attribute__((noreturn)) static void refuse_joined(const char *failed, int error)
{
    give_back_share(1);
    refuse("%s: %s: %s", object.path, failed, strerror(error));
}

/* Joins the users count, finding the set again when another process removed it meanwhile. */
static int join(void)
{
    for (int attempt = 1;; attempt++) {
        int found = find_users_set(&object);
        if (found == USERS_SET_FOREIGN) {
            unsigned long key = (uint32_t)users_key(&object);
            refuse("semaphore set 0x%08lx for %s: refused: not this user's alone, so another user could "
                   "change its count; its owner or root can remove it (ipcrm -S 0x%08lx), or " OTHER_SCOPE,
                   key, object.path, key);
        }
        int role = found == -1 ? -1 : join_users(&object, START_NOTICE_MS, START_GIVE_UP_MS);
        if (role == TOO_MANY_USERS)
            refuse("%s: refused: %d processes use it already, as many as its count can hold; " OTHER_SCOPE,
                   object.path, MAX_USERS);
        if (role == GATE_STAYED_HELD)
            refuse("%s: gave up after %d s: another process holds its start-up lock; " END_ITS_USERS,
                   object.path, START_GIVE_UP_MS / 1000);
        if (role != -1)
            return role;
        /* Removed meanwhile by its last user: found or made again. */
        if ((errno != EIDRM && errno != EINVAL) || attempt == MAX_ATTEMPTS)
            refuse("%s: cannot count its users: %s", object.path, strerror(errno));
    }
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

/* Opens the object, or makes it where there is none: a later user finds none where it was removed
   under its users. The object made here was opened before it had a name, and would be shown under
   none ("#inode (deleted)"): it is opened again by its name to be mapped. */
static int open_or_make(void)
{
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; attempt++) {
        if (open_object(&object) == OBJECT_OPENED)
            return 0;
        if (make_object(&object)) {
            int fd = reopen_object(&object);
            if (fd == -1)
                refuse_joined("cannot open", errno);
            close(object.fd);
            object.fd = fd;
            return 1;
        }
    }
    refuse("%s: cannot attach: it was removed or made %d times while opening it", object.path, MAX_ATTEMPTS);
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

    before_refusal = give_back_share_before_refusal;
    int role = join();
    share_held = 1;
    note_share_holder();
    int first = role == JOINED_FIRST;
    gate_held = first;
    int made = open_or_make();
    if (!made && !first)
        check_layout(&object);
    if (!made)
        prepare_object(&object, first);
    if (map_page(object.fd) == -1)
        refuse_joined("cannot map", errno);
    close(object.fd);
    object.fd = -1;
    if (first) {
        /* No process has had the counter since all ended: it starts again from 0. */
        __atomic_store_n(&shared_page.counter, 0, __ATOMIC_SEQ_CST);
        /* A set removed meanwhile (ipcrm, a logout's RemoveIPC) took the gate with it. */
        if (open_gate(&object) == -1 && errno != EIDRM && errno != EINVAL)
            refuse_joined("cannot count its users", errno);
        gate_held = 0;
    }
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    errno = saved_errno;
}

/* At exit. The library stays loaded after dlclose (-z nodelete), so this runs once, as the
   process ends. */
__attribute__((destructor)) static void leave(void)
{
    if (!share_held || !is_share_holder())
        return;
    int saved_errno = errno;
    give_back_share(1);
    errno = saved_errno;
}
