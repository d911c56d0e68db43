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

/* Writes the layout's bytes from..to (everything but the counter is LAYOUT_OFFSET..the page's end) in
   one call, through the descriptor. (Sanitizers take the library's page for the counter's word alone,
   so the page is not written through the mapping.) Returns -1 with errno set on a failure. */
static int write_layout_part(const struct shared_object *object, size_t from, size_t to)
{
    uint32_t words[2] = {LAYOUT_MARK, (uint32_t)object->size};
    struct iovec parts[2 + MAX_PAGE_SIZE / ZEROS_SIZE];
    int count = 0;
    size_t at = from;
    if (at < LAYOUT_END) {
        size_t end = to < LAYOUT_END ? to : LAYOUT_END;
        parts[count++] =
            (struct iovec){.iov_base = (unsigned char *)words + (at - LAYOUT_OFFSET), .iov_len = end - at};
        at = end;
    }
    for (; at < to; count++) {
        size_t part = to - at < ZEROS_SIZE ? to - at : ZEROS_SIZE;
        parts[count] = (struct iovec){.iov_base = zeros, .iov_len = part};
        at += part;
    }
    ssize_t written = pwritev(object->fd, parts, count, (off_t)from);
    if (written == (ssize_t)(to - from))
        return 0;
    if (written >= 0)
        errno = EIO; /* a short write */
    return -1;
}

/* Over a new object before it has its name, and over a leftover that had to grow. */
int write_layout(const struct shared_object *object)
{
    return write_layout_part(object, LAYOUT_OFFSET, object->size);
}

/* For the first user of a leftover of one page or more: the bytes of its first page, counter aside,
   that differ from the layout, from..to; 0..0 if there are none. A killed run leaves one that
   is laid out already, which then needs no write, and none that the file-size limit could stop.
   Returns -1 with errno set on a failure. */
int find_layout_differences(const struct shared_object *object, size_t *from, size_t *to)
{
    const uint32_t words[2] = {LAYOUT_MARK, (uint32_t)object->size};
    const unsigned char *layout = (const unsigned char *)words;
    unsigned char chunk[ZEROS_SIZE];
    size_t first = object->size, end = LAYOUT_OFFSET;
    for (size_t at = 0; at < object->size;) {
        size_t wanted = object->size - at < ZEROS_SIZE ? object->size - at : ZEROS_SIZE;
        ssize_t length = pread(object->fd, chunk, wanted, (off_t)at);
        if (length == -1)
            return -1;
        if (length == 0) {
            /* Shorter than it was a moment ago: the rest is written too. */
            if (first == object->size)
                first = at < LAYOUT_OFFSET ? LAYOUT_OFFSET : at;
            end = object->size;
            break;
        }
        for (size_t i = 0; i < (size_t)length; i++) {
            size_t offset = at + i;
            if (offset < LAYOUT_OFFSET)
                continue;
            unsigned char expected = offset < LAYOUT_END ? layout[offset - LAYOUT_OFFSET] : 0;
            if (chunk[i] != expected) {
                if (first == object->size)
                    first = offset;
                end = offset + 1;
            }
        }
        at += (size_t)length;
    }
    *from = first < end ? first : 0;
    *to = first < end ? end : 0;
    return 0;
}

/* Writes the bytes that find_layout_differences found. */
int rewrite_layout(const struct shared_object *object, size_t from, size_t to)
{
    return from == to ? 0 : write_layout_part(object, from, to);
}

/* For a process that is not the first user: refuses an object that another layout's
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
        refuse("%s: refused: made by a process of the other byte order (%s), this one is %s; " END_ITS_USERS
               ", or " OTHER_SCOPE,
               object->path, other_byte_order, own_byte_order);
    if (mark != LAYOUT_MARK)
        refuse("%s: refused: not laid out as this library lays it out (layout mark 0x%08lx, expected "
               "0x%08lx); " END_ITS_USERS ", or " OTHER_SCOPE,
               object->path, (unsigned long)mark, (unsigned long)LAYOUT_MARK);
    if (page_size != object->size)
        refuse("%s: refused: made by a process with %lu-byte pages, this one has %lu; " END_ITS_USERS
               ", or " OTHER_SCOPE,
               object->path, (unsigned long)page_size, (unsigned long)object->size);
}
