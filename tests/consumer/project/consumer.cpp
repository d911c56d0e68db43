// The same consumer in C++: the package's compile options must hold for both languages.
#include <cstdint>
#include <iostream>

#include "tavrolin.h"

int main()
{
    const std::int32_t before = sharedCounter;
    const std::int32_t incremented = IncSharedCounter();
    const std::int32_t after = sharedCounter;
    std::cout << "SharedCounter->(" << before << ")\n";
    std::cout << "IncSharedCounter()->(" << incremented << ")\n";
    std::cout << "SharedCounter->(" << after << ")\n";
    return 0;
}
