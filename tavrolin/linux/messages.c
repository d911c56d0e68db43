/* One line on standard error for each fault: the library has no other way to report one. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "shared_object.h"

/* A standard error whose reader has gone must not end the host with SIGPIPE: the signal is blocked in
   this thread for the write, and the one the write raised is taken back, unless one was pending
   already, which stays the host's. */
static void write_to_standard_error(const char *line, size_t length)
{
    sigset_t pipe_signal, pending, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    int blocked = pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous) == 0;
    int was_pending = !blocked || sigpending(&pending) == -1 || sigismember(&pending, SIGPIPE);
    ssize_t written = write(STDERR_FILENO, line, length);
    if (written == -1 && errno == EPIPE && !was_pending) {
        static const struct timespec at_once = {0, 0};
        while (sigtimedwait(&pipe_signal, NULL, &at_once) == -1 && errno == EINTR)
            continue;
    }
    if (blocked)
        pthread_sigmask(SIG_SETMASK, &previous, NULL);
}

static void write_line(const char *format, va_list arguments)
{
    int saved_errno = errno;
    static const char prefix[] = "tavrolin: ";
    char line[512];
    size_t length = sizeof prefix - 1;
    memcpy(line, prefix, length);
    size_t room = sizeof line - length - 1; /* the newline's byte stays free */
    int formatted = vsnprintf(line + length, room, format, arguments);
    if (formatted > 0)
        length += (size_t)formatted < room ? (size_t)formatted : room - 1;
    line[length] = '\n';
    write_to_standard_error(line, length + 1);
    errno = saved_errno;
}

void say(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    write_line(format, arguments);
    va_end(arguments);
}

void (*before_refusal)(void);

/* The library cannot fail its own load, so it ends the process before the program starts. */
void refuse(const char *format, ...)
{
    if (before_refusal != NULL)
        before_refusal();
    va_list arguments;
    va_start(arguments, format);
    write_line(format, arguments);
    va_end(arguments);
    _exit(EXIT_FAILURE);
}
