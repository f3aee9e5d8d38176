// One line typed on the console.
#ifndef TRACKPILOT_INPUT_CMD_H
#define TRACKPILOT_INPUT_CMD_H

#include <cstddef>

// Blocks until a newline or end of input; stores the line without its newline,
// NUL-terminated, cut to fit `size` bytes. Returns 0.
char StandbyInput(char* inputbuf, std::size_t size);

#endif
