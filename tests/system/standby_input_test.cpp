/*
 * Checks how StandbyInput reads one line from std::cin into a buffer of a given size. typeIn swaps
 * a string stream in as cin's buffer, runs StandbyInput on a buffer prefilled with 'X', restores
 * cin, and returns the text read and what the stream still holds. A line longer than size - 1 is
 * cut to size - 1 characters and its remainder dropped, leaving the next line unread.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "input_cmd.h"

namespace {

// Runs StandbyInput with `typed` on standard input; returns the buffer and what is left unread.
struct Typed {
    std::string buffer;
    std::string rest;
    char result;
};

Typed typeIn(const std::string& typed, std::size_t bufferSize) {
    std::istringstream in(typed);
    std::streambuf* saved = std::cin.rdbuf(in.rdbuf());
    std::cin.clear();
    char buf[16];
    // The 'X' at buf[bufferSize] shows any write past the buffer; bufferSize must stay below 16.
    std::memset(buf, 'X', sizeof buf);
    Typed t;
    t.result = StandbyInput(buf, bufferSize);
    std::cin.rdbuf(saved);
    std::cin.clear();
    EXPECT_EQ(buf[bufferSize], 'X') << "wrote past the buffer";
    t.buffer = buf;
    // Reading up to a NUL takes all that is left, as no input holds one.
    std::getline(in, t.rest, '\0');
    return t;
}

}  // namespace

TEST(StandbyInput, ReadsOneLine) {
    struct Case {
        const char* name;
        const char* typed;
        std::size_t size;
        const char* buffer;
        const char* rest;
    };
    const Case cases[] = {
        {"two letters", "go\n", 8, "go", ""},
        {"empty line", "\n", 8, "", ""},
        {"only the first line", "ab\ncd\n", 8, "ab", "cd\n"},
        {"end of input without newline", "abc", 8, "abc", ""},
        {"end of input, nothing typed", "", 8, "", ""},
        {"line longer than the buffer is cut", "abcdefghij\nnext\n", 8, "abcdefg", "next\n"},
        {"line exactly filling the buffer", "abcdefg\n", 8, "abcdefg", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Typed t = typeIn(c.typed, c.size);
        EXPECT_EQ(t.result, 0);
        EXPECT_EQ(t.buffer, c.buffer);
        EXPECT_EQ(t.rest, c.rest);
    }
}
