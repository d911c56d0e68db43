#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "tavrolin.h"

namespace {

// Once standard output has failed it drops all further text, so the first failure's errno is the one to
// report.
int first_write_error(int write_error_so_far)
{
    if (write_error_so_far != 0 || std::cout)
        return write_error_so_far;
    return errno != 0 ? errno : EIO;
}

} // namespace

int main()
{
#ifdef SIGPIPE
    // A reader that goes away must not end the run half way: the failed write is reported at the end.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Take the answer byte by byte, so that whatever follows it stays in the input for the next reader.
    std::setvbuf(stdin, nullptr, _IONBF, 0);

    std::cout << "Program start\n" << std::flush;
    int write_error = first_write_error(0);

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

    // Flushed here, not only by the read through the tie, so that a failed write's errno is taken
    // before a failed read replaces it. Everything above is written before the read waits.
    std::cout << "afslutter - tast tegn og retur " << std::flush;
    write_error = first_write_error(write_error);

    char answer;
    std::cin >> answer;

    if (write_error != 0) {
        std::cerr << "counter-report: write error: " << std::strerror(write_error) << '\n';
        return 1;
    }
    return 0;
}
