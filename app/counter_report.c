/* counter-report's sequence, output and input handling in plain C stdio, against the same library:
   the program that the tests run where no C++ program is built (musl, say), and the benchmarks'
   floor for a run of counter-report. Writes and flushes as the program does: "Program start" at
   once, the rest when the read is about to wait. */
#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "tavrolin.h"

static int first_write_error(int write_error_so_far)
{
    if (write_error_so_far != 0 || !ferror(stdout))
        return write_error_so_far;
    return errno != 0 ? errno : EIO;
}

static int is_white_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int main(void)
{
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdin, NULL, _IONBF, 0);

    fputs("Program start\n", stdout);
    fflush(stdout);
    int write_error = first_write_error(0);

    const int32_t first_reading = sharedCounter;
    printf("SharedCounter->(%" PRId32 ")\n", first_reading);

    const int32_t first_increment = IncSharedCounter();
    printf("IncSharedCounter()->(%" PRId32 ")\n", first_increment);

    const int32_t second_increment = IncSharedCounter();
    printf("IncSharedCounter()->(%" PRId32 ")\n", second_increment);

    const int32_t current_value = GetSharedCounter();
    printf("GetSharedCounter()->(%" PRId32 ")\n", current_value);

    const int32_t non_shared_increment = IncNonSharedCounter();
    printf("IncNonSharedCounter->(%" PRId32 ")\n", non_shared_increment);

    const int32_t second_reading = sharedCounter;
    printf("SharedCounter->(%" PRId32 ")\n", second_reading);

    fputs("afslutter - tast tegn og retur ", stdout);

    /* What the tie of std::cin to std::cout does before the read. */
    fflush(stdout);
    int answer;
    do
        answer = getchar();
    while (answer != EOF && is_white_space(answer));
    write_error = first_write_error(write_error);

    if (write_error != 0) {
        fprintf(stderr, "counter-report-in-c: write error: %s\n", strerror(write_error));
        return 1;
    }
    return 0;
}
