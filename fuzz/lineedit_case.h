// The line input case: the first byte says how many of the next bytes go to the ANSI driver
// first (colour, wrap, position); the rest are key codes, and whenever a read can be answered
// the next byte is its limit instead. Reads never write more than their limit, the cursor stays
// on the screen, and no line holds more than the stdin buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ansi.h"
#include "ansi_case.h"
#include "check.h"
#include "lineedit.h"
#include "screen.h"

namespace fuzzcase {

// A read's limit from one byte: mostly small, the top sixteen values reach past the buffer.
inline int readLimit(uint8_t b) {
    constexpr uint8_t kLarge = 0xF0;
    return b < kLarge ? b : 200 + (b - kLarge) * 50;
}

inline void lineeditCase(const uint8_t* data, size_t size) {
    if (size == 0) return;
    size_t setup = data[0];
    ++data;
    --size;
    if (setup > size) setup = size;

    pc::Screen screen;
    pc::AnsiDriver drv(screen);
    drv.write(reinterpret_cast<const char*>(data), setup);
    pc::LineInput in(screen, drv);

    size_t sinceEnter = 0;  // bytes taken of the lines entered since the last read found none
    for (size_t i = setup; i < size; ++i) {
        if (!in.ready()) {
            in.feedKey(data[i]);
            checkCursor(screen, "after a key");
            continue;
        }
        const int n = readLimit(data[i]);
        // The read's own buffer, exactly n bytes (sanitizers see any byte past it), with a
        // pattern to see what was written.
        constexpr char kUntouched = '\xA5';
        std::unique_ptr<char[]> buf(new char[n > 0 ? n : 1]);
        std::memset(buf.get(), kUntouched, n > 0 ? n : 1);
        const bool ended = in.ended();
        const bool got = in.take(buf.get(), n);
        if (!got) {
            for (int k = 0; k < (n > 0 ? n : 1); ++k)
                FUZZ_CHECK(buf[k] == kUntouched, "a read that gave nothing wrote");
            FUZZ_CHECK(ended || n <= 0, "a ready read gave nothing");
            continue;
        }
        FUZZ_CHECK(n >= 1, "a read of limit below 1 gave something");
        const size_t len = strnlen(buf.get(), static_cast<size_t>(n));
        FUZZ_CHECK(len < static_cast<size_t>(n), "a read wrote its limit without the zero");
        const char* nl = static_cast<const char*>(std::memchr(buf.get(), '\n', len));
        FUZZ_CHECK(nl == nullptr || nl == buf.get() + len - 1, "a read went past a newline");
        sinceEnter += len;
        FUZZ_CHECK(sinceEnter <= pc::LineInput::kBufferSize, "line larger than the buffer");
        FUZZ_CHECK(sinceEnter <= pc::LineInput::kMaxLine + 1, "line longer than allowed");
        if (nl != nullptr) sinceEnter = 0;
        checkCursor(screen, "after a read");
    }
}

}  // namespace fuzzcase
