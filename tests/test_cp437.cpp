// The glyph table and its way back: every upper-half glyph maps back to its byte, ASCII is itself,
// characters CP437 lacks are refused, and the blank bytes draw as spaces.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cp437.h"

using namespace pc;

// Checks the byte-to-glyph table against the lookups built around it, with loops over the byte
// values and short lists of expected pairs; the cases share no state.
TEST(Cp437, UpperHalfRoundTrips) {
    std::set<char32_t> seen;
    // A repeated code point makes insert().second false; two bytes with one glyph could not both
    // map back.
    for (int b = 0; b < 256; ++b)
        EXPECT_TRUE(seen.insert(kCp437ToUnicode[b]).second) << b;
    for (int b = 0x80; b < 0x100; ++b)
        EXPECT_EQ(unicodeToCp437(kCp437ToUnicode[b]), b) << b;
    // The table is bypassed here: 0x01 draws as U+263A, yet U+0001 gives byte 1.
    for (int b = 0; b < 0x80; ++b)
        EXPECT_EQ(unicodeToCp437(static_cast<char32_t>(b)), b);
}

TEST(Cp437, KnownGlyphs) {
    struct {
        uint8_t byte;
        char32_t cp;
    } cases[] = {{0x01, 0x263A}, {0x7F, 0x2302}, {0xB0, 0x2591}, {0xDB, 0x2588}, {0xDC, 0x2584},
                 {0xDF, 0x2580}, {0xFA, 0x00B7}, {0xF9, 0x2219}, {0x9E, 0x20A7}, {0xE1, 0x00DF}};
    for (auto c : cases)
        EXPECT_EQ(kCp437ToUnicode[c.byte], c.cp) << int(c.byte);
    // Table entries are distinct, so glyphFor must override at least one of these blanks.
    EXPECT_EQ(glyphFor(0x00), U' ');
    EXPECT_EQ(glyphFor(0xFF), U' ');
    EXPECT_EQ(glyphFor(0x1B), U'\u2190');
}

TEST(Cp437, CharactersWithoutAByteAreRefused) {
    // U+263A and U+2302 are in the table, but at 0x01 and 0x7F, below the half that maps back.
    for (char32_t c : {U'\u20AC', U'\u263A', U'\u0100', U'\U0001F600', U'\u2302'})
        EXPECT_EQ(unicodeToCp437(c), -1) << std::hex << static_cast<uint32_t>(c);
}

TEST(Cp437, Utf8Encoding) {
    struct {
        char32_t cp;
        std::string bytes;
    } cases[] = {{U'A', "A"},
                 {U'\u00E9', "\xc3\xa9"},
                 {U'\u2588', "\xe2\x96\x88"},
                 {U'\U0001F600', "\xf0\x9f\x98\x80"}};
    for (const auto& c : cases) {
        // Four bytes hold the longest UTF-8 sequence; the length comes from n, not a terminator.
        char out[4];
        int n = encodeUtf8(c.cp, out);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.bytes);
    }
}
