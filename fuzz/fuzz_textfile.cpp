// Fuzz target: a file and a list of reads, seeks and writes to the text-mode stream.
// The checks live in textfile_case.h, shared with the regression tests; nothing else goes here.
#include <cstddef>
#include <cstdint>

#include "textfile_case.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcase::textfileCase(data, size);
    return 0;
}
