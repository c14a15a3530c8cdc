// Byte strings into INI text: the whole-run copy of short names and strings
// at every length around both run sizes, at every distance from the end of
// the input, with and without zero bytes, into exactly sized heap buffers (so
// that the sanitizer build sees any byte touched outside them); and a string
// key whose lines cross many buffer flushes, each batch restarting its
// "name=" prefix.
#include "ini/ini_text.h"
#include "ini/value_printers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Bytes of `text` up to its first zero byte.
std::string visible(const std::string& text)
{
    return text.substr(0, text.find('\0'));
}

using byte_writer = char* (*)(char*, const unsigned char*, size_t, const unsigned char*);

// Writes `text` placed `slack` bytes before the end of an exactly sized input
// into an output of exactly `room` bytes, and returns what was written.
std::string written(byte_writer write, size_t room, const std::string& text, size_t slack,
                    char filler)
{
    size_t input_size = text.size() + slack;
    std::unique_ptr<unsigned char[]> input(new unsigned char[std::max<size_t>(input_size, 1)]);
    std::memcpy(input.get(), text.data(), text.size());
    std::memset(input.get() + text.size(), filler, slack);
    std::unique_ptr<char[]> output(new char[room]);
    char* end = write(output.get(), input.get(), text.size(), input.get() + input_size);
    return std::string(output.get(), static_cast<size_t>(end - output.get()));
}

// Texts of every length up to twice RUN and one more, plain and with a zero
// byte at the start, the middle, the end and on either side of RUN, each at
// every distance up to RUN + 1 from the end of the input: `write` must give
// the visible bytes followed by `suffix`.
template <size_t RUN>
void expect_every_length_and_slack(byte_writer write, size_t extra_room, const std::string& suffix)
{
    for (size_t length = 0; length <= 2 * RUN + 1; ++length) {
        std::string plain(length, 'a');
        for (size_t i = 0; i < length; ++i) {
            plain[i] = static_cast<char>('a' + i % 26);
        }
        std::vector<std::string> texts = {plain};
        for (size_t zero_at : {size_t{0}, length / 2, length - 1, RUN - 1, RUN}) {
            if (zero_at < length) {
                texts.push_back(plain);
                texts.back()[zero_at] = '\0';
            }
        }
        size_t room = visible_bytes_room<RUN>(length) + extra_room;
        for (const std::string& text : texts) {
            for (size_t slack = 0; slack <= RUN + 1; ++slack) {
                SCOPED_TRACE("run " + std::to_string(RUN) + ", length " + std::to_string(length) +
                             ", zero at " + std::to_string(text.find('\0')) + ", slack " +
                             std::to_string(slack));
                // Scratch past the string, zero or not, is never counted.
                EXPECT_EQ(written(write, room, text, slack, 'x'), visible(text) + suffix);
                EXPECT_EQ(written(write, room, text, slack, '\0'), visible(text) + suffix);
            }
        }
    }
}

TEST(VisibleBytes, NamesAtEveryLengthAndDistanceFromTheEnd)
{
    expect_every_length_and_slack<NAME_RUN>(write_visible_bytes<NAME_RUN>, 0, "");
}

TEST(VisibleBytes, StringsAtEveryLengthAndDistanceFromTheEnd)
{
    expect_every_length_and_slack<STRING_RUN>(write_visible_bytes<STRING_RUN>, 0, "");
}

// The "name=" of a one-value line, as the numeric printers write it.
char* write_one_value_prefix(char* dst, const unsigned char* name, size_t name_length,
                             const unsigned char* input_end)
{
    if (is_short_run<SHORT_NAME_RUN>(name, name_length, input_end)) {
        return write_short_line_prefix(dst, name, name_length);
    }
    return write_line_prefix(dst, name, name_length, input_end);
}

TEST(LinePrefix, OneValueLineAtEveryLengthAndDistanceFromTheEnd)
{
    expect_every_length_and_slack<NAME_RUN>(write_one_value_prefix, 1, "=");
}

int append_output(void* context, const char* bytes, size_t length)
{
    static_cast<std::string*>(context)->append(bytes, length);
    return 0;
}

void put_u16(std::string* bytes, size_t value)
{
    bytes->push_back(static_cast<char>(value & 0xFF));
    bytes->push_back(static_cast<char>(value >> 8));
}

// 65,535 strings of 0 to 150 bytes, some cut by a zero byte, under a short
// and a long name: several megabytes through a buffer of the smallest size
// allowed, so that lines of one key span many flushes.
TEST(StringPrinter, LinesOfOneKeyCrossEveryFlushWhole)
{
    for (const std::string& name : {std::string("key"), std::string(NAME_RUN + 9, 'n')}) {
        std::string input = name;
        std::string expected;
        for (size_t i = 0; i < 65535; ++i) {
            std::string value(i * 7 % 151, 'v');
            if (i % 5 == 0 && !value.empty()) {
                value[i % value.size()] = '\0';
            }
            put_u16(&input, value.size());
            input += value;
            expected += name + "=" + visible(value) + "\n";
        }
        std::unique_ptr<unsigned char[]> bytes(new unsigned char[input.size()]);
        std::memcpy(bytes.get(), input.data(), input.size());
        reg_reader in = reg_reader_over(bytes.get(), input.size());
        in.pos = name.size();
        key_descriptor key{TYPE_STRING, static_cast<uint16_t>(name.size()), bytes.get(), 65535};

        std::string output;
        std::unique_ptr<char[]> storage(new char[MAX_LINE_LENGTH]);
        out_buffer out = out_buffer_over(storage.get(), MAX_LINE_LENGTH, {append_output, &output});
        // The key's first line starts past the buffer's start, as after a section line.
        write_section_line(&out, bytes.get(), 0, bytes.get() + input.size());
        expected = "[]\n" + expected;
        EXPECT_EQ(print_string_values(&in, &key, &out), 0);
        out_flush(&out);
        EXPECT_GT(output.size(), 20 * MAX_LINE_LENGTH);
        EXPECT_TRUE(output == expected) << "name length " << name.size();
    }
}

// Prints a one-value string key under `name`, its value followed by `slack`
// more input bytes, into a buffer over `storage` already holding `used`
// bytes; returns what reached the sink after those, and leaves the reader's
// position in `*pos`.
std::string one_string_output(const std::string& name, const std::string& value, size_t slack,
                              char* storage, size_t used, uint64_t* pos)
{
    std::string input = name;
    put_u16(&input, value.size());
    input += value + std::string(slack, 'x');
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[input.size()]);
    std::memcpy(bytes.get(), input.data(), input.size());
    reg_reader in = reg_reader_over(bytes.get(), input.size());
    in.pos = name.size();
    key_descriptor key{TYPE_STRING, static_cast<uint16_t>(name.size()), bytes.get(), 1};
    std::string output;
    out_buffer out = out_buffer_over(storage, MAX_LINE_LENGTH, {append_output, &output});
    out.length = used;
    EXPECT_EQ(print_string_values(&in, &key, &out), 0);
    out_flush(&out);
    *pos = in.pos;
    EXPECT_GE(output.size(), used);
    return output.substr(std::min(used, output.size()));
}

// A one-value string key at every name and value length around the runs'
// sizes and at every distance from the end of the input, with and without a
// zero byte, into an empty buffer and into one too full for the line: the
// line is the visible bytes, and the reader ends after the value. Each input
// is exactly sized, so both the short-line path and the general one are
// taken.
TEST(StringPrinter, OneValueAtEveryLengthAndDistanceFromTheEnd)
{
    std::vector<char> storage(MAX_LINE_LENGTH);
    for (size_t name_length : {size_t{0}, size_t{1}, SHORT_NAME_RUN - 1, SHORT_NAME_RUN}) {
        std::string name(name_length, 'n');
        for (size_t length = 0; length <= STRING_RUN + 2; ++length) {
            std::string plain(length, 'v');
            std::string cut = plain;
            if (length != 0) {
                cut[length / 2] = '\0';
            }
            for (const std::string& value : {plain, cut}) {
                for (size_t slack = 0; slack <= STRING_RUN + 2; ++slack) {
                    for (size_t used : {size_t{0}, MAX_LINE_LENGTH - STRING_RUN}) {
                        SCOPED_TRACE("name " + std::to_string(name_length) + ", value " +
                                     std::to_string(length) + ", zero at " +
                                     std::to_string(value.find('\0')) + ", slack " +
                                     std::to_string(slack) + ", used " + std::to_string(used));
                        uint64_t pos = 0;
                        EXPECT_EQ(one_string_output(name, value, slack, storage.data(), used, &pos),
                                  name + "=" + visible(value) + "\n");
                        EXPECT_EQ(pos, name_length + 2 + length);
                    }
                }
            }
        }
    }
}

// Keeps what the sink receives past its first `skip` bytes.
struct tail_sink {
    size_t skip;
    std::string kept;
};

int keep_tail(void* context, const char* bytes, size_t length)
{
    auto* sink = static_cast<tail_sink*>(context);
    size_t skipped = std::min(sink->skip, length);
    sink->skip -= skipped;
    sink->kept.append(bytes + skipped, length - skipped);
    return 0;
}

// Prints a string array under `name`, its values followed by `slack` more
// input bytes, into a buffer over `storage` with `room` bytes left; returns
// what reached the sink after the bytes already there, and leaves the
// reader's position in `*pos`.
std::string string_array_output(const std::string& name, const std::vector<std::string>& values,
                                size_t slack, char* storage, size_t room, uint64_t* pos)
{
    std::string input = name;
    for (const std::string& value : values) {
        put_u16(&input, value.size());
        input += value;
    }
    input += std::string(slack, '\0');
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[input.size()]);
    std::memcpy(bytes.get(), input.data(), input.size());
    reg_reader in = reg_reader_over(bytes.get(), input.size());
    in.pos = name.size();
    key_descriptor key{TYPE_STRING, static_cast<uint16_t>(name.size()), bytes.get(),
                       static_cast<uint16_t>(values.size())};
    tail_sink sink{MAX_LINE_LENGTH - room, ""};
    out_buffer out = out_buffer_over(storage, MAX_LINE_LENGTH, {keep_tail, &sink});
    out.length = MAX_LINE_LENGTH - room;
    EXPECT_EQ(print_string_values(&in, &key, &out), 0);
    out_flush(&out);
    *pos = in.pos;
    return sink.kept;
}

// String arrays mixing short strings, strings on either side of the run
// size and strings cut by a zero byte, under names whose prefix is one chunk
// and longer ones, at every distance from the end of the input up to where
// every element has a whole run to spare, into a buffer with room for all
// of the key's lines at their longest, one byte less, half that (too little
// for the longest strings' lines, which then cross a flush) or plenty:
// the short strings' loop and the general one must give the same lines, and
// hand over to each other mid-key.
TEST(StringPrinter, ArraysAtEveryDistanceFromTheEndAndRoomLeft)
{
    const std::vector<std::vector<std::string>> arrays = {
        {"a", "", "bc"},
        {std::string(STRING_RUN - 1, 's'), std::string(STRING_RUN, 'l'), "after"},
        {std::string(STRING_RUN + 9, 'l'), "x"},
        {std::string("x\0y", 3), std::string(STRING_RUN - 2, 'a') + '\0', "", "w"},
        std::vector<std::string>(8, std::string(STRING_RUN - 1, 'e')),
    };
    std::vector<char> storage(MAX_LINE_LENGTH);
    for (size_t name_length : {size_t{0}, size_t{15}, size_t{16}, NAME_RUN + 3}) {
        std::string name(name_length, 'n');
        // The longest line the short strings' loop reserves for, under a
        // short name and under any other.
        size_t prefix_room = name_length < SHORT_NAME_RUN
                                 ? SHORT_NAME_RUN + 1
                                 : visible_bytes_room<NAME_RUN>(name_length) + 1;
        size_t line_room = prefix_room + STRING_RUN + 1;
        for (const std::vector<std::string>& values : arrays) {
            std::string expected;
            size_t end = name_length;
            for (const std::string& value : values) {
                expected += name + "=" + visible(value) + "\n";
                end += 2 + value.size();
            }
            size_t count = values.size();
            for (size_t slack = 0; slack <= count * (2 + STRING_RUN); ++slack) {
                for (size_t room : {count * line_room / 2, count * line_room - 1, count * line_room,
                                    MAX_LINE_LENGTH}) {
                    SCOPED_TRACE("name " + std::to_string(name_length) + ", first value " +
                                 std::to_string(values[0].size()) + ", slack " +
                                 std::to_string(slack) + ", room " + std::to_string(room));
                    uint64_t pos = 0;
                    EXPECT_EQ(string_array_output(name, values, slack, storage.data(), room, &pos),
                              expected);
                    EXPECT_EQ(pos, end);
                }
            }
        }
    }
}

} // namespace
