// Fuzz target: host bytes and time gaps to the key decoder.
// The checks live in keys_case.h, shared with the regression tests; nothing else goes here.
#include <cstddef>
#include <cstdint>

#include "keys_case.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcase::keysCase(data, size);
    return 0;
}
