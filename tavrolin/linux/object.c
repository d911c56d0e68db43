/* Where the shared object lives, how it is made, and the checks that it is this user's object and
   nothing else. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shared_object.h"

enum { OWNER_ONLY = S_IRUSR | S_IWUSR };
enum { MAX_TEMPORARY_NAMES = 100 };
static const int OPEN_FLAGS = O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

/* The user's runtime directory, which the login manager makes, when it is the user's own and
   closed to others: no other user can make names in it. Otherwise /dev/shm, which is sticky but
   open to all, so there the owner is checked. The choice depends on no environment variable and
   on nothing but the directory's owner and mode, so that all processes of the user find the same
   object; the directory is opened as a path only, so its read bit does not matter either. */
void locate_object(struct shared_object *object, const char *scope, size_t page_size)
{
    object->user = geteuid();
    object->fd = -1;
    object->size = page_size;
    int length = snprintf(object->path, sizeof object->path, "/run/user/%ld", (long)object->user);
    int dir = openat(AT_FDCWD, object->path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

/* Whether a descriptor number still leads to the object: the host may have closed the library's
   descriptor and given the number to a file of its own. */
int is_object(const struct shared_object *object, int fd)
{
    struct stat status;
    return fd != -1 && fstat(fd, &status) == 0 && status.st_dev == object->device &&
           status.st_ino == object->inode;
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
    int found = fstatat(object->dir, object->name, &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && status.st_uid != object->user)
        refuse_foreign(object, status.st_uid);
    if (error == ELOOP)
        refuse("%s: refused: is a symbolic link; remove it, or " OTHER_SCOPE, object->path);
    /* A socket cannot be opened (ENXIO), nor a device without its driver: seen for what they are. */
    if (found && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode))
        refuse("%s: refused: not a regular file; remove it, or " OTHER_SCOPE, object->path);
    if (error == EACCES && found && S_ISREG(status.st_mode) && (status.st_mode & OWNER_ONLY) != OWNER_ONLY)
        refuse("%s: refused: mode %04o does not let its owner read and write it; chmod 600 it, or remove it",
               object->path, (unsigned)(status.st_mode & 07777));
    refuse("%s: cannot open: %s", object->path, strerror(error));
}

/* Opens the object if it exists and checks what it is; OBJECT_MISSING if there is none. */
int open_object(struct shared_object *object)
{
    /* Opened without O_CREAT, a symbolic link or another user's file in a sticky directory is seen
       for what it is, not refused with EACCES. */
    int fd = openat(object->dir, object->name, OPEN_FLAGS);
    if (fd == -1 && errno == ENOENT)
        return OBJECT_MISSING;
    if (fd == -1)
        refuse_unopened(object, errno);
    fd = move_above_standard_streams(fd);
    if (fd == -1)
        refuse("%s: cannot open: %s", object->path, strerror(errno));
    object->fd = fd;

    struct stat status;
    if (fstat(fd, &status) == -1)
        refuse("%s: cannot inspect: %s", object->path, strerror(errno));
    if (status.st_uid != object->user)
        refuse_foreign(object, status.st_uid);
    if (!S_ISREG(status.st_mode))
        refuse("%s: refused: not a regular file; remove it, or " OTHER_SCOPE, object->path);
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        refuse("%s: refused: mode %04o gives access to group or others; chmod 600 it, or remove it",
               object->path, (unsigned)(status.st_mode & 07777));
    object->device = status.st_dev;
    object->inode = status.st_ino;
    return OBJECT_OPENED;
}

/* Growing the file past the file-size limit (ulimit -f), or writing past it even where the file does
   not grow, would end the process with SIGXFSZ: refuses if a write must reach beyond the limit, to
   byte end. */
static void refuse_above_file_size_limit(const struct shared_object *object, const char *failed, size_t end)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < (rlim_t)end)
        refuse(
            "%s: %s: the file-size limit (ulimit -f) of %llu bytes is below its page of %zu bytes; raise it",
            object->path, failed, (unsigned long long)limit.rlim_cur, object->size);
}

/* A new file that nobody else can reach yet: mode 0600 whatever the umask, its page allocated for
   real (a sparse page would fault, SIGBUS, at the first store on a full file system), laid out
   (layout.c), and this process counted as its user, so that whoever opens it once it has its name
   joins it as it is, ready, and not as its first user: as a later user, who checks the mark. A
   temporary name it has is removed on a refusal. */
static void set_up_new_object(struct shared_object *object, int fd, const char *temporary)
{
    object->fd = fd;
    const char *failed = NULL;
    struct stat status;
    int error = 0;
    if (fstat(fd, &status) == -1) {
        failed = "cannot inspect";
        error = errno;
    } else if ((status.st_mode & 07777) != OWNER_ONLY && fchmod(fd, OWNER_ONLY) == -1) {
        failed = "cannot set its mode";
        error = errno;
    } else if ((error = posix_fallocate(fd, 0, (off_t)object->size)) != 0) {
        failed = "cannot allocate its page";
    } else if (write_layout(object) == -1) {
        failed = "cannot lay out its page";
        error = errno;
    } else if (count_as_user(fd) == -1) {
        failed = "cannot lock";
        error = errno;
    }
    if (failed == NULL) {
        object->device = status.st_dev;
        object->inode = status.st_ino;
        return;
    }
    if (temporary != NULL)
        unlinkat(object->dir, temporary, 0);
    refuse("%s: %s: %s", object->path, failed, strerror(error));
}

static void abandon_new_object(struct shared_object *object)
{
    close(object->fd);
    object->fd = -1;
}

/* The folder of the object, for making a file in it without a name. */
static int open_unnamed(const struct shared_object *object)
{
    if (object->dir != AT_FDCWD)
        return openat(object->dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, OWNER_ONLY);
    char folder[sizeof object->path];
    size_t length = (size_t)(strrchr(object->path, '/') - object->path);
    memcpy(folder, object->path, length);
    folder[length] = '\0';
    return openat(AT_FDCWD, folder, O_TMPFILE | O_RDWR | O_CLOEXEC, OWNER_ONLY);
}

/* Gives the unnamed file the object's name; EEXIST if another process gave its own first. */
static int name_unnamed(const struct shared_object *object)
{
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", object->fd);
    if (linkat(AT_FDCWD, self, object->dir, object->name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    /* No /proc: naming a descriptor itself, which older kernels allow only with CAP_DAC_READ_SEARCH. */
    return linkat(object->fd, "", object->dir, object->name, AT_EMPTY_PATH);
}

/* renameat2 as the system call, which glibc's wrapper is: musl (1.2.3 on Debian 12) has no wrapper,
   nor the flag, which is the kernel's (linux/fs.h). */
#ifndef RENAME_NOREPLACE
#    define RENAME_NOREPLACE (1 << 0)
#endif
static int rename_without_replacing(int dir, const char *from, const char *to)
{
    return (int)syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE);
}

/* Where the folder cannot hold a file without a name: the file is set up under a temporary name
   and then renamed, never replacing one that another process made meanwhile. The temporary name
   starts with '.', as no object's name does, so no scope leads to it. Returns 1 once made, 0 if
   another process made it first. */
static int make_object_by_rename(struct shared_object *object)
{
    char temporary[sizeof object->path + 32];
    const char *slash = strrchr(object->name, '/');
    int folder_length = slash == NULL ? 0 : (int)(slash - object->name) + 1;
    int fd = -1;
    for (int attempt = 0; fd == -1 && attempt < MAX_TEMPORARY_NAMES; attempt++) {
        snprintf(temporary, sizeof temporary, "%.*s.%s.%ld.%d", folder_length, object->name,
                 object->name + folder_length, (long)getpid(), attempt);
        fd = openat(object->dir, temporary, OPEN_FLAGS | O_CREAT | O_EXCL, OWNER_ONLY);
        if (fd == -1 && errno != EEXIST)
            break;
    }
    fd = move_above_standard_streams(fd);
    if (fd == -1)
        refuse("%s: cannot make it: %s", object->path, strerror(errno));
    set_up_new_object(object, fd, temporary);
    int renamed = rename_without_replacing(object->dir, temporary, object->name);
    int error = errno;
    if (renamed == 0)
        return 1;
    unlinkat(object->dir, temporary, 0);
    abandon_new_object(object);
    if (error != EEXIST)
        refuse("%s: cannot make it: %s", object->path, strerror(error));
    return 0;
}

/* Makes the object where there is none. Returns 1 once it has its name, its page of zeros and its
   first user, this process; 0 if another process gave its own the name first. It has its name only
   once it is ready, so a run killed at any moment leaves nothing that stops the next. */
int make_object(struct shared_object *object)
{
    refuse_above_file_size_limit(object, "cannot make it", object->size);
    int fd = move_above_standard_streams(open_unnamed(object));
    if (fd == -1 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        return make_object_by_rename(object);
    if (fd == -1)
        refuse("%s: cannot make it: %s", object->path, strerror(errno));
    set_up_new_object(object, fd, NULL);
    if (name_unnamed(object) == 0)
        return 1;
    int error = errno;
    abandon_new_object(object);
    if (error == EEXIST)
        return 0;
    if (error == ENOENT)
        return make_object_by_rename(object);
    refuse("%s: cannot make it: %s", object->path, strerror(error));
}

/* Under the gate: whether the name still leads to the open object, which its last user may have
   removed since; named gets the status of what the name leads to. */
int still_named(const struct shared_object *object, struct stat *named)
{
    if (fstatat(object->dir, object->name, named, AT_SYMLINK_NOFOLLOW) == -1)
        return 0;
    return named->st_dev == object->device && named->st_ino == object->inode;
}

/* Under the gate, after joining an object that was there already. The first user gives it its
   page and its layout again: a run that was killed, or another program, may have left it of another
   size or with anything in it. For the others it must be one page already. */
void prepare_object(const struct shared_object *object, const struct stat *named, int first)
{
    /* Another name for the same file would make some other file of the user's the counter. */
    if (named->st_nlink != 1)
        refuse("%s: refused: has %ld hard links, so it is another file too; remove it, or " OTHER_SCOPE,
               object->path, (long)named->st_nlink);
    const off_t size = (off_t)object->size;
    if (!first) {
        if (named->st_size != size)
            refuse("%s: refused: size %lld, expected %lld; " END_ITS_USERS ", or " OTHER_SCOPE, object->path,
                   (long long)named->st_size, (long long)size);
        return;
    }
    /* Only what differs from the layout is written again, so that a leftover laid out already, as a
       killed run leaves it, is used under any file-size limit. Refused for the limit, it is left as it
       was. */
    const int grows = named->st_size < size;
    size_t from = 0, to = object->size;
    if (grows)
        refuse_above_file_size_limit(object, "cannot make it", object->size);
    else if (find_layout_differences(object, &from, &to) == -1)
        refuse("%s: cannot read: %s", object->path, strerror(errno));
    else
        refuse_above_file_size_limit(object, "cannot lay out its page", to);
    /* No process uses it, so a refusal from here on removes it. */
    if (named->st_size > size && ftruncate(object->fd, size) == -1) {
        int error = errno;
        unlinkat(object->dir, object->name, 0);
        refuse("%s: cannot set its size: %s", object->path, strerror(error));
    }
    int error = posix_fallocate(object->fd, 0, size);
    if (error != 0) {
        unlinkat(object->dir, object->name, 0);
        refuse("%s: cannot allocate its page: %s", object->path, strerror(error));
    }
    if ((grows ? write_layout(object) : rewrite_layout(object, from, to)) == -1) {
        error = errno;
        unlinkat(object->dir, object->name, 0);
        refuse("%s: cannot lay out its page: %s", object->path, strerror(error));
    }
}

/* Another open file description of the object, opened with these flags besides the usual ones;
   ESTALE if the name no longer leads to the object. */
int reopen_object(const struct shared_object *object, int flags)
{
    int fd = move_above_standard_streams(openat(AT_FDCWD, object->path, OPEN_FLAGS | flags));
    if (fd == -1)
        return -1;
    struct stat status;
    int error = fstat(fd, &status) == -1 ? errno : 0;
    if (error == 0 && (status.st_dev != object->device || status.st_ino != object->inode))
        error = ESTALE;
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}
