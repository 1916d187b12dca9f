// Fuzz target: a screen file played the way the program plays it.
// The checks live in screenfile_case.h, shared with the regression tests; nothing else goes here.
#include <cstddef>
#include <cstdint>

#include "screenfile_case.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcase::screenfileCase(data, size);
    return 0;
}
