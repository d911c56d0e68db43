/* One line on standard error for each fault: the library has no other way to report one. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "shared_object.h"

static void write_line(const char *format, va_list arguments)
{
    static const char prefix[] = "tavrolin: ";
    char line[512];
    size_t length = sizeof prefix - 1;
    memcpy(line, prefix, length);
    size_t room = sizeof line - length - 1; /* the newline's byte stays free */
    int formatted = vsnprintf(line + length, room, format, arguments);
    if (formatted > 0)
        length += (size_t)formatted < room ? (size_t)formatted : room - 1;
    line[length] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, length + 1);
    (void)ignored;
}

void say(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    write_line(format, arguments);
    va_end(arguments);
}

/* The library cannot fail its own load, so it ends the process before the program starts. */
void refuse(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    write_line(format, arguments);
    va_end(arguments);
    _exit(EXIT_FAILURE);
}
