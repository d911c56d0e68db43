#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "tavrolin.h"

int main()
{
#ifdef SIGPIPE
    // A reader that goes away must not end the run half way: the failed write is reported at the end.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Take the answer byte by byte, so that whatever follows it stays in the input for the next reader.
    std::setvbuf(stdin, nullptr, _IONBF, 0);

    // Cleared, so that if the output fails, errno as taken below is the failed write's error, or 0.
    errno = 0;
    std::cout << "Program start\n" << std::flush;

    const std::int32_t first_reading = sharedCounter;
    std::cout << "SharedCounter->(" << first_reading << ")\n";

    const std::int32_t first_increment = IncSharedCounter();
    std::cout << "IncSharedCounter()->(" << first_increment << ")\n";

    const std::int32_t second_increment = IncSharedCounter();
    std::cout << "IncSharedCounter()->(" << second_increment << ")\n";

    const std::int32_t current_value = GetSharedCounter();
    std::cout << "GetSharedCounter()->(" << current_value << ")\n";

    const std::int32_t non_shared_increment = IncNonSharedCounter();
    std::cout << "IncNonSharedCounter->(" << non_shared_increment << ")\n";

    const std::int32_t second_reading = sharedCounter;
    std::cout << "SharedCounter->(" << second_reading << ")\n";

    // Flushed here, not only by the read through the tie, so that the output's state and errno are
    // taken before a failed read replaces errno. A stream that has failed makes no further write, and
    // the library's calls leave errno alone, so an earlier failure's errno is still there.
    std::cout << "afslutter - tast tegn og retur " << std::flush;
    const bool write_failed = !std::cout;
    const int write_errno = errno;

    char answer;
    std::cin >> answer;

    if (write_failed) {
        std::cerr << "counter-report: write error";
        if (write_errno != 0)
            std::cerr << ": " << std::strerror(write_errno);
        std::cerr << '\n';
        return 1;
    }
    return 0;
}
