// Fuzz target: the spool's readers (the application file, the log line, the name).
// The checks live in spool_case.h, shared with the regression tests; nothing else goes here.
#include <cstddef>
#include <cstdint>

#include "spool_case.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcase::spoolCase(data, size);
    return 0;
}
