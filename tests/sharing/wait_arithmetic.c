/* The library's measure of a wait, at its edges: whole milliseconds, rounded down, across second
   boundaries and where the end's nanoseconds are below the start's. A wait counted as over a
   fraction of a millisecond early ends the start-up notice, the 10 s give-up and the 1 s at leaving
   before their time. Prints each case that comes out wrong; exits 1 if any does. */
#define _GNU_SOURCE
#include <stdio.h>
#include <time.h>

#include "shared_object.h"

struct wait_case {
    struct timespec start, end;
    long milliseconds;
};

static const struct wait_case cases[] = {
    {{0, 0}, {0, 0}, 0},
    {{0, 0}, {0, 999999}, 0},
    {{0, 0}, {0, 1000000}, 1},
    /* A second boundary: one nanosecond, and one millisecond less one nanosecond, across it. */
    {{5, 999999999}, {6, 0}, 0},
    {{5, 999000001}, {6, 0}, 0},
    {{5, 999000000}, {6, 0}, 1},
    /* The end's nanoseconds below the start's: the fraction must not round up to a whole second. */
    {{5, 999500000}, {6, 999000000}, 999},
    {{5, 999999999}, {6, 999999998}, 999},
    {{5, 999000001}, {7, 0}, 1000},
    {{5, 1}, {7, 0}, 1999},
    {{5, 500000}, {6, 500000}, 1000},
    /* The notice, the give-up at start-up, the give-up at leaving, a nanosecond short and on time. */
    {{100, 999999999}, {101, 999999998}, 999},
    {{100, 999999999}, {101, 999999999}, 1000},
    {{100, 999999999}, {110, 999999998}, 9999},
    {{100, 999999999}, {110, 999999999}, 10000},
    /* Far from the clock's start, where seconds times 10^9 needs more than 32 bits. */
    {{2000000000, 999999999}, {2000000010, 999999998}, 9999},
};

int main(void)
{
    int wrong = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const struct wait_case *c = &cases[i];
        long got = milliseconds_between(&c->start, &c->end);
        if (got != c->milliseconds) {
            printf("from %lld.%09ld to %lld.%09ld: %ld ms, expected %ld\n", (long long)c->start.tv_sec,
                   c->start.tv_nsec, (long long)c->end.tv_sec, c->end.tv_nsec, got, c->milliseconds);
            wrong = 1;
        }
    }
    return wrong;
}
