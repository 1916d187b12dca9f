// What the host-stream checker (hoststream.h, which knows nothing of the console) is told of the
// console: a renderer's profile by the checker's name for it, and the 256 glyphs the renderer
// draws. Shared by the fuzz cases and the tests' checks of whole streams.
#pragma once

#include <array>

#include "cp437.h"
#include "hoststream.h"
#include "render.h"

namespace hoststream {

// The checker's name for a renderer's profile.
inline Profile streamProfile(terminal::Profile p) {
    switch (p) {
        case terminal::Profile::Truecolor:
            return Profile::Truecolor;
        case terminal::Profile::Xterm256:
            return Profile::Xterm256;
        case terminal::Profile::Ansi16:
            return Profile::Ansi16;
        case terminal::Profile::Cp437:
            return Profile::Cp437;
    }
    return Profile::Truecolor;
}

// Whether a code point is one of the 256 glyphs the renderer draws.
inline bool isCp437Glyph(char32_t cp) {
    static const std::array<bool, 0x10000> table = [] {
        std::array<bool, 0x10000> t{};
        for (int b = 0; b < 256; ++b)
            t[pc::glyphFor(static_cast<uint8_t>(b))] = true;
        return t;
    }();
    return cp < table.size() && table[cp];
}

}  // namespace hoststream
