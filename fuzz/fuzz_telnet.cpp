// Fuzz target: a caller's bytes to a door's telnet line.
// The checks live in telnet_case.h, shared with the regression tests; nothing else goes here.
#include <cstddef>
#include <cstdint>

#include "telnet_case.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcase::telnetCase(data, size);
    return 0;
}
