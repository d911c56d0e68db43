/* A program of someone else's that uses the installed library: it reads the variable, makes one
   increment and reads the variable again. */
#include <stdio.h>

#include "tavrolin.h"

int main(void)
{
    int32_t before = sharedCounter;
    int32_t incremented = IncSharedCounter();
    int32_t after = sharedCounter;
    printf("SharedCounter->(%d)\nIncSharedCounter()->(%d)\nSharedCounter->(%d)\n", (int)before,
           (int)incremented, (int)after);
    return 0;
}
