// What the two lists of messages share: lib/messages.cpp holds the messages
// that the library reports too (they name no path), and
// programs/program_messages.cpp those that only the programs report (usage,
// the messages that name a path, the system's words for a failed open or
// read). Internal to the two: the functions are declared in lib/messages.h
// and programs/program_messages.h.
#pragma once

#include "lib/messages.h"

#include <string>

// Formats one whole message and hands it to the sink in one call. The text
// is sized to the message, since paths have no fixed bound.
void report_formatted(message_sink sink, const char* format, ...);

void report_text(message_sink sink, const char* text);

// The sink's words for `error`, or "error code N" when it has none.
std::string error_reason(message_sink sink, int error);

// What a fault was reading: "the name of a key", say.
const char* item_name(reg_item item);
