// Writes the cases that the WebAssembly module's Node tests run, each with
// the bytes the native library gives for it, into one folder:
//
//   dovrin_web_cases FOLDER
//
//   FOLDER/cases.json   {"convert": [...], "pack": [...], "walk": [...]}, each
//                       case naming its files and the expected report
//   FOLDER/*.reg, *.ini the inputs, and the expected INI text or REG file
//   FOLDER/*.walk       the walk's items as ten little-endian 32-bit words
//                       each, in the order of web/src/dovrin_module.js
//
// The conversions: the golden files, cut and changed generated files, and a
// sample of float32 and int32 bit patterns; the packs: each golden file's
// own text back onto it, as --new, and with a line that fails; the walks:
// the golden and damaged files. Everything expected comes from this build's
// library, so the module is held to the native build's bytes.
#include "golden_cases.h"
#include "random_reg.h"
#include "reg_builder.h"

#include <dovrin.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

struct case_writer {
    std::string folder;
    std::string convert_json;
    std::string pack_json;
    std::string walk_json;
    size_t count;
};

void write_file(const case_writer& w, const std::string& name, const std::string& bytes)
{
    std::ofstream out(w.folder + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "dovrin_web_cases: cannot write %s/%s\n", w.folder.c_str(),
                     name.c_str());
        std::exit(1);
    }
}

std::string json_string(const std::string& text)
{
    std::string quoted = "\"";
    for (char byte : text) {
        auto c = static_cast<unsigned char>(byte);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += byte;
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += byte;
        }
    }
    quoted += '"';
    return quoted;
}

// One "name": value pair of a JSON object, with the comma before it.
void add_field(std::string* object, const char* name, const std::string& value)
{
    *object += object->empty() ? "{\"" : ", \"";
    *object += name;
    *object += "\": ";
    *object += value;
}

void add_report(std::string* object, const dovrin_report& report)
{
    add_field(object, "status", std::to_string(report.status));
    add_field(object, "section_count", std::to_string(report.section_count));
    add_field(object, "line", std::to_string(report.line));
    add_field(object, "message", json_string(report.message));
    add_field(object, "summary", json_string(report.summary));
    *object += "}";
}

void append_entry(std::string* list, const std::string& entry)
{
    *list += list->empty() ? "\n    " : ",\n    ";
    *list += entry;
}

int collect_text(void* context, const char* bytes, size_t size)
{
    static_cast<std::string*>(context)->append(bytes, size);
    return 0;
}

void add_convert(case_writer* w, const std::string& name, const std::string& reg)
{
    std::string id = "c";
    id += std::to_string(w->count++);
    std::string text;
    dovrin_report report;
    dovrin_convert(reg.data(), reg.size(), collect_text, &text, &report);
    write_file(*w, id + ".reg", reg);
    write_file(*w, id + ".ini", text);
    std::string entry;
    add_field(&entry, "name", json_string(name));
    add_field(&entry, "reg", json_string(id + ".reg"));
    add_field(&entry, "text", json_string(id + ".ini"));
    add_report(&entry, report);
    append_entry(&w->convert_json, entry);
}

void add_pack(case_writer* w, const std::string& name, const std::string* template_reg,
              const std::string& ini)
{
    std::string id = "p";
    id += std::to_string(w->count++);
    dovrin_bytes out{nullptr, 0};
    dovrin_report report;
    dovrin_pack(template_reg ? template_reg->data() : nullptr,
                template_reg ? template_reg->size() : 0, ini.data(), ini.size(), &out, &report);
    std::string packed(reinterpret_cast<const char*>(out.data), out.size);
    dovrin_bytes_free(&out);
    std::string entry;
    add_field(&entry, "name", json_string(name));
    if (template_reg) {
        write_file(*w, id + ".template.reg", *template_reg);
        add_field(&entry, "template", json_string(id + ".template.reg"));
    } else {
        add_field(&entry, "template", "null");
    }
    write_file(*w, id + ".ini", ini);
    write_file(*w, id + ".reg", packed);
    add_field(&entry, "ini", json_string(id + ".ini"));
    add_field(&entry, "out", json_string(id + ".reg"));
    add_report(&entry, report);
    append_entry(&w->pack_json, entry);
}

void put_word(std::string* words, uint64_t word)
{
    for (int i = 0; i < 4; ++i) {
        words->push_back(static_cast<char>((word >> (8 * i)) & 0xFF));
    }
}

int collect_item(void* context, const dovrin_walk_item* item)
{
    auto* words = static_cast<std::string*>(context);
    const uint64_t fields[] = {
        static_cast<uint64_t>(item->kind),
        static_cast<uint64_t>(item->fault),
        item->offset,
        item->size,
        item->section,
        item->key,
        item->element,
        item->type,
        item->value,
        item->line,
    };
    for (uint64_t field : fields) {
        put_word(words, field);
    }
    return 0;
}

void add_walk(case_writer* w, const std::string& name, const std::string& reg)
{
    std::string id = "w";
    id += std::to_string(w->count++);
    std::string words;
    dovrin_report report;
    dovrin_walk(reg.data(), reg.size(), collect_item, &words, &report);
    write_file(*w, id + ".reg", reg);
    write_file(*w, id + ".walk", words);
    std::string entry;
    add_field(&entry, "name", json_string(name));
    add_field(&entry, "reg", json_string(id + ".reg"));
    add_field(&entry, "items", json_string(id + ".walk"));
    add_report(&entry, report);
    append_entry(&w->walk_json, entry);
}

// Float32 patterns every PATTERN_STRIDE apart (a prime, so that every
// exponent and mantissa region is reached), and as many int32 values, in
// arrays of ARRAY_SIZE.
constexpr uint64_t PATTERN_STRIDE = 65521;
constexpr size_t ARRAY_SIZE = 4096;

constexpr size_t SMALL_FILE = 64 * 1024;

std::string number_sample(bool floats)
{
    std::vector<key_desc> keys;
    std::vector<uint32_t> bits;
    for (uint64_t pattern = 7; pattern < (uint64_t{1} << 32); pattern += PATTERN_STRIDE) {
        bits.push_back(static_cast<uint32_t>(pattern));
        if (bits.size() == ARRAY_SIZE) {
            std::vector<int32_t> values;
            for (uint32_t b : bits) {
                values.push_back(static_cast<int32_t>(b));
            }
            keys.push_back(floats ? float_bits_array("f", bits) : int_array("i", values));
            bits.clear();
        }
    }
    return build_reg(file_of({section("numbers", keys)}));
}

// Decimal texts that are hard to round to a float32: the exact midpoint
// between a float and its upper neighbour, a hair above it, its 9-digit
// text, and texts too small or too large for a float32.
std::vector<std::string> float_texts()
{
    std::vector<std::string> texts = {"1e-400",
                                      "-1e-400",
                                      "7e-46",
                                      "8e-46",
                                      "1.4e-45",
                                      "-0",
                                      "0.1",
                                      "1e38",
                                      "3.4028235e38",
                                      "nan",
                                      "-inf",
                                      "1.5e3",
                                      ".5",
                                      "1e-99999999999999999999",
                                      "0.000000000000000000001e21"};
    std::mt19937 rng(29);
    for (int i = 0; i < 3000; ++i) {
        uint32_t bits = static_cast<uint32_t>(rng()) % 0x7F7FFFFFu;
        uint32_t next = bits + 1;
        float low;
        float high;
        std::memcpy(&low, &bits, sizeof low);
        std::memcpy(&high, &next, sizeof high);
        char exact[400];
        std::snprintf(exact, sizeof exact, "%.200e",
                      (static_cast<double>(low) + static_cast<double>(high)) / 2);
        std::string mid = exact;
        size_t e = mid.find('e');
        std::string mantissa = mid.substr(0, e);
        while (mantissa.back() == '0') {
            mantissa.pop_back();
        }
        texts.push_back(mantissa + mid.substr(e));
        texts.push_back(mantissa + "000000000000000000000000000001" + mid.substr(e));
        char nine[64];
        std::snprintf(nine, sizeof nine, "%.9g", static_cast<double>(low));
        texts.emplace_back(nine);
    }
    return texts;
}

// Float keys set from those texts by a pack onto a template of float keys,
// which reads each through the INI reader's float parser (the portable one
// in the module); and texts out of range, each refused at its line.
void add_float_packs(case_writer* w)
{
    std::vector<std::string> texts = float_texts();
    std::vector<key_desc> keys;
    std::string ini = "[F]\n";
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string name = "f";
        name += std::to_string(i);
        keys.push_back(float_key(name, 0.0f));
        ini += name;
        ini += '=';
        ini += texts[i];
        ini += '\n';
    }
    std::string reg = build_reg(file_of({section("F", keys)}));
    add_pack(w, "float texts onto float keys", &reg, ini);
    std::string one = build_reg(file_of({section("F", {float_key("f", 0.0f)})}));
    for (const char* text : {"1e39", "-3.5e38", "1e99999999999999999999", "1,5", "0x10", "+1"}) {
        std::string edited = "[F]\nf=";
        edited += text;
        edited += '\n';
        add_pack(w, std::string("float text ") + text, &one, edited);
    }
}

// Generated files, then each cut at a few lengths and with a few bytes set
// to other values.
std::vector<std::pair<std::string, std::string>> damaged_files()
{
    std::vector<std::pair<std::string, std::string>> files;
    std::mt19937 rng(20261221);
    for (int i = 0; i < 12; ++i) {
        std::string file = build_reg(random_file_desc(&rng));
        std::string name = "generated " + std::to_string(i);
        files.emplace_back(name, file);
        for (int cut = 0; cut < 6; ++cut) {
            size_t length = rng() % file.size();
            files.emplace_back(name + " cut at " + std::to_string(length), file.substr(0, length));
        }
        for (int change = 0; change < 6; ++change) {
            std::string changed = file;
            size_t at = rng() % file.size();
            changed[at] = static_cast<char>(rng() & 0xFF);
            files.emplace_back(name + " byte " + std::to_string(at) + " changed", changed);
        }
    }
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: dovrin_web_cases FOLDER\n");
        return 1;
    }
    case_writer w{argv[1], "", "", "", 0};
    for (const golden_case& c : golden_cases()) {
        add_convert(&w, "golden " + c.name, c.reg);
        // The large golden files (the longest names and strings, the most
        // sections) are converted; walking and packing them adds nothing
        // the small ones do not show, and costs seconds under Node.
        if (c.reg.size() > SMALL_FILE) {
            continue;
        }
        add_walk(&w, "golden " + c.name, c.reg);
        std::string text;
        dovrin_report report;
        if (dovrin_convert(c.reg.data(), c.reg.size(), collect_text, &text, &report) == 0) {
            add_pack(&w, "golden " + c.name + " onto itself", &c.reg, text);
            add_pack(&w, "golden " + c.name + " as --new", nullptr, text);
            add_pack(&w, "golden " + c.name + " with a line that fails", &c.reg,
                     text + "not a value line\n");
        }
    }
    for (const auto& [name, file] : damaged_files()) {
        add_convert(&w, name, file);
        add_walk(&w, name, file);
    }
    add_float_packs(&w);
    add_convert(&w, "float32 sample", number_sample(true));
    add_convert(&w, "int32 sample", number_sample(false));
    std::string manifest = "{\n  \"convert\": [";
    manifest += w.convert_json;
    manifest += "\n  ],\n  \"pack\": [";
    manifest += w.pack_json;
    manifest += "\n  ],\n  \"walk\": [";
    manifest += w.walk_json;
    manifest += "\n  ]\n}\n";
    write_file(w, "cases.json", manifest);
    return 0;
}
