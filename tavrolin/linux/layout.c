/* The layout of the shared object, which every process that shares it must read alike:
     bytes 0-3   sharedCounter: a signed 32-bit integer
     bytes 4-7   the layout mark, LAYOUT_MARK ("Tv01" read as a big-endian word)
     bytes 8-11  the page size of the processes that use it
     the rest    zero, to the end of that page; the object is one page long
   Each word is in the byte order of the processes that use the object. 32- and 64-bit processes of
   one byte order and page size (i686 and x86-64, say) read it alike and share it. A process of the
   other byte order would read the counter byte-swapped, and one with other pages would map less or
   more than the object, so the process that makes the object lays it out before the object has its
   name, the first user of a leftover lays it out again, and every later user checks it before it
   maps the page. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "shared_object.h"

enum { LAYOUT_OFFSET = 4, LAYOUT_END = 12, ZEROS_SIZE = 1024 };
static const uint32_t LAYOUT_MARK = 0x54763031;
/* Never written: the source of the zeros to the end of the page. */
static unsigned char zeros[ZEROS_SIZE];

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
static const char *const own_byte_order = "big-endian", *const other_byte_order = "little-endian";
#else
static const char *const own_byte_order = "little-endian", *const other_byte_order = "big-endian";
#endif

/* Writes everything but the counter as above, in one call, through the descriptor: over a new
   object before it has its name, and over whatever a leftover holds before its first user maps it.
   (Sanitizers take the library's page for the counter's word alone, so the page is not written
   through the mapping.) Returns -1 with errno set on a failure. */
int write_layout(const struct shared_object *object)
{
    uint32_t words[2] = {LAYOUT_MARK, (uint32_t)object->size};
    struct iovec parts[1 + MAX_PAGE_SIZE / ZEROS_SIZE] = {{.iov_base = words, .iov_len = sizeof words}};
    int count = 1;
    size_t length = sizeof words;
    for (size_t at = LAYOUT_END; at < object->size; at += ZEROS_SIZE, count++) {
        size_t part = object->size - at < ZEROS_SIZE ? object->size - at : ZEROS_SIZE;
        parts[count] = (struct iovec){.iov_base = zeros, .iov_len = part};
        length += part;
    }
    ssize_t written = pwritev(object->fd, parts, count, LAYOUT_OFFSET);
    if (written == (ssize_t)length)
        return 0;
    if (written >= 0)
        errno = EIO; /* a short write */
    return -1;
}

/* Under the gate, for a process that is not the first user: refuses an object that another layout's
   processes use. One shorter than the mark is left to the size check. */
void check_layout(const struct shared_object *object)
{
    uint32_t words[2];
    ssize_t length = pread(object->fd, words, sizeof words, LAYOUT_OFFSET);
    if (length == -1)
        refuse("%s: cannot read: %s", object->path, strerror(errno));
    if ((size_t)length < sizeof words)
        return;
    uint32_t mark = words[0], page_size = words[1];
    if (mark == __builtin_bswap32(LAYOUT_MARK))
        refuse("%s: refused: made by a process of the other byte order (%s), this one is %s", object->path,
               other_byte_order, own_byte_order);
    if (mark != LAYOUT_MARK)
        refuse(
            "%s: refused: not laid out as this library lays it out (layout mark 0x%08lx, expected 0x%08lx)",
            object->path, (unsigned long)mark, (unsigned long)LAYOUT_MARK);
    if (page_size != object->size)
        refuse("%s: refused: made by a process with %lu-byte pages, this one has %lu", object->path,
               (unsigned long)page_size, (unsigned long)object->size);
}
