// The CR LF translation of the Windows layer's output: exact texts, and the
// same bytes whatever the room it is given, in every block size, including
// blocks that end between a byte and the CR LF that follows it.
#include "ini/line_ends.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string translate_whole(const std::string& in)
{
    std::string out(2 * in.size(), '\0');
    size_t consumed = 0;
    size_t produced = crlf_from_lf(in.data(), in.size(), out.data(), out.size(), &consumed);
    EXPECT_EQ(consumed, in.size());
    out.resize(produced);
    return out;
}

TEST(LineEnds, EachLineFeedBecomesCrLfAndNothingElseChanges)
{
    using namespace std::string_literals;
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"x", "x"},
        {"\n", "\r\n"},
        {"\n\n\n", "\r\n\r\n\r\n"},
        {"[Main]\nWidth=640\n", "[Main]\r\nWidth=640\r\n"},
        {"k=a\nb\n", "k=a\r\nb\r\n"},     // an LF inside a value
        {"k=a\r\nb\n", "k=a\r\r\nb\r\n"}, // a CR LF inside a value keeps its CR
        {"\r", "\r"},                     // a lone CR is not a line end
        {"\r\r\n\n\r", "\r\r\r\n\r\n\r"},
        {"no end", "no end"},             // nothing is appended
        {"\x1a\n\x1a"s, "\x1a\r\n\x1a"s}, // Ctrl-Z is an ordinary byte
        {"\0\n\0"s, "\0\r\n\0"s},
        {"\xff\xfe\n\x80"s, "\xff\xfe\r\n\x80"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(translate_whole(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(LineEnds, StopsBeforeALineFeedWhoseCrLfDoesNotFit)
{
    char out[4] = {};
    size_t consumed = 9;
    EXPECT_EQ(crlf_from_lf("a\nb", 3, out, 2, &consumed), 1u);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(crlf_from_lf("\n", 1, out, 1, &consumed), 0u);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(crlf_from_lf("abc", 3, out, 0, &consumed), 0u);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(crlf_from_lf("ab\n", 3, out, 4, &consumed), 4u);
    EXPECT_EQ(consumed, 3u);
    EXPECT_EQ(std::string(out, 4), "ab\r\n");
}

// A plain loop, the rule as it reads.
std::string reference(const std::string& in)
{
    std::string out;
    for (char c : in) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// Bytes where LF and CR are common, runs of all lengths between them.
std::string random_text(std::mt19937* rng, size_t length)
{
    std::string text(length, '\0');
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> run(0, 40);
    int gap = run(*rng);
    for (char& c : text) {
        if (gap-- == 0) {
            c = byte(*rng) < 200 ? '\n' : '\r';
            gap = run(*rng);
        } else {
            c = static_cast<char>(byte(*rng));
        }
    }
    return text;
}

TEST(LineEnds, AnyRoomGivesTheSameBytesBlockByBlock)
{
    std::mt19937 rng(4242);
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 100u, 4096u, 70000u}) {
        std::string in = random_text(&rng, length);
        std::string expected = reference(in);
        ASSERT_EQ(translate_whole(in), expected);
        for (size_t room : {2u, 3u, 7u, 16u, 31u, 64u, 1000u, 65536u}) {
            SCOPED_TRACE("length " + std::to_string(length) + ", room " + std::to_string(room));
            std::string out;
            std::vector<char> block(room);
            size_t used = 0;
            while (used < in.size()) {
                size_t consumed = 0;
                size_t produced =
                    crlf_from_lf(in.data() + used, in.size() - used, block.data(), room, &consumed);
                ASSERT_GT(consumed, 0u);
                ASSERT_LE(produced, room);
                // A block holds whole translations: it never ends in a CR
                // that was added for an LF left to the next block.
                ASSERT_EQ(reference(in.substr(used, consumed)),
                          std::string(block.data(), produced));
                out.append(block.data(), produced);
                used += consumed;
            }
            EXPECT_TRUE(out == expected);
        }
    }
}

} // namespace
