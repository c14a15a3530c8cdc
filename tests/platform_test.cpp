// The POSIX layer: which inputs map, which are read whole (pipes and FIFOs)
// and which are refused (without blocking), the guard that survives a file
// shrinking under its mapping, and the errno that a failed write to standard
// output hands back.
#include "convert/driver.h"
#include "platform/guards_posix.h"
#include "platform/platform.h"
#include "programs/guarded_conversion.h"
#include "reg/reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A fresh directory per test, removed with its files afterwards.
struct scratch_dir {
    std::string path;
    std::vector<std::string> files;
};

scratch_dir make_scratch_dir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/dovrin_platform_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return scratch_dir{};
    }
    return scratch_dir{name.data(), {}};
}

void remove_scratch_dir(const scratch_dir& dir)
{
    for (const std::string& file : dir.files) {
        unlink(file.c_str());
    }
    rmdir(dir.path.c_str());
}

std::string add_file(scratch_dir* dir, const char* name, const std::string& bytes)
{
    std::string path = dir->path + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr) << path;
    if (file != nullptr) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
    }
    dir->files.push_back(path);
    return path;
}

class Platform : public testing::Test {
  protected:
    void SetUp() override { dir = make_scratch_dir(); }
    void TearDown() override { remove_scratch_dir(dir); }
    scratch_dir dir;
};

TEST_F(Platform, MapsARegularFileReadOnly)
{
    std::string bytes("\xFB\x3E\xAB\x45\x00\x00", 6);
    std::string path = add_file(&dir, "six.reg", bytes);
    mapped_file file{};
    int error = -1;
    ASSERT_EQ(map_input_file(path.c_str(), &file, &error), map_status::MAPPED);
    ASSERT_NE(file.data, nullptr);
    ASSERT_EQ(file.size, bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data), file.size), bytes);
    unmap_input_file(&file);
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(file.size, 0u);
}

TEST_F(Platform, AnEmptyFileMapsToNoBytes)
{
    std::string path = add_file(&dir, "empty.reg", "");
    mapped_file file{reinterpret_cast<const unsigned char*>(&file), 99};
    int error = -1;
    ASSERT_EQ(map_input_file(path.c_str(), &file, &error), map_status::MAPPED);
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(file.size, 0u);
    unmap_input_file(&file);
}

TEST_F(Platform, MissingPathsAndDirectoriesCannotBeOpened)
{
    const std::string paths[] = {dir.path + "/missing.reg", dir.path, dir.path + "/"};
    for (const std::string& path : paths) {
        mapped_file file{};
        int error = 0;
        EXPECT_EQ(map_input_file(path.c_str(), &file, &error), map_status::CANNOT_OPEN) << path;
    }
}

TEST_F(Platform, UnreadableFileCannotBeOpened)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads files whatever their mode";
    }
    std::string path = add_file(&dir, "locked.reg", "abcd");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    mapped_file file{};
    int error = 0;
    EXPECT_EQ(map_input_file(path.c_str(), &file, &error), map_status::CANNOT_OPEN);
}

// Devices open fine but are refused without being read: /dev/zero never
// ends. Refusing them must not wait (the alarm would end the test if it did).
TEST_F(Platform, DevicesAreNotMappable)
{
    for (const char* path : {"/dev/null", "/dev/zero"}) {
        mapped_file file{};
        int error = -1;
        alarm(10);
        map_status status = map_input_file(path, &file, &error);
        alarm(0);
        EXPECT_EQ(status, map_status::NOT_MAPPABLE) << path;
        EXPECT_EQ(error, 0) << path;
    }
}

// Bytes no two of which 251 apart are equal, so that a lost, doubled or
// misplaced chunk shows.
std::string patterned_bytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

// A child process that writes `bytes` to `descriptor`, `chunk` bytes per
// write, after sleeping `delay_ms`; or, given a FIFO's path instead, opens it
// for writing after the delay.
pid_t start_writer(int descriptor, const char* fifo_path, const std::string& bytes, size_t chunk,
                   int delay_ms)
{
    pid_t child = fork();
    if (child != 0) {
        return child;
    }
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    if (fifo_path != nullptr) {
        descriptor = open(fifo_path, O_WRONLY);
    }
    for (size_t done = 0; done < bytes.size();) {
        size_t length = chunk < bytes.size() - done ? chunk : bytes.size() - done;
        ssize_t written = write(descriptor, bytes.data() + done, length);
        if (written <= 0) {
            _exit(1);
        }
        done += static_cast<size_t>(written);
    }
    _exit(0);
}

// Reaps the writer, which should have sent everything by now. One still at
// work after ten seconds (waiting for a reader that has gone, say) is killed
// and fails the test instead of hanging it.
void expect_writer_done(pid_t writer)
{
    int status = 0;
    for (int waited_ms = 0; waitpid(writer, &status, WNOHANG) == 0; waited_ms += 10) {
        if (waited_ms >= 10000) {
            kill(writer, SIGKILL);
            waitpid(writer, &status, 0);
            ADD_FAILURE() << "the writer did not finish";
            return;
        }
        usleep(10000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string bytes_of(const mapped_file& file)
{
    return file.data == nullptr ? std::string()
                                : std::string(reinterpret_cast<const char*>(file.data), file.size);
}

// Through /dev/fd, as a shell's process substitution hands a pipe over. The
// sizes cross the steps of the growing memory (64 KiB first, then doubling),
// end one byte either side of a step, and include nothing at all.
TEST_F(Platform, APipeIsReadToItsEnd)
{
    const size_t kib = size_t{1} << 10;
    const size_t mib = size_t{1} << 20;
    for (size_t size :
         {size_t{0}, size_t{1}, 64 * kib, 2 * mib - 1, 2 * mib, 2 * mib + 1, 9 * mib + 7}) {
        SCOPED_TRACE("size " + std::to_string(size));
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::string bytes = patterned_bytes(size);
        pid_t writer = start_writer(ends[1], nullptr, bytes, 100000, 0);
        close(ends[1]);
        mapped_file file{};
        int error = -1;
        std::string path = "/dev/fd/" + std::to_string(ends[0]);
        ASSERT_EQ(map_input_file(path.c_str(), &file, &error), map_status::MAPPED);
        close(ends[0]);
        expect_writer_done(writer);
        EXPECT_EQ(file.size, size);
        EXPECT_EQ(file.data == nullptr, size == 0);
        EXPECT_TRUE(bytes_of(file) == bytes);
        unmap_input_file(&file);
    }
}

// The FIFO is opened before its writer comes, and the writer sends one byte
// per write: every byte is still read, not an empty input.
TEST_F(Platform, AFifoWaitsForItsWriter)
{
    std::string fifo = dir.path + "/pipe.reg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    dir.files.push_back(fifo);
    std::string bytes = patterned_bytes(300);
    pid_t writer = start_writer(-1, fifo.c_str(), bytes, 1, 200);
    mapped_file file{};
    int error = -1;
    alarm(20);
    map_status status = map_input_file(fifo.c_str(), &file, &error);
    alarm(0);
    ASSERT_EQ(status, map_status::MAPPED);
    expect_writer_done(writer);
    EXPECT_EQ(bytes_of(file), bytes);
    unmap_input_file(&file);
}

// A writer that opens the FIFO, sends its bytes and closes at once may be
// done before the reader has looked at what it opened: the text must be
// read from that one open (a second open would find no writer and wait
// forever). Each try runs in a child that an alarm ends should it hang.
TEST_F(Platform, AFifoTextWhoseWriterIsAlreadyDoneIsReadFromTheOneOpen)
{
    std::string fifo = dir.path + "/text.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    dir.files.push_back(fifo);
    const std::string bytes = "[Main]\nWidth=640\n";
    for (int attempt = 0; attempt < 200; ++attempt) {
        pid_t writer = start_writer(-1, fifo.c_str(), bytes, bytes.size(), 0);
        pid_t reader = fork();
        if (reader == 0) {
            alarm(5);
            mapped_file file{};
            int error = 0;
            bool releasable = true;
            bool read =
                map_text_input(fifo.c_str(), &file, &error, &releasable) == map_status::MAPPED &&
                bytes_of(file) == bytes && !releasable;
            _exit(read ? 0 : 1);
        }
        int status = 0;
        waitpid(reader, &status, 0);
        if (!WIFEXITED(status)) {
            kill(writer, SIGKILL);
        }
        expect_writer_done(writer);
        ASSERT_TRUE(WIFEXITED(status)) << "try " << attempt << " hung: signal " << WTERMSIG(status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << "try " << attempt;
    }
}

// A file of a few pages, mapped, then cut to one page under the mapping.
constexpr size_t PAGES = 4;

size_t page_size()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct shrunk_file {
    mapped_file file;
    bool ok;
};

shrunk_file map_then_shrink(const std::string& path, size_t new_size)
{
    shrunk_file result{{}, false};
    int error = 0;
    if (map_input_file(path.c_str(), &result.file, &error) != map_status::MAPPED) {
        ADD_FAILURE() << "cannot map " << path;
        return result;
    }
    int descriptor = open(path.c_str(), O_WRONLY);
    result.ok = descriptor >= 0 && ftruncate(descriptor, static_cast<off_t>(new_size)) == 0;
    if (descriptor >= 0) {
        close(descriptor);
    }
    EXPECT_TRUE(result.ok) << std::strerror(errno);
    return result;
}

struct run_request {
    const mapped_file* file;
    size_t position;
    size_t length;
};

// Takes a run of bytes through the reader, as the printers do, and sums it.
int take_run_and_sum(void* context)
{
    auto* request = static_cast<run_request*>(context);
    reg_reader in = reg_reader_over(request->file->data, request->file->size);
    in.pos = request->position;
    const unsigned char* bytes = nullptr;
    if (!reg_take_run(&in, request->length, reg_item::STRING_BYTES, &bytes)) {
        return -1;
    }
    int sum = 0;
    for (size_t i = 0; i < request->length; ++i) {
        sum += bytes[i];
    }
    return sum;
}

void on_test_bus_error(int) {}

struct sigaction current_bus_action()
{
    struct sigaction action = {};
    sigaction(SIGBUS, nullptr, &action);
    return action;
}

TEST_F(Platform, GuardReportsTheFaultingOffsetWhenTheFileShrinks)
{
    size_t page = page_size();
    std::string path = add_file(&dir, "shrinking.reg", std::string(PAGES * page, '\x01'));
    shrunk_file shrunk = map_then_shrink(path, page);
    ASSERT_TRUE(shrunk.ok);

    struct sigaction mine = {};
    mine.sa_handler = on_test_bus_error;
    struct sigaction saved = {};
    ASSERT_EQ(sigaction(SIGBUS, &mine, &saved), 0);

    // The run ends two pages past the new end: its last byte faults first.
    run_request beyond{&shrunk.file, 0, 3 * page};
    int result = 12345;
    size_t fault_offset = 0;
    EXPECT_FALSE(run_guarded(&shrunk.file, take_run_and_sum, &beyond, &result, &fault_offset));
    EXPECT_EQ(fault_offset, 3 * page - 1);
    EXPECT_EQ(result, 12345);
    EXPECT_EQ(current_bus_action().sa_handler, on_test_bus_error);

    // The guard is armed afresh on the next call, and a body that stays in
    // the bytes that are left runs to its end.
    run_request inside{&shrunk.file, 10, page - 10};
    EXPECT_TRUE(run_guarded(&shrunk.file, take_run_and_sum, &inside, &result, &fault_offset));
    EXPECT_EQ(result, static_cast<int>(page - 10));
    EXPECT_EQ(current_bus_action().sa_handler, on_test_bus_error);

    run_request again{&shrunk.file, 2 * page + 7, 1};
    EXPECT_FALSE(run_guarded(&shrunk.file, take_run_and_sum, &again, &result, &fault_offset));
    EXPECT_EQ(fault_offset, 2 * page + 7);

    sigaction(SIGBUS, &saved, nullptr);
    unmap_input_file(&shrunk.file);
}

// A REG file whose one string value spans three pages.
std::string reg_with_long_string(size_t string_length)
{
    std::string bytes("\xFB\x3E\xAB\x45\x01\x00" // signature, 1 section
                      "\x00\x00\x0C\x00\x00\x00" // section body at 12
                      "\x01\x00\x01\x00S"        // 1 key, name "S"
                      "\x00\x00\x0B\x00\x00\x00" // key record at 12 + 11
                      "\x02\x01\x00k",           // a string, name "k"
                      27);
    bytes.push_back(static_cast<char>(string_length & 0xFF));
    bytes.push_back(static_cast<char>(string_length >> 8));
    return bytes + std::string(string_length, 'v');
}

int append_output(void* context, const char* bytes, size_t length)
{
    static_cast<std::string*>(context)->append(bytes, length);
    return 0;
}

void append_message(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
}

TEST_F(Platform, GuardAbandonsAConversionOverAShrunkFile)
{
    size_t page = page_size();
    size_t string_length = 3 * page;
    ASSERT_LE(string_length, MAX_BYTE_STRING);
    std::string bytes = reg_with_long_string(string_length);
    std::string path = add_file(&dir, "long_string.reg", bytes);
    shrunk_file shrunk = map_then_shrink(path, page);
    ASSERT_TRUE(shrunk.ok);

    std::string output;
    std::string messages;
    std::unique_ptr<char[]> storage(new char[OUT_BUFFER_SIZE]);
    out_buffer out = out_buffer_over(storage.get(), OUT_BUFFER_SIZE, {append_output, &output});
    conversion_tables tables;
    int status = -1;
    size_t fault_offset = 0;
    EXPECT_FALSE(convert_guarded(&shrunk.file, &tables, &out, {append_message, &messages}, &status,
                                 &fault_offset));
    EXPECT_EQ(fault_offset, bytes.size() - 1);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(messages, "found 1 section(s)\n");
    // Only the section line was complete when the string's bytes vanished.
    out_flush(&out);
    EXPECT_EQ(output, "[S]\n");
    unmap_input_file(&shrunk.file);
}

// Little-endian fields and key records, for files whose records lie at
// chosen offsets.
std::string le16(size_t value)
{
    return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

std::string le32(size_t value)
{
    return le16(value & 0xFFFF) + le16(value >> 16);
}

std::string key_record(uint8_t type_byte, const std::string& name, const std::string& values)
{
    return std::string(1, static_cast<char>(type_byte)) + le16(name.size()) + name + values;
}

std::string string_value(const std::string& text)
{
    return le16(text.size()) + text;
}

// One section "S" at offset 12 whose key directory points at `records`, each
// placed at its offset in `at` (in increasing order, after the body), the gaps
// filled with zero bytes.
std::string reg_with_placed_records(const std::vector<std::string>& records,
                                    const std::vector<size_t>& at)
{
    constexpr size_t BODY = 12;
    std::string bytes = std::string("\xFB\x3E\xAB\x45", 4) + le16(1) + le16(0) + le32(BODY);
    bytes += le16(records.size()) + le16(1) + "S";
    for (size_t offset : at) {
        bytes += le16(0) + le32(offset - BODY);
    }
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_GE(at[i], bytes.size());
        bytes.resize(at[i], '\0');
        bytes += records[i];
    }
    return bytes;
}

struct guarded_outcome {
    bool completed;
    size_t fault_offset;
    std::string output;
};

// Converts `bytes` under the guard after cutting the mapped file to `cut`.
guarded_outcome convert_shrunk(scratch_dir* dir, const std::string& bytes, size_t cut)
{
    std::string path = add_file(dir, "cut.reg", bytes);
    shrunk_file shrunk = map_then_shrink(path, cut);
    guarded_outcome outcome{false, 0, ""};
    std::string messages;
    std::unique_ptr<char[]> storage(new char[OUT_BUFFER_SIZE]);
    out_buffer out =
        out_buffer_over(storage.get(), OUT_BUFFER_SIZE, {append_output, &outcome.output});
    conversion_tables tables;
    int status = -1;
    outcome.completed = convert_guarded(&shrunk.file, &tables, &out, {append_message, &messages},
                                        &status, &outcome.fault_offset);
    out_flush(&out);
    unmap_input_file(&shrunk.file);
    return outcome;
}

// The file is cut between two key records: the first lies whole before the
// cut, the second in a page past it. Read in directory order, the first
// key's lines are kept and the fault strikes in the second's header (its
// type byte and name length, loaded in either order), whatever the first
// key's printer.
TEST_F(Platform, AKeyBeforeTheCutKeepsItsLinesWhenTheNextRecordIsGone)
{
    struct case_desc {
        std::string record;
        std::string lines;
    };
    const case_desc cases[] = {
        {key_record(0, "a", le32(7)), "a=7\n"},
        {key_record(1, "f", le32(0x3FC00000)), "f=1.500000\n"},
        {key_record(0x80, "i", le16(2) + le32(1) + le32(0xFFFFFFFF)), "i=1\ni=-1\n"},
        {key_record(0x81, "g", le16(1) + le32(0xC0000000)), "g=-2.000000\n"},
        {key_record(2, "s", string_value("hello")), "s=hello\n"},
        {key_record(2, "long", string_value(std::string(100, 'x'))),
         "long=" + std::string(100, 'x') + "\n"},
        {key_record(0x82, "t",
                    le16(3) + string_value("x") + string_value("") +
                        string_value(std::string(70, 'y'))),
         "t=x\nt=\nt=" + std::string(70, 'y') + "\n"},
        {key_record(0x82, std::string(40, 'n'), le16(1) + string_value("v")),
         std::string(40, 'n') + "=v\n"},
    };
    size_t page = page_size();
    for (const case_desc& c : cases) {
        std::string next = key_record(0, "b", le32(1));
        std::string bytes = reg_with_placed_records({c.record, next}, {40, 2 * page});
        guarded_outcome outcome = convert_shrunk(&dir, bytes, page);
        EXPECT_FALSE(outcome.completed) << c.lines;
        EXPECT_GE(outcome.fault_offset, 2 * page) << c.lines;
        EXPECT_LT(outcome.fault_offset, 2 * page + 3) << c.lines;
        EXPECT_EQ(outcome.output, "[S]\n" + c.lines);
    }
}

// What a shrinking file can cost beyond that: a short string is copied as a
// 64-byte run from its first byte. When the run reaches into a page past the
// cut, the run faults there and the string's line is lost, though its own
// bytes lie before the cut; 64 bytes or more before the page's end it is
// kept (the test above).
TEST_F(Platform, AShortStringEndingJustBeforeTheCutMayLoseItsLine)
{
    size_t page = page_size();
    std::string record = key_record(2, "s", string_value("hello"));
    // The record ends 10 bytes before the page boundary.
    size_t at = page - 10 - record.size();
    std::string next = key_record(0, "b", le32(1));
    std::string bytes = reg_with_placed_records({record, next}, {at, 2 * page});
    guarded_outcome outcome = convert_shrunk(&dir, bytes, page);
    EXPECT_FALSE(outcome.completed);
    EXPECT_GE(outcome.fault_offset, at);
    EXPECT_LT(outcome.fault_offset, page + 64);
    EXPECT_EQ(outcome.output, "[S]\n");
}

// A key directory is one read, as the file's other arrays are: cut by a
// shrink, it loses every key of its section, as a file that ended there
// would, and the fault strikes at its last byte. The records lie before the
// body (their offsets wrap), whole in the first page.
TEST_F(Platform, AKeyDirectoryCutByAShrinkIsLostWhole)
{
    size_t page = page_size();
    constexpr size_t KEYS = 40;
    std::string records;
    std::vector<size_t> record_at;
    for (size_t k = 0; k < KEYS; ++k) {
        record_at.push_back(12 + records.size());
        records += key_record(0, "k", le32(k));
    }
    // The body starts where the first 20 entries end in the first page.
    size_t body = page - 5 - 20 * 6;
    std::string bytes = std::string("\xFB\x3E\xAB\x45", 4) + le16(1) + le16(0) + le32(body);
    bytes += records;
    bytes.resize(body, '\0');
    bytes += le16(KEYS) + le16(1) + "S";
    for (size_t at : record_at) {
        bytes += le16(0) + le32((at - body) & 0xFFFFFFFF);
    }
    bytes.resize(2 * page, '\0');
    ASSERT_EQ(bytes.size(), 2 * page);
    guarded_outcome outcome = convert_shrunk(&dir, bytes, page);
    EXPECT_FALSE(outcome.completed);
    EXPECT_EQ(outcome.fault_offset, body + 5 + KEYS * 6 - 1);
    EXPECT_EQ(outcome.output, "[S]\n");
}

TEST_F(Platform, GuardPassesOnTheResultOfAConversionThatCompletes)
{
    std::string path = add_file(&dir, "short_string.reg", reg_with_long_string(2));
    mapped_file file{};
    int error = 0;
    ASSERT_EQ(map_input_file(path.c_str(), &file, &error), map_status::MAPPED);
    std::string output;
    std::string messages;
    std::unique_ptr<char[]> storage(new char[OUT_BUFFER_SIZE]);
    out_buffer out = out_buffer_over(storage.get(), OUT_BUFFER_SIZE, {append_output, &output});
    conversion_tables tables;
    int status = -1;
    size_t fault_offset = 0;
    EXPECT_TRUE(
        convert_guarded(&file, &tables, &out, {append_message, &messages}, &status, &fault_offset));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "[S]\nk=vv\n");
    EXPECT_EQ(messages, "found 1 section(s)\nsuccess\n");
    unmap_input_file(&file);
}

// Faults on a shrunk mapping other than the guarded one.
void fault_outside_the_guarded_file(const std::string& guarded_path, const std::string& other_path)
{
    size_t page = page_size();
    mapped_file guarded{};
    int error = 0;
    map_input_file(guarded_path.c_str(), &guarded, &error);
    shrunk_file other = map_then_shrink(other_path, page);
    run_request beyond{&other.file, 0, 3 * page};
    int result = 0;
    size_t fault_offset = 0;
    run_guarded(&guarded, take_run_and_sum, &beyond, &result, &fault_offset);
}

// A fault on some other mapping is not the guard's to swallow.
TEST_F(Platform, GuardLetsFaultsElsewhereEndTheProcess)
{
    size_t page = page_size();
    std::string guarded_path = add_file(&dir, "guarded.reg", std::string(page, 'g'));
    std::string other_path = add_file(&dir, "other.reg", std::string(PAGES * page, 'o'));
    EXPECT_EXIT(
        {
            fault_outside_the_guarded_file(guarded_path, other_path);
            std::exit(0);
        },
        testing::KilledBySignal(SIGBUS), "");
}

// The guard that ends the process: a fault on any of its regions writes
// that region's message and exits with status 1, in the child that the
// death test forks; a fault elsewhere still ends it by SIGBUS.
void read_after_cut(scratch_dir* dir, int faulting)
{
    size_t page = page_size();
    std::string first_path = add_file(dir, "first.reg", std::string(PAGES * page, '\x01'));
    std::string second_path = add_file(dir, "second.ini", std::string(PAGES * page, 'x'));
    shrunk_file first = map_then_shrink(first_path, page);
    shrunk_file second = map_then_shrink(second_path, page);
    const char* messages[2] = {"failed: 'first' shrank while it was being read\n",
                               "failed: 'second' shrank while it was being read\n"};
    const fault_exit_region regions[2] = {
        {first.file.data, first.file.size, messages[0], std::strlen(messages[0])},
        {second.file.data, second.file.size, messages[1], std::strlen(messages[1])}};
    arm_fault_exit(regions, faulting == 2 ? 1 : 2);
    // A read that stays before the cut passes.
    volatile unsigned char sum = first.file.data[page - 1];
    sum = static_cast<unsigned char>(sum + second.file.data[0]);
    const mapped_file& target = faulting == 0 ? first.file : second.file;
    sum = static_cast<unsigned char>(sum + target.data[2 * page + 5]);
    std::exit(sum == 255 ? 3 : 4); // not reached
}

TEST_F(Platform, TheExitGuardEndsTheProcessWithTheFaultingRegionsMessage)
{
    dir.files = {dir.path + "/first.reg", dir.path + "/second.ini"};
    // Each child writes the files afresh: the one before has cut them.
    EXPECT_EXIT(read_after_cut(&dir, 0), testing::ExitedWithCode(1),
                "^failed: 'first' shrank while it was being read\n$");
    EXPECT_EXIT(read_after_cut(&dir, 1), testing::ExitedWithCode(1),
                "^failed: 'second' shrank while it was being read\n$");
    // Armed with the first region only: the second is not its to swallow.
    // (qemu-user says so on standard error, hence no pattern.)
    EXPECT_EXIT(read_after_cut(&dir, 2), testing::KilledBySignal(SIGBUS), "");
}

TEST_F(Platform, DisarmingTheExitGuardPutsBackTheActionBefore)
{
    struct sigaction mine = {};
    mine.sa_handler = on_test_bus_error;
    struct sigaction saved = {};
    ASSERT_EQ(sigaction(SIGBUS, &mine, &saved), 0);
    const char* message = "m\n";
    unsigned char byte = 0;
    fault_exit_region region{&byte, 1, message, 2};
    arm_fault_exit(&region, 1);
    EXPECT_NE(current_bus_action().sa_handler, on_test_bus_error);
    disarm_fault_exit();
    EXPECT_EQ(current_bus_action().sa_handler, on_test_bus_error);
    sigaction(SIGBUS, &saved, nullptr);
}

// The temporary file's guard, in a child: a signal with its default action
// removes the recorded file and ends the child as that signal; one that the
// process ignores stays ignored (a run under nohup survives its HUP).
void raise_while_guarded(const std::string& folder, int ignored, int raised)
{
    if (ignored != 0) {
        std::signal(ignored, SIG_IGN);
    }
    int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    guard_temporary_file(descriptor);
    sigset_t mask;
    block_ending_signals(&mask);
    int file = openat(descriptor, "out.reg.dovrin-pack-abcdef", O_WRONLY | O_CREAT | O_EXCL, 0600);
    record_temporary_file("out.reg.dovrin-pack-abcdef");
    restore_signal_mask(&mask);
    std::raise(raised);
    close(file);
    std::exit(faccessat(descriptor, "out.reg.dovrin-pack-abcdef", F_OK, 0) == 0 ? 7 : 8);
}

TEST_F(Platform, TheTemporaryGuardRemovesTheFileThenEndsAsTheSignal)
{
    std::string leftover = dir.path + "/out.reg.dovrin-pack-abcdef";
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGXFSZ, SIGBUS, SIGRTMIN}) {
        SCOPED_TRACE(signal_number);
        EXPECT_EXIT(raise_while_guarded(dir.path, 0, signal_number),
                    testing::KilledBySignal(signal_number), "");
        EXPECT_NE(access(leftover.c_str(), F_OK), 0);
    }
    // Ignored, SIGHUP ends nothing and removes nothing.
    EXPECT_EXIT(raise_while_guarded(dir.path, SIGHUP, SIGHUP), testing::ExitedWithCode(7), "");
    EXPECT_EQ(access(leftover.c_str(), F_OK), 0);
    dir.files.push_back(leftover);
}

// The exit guard's SIGBUS, armed with the temporary guard: the fault on the
// shrunk input writes its message, removes the temporary file and exits 1.
void fault_while_a_temporary_exists(scratch_dir* dir)
{
    size_t page = page_size();
    std::string path = add_file(dir, "input.ini", std::string(PAGES * page, 'x'));
    shrunk_file input = map_then_shrink(path, page);
    const char* message = "failed: 'input.ini' shrank while it was being read\n";
    const fault_exit_region region{input.file.data, input.file.size, message, std::strlen(message)};
    arm_fault_exit(&region, 1);
    int descriptor = open(dir->path.c_str(), O_RDONLY | O_DIRECTORY);
    guard_temporary_file(descriptor);
    int file = openat(descriptor, "out.reg.dovrin-pack-abcdef", O_WRONLY | O_CREAT | O_EXCL, 0600);
    record_temporary_file("out.reg.dovrin-pack-abcdef");
    volatile unsigned char byte = input.file.data[2 * page];
    std::exit(byte + file); // not reached
}

TEST_F(Platform, AShrunkInputsFaultRemovesTheTemporaryFileToo)
{
    dir.files = {dir.path + "/input.ini"};
    EXPECT_EXIT(fault_while_a_temporary_exists(&dir), testing::ExitedWithCode(1),
                "^failed: 'input.ini' shrank while it was being read\n$");
    EXPECT_NE(access((dir.path + "/out.reg.dovrin-pack-abcdef").c_str(), F_OK), 0);
}

void on_test_terminate(int) {}

TEST_F(Platform, UnguardingPutsBackEveryActionBefore)
{
    struct sigaction mine = {};
    mine.sa_handler = on_test_terminate;
    struct sigaction saved_term = {};
    ASSERT_EQ(sigaction(SIGTERM, &mine, &saved_term), 0);
    void (*previous_pipe)(int) = std::signal(SIGPIPE, SIG_IGN);
    int descriptor = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    guard_temporary_file(descriptor);
    struct sigaction during = {};
    sigaction(SIGTERM, nullptr, &during);
    EXPECT_NE(during.sa_handler, on_test_terminate);
    unguard_temporary_file();
    struct sigaction after = {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, on_test_terminate);
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    close(descriptor);
    sigaction(SIGTERM, &saved_term, nullptr);
    std::signal(SIGPIPE, previous_pipe);
}

// Points standard output at `descriptor` for one write, then puts it back.
int write_through(int descriptor, const std::string& bytes)
{
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    EXPECT_GE(saved, 0);
    EXPECT_EQ(dup2(descriptor, STDOUT_FILENO), STDOUT_FILENO);
    int error = write_standard_output(nullptr, bytes.data(), bytes.size());
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return error;
}

TEST_F(Platform, StandardOutputWritesEveryByte)
{
    std::string path = add_file(&dir, "out.ini", "");
    int descriptor = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(descriptor, 0);
    std::string bytes;
    for (int i = 0; bytes.size() < 3 * OUT_BUFFER_SIZE; ++i) {
        bytes += "key=" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(write_through(descriptor, bytes), 0);
    close(descriptor);

    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::string written(bytes.size() + 1, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), file));
    std::fclose(file);
    EXPECT_TRUE(written == bytes);
}

TEST_F(Platform, StandardOutputReportsAFullDisk)
{
    int descriptor = open("/dev/full", O_WRONLY);
    if (descriptor < 0) {
        GTEST_SKIP() << "no /dev/full here";
    }
    EXPECT_EQ(write_through(descriptor, "[Main]\n"), ENOSPC);
    close(descriptor);
}

TEST_F(Platform, StandardOutputReportsAClosedPipe)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write_through(ends[1], "[Main]\n"), EPIPE);
    std::signal(SIGPIPE, previous);
    close(ends[1]);
}

} // namespace
