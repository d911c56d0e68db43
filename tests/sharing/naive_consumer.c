/* A program built the plain way, without the compile options that Tavrolin::tavrolin adds: the
   linker gives it a copy of sharedCounter of its own, which the library must refuse at load. */
#include <stdio.h>

#include "tavrolin.h"

int main(void)
{
    printf("SharedCounter->(%d)\n", (int)sharedCounter);
    return 0;
}
