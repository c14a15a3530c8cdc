// Writes the cases that the C test of the API (api_test.c) checks, each with
// what the built programs do with it, so that the library is held to the
// programs byte for byte:
//
//   convert NAME   NAME.reg; NAME.out, dovrin's standard output for it
//   pack NAME      NAME.template (absent for --new) and NAME.ini; NAME.out,
//                  the file dovrin-pack -o writes (absent on failure)
//
// and for each NAME.expect, four lines: the exit status, the section count
// (dovrin's "found N section(s)", for a pack that of the file written), the
// INI line of a pack failure (from "failed: line N: "), and the last message
// after "failed: " ("" on success), with the template's path taken out as
// the library names none. cases.txt lists the cases in order.
//
//   api_cases OUT_DIR
#include "golden_cases.h"
#include "random_reg.h"
#include "reg_builder.h"
#include "run_program.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string out_dir;
std::ofstream manifest;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "api_cases: %s\n", why.c_str());
    std::exit(2);
}

std::string path_of(const std::string& name, const char* suffix)
{
    return out_dir + "/" + name + suffix;
}

void check_ran(const run_result& run, const std::string& name)
{
    if (!run.setup_error.empty() || !run.exited || run.exit_status > 1) {
        die(name + ": the program did not run to an exit status 0 or 1: " + run.setup_error +
            run.err);
    }
}

std::string last_line(const std::string& err)
{
    std::vector<std::string> lines = split_lines(err);
    std::string line = lines.empty() ? "" : lines.back();
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

unsigned found_count(const std::string& err)
{
    unsigned count = 0;
    std::sscanf(err.c_str(), "found %u section(s)", &count);
    return count;
}

size_t failed_line(const std::string& message)
{
    size_t line = 0;
    std::sscanf(message.c_str(), "line %zu: ", &line);
    return line;
}

// The message after "failed: ", or "" when the run succeeded.
std::string failure_message(const run_result& run, const std::string& name)
{
    if (run.exit_status == 0) {
        return "";
    }
    std::string line = last_line(run.err);
    if (line.rfind("failed: ", 0) != 0) {
        die(name + ": the last message is not a failed line: " + line);
    }
    return line.substr(8);
}

void write_expect(const std::string& name, int status, unsigned count, size_t line,
                  const std::string& message)
{
    std::ostringstream expect;
    expect << status << "\n" << count << "\n" << line << "\n" << message << "\n";
    write_file(path_of(name, ".expect"), expect.str());
}

void convert_case(const std::string& name, const std::string& reg)
{
    std::string reg_path = path_of(name, ".reg");
    write_file(reg_path, reg);
    run_result run = run_dovrin_on(reg_path);
    check_ran(run, name);
    write_file(path_of(name, ".out"), run.out);
    write_expect(name, run.exit_status, found_count(run.err), 0, failure_message(run, name));
    manifest << "convert " << name << "\n";
}

// `template_reg` nullptr: dovrin-pack --new.
void pack_case(const std::string& name, const std::string* template_reg, const std::string& ini)
{
    std::string template_path = path_of(name, ".template");
    std::string ini_path = path_of(name, ".ini");
    std::string out_path = path_of(name, ".out");
    write_file(ini_path, ini);
    std::vector<std::string> args = {"--new", ini_path, "-o", out_path};
    if (template_reg != nullptr) {
        write_file(template_path, *template_reg);
        args = {template_path, ini_path, "-o", out_path};
    }
    std::filesystem::remove(out_path);
    run_result run = run_dovrin_pack(args);
    check_ran(run, name);
    std::string message = failure_message(run, name);
    unsigned count = 0;
    if (run.exit_status == 0) {
        run_result converted = run_dovrin_on(out_path);
        check_ran(converted, name + " converted back");
        count = found_count(converted.err);
    }
    std::string quoted = "template '" + template_path + "' ";
    if (message.rfind(quoted, 0) == 0) {
        message = "template " + message.substr(quoted.size());
    }
    write_expect(name, run.exit_status, count, failed_line(message), message);
    manifest << "pack " << name << (template_reg != nullptr ? "" : " new") << "\n";
}

std::string example_reg()
{
    return read_file(std::string(DOVRIN_SOURCE_DIR) + "/examples/example.reg");
}

std::string converted_text(const std::string& name, const std::string& reg)
{
    std::string reg_path = path_of(name, ".source.reg");
    write_file(reg_path, reg);
    run_result run = run_dovrin_on(reg_path);
    check_ran(run, name);
    std::filesystem::remove(reg_path);
    return run.out;
}

// The fuzz corpus's named files: shapes and faults picked one by one.
std::vector<std::filesystem::path> corpus_files()
{
    std::string corpus = std::string(DOVRIN_SOURCE_DIR) + "/fuzz/corpus";
    std::vector<std::filesystem::path> named;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (entry.path().extension() == ".reg") {
            named.push_back(entry.path());
        }
    }
    std::sort(named.begin(), named.end());
    return named;
}

void convert_cases()
{
    for (const golden_case& golden : golden_cases()) {
        convert_case("golden_" + golden.name, golden.reg);
    }
    // Every cut of the worked example and of a generated file, and every
    // byte of the worked example flipped: the damaged-file rules.
    std::string worked = build_reg(worked_example());
    std::mt19937 rng(20261221);
    std::string generated = build_reg(random_file_desc(&rng));
    for (size_t length = 0; length < worked.size(); ++length) {
        convert_case("cut_worked_" + std::to_string(length), worked.substr(0, length));
    }
    for (size_t length = 0; length < generated.size(); length += 7) {
        convert_case("cut_generated_" + std::to_string(length), generated.substr(0, length));
    }
    for (size_t at = 0; at < worked.size(); ++at) {
        for (int value : {0x00, 0x7F, 0x83, 0xFF}) {
            std::string damaged = worked;
            damaged[at] = static_cast<char>(value);
            convert_case("flip_worked_" + std::to_string(at) + "_" + std::to_string(value),
                         damaged);
        }
    }
    for (const std::filesystem::path& path : corpus_files()) {
        convert_case("corpus_" + path.stem().string(), read_file(path.string()));
    }
    for (int i = 0; i < 8; ++i) {
        convert_case("generated_" + std::to_string(i), build_reg(random_file_desc(&rng)));
    }
}

void pack_cases()
{
    std::string worked = build_reg(worked_example());
    std::string example = example_reg();
    std::string worked_text = converted_text("worked_text", worked);
    std::string example_text = converted_text("example_text", example);
    pack_case("pack_worked_unchanged", &worked, worked_text);
    pack_case("pack_example_unchanged", &example, example_text);
    pack_case("pack_example_crlf", &example, [&] {
        std::string crlf;
        for (char c : example_text) {
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        return crlf;
    }());
    pack_case("pack_worked_edited", &worked,
              "[Main]\nWidth=1024\nScale=2.5\nTags=ab\nTags=cd\nTags=\nNew=7\n[Added]\nk=x\n");
    pack_case("pack_worked_emptied", &worked, "");
    pack_case("pack_new_example", nullptr, example_text);
    pack_case("pack_new_empty", nullptr, "");
    pack_case("pack_new_types", nullptr, "[S]\ni=-7\nf=1.500000\ns=text\na=1\na=2\n[T]\n");
    // Megabytes of text, for the run that lets memory run out.
    for (const golden_case& golden : golden_cases()) {
        if (golden.name == "OutputLargerThanTheBuffer") {
            pack_case("pack_new_large", nullptr, golden.out);
        }
    }
    std::mt19937 rng(1221);
    for (int i = 0; i < 6; ++i) {
        std::string reg = build_reg(random_file_desc(&rng));
        std::string name = "pack_generated_" + std::to_string(i);
        std::string text = converted_text(name, reg);
        pack_case(name, &reg, text);
        pack_case(name + "_new", nullptr, text);
    }
    // Failures: the line numbers and words of the malformed texts, and the
    // template's faults without its path.
    const std::vector<std::string> malformed = {
        "Width=1\n",
        "[Main]\nWidth\n",
        "[Main]\n[Other\n",
        "[Main]\n[Other]x\n",
        std::string("[Main]\nWidth=1\0002\n", 15),
        "[Main]\nWidth=abc\n",
        "[Main]\nWidth=640\nWidth=07\n",
        "[Main]\nWidth=2147483648\n",
        "[Main]\nScale=x\n",
        "[Main]\nScale=1e39\n",
        "[Main]\r\nWidth=640\r\nScale=1.5\r\nTags=ab\r\nTags=\r\nWidth=-\r\n",
        "[Main]\n" + std::string(65536, 'n') + "=1\n",
        "[Main]\nTags=" + std::string(65536, 's') + "\n",
    };
    for (size_t i = 0; i < malformed.size(); ++i) {
        pack_case("pack_malformed_" + std::to_string(i), &worked, malformed[i]);
        pack_case("pack_malformed_new_" + std::to_string(i), nullptr, malformed[i]);
    }
    for (size_t length = 0; length < worked.size(); length += 3) {
        std::string cut = worked.substr(0, length);
        pack_case("pack_template_cut_" + std::to_string(length), &cut, worked_text);
    }
    // The corpus's damaged files as templates: every kind of fault.
    for (const std::filesystem::path& path : corpus_files()) {
        std::string reg = read_file(path.string());
        pack_case("pack_template_" + path.stem().string(), &reg, worked_text);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        die("usage: api_cases OUT_DIR");
    }
    out_dir = argv[1];
    std::filesystem::remove_all(out_dir);
    std::filesystem::create_directories(out_dir);
    manifest.open(out_dir + "/cases.txt");
    convert_cases();
    pack_cases();
    // A sink that fails as a full disk fails dovrin's standard output.
    run_result full =
        run_dovrin_on(path_of("golden_WorkedExample", ".reg"), stdout_mode::TO_FILE, "/dev/full");
    check_ran(full, "full device");
    write_expect("full_device", full.exit_status, found_count(full.err), 0,
                 failure_message(full, "full device"));
    manifest.close();
    return manifest ? 0 : 2;
}
