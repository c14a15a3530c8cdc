// Messages whose text passes the stack's room (lib/message_format.h): those
// that name a path, which has no fixed bound, come out whole all the same.
#include "lib/message_format.h"
#include "programs/program_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

void append_message(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

TEST(Messages, PathsOfAnyLengthComeOutWhole)
{
    const std::string before = "could not open file '";
    const std::string after = "'\n";
    // Messages one byte short of the room, filling it, one past it, and far
    // past it.
    size_t fixed = before.size() + after.size();
    for (size_t length : {MESSAGE_ROOM - 1, MESSAGE_ROOM, MESSAGE_ROOM + 1, 5 * MESSAGE_ROOM}) {
        SCOPED_TRACE(length);
        std::string path(length - fixed, 'p');
        path.front() = 'a';
        path.back() = 'z';
        std::string text;
        report_open_failed(message_sink{append_message, &text}, path.c_str());
        EXPECT_EQ(text, before + path + after);
    }
}

} // namespace
