// Where a test finds the sources (fixtures, the committed screen file) and the build (programs
// it runs), and reading a whole file. Test code only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testpaths {

namespace fs = std::filesystem;

// The environment may point elsewhere (a stand-in source tree, say); the build knows its own.
inline fs::path sourceDir() {
    const char* e = std::getenv("ULVO_SOURCE_DIR");
    return e ? e : ULVO_SOURCE_DIR_DEFAULT;
}
inline fs::path binaryDir() {
    const char* e = std::getenv("ULVO_BINARY_DIR");
    return e ? e : ULVO_BINARY_DIR_DEFAULT;
}
// Where tests make their folders: the build, or a folder of the user a case runs as
// (tests/unprivileged.h).
inline fs::path scratchDir() {
    const char* e = std::getenv("ULVO_SCRATCH_DIR");
    return e ? e : binaryDir();
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace testpaths
