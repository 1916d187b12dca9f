// Replays the inputs the fuzzers found (fuzz/regressions/<target>/) through the same invariant
// checks the fuzz targets make (the seeds in fuzz/corpus/ are fuzz/run-all's to replay).
// It adds no checks of its own: a case that should hold more belongs in fuzz/*_case.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ansi_case.h"
#include "keys_case.h"
#include "lineedit_case.h"
#include "screenfile_case.h"
#include "spool_case.h"
#include "telnet_case.h"
#include "test_paths.h"
#include "textfile_case.h"

namespace {

namespace fs = std::filesystem;

using testpaths::sourceDir;

struct BrokenInvariant : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Target {
    const char* name;
    void (*run)(const uint8_t*, size_t);
};

// Each fuzz target by its name, and the case it runs.
const Target kTargets[] = {
    {"fuzz_ansi", fuzzcase::ansiCase},
    {"fuzz_keys", fuzzcase::keysCase},
    {"fuzz_lineedit", fuzzcase::lineeditCase},
    {"fuzz_textfile", fuzzcase::textfileCase},
    {"fuzz_screenfile", fuzzcase::screenfileCase},
    {"fuzz_telnet", fuzzcase::telnetCase},
    {"fuzz_spool", fuzzcase::spoolCase},
};

// Test names and messages show a target by its name.
void PrintTo(const Target& t, std::ostream* os) {
    *os << t.name;
}

std::vector<fs::path> inputsOf(const std::string& target) {
    std::vector<fs::path> files;
    const fs::path dir = sourceDir() / "fuzz" / "regressions" / target;
    if (!fs::is_directory(dir)) return files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzInputs : public ::testing::TestWithParam<Target> {
  protected:
    void SetUp() override {
        fuzzcase::onFailure = [](const std::string& what) { throw BrokenInvariant(what); };
    }
    void TearDown() override { fuzzcase::onFailure = nullptr; }
};

TEST_P(FuzzInputs, HoldTheInvariants) {
    const std::vector<fs::path> files = inputsOf(GetParam().name);
    ASSERT_TRUE(fs::is_directory(sourceDir() / "fuzz")) << "no fuzz/ under " << sourceDir();
    if (files.empty()) GTEST_SKIP() << "no regressions for " << GetParam().name;
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), {});
        try {
            GetParam().run(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        } catch (const BrokenInvariant& e) {
            ADD_FAILURE() << f.lexically_relative(sourceDir()).string() << ": " << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
