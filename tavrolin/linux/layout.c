/* The layout of the shared object, which every process that shares it must read alike:
     bytes 0-3   sharedCounter: a signed 32-bit integer
     bytes 4-7   the layout mark, LAYOUT_MARK ("Tv01" read as a big-endian word)
     bytes 8-11  the page size of the processes that use it
     the rest    zero, to the end of that page; the object is one page long
   Each word is in the byte order of the processes that use the object. 32- and 64-bit processes of
   one byte order and page size (i686 and x86-64, say) read it alike and share it. A process of the
   other byte order would read the counter byte-swapped, and one with other pages would map less or
   more than the object, so the first user since all ended writes the mark and every later one checks
   it before it maps the page. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "shared_object.h"

enum { LAYOUT_OFFSET = 4 };
static const uint32_t LAYOUT_MARK = 0x54763031;

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
static const char *const own_byte_order = "big-endian", *const other_byte_order = "little-endian";
#else
static const char *const own_byte_order = "little-endian", *const other_byte_order = "big-endian";
#endif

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
        refuse("%s: refused: not laid out as this library lays it out (layout mark 0x%08lx, expected 0x%08lx)",
               object->path, (unsigned long)mark, (unsigned long)LAYOUT_MARK);
    if (page_size != object->size)
        refuse("%s: refused: made by a process with %lu-byte pages, this one has %lu", object->path,
               (unsigned long)page_size, (unsigned long)object->size);
}

/* For the first user, once the object is mapped at page: everything but the counter as above. A
   leftover of other processes may hold anything there. */
void mark_layout(const struct shared_object *object, void *page)
{
    const uint32_t words[2] = {LAYOUT_MARK, (uint32_t)object->size};
    unsigned char *bytes = page;
    memset(bytes + LAYOUT_OFFSET, 0, object->size - LAYOUT_OFFSET);
    memcpy(bytes + LAYOUT_OFFSET, words, sizeof words);
}
