// Replays the fuzz seeds and every saved regression case through the fuzz
// targets' own entry functions, so the unit-test build (and its ASan + UBSan
// variant) runs them without clang's libFuzzer. A case fails the test by
// throwing, or stops the process (sanitizer report, failed cross-check).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_entry.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kRepo = fs::path(__FILE__).parent_path().parent_path().parent_path();

std::vector<fs::path> CasesOf(const std::string& target) {
    std::vector<fs::path> files;
    for (const fs::path& dir : {kRepo / "fuzz" / "corpus" / target, kRepo / "tests" / "regressions" / target}) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::uint8_t> Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Target {
    const char* name;
    int (*entry)(const std::uint8_t*, std::size_t);
};

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryCaseReadsWithoutFailing) {
    const std::vector<fs::path> cases = CasesOf(GetParam().name);
    ASSERT_FALSE(cases.empty()) << "no seeds for " << GetParam().name << " (python3 fuzz/make_corpus.py)";
    for (const fs::path& path : cases) {
        SCOPED_TRACE(path.string());
        const std::vector<std::uint8_t> data = Contents(path);
        EXPECT_NO_THROW(GetParam().entry(data.data(), data.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values(Target{"read_fuzzer", sdf::fuzz::ReadPlainImage},
                                           Target{"cipher_fuzzer", sdf::fuzz::ReadEncryptedImage}),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
