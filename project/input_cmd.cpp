#include "input_cmd.h"

#include <cstring>
#include <iostream>
#include <string>

char StandbyInput(char* inputbuf, std::size_t size) {
    std::string line;
    std::getline(std::cin, line);
    if (size == 0) {
        return 0;
    }
    // A line longer than the caller's buffer is cut, never written past it.
    const std::size_t n = line.size() < size - 1 ? line.size() : size - 1;
    std::memcpy(inputbuf, line.data(), n);
    inputbuf[n] = '\0';
    return 0;
}
