// Code page 437: the glyph of every byte as a Unicode code point, and the way back for typed
// characters. Pure tables; knows nothing of screens or terminals.
#pragma once

#include <cstdint>

namespace pc {

// The glyph shown for each CP437 byte (00h is listed as U+0000, FFh as U+00A0; both draw blank).
extern const char32_t kCp437ToUnicode[256];

// The code point the host terminal is sent for a byte: as the table, but 00h and FFh as a space.
char32_t glyphFor(uint8_t b);

// The CP437 byte for a typed character, or -1 when CP437 has none. ASCII maps to itself; other
// characters map only to the bytes 80h-FFh (the control-byte glyphs are never typed).
int unicodeToCp437(char32_t c);

// Encodes a code point as UTF-8 into out (at least 4 bytes); returns the length.
int encodeUtf8(char32_t c, char* out);

}  // namespace pc
