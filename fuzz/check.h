// What every fuzz case shares: the check that stops at a broken invariant, and the allocation
// count a target may keep. The cases are headers so the regression tests replay the same code.
// Nothing here may depend on libFuzzer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzcase {

// What happens to a broken invariant: by default it is printed and the process aborts (what a
// fuzzer wants); a test installs a handler that throws instead. The handler must not return.
using FailureHandler = void (*)(const std::string& what);
inline FailureHandler onFailure = nullptr;

[[noreturn]] inline void fail(const std::string& what) {
    if (onFailure) onFailure(what);
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

// Allocations made so far, when a fuzz target counts them (its malloc hook adds to this); it
// stays 0 elsewhere, and then the checks that read it are vacuous.
inline uint64_t allocations = 0;

}  // namespace fuzzcase

#define FUZZ_CHECK(cond, what)                                                                \
    do {                                                                                      \
        if (!(cond))                                                                          \
            ::fuzzcase::fail(std::string(what) + " [" #cond "] at " + std::string(__FILE__) + \
                             ":" + std::to_string(__LINE__));                                 \
    } while (0)
