// Fuzz target: bytes to the ANSI driver, then the renderer's stream of the screen.
// The checks live in ansi_case.h, shared with the regression tests; nothing else goes here.
#include <cstddef>
#include <cstdint>

#include "ansi_case.h"
#include "malloc_count.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzcase::countAllocations();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcase::ansiCase(data, size);
    return 0;
}
