// Replays inputs through LLVMFuzzerTestOneInput without libFuzzer, so that the
// fuzz target's checks run under any compiler and in every test run.
//
// Usage: fuzz_convert_replay PATH...   (a PATH may be a file or a directory,
// whose regular files are replayed in name order). Exits 1 if a path cannot
// be read or nothing was replayed; a broken promise aborts inside the target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size);

namespace {

bool replay_file(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
        return false;
    }
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

std::vector<std::filesystem::path> inputs_under(const std::filesystem::path& path)
{
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        return {path};
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::filesystem::path& input : inputs_under(argv[i])) {
            if (!replay_file(input)) {
                return 1;
            }
            ++replayed;
        }
    }
    std::printf("replayed %zu input(s)\n", replayed);
    return replayed != 0 ? 0 : 1;
}
