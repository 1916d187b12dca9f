// Fuzz target: key codes and read limits to the line editor.
// The checks live in lineedit_case.h, shared with the regression tests; nothing else goes here.
#include <cstddef>
#include <cstdint>

#include "lineedit_case.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcase::lineeditCase(data, size);
    return 0;
}
