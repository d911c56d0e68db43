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
static const char OBJECT_FOLDER[] = "/dev/shm";

/* One place for each user, whatever its login state: /dev/shm is there before and after a login,
   where /run/user/UID comes and goes with it, and two places would be two counters for processes
   alive at once. /dev/shm is sticky but open to all, so the owner of what the name leads to is
   checked. */
void locate_object(struct shared_object *object, const char *scope, size_t page_size)
{
    object->user = geteuid();
    object->fd = -1;
    object->size = page_size;
    snprintf(object->path, sizeof object->path, "%s/tavrolin-%ld-%s", OBJECT_FOLDER, (long)object->user,
             scope);
    struct stat folder;
    if (stat(OBJECT_FOLDER, &folder) == -1)
        refuse("%s: cannot use it: %s", OBJECT_FOLDER, strerror(errno));
    if (!S_ISDIR(folder.st_mode))
        refuse("%s: cannot use it: not a directory", OBJECT_FOLDER);
    object->folder_device = folder.st_dev;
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
    int found = fstatat(AT_FDCWD, object->path, &status, AT_SYMLINK_NOFOLLOW) == 0;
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
    int fd = openat(AT_FDCWD, object->path, OPEN_FLAGS);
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
    object->opened = status;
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
   real (a sparse page would fault, SIGBUS, at the first store on a full file system) and laid out
   (layout.c), so that whoever opens it once it has its name finds it whole: its maker holds the
   gate, or a process of another IPC namespace that shares the folder made it, and checks the mark.
   A temporary name it has is removed on a refusal. */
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
    }
    if (failed == NULL) {
        object->device = status.st_dev;
        object->inode = status.st_ino;
        return;
    }
    if (temporary != NULL)
        unlinkat(AT_FDCWD, temporary, 0);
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
    if (linkat(AT_FDCWD, self, AT_FDCWD, object->path, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    /* No /proc: naming a descriptor itself, which older kernels allow only with CAP_DAC_READ_SEARCH. */
    return linkat(object->fd, "", AT_FDCWD, object->path, AT_EMPTY_PATH);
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
    const char *slash = strrchr(object->path, '/');
    int folder_length = (int)(slash - object->path) + 1;
    int fd = -1;
    for (int attempt = 0; fd == -1 && attempt < MAX_TEMPORARY_NAMES; attempt++) {
        snprintf(temporary, sizeof temporary, "%.*s.%s.%ld.%d", folder_length, object->path,
                 object->path + folder_length, (long)getpid(), attempt);
        fd = openat(AT_FDCWD, temporary, OPEN_FLAGS | O_CREAT | O_EXCL, OWNER_ONLY);
        if (fd == -1 && errno != EEXIST)
            break;
    }
    fd = move_above_standard_streams(fd);
    if (fd == -1)
        refuse("%s: cannot make it: %s", object->path, strerror(errno));
    set_up_new_object(object, fd, temporary);
    int renamed = rename_without_replacing(AT_FDCWD, temporary, object->path);
    int error = errno;
    if (renamed == 0)
        return 1;
    unlinkat(AT_FDCWD, temporary, 0);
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

/* After joining an object that was there already. The first user, under the gate, gives it its
   page and its layout again: a run that was killed, or another program, may have left it of another
   size or with anything in it. For the others it must be one page already. */
void prepare_object(const struct shared_object *object, int first)
{
    const struct stat *named = &object->opened;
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
        unlinkat(AT_FDCWD, object->path, 0);
        refuse("%s: cannot set its size: %s", object->path, strerror(error));
    }
    int error = posix_fallocate(object->fd, 0, size);
    if (error != 0) {
        unlinkat(AT_FDCWD, object->path, 0);
        refuse("%s: cannot allocate its page: %s", object->path, strerror(error));
    }
    if ((grows ? write_layout(object) : rewrite_layout(object, from, to)) == -1) {
        error = errno;
        unlinkat(AT_FDCWD, object->path, 0);
        refuse("%s: cannot lay out its page: %s", object->path, strerror(error));
    }
}

/* The object opened again by its name; ESTALE if the name no longer leads to it. */
int reopen_object(const struct shared_object *object)
{
    int fd = move_above_standard_streams(openat(AT_FDCWD, object->path, OPEN_FLAGS));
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
