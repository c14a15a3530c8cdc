// A damaged template, of any shape, is refused with the converter's own
// fault: for every cut, flipped byte and bent offset of generated files,
// pack_reg either reads the template (exactly when the converter converts
// it) or fails with "template 'T.reg' is damaged: " and the very words the
// converter writes after "failed: ".
#include "convert/driver.h"
#include "lib/messages.h"
#include "pack/pack_driver.h"
#include "random_reg.h"
#include "reg_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

int drop_text(void*, const char*, size_t)
{
    return 0;
}

void append_message(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

// The converter's last message line for `bytes`, and its status.
struct conversion {
    int status;
    std::string last_line;
};

conversion convert_exact(const std::string& bytes)
{
    // An exactly sized copy, so that a sanitizer sees any read past the end.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size() + 1]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    std::vector<char> storage(OUT_BUFFER_SIZE);
    out_buffer out = out_buffer_over(storage.data(), storage.size(), out_sink{drop_text, nullptr});
    conversion_tables tables;
    std::string messages;
    int status = convert_reg(exact.get(), bytes.size(), &tables, &out,
                             message_sink{append_message, &messages});
    size_t last = messages.rfind('\n', messages.size() >= 2 ? messages.size() - 2 : 0);
    std::string line = last == std::string::npos ? messages : messages.substr(last + 1);
    return conversion{status, line};
}

// The pack's failure line for template `bytes` and a text sharing a section
// with any template ("[x]" and nothing else is the text of the cut).
std::string pack_message(const std::string& bytes, int* status)
{
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size() + 1]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    const std::string ini = "[x]\n";
    packed_reg packed;
    pack_failure failure;
    *status = pack_reg(exact.get(), bytes.size(), true, ini.data(), ini.size(), &packed, &failure);
    std::string message;
    if (*status != 0) {
        report_pack_failure(message_sink{append_message, &message}, failure, "T.reg");
    }
    return message;
}

// Whether the pack refuses the template exactly as the converter does.
void expect_same_verdict(const std::string& bytes)
{
    conversion converted = convert_exact(bytes);
    int status;
    std::string message = pack_message(bytes, &status);
    const std::string failed = "failed: ";
    if (converted.status == 0) {
        // A readable template: whatever the text does, no template fault.
        EXPECT_EQ(message.find("is damaged"), std::string::npos) << message;
        EXPECT_EQ(message.find("is not a REG file"), std::string::npos) << message;
        return;
    }
    ASSERT_EQ(converted.last_line.rfind(failed, 0), 0u) << converted.last_line;
    EXPECT_EQ(status, 1);
    if (converted.last_line == "failed: wrong REG signature\n") {
        EXPECT_EQ(message, "failed: template 'T.reg' is not a REG file (wrong REG signature)\n");
    } else {
        EXPECT_EQ(message, "failed: template 'T.reg' is damaged: " +
                               converted.last_line.substr(failed.size()));
    }
}

TEST(PackTemplate, TheCutSectionNameOfTheReportIsItsFault)
{
    const std::string cut("\xfb\x3e\xab\x45\x01\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x05\x00", 16);
    int status;
    EXPECT_EQ(pack_message(cut, &status),
              "failed: template 'T.reg' is damaged: file ends at offset 16 while reading the "
              "name of a section at offset 16\n");
    EXPECT_EQ(status, 1);
}

TEST(PackTemplate, EveryDamagedTemplateFailsWithTheConvertersFault)
{
    std::mt19937 rng(20261221);
    for (int f = 0; f < 120; ++f) {
        std::string reg = build_reg(random_file_desc(&rng));
        SCOPED_TRACE("file " + std::to_string(f));
        for (size_t length = 0; length < reg.size(); ++length) {
            expect_same_verdict(reg.substr(0, length));
        }
        for (size_t at = 0; at < reg.size(); ++at) {
            std::string flipped = reg;
            flipped[at] = static_cast<char>(flipped[at] ^ (1 << (rng() % 8)));
            expect_same_verdict(flipped);
            // Counts and offsets bent far: lengths past the end, offsets
            // past the last seekable position.
            std::string bent = reg;
            bent[at] = static_cast<char>(0xFF);
            expect_same_verdict(bent);
        }
    }
}

} // namespace
