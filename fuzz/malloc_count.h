// Counts every allocation of the process through the sanitizer's malloc hooks, so a case can
// check that code which must not allocate does not. Fuzz targets only (they always run with ASan).
#pragma once

#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>

#include "check.h"

namespace fuzzcase {

inline void countAllocations() {
    __sanitizer_install_malloc_and_free_hooks([](const volatile void*, size_t) { ++allocations; },
                                              [](const volatile void*) {});
}

}  // namespace fuzzcase
