/* Where the shared object lives, and the checks that it is this user's object and nothing else. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared_object.h"

enum { OWNER_ONLY = S_IRUSR | S_IWUSR };

/* The user's runtime directory, which the login manager makes, when it is the user's own and
   closed to others: no other user can make names in it. Otherwise /dev/shm, which is sticky but
   open to all, so there the owner is checked. The choice depends on no environment variable, so
   that all processes of the user find the same object. */
void locate_object(struct shared_object *object, const char *scope, size_t page_size)
{
    object->user = geteuid();
    object->fd = -1;
    object->size = page_size;
    int length = snprintf(object->path, sizeof object->path, "/run/user/%ld", (long)object->user);
    int dir = openat(AT_FDCWD, object->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir == -1 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != EACCES)
        refuse("%s: cannot open: %s", object->path, strerror(errno));
    struct stat status;
    if (dir != -1 && fstat(dir, &status) == 0 && status.st_uid == object->user &&
        (status.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        snprintf(object->path + length, sizeof object->path - (size_t)length, "/tavrolin-%s", scope);
        object->dir = dir;
        object->name = object->path + length + 1;
        return;
    }
    if (dir != -1)
        close(dir);
    snprintf(object->path, sizeof object->path, "/dev/shm/tavrolin-%ld-%s", (long)object->user, scope);
    object->dir = AT_FDCWD;
    object->name = object->path;
}

void forget_directory(struct shared_object *object)
{
    if (object->dir != AT_FDCWD)
        close(object->dir);
    object->dir = AT_FDCWD;
    object->name = object->path;
}

/* A process started with a standard stream closed would otherwise get the object as that stream. */
int move_above_standard_streams(int fd)
{
    if (fd == -1 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int error = errno;
    close(fd);
    errno = error == EINVAL ? EMFILE : error; /* EINVAL: the limit of open files is 3 or less */
    return moved;
}

__attribute__((noreturn)) static void refuse_foreign(const struct shared_object *object, uid_t owner)
{
    refuse("%s: refused: held by uid %ld, not by this user (uid %ld); only that user or root can "
           "remove it, or set TAVROLIN_SCOPE to use another counter",
           object->path, (long)owner, (long)object->user);
}

__attribute__((noreturn)) static void refuse_unopened(const struct shared_object *object, int error)
{
    struct stat status;
    if (fstatat(object->dir, object->name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        status.st_uid != object->user)
        refuse_foreign(object, status.st_uid);
    if (error == ELOOP)
        refuse("%s: refused: is a symbolic link", object->path);
    refuse("%s: cannot open: %s", object->path, strerror(error));
}

/* Opens the object, making it if there is none, and checks what it is. Returns 0 if the name went
   away in between (its last user removed it), for the caller to try again. */
int open_object(struct shared_object *object)
{
    const int flags = O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = openat(object->dir, object->name, flags | O_CREAT | O_EXCL, OWNER_ONLY);
    int created = fd != -1;
    /* Opened without O_CREAT, a symbolic link or another user's file in a sticky directory is
       seen for what it is, not refused with EACCES. */
    if (fd == -1 && errno == EEXIST) {
        fd = openat(object->dir, object->name, flags);
        if (fd == -1 && errno == ENOENT)
            return 0;
    }
    if (fd == -1)
        refuse_unopened(object, errno);
    fd = move_above_standard_streams(fd);
    if (fd == -1)
        refuse("%s: cannot open: %s", object->path, strerror(errno));
    object->fd = fd;

    struct stat status;
    if (fstat(fd, &status) == -1)
        refuse("%s: cannot inspect: %s", object->path, strerror(errno));
    /* The umask may have taken the owner's own access away. */
    if (created && (status.st_mode & 07777) != OWNER_ONLY) {
        if (fchmod(fd, OWNER_ONLY) == -1)
            refuse("%s: cannot set its mode: %s", object->path, strerror(errno));
        status.st_mode = (status.st_mode & ~07777u) | OWNER_ONLY;
    }
    if (status.st_uid != object->user)
        refuse_foreign(object, status.st_uid);
    if (!S_ISREG(status.st_mode))
        refuse("%s: refused: not a regular file", object->path);
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        refuse("%s: refused: mode %04o gives access to group or others", object->path,
               (unsigned)(status.st_mode & 07777));
    object->device = status.st_dev;
    object->inode = status.st_ino;
    return 1;
}

/* Under the gate: whether the name still leads to the open object, which its last user may have
   removed since; named gets the status of what the name leads to. */
int still_named(const struct shared_object *object, struct stat *named)
{
    if (fstatat(object->dir, object->name, named, AT_SYMLINK_NOFOLLOW) == -1)
        return 0;
    return named->st_dev == object->device && named->st_ino == object->inode;
}

/* Under the gate, after joining. The first user gives the object its page, allocated for real: a
   sparse page would fault (SIGBUS) at the first store on a full file system. For the others it
   must be one page already. */
void prepare_object(const struct shared_object *object, const struct stat *named, int first)
{
    /* Another name for the same file would make some other file of the user's the counter. */
    if (named->st_nlink != 1)
        refuse("%s: refused: has %ld hard links, so it is another file too", object->path,
               (long)named->st_nlink);
    const off_t size = (off_t)object->size;
    if (!first) {
        if (named->st_size != size)
            refuse("%s: refused: size %lld, expected %lld", object->path, (long long)named->st_size,
                   (long long)size);
        return;
    }
    if (named->st_size > size && ftruncate(object->fd, size) == -1)
        refuse("%s: cannot set its size: %s", object->path, strerror(errno));
    int error = posix_fallocate(object->fd, 0, size);
    if (error != 0) {
        /* No process uses it, so nothing is left behind. */
        unlinkat(object->dir, object->name, 0);
        refuse("%s: cannot allocate its page: %s", object->path, strerror(error));
    }
}

/* Another open file description of the object, for the lock of a forked child; -1 if the name no
   longer leads to the object. */
int reopen_object(const struct shared_object *object)
{
    int fd = move_above_standard_streams(
        openat(AT_FDCWD, object->path, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    if (fd != -1 &&
        (fstat(fd, &status) == -1 || status.st_dev != object->device || status.st_ino != object->inode)) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}
