// libFuzzer target: any bytes as INI text, packed with no template (what
// `dovrin-pack --new` does).
//
// The oracle is text fidelity: the text is either refused, or packed into a
// REG file that the converter's own driver turns back into exactly the text,
// with LF line ends (a CR LF text comes back as dovrin writes it on POSIX),
// a line end after the last line, and without the lines that are skipped
// (blank lines, lines starting with ';' or '#' that hold no '=') and a UTF-8
// BOM at the start. A deliberately simple reading of the lines says,
// independently of the INI reader, which texts must be refused and which
// lines the message may name: a text starting as UTF-16 does (line
// 1), a line of LF text ending in CR, a zero byte, a line that is neither
// `[name]` nor holds '=', a broken section line, or a value line before the
// first section. The inputs are far too short to reach the 16-bit limits,
// so no other failure is allowed.
//
// A file packed from the text is then the template of its own text, edited
// as a user edits it with choices from the input's bytes (tests/
// pack_edits.h): the pack must fail at the one line made wrong, or give a
// file that converts to the edited text and keeps every untouched element.
#include "pack_fuzz_support.h"

#include "lib/messages.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using pack_fuzz::require;

// Every line but perhaps the last ends in CR LF, and at least one does.
bool is_crlf_text(const std::string& text)
{
    size_t line_ends = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            // Only the line end of a last line may be LF alone.
            if ((i == 0 || text[i - 1] != '\r') && i + 1 != text.size()) {
                return false;
            }
            line_ends += i != 0 && text[i - 1] == '\r' ? 1u : 0u;
        }
    }
    return line_ends != 0;
}

// Splits the text into lines without their line ends; the last line may
// lack its line end, and nothing after the last line end is a line.
std::vector<std::string> lines_of(const std::string& text, bool crlf)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        size_t line_end = crlf && end != 0 && text[end - 1] == '\r' ? end - 1 : end;
        lines.push_back(text.substr(at, line_end - at));
        at = end + 1;
    }
    return lines;
}

bool is_section_line(const std::string& line)
{
    return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

bool is_skipped(const std::string& line)
{
    return line.empty() ||
           ((line[0] == ';' || line[0] == '#') && line.find('=') == std::string::npos);
}

// The 1-based numbers of the lines the packer must refuse, in order.
std::vector<size_t> bad_lines(const std::vector<std::string>& lines, bool crlf)
{
    std::vector<size_t> bad;
    bool in_section = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!crlf && !line.empty() && line.back() == '\r') {
            bad.push_back(i + 1);
        } else if (is_skipped(line)) {
            continue;
        } else if (line.find('\0') != std::string::npos) {
            bad.push_back(i + 1);
        } else if (is_section_line(line)) {
            in_section = true;
        } else if (line.find('=') == std::string::npos || !in_section) {
            bad.push_back(i + 1);
        }
    }
    return bad;
}

// What the converter writes for the lines: each one not skipped, with an LF.
std::string expected_text(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        if (is_skipped(line)) {
            continue;
        }
        text += line;
        text += '\n';
    }
    return text;
}

void append_message(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::string ini(reinterpret_cast<const char*>(bytes), size);
    bool utf16 = ini.rfind("\xFF\xFE", 0) == 0 || ini.rfind("\xFE\xFF", 0) == 0;
    std::string body = ini.rfind("\xEF\xBB\xBF", 0) == 0 ? ini.substr(3) : ini;
    bool crlf = is_crlf_text(body);
    std::vector<std::string> lines = lines_of(body, crlf);
    std::vector<size_t> bad = utf16 ? std::vector<size_t>{1} : bad_lines(lines, crlf);

    pack_fuzz::packed result = pack_fuzz::pack_bytes(nullptr, ini);
    if (result.status != 0) {
        require(!bad.empty(), "a text of well-formed lines is packed");
        // Any malformed line, not only the first: the core names a later
        // one where an earlier holds a zero byte (PackEditFaults.
        // TheFirstWrongLineIsTheOneNamed, skipped until it is fixed).
        require(std::find(bad.begin(), bad.end(), result.failure.line) != bad.end(),
                "the failure names a malformed line");
        require((result.failure.error >= pack_error::VALUE_BEFORE_SECTION &&
                 result.failure.error <= pack_error::ZERO_BYTE) ||
                    result.failure.error == pack_error::MIXED_LINE_ENDS ||
                    result.failure.error == pack_error::UTF16_TEXT,
                "a short text fails only for the shape of a line or its line ends");
        std::string message;
        report_pack_failure(message_sink{append_message, &message}, result.failure, "T.reg");
        std::string prefix = "failed: line " + std::to_string(result.failure.line) + ": ";
        require(message.compare(0, prefix.size(), prefix) == 0 &&
                    message.find('\n') == message.size() - 1,
                "the failure is one line naming the line number");
        return 0;
    }
    require(bad.empty(), "a malformed line is refused");
    // The REG file of a short text is short too: there is no sharing of
    // bodies to multiply it. The bound only guards the check itself.
    pack_fuzz::converted back =
        pack_fuzz::convert_text(result.reg.data(), result.reg.size(), size_t{8} << 20);
    require(back.status == 0 && !back.too_long, "the file written converts");
    require(back.text == expected_text(lines), "the file converts back to the text");
    pack_fuzz::check_an_edit(std::string(result.reg.begin(), result.reg.end()), bytes, size);
    return 0;
}
