/* A page of shared memory of the kind the library keeps its counter in: a MAP_SHARED mapping of a
   file in /dev/shm. The file is unlinked at once; the mapping stays until the process ends. */
#ifndef SHARED_MEMORY_H
#define SHARED_MEMORY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the first word of a fresh zeroed page, or NULL with errno set. */
volatile int32_t *map_shared_counter(void);

#ifdef __cplusplus
}
#endif

#endif
