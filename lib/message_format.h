// What the two lists of messages share: lib/messages.cpp holds the messages
// that the library reports too (they name no path), and
// programs/program_messages.cpp those that only the programs report (usage,
// the messages that name a path, the system's words for a failed open or
// read). Internal to the two: the functions are declared in lib/messages.h
// and programs/program_messages.h.
#pragma once

#include "lib/messages.h"

#include <cstddef>

// Room for a message formatted on the stack. Every message the library
// gives fits (none names a path), so that it allocates nothing, and a build
// without exceptions never meets a failed allocation there.
inline constexpr size_t MESSAGE_ROOM = 1024;

// Formats one whole message and hands it to the sink in one call. A longer
// one, which names a path (paths have no fixed bound), is formatted on the
// heap; when that cannot be had, it goes out cut to MESSAGE_ROOM - 1 bytes,
// its newline last.
void report_formatted(message_sink sink, const char* format, ...);

void report_text(message_sink sink, const char* text);

// The words for an error code, as they follow a colon in a message.
inline constexpr size_t ERROR_WORDS_ROOM = 256;
struct error_words_text {
    char text[ERROR_WORDS_ROOM];
};

// The sink's words for `error`, or "error code N" when it has none.
error_words_text error_reason(message_sink sink, int error);

// What a fault was reading: "the name of a key", say.
const char* item_name(reg_item item);
