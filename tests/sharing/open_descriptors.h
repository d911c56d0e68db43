/* The test tools' count of their own open descriptors, from /proc/self/fd. */
#ifndef TAVROLIN_TESTS_OPEN_DESCRIPTORS_H
#define TAVROLIN_TESTS_OPEN_DESCRIPTORS_H

#include <dirent.h>

static int open_descriptors(void)
{
    DIR *folder = opendir("/proc/self/fd");
    if (folder == NULL)
        return -1;
    int count = 0;
    for (struct dirent *entry; (entry = readdir(folder)) != NULL;)
        count += entry->d_name[0] != '.';
    closedir(folder);
    return count - 1; /* not the one that reads the folder */
}

#endif
