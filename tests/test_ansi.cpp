// The ANSI driver of standard output: each sequence, its defaults and clamps, malformed and split
// input, and input that must never hurt (huge parameters, endless sequences).
#include <gtest/gtest.h>

#include <string>

#include "ansi.h"
#include "screen.h"

using pc::AnsiDriver;
using pc::kCols;
using pc::kRows;
using pc::Screen;

namespace {

struct Fed {
    Screen screen;
    AnsiDriver ansi{screen};
    explicit Fed(const std::string& in) { ansi.write(in.data(), in.size()); }
};

std::string rowText(const Screen& s, int row, int from = 0, int len = kCols) {
    std::string t;
    for (int c = from; c < from + len; ++c)
        t += static_cast<char>(s.at(c, row).ch);
    return t;
}

struct CursorCase {
    const char* name;
    std::string input;
    int col;  // 1-based, as the sequences count
    int row;
};

class CursorMoves : public testing::TestWithParam<CursorCase> {};

TEST_P(CursorMoves, LandWhereThePcPutsThem) {
    const CursorCase& c = GetParam();
    Fed r(c.input);
    EXPECT_EQ(r.screen.col() + 1, c.col) << c.name;
    EXPECT_EQ(r.screen.row() + 1, c.row) << c.name;
}

const std::string E = "\x1b[";

INSTANTIATE_TEST_SUITE_P(
    Sequences, CursorMoves,
    testing::Values(
        CursorCase{"cup", E + "5;10H", 10, 5}, CursorCase{"hvp", E + "5;10f", 10, 5},
        CursorCase{"cup home", E + "7;7H" + E + "H", 1, 1},
        CursorCase{"cup zero means one", E + "7;7H" + E + "0;0H", 1, 1},
        CursorCase{"cup missing row", E + ";5H", 5, 1},
        CursorCase{"cup row only", E + "12H", 1, 12},
        CursorCase{"cup last cell", E + "50;80H", 80, 50},
        CursorCase{"cup row past last ignored", E + "3;3H" + E + "51;1H", 3, 3},
        CursorCase{"cup col past last clamped", E + "10;99H", 80, 10},
        CursorCase{"cup huge values", E + "3;3H" + E + "99999999999;99999999999H", 3, 3},
        CursorCase{"cuu default", E + "10;10H" + E + "A", 10, 9},
        CursorCase{"cuu zero", E + "10;10H" + E + "0A", 10, 9},
        CursorCase{"cuu stops at top", E + "10;10H" + E + "99A", 10, 1},
        CursorCase{"cuu huge", E + "10;10H" + E + "99999999999A", 10, 1},
        CursorCase{"cud", E + "10;10H" + E + "5B", 10, 15},
        CursorCase{"cud stops at bottom", E + "10;10H" + E + "200B", 10, 50},
        CursorCase{"cuf", E + "10;10H" + E + "C", 11, 10},
        CursorCase{"cuf stops at right", E + "10;10H" + E + "100C", 80, 10},
        CursorCase{"cub", E + "10;10H" + E + "4D", 6, 10},
        CursorCase{"cub stops at left", E + "10;10H" + E + "40D", 1, 10},
        CursorCase{"save restore", E + "4;9H" + E + "s" + E + "20;20H" + E + "u", 9, 4},
        CursorCase{"restore before save homes", E + "20;20H" + E + "u", 1, 1},
        CursorCase{"question mark ignored", E + "?5;6H", 6, 5},
        CursorCase{"equals ignored", E + "=5;6H", 6, 5}, CursorCase{"cr", E + "5;10H\r", 1, 5},
        CursorCase{"lf keeps column", E + "5;10H\n", 10, 6}, CursorCase{"bs", E + "5;10H\b", 9, 5},
        CursorCase{"bs at column one", E + "5;1H\b", 1, 5}, CursorCase{"tab", "ab\t", 9, 1},
        CursorCase{"tab from a stop", E + "1;9H\t", 17, 1},
        CursorCase{"tab near the end", E + "1;78H\t", 80, 1},
        CursorCase{"unknown final consumed", E + "3;4H" + E + "5z", 4, 3},
        CursorCase{"report request ignored", E + "3;4H" + E + "6n", 4, 3},
        CursorCase{"eighty then crlf", std::string(80, 'x') + "\r\n", 1, 3},
        CursorCase{"wrap at once", std::string(80, 'x'), 1, 2}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

struct SgrCase {
    const char* name;
    std::string params;  // between ESC[ and m
    uint8_t before;
    uint8_t after;
};

void PrintTo(const SgrCase& c, std::ostream* os) {
    *os << c.name;
}

class Sgr : public testing::TestWithParam<SgrCase> {};

TEST_P(Sgr, AppliesMasksInOrder) {
    const SgrCase& c = GetParam();
    Screen s;
    s.ansiAttr = c.before;
    AnsiDriver a(s);
    std::string in = E + c.params + "m";
    a.write(in.data(), in.size());
    EXPECT_EQ(s.ansiAttr, c.after) << "ESC[" << c.params << "m from " << int(c.before);
}

// Seventeen parameters and more: every one applied in order, none kept beyond the sixteenth.
std::string ones(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "1;";
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, Sgr,
    testing::Values(SgrCase{"none_is_reset", "", 0x1F, 0x07}, SgrCase{"reset", "0", 0x9F, 0x07},
                    SgrCase{"bright", "1", 0x07, 0x0F},
                    SgrCase{"underline_is_blue", "4", 0x1F, 0x19},  // colour screens: blue
                    SgrCase{"blink", "5", 0x07, 0x87},
                    SgrCase{"reverse_is_no_true_swap", "7", 0x0F, 0x78},
                    SgrCase{"concealed_keeps_bright_and_blink", "8", 0x9F, 0x88},
                    SgrCase{"ansi_red_is_pc_4", "31", 0x07, 0x04},
                    SgrCase{"ansi_blue_is_pc_1", "34", 0x07, 0x01},
                    SgrCase{"yellow_keeps_bright", "33", 0x0F, 0x0E},
                    SgrCase{"white_foreground", "37", 0x00, 0x07},
                    SgrCase{"black_foreground_keeps_background", "30", 0x7F, 0x78},
                    SgrCase{"red_background", "41", 0x07, 0x47},
                    SgrCase{"blue_background", "44", 0x07, 0x17},
                    SgrCase{"cyan_background_keeps_blink", "46", 0x87, 0xB7},
                    SgrCase{"reset_bright_white", "0;1;37", 0x12, 0x0F},
                    SgrCase{"reset_after_bright", "1;0", 0x07, 0x07},
                    SgrCase{"five_in_order", "0;1;5;33;44", 0x00, 0x9E},
                    SgrCase{"unknown_ignored", "22;39;49;38;2;255;9;9", 0x1E, 0x1E},
                    SgrCase{"missing_first_is_reset", ";1", 0x10, 0x0F},
                    SgrCase{"missing_last_is_reset", "5;", 0x10, 0x07},
                    SgrCase{"question_mark_ignored", "?1", 0x07, 0x0F},
                    SgrCase{"huge_value_ignored", "99999999999", 0x1E, 0x1E},
                    SgrCase{"seventeenth_applied", ones(16) + "31", 0x07, 0x0C},
                    SgrCase{"reset_as_the_twentieth", "44;" + ones(18) + "0", 0x07, 0x07},
                    SgrCase{"ten_thousand_then_red", ones(10000) + "31", 0x07, 0x0C}),
    [](const testing::TestParamInfo<SgrCase>& info) { return std::string(info.param.name); });

TEST(AnsiDriver, EraseUsesStandardOutputColour) {
    Fed r(E + "44m" + "abc" + E + "2J");
    EXPECT_EQ(r.screen.col(), 0);
    EXPECT_EQ(r.screen.row(), 0);
    for (int row = 0; row < kRows; row += 7)
        for (int col = 0; col < kCols; col += 9) {
            EXPECT_EQ(r.screen.at(col, row).ch, ' ');
            EXPECT_EQ(r.screen.at(col, row).attr, 0x17);
        }
    Fed k("hello world" + E + "1;6H" + E + "41m" + E + "1K");
    EXPECT_EQ(rowText(k.screen, 0, 0, 11), "hello      ");
    EXPECT_EQ(k.screen.at(5, 0).attr, 0x47);
    EXPECT_EQ(k.screen.at(4, 0).attr, 0x07);
    EXPECT_EQ(k.screen.col(), 5);
}

TEST(AnsiDriver, GlyphsAndControls) {
    // Every byte but ESC, CR, LF, BS, BEL and TAB is drawn as its glyph.
    Fed r(std::string("\x01\x02\x7f\xdb\xb0\x00", 6));
    const uint8_t want[] = {0x01, 0x02, 0x7F, 0xDB, 0xB0, 0x00};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r.screen.at(i, 0).ch, want[i]);
    Fed bell("a\a\ab");
    EXPECT_EQ(bell.screen.bells(), 2u);
    EXPECT_EQ(rowText(bell.screen, 0, 0, 2), "ab");
    // ESC not followed by '[' is dropped; the byte after it is ordinary.
    Fed lone("\x1bxy\x1b\x1b[1;5H!");
    EXPECT_EQ(rowText(lone.screen, 0, 0, 5), "xy  !");
}

TEST(AnsiDriver, WrapScrollAndWrapMode) {
    // An 80-character line followed by CR LF leaves an empty row.
    Fed r(std::string(80, 'a') + "\r\nb");
    EXPECT_EQ(rowText(r.screen, 1, 0, 1), " ");
    EXPECT_EQ(rowText(r.screen, 2, 0, 1), "b");
    // Writing the bottom-right cell scrolls at once; the new row takes the colour in use.
    Fed s("top" + E + "50;80H" + E + "42m" + "Z");
    EXPECT_EQ(s.screen.scrolls(), 1u);
    EXPECT_EQ(s.screen.at(79, 48).ch, 'Z');
    EXPECT_EQ(rowText(s.screen, 0, 0, 3), "   ");
    EXPECT_EQ(s.screen.at(0, 49).attr, 0x27);
    EXPECT_EQ(s.screen.col(), 0);
    EXPECT_EQ(s.screen.row(), 49);
    // Wrap off: characters past column 80 overwrite column 80.
    Fed off(E + "?7l" + std::string(79, '-') + "xyz");
    EXPECT_EQ(off.screen.at(79, 0).ch, 'z');
    EXPECT_EQ(off.screen.col(), 79);
    off.ansi.write("\x1b[7h!", 5);  // wrap back on: the next glyph lands there and wraps
    EXPECT_EQ(off.screen.at(79, 0).ch, '!');
    EXPECT_EQ(off.screen.row(), 1);
    EXPECT_EQ(off.screen.at(0, 1).ch, ' ');
    EXPECT_EQ(off.screen.col(), 0);
    EXPECT_FALSE(Fed(E + "=7l").ansi.lineWrap());
    EXPECT_TRUE(Fed(E + "7l" + E + "7h").ansi.lineWrap());
    EXPECT_TRUE(Fed(E + "3l").ansi.lineWrap());  // other modes are ignored
}

// Any split of the input into writes gives the same screen as one write.
TEST(AnsiDriver, StateIsKeptAcrossWrites) {
    const std::string in = "ab" + E + "1;33;44mcd" + E + "10;20Hef" + E + "3Agh" + E + "s\x1bq" +
                           E + "2;2H" + E + "u" + E + "Kij\r\nkl\t" + E + "5m";
    Fed whole(in);
    for (size_t cut1 = 0; cut1 <= in.size(); ++cut1) {
        for (size_t cut2 = cut1; cut2 <= in.size(); cut2 += 3) {
            Screen s;
            AnsiDriver a(s);
            a.write(in.data(), cut1);
            a.write(in.data() + cut1, cut2 - cut1);
            a.write(in.data() + cut2, in.size() - cut2);
            ASSERT_EQ(s.cells(), whole.screen.cells()) << cut1 << "," << cut2;
            ASSERT_EQ(s.col(), whole.screen.col());
            ASSERT_EQ(s.row(), whole.screen.row());
            ASSERT_EQ(s.ansiAttr, whole.screen.ansiAttr);
        }
    }
}

TEST(AnsiDriver, MalformedSequences) {
    // A control or high byte inside a sequence ends it; the byte is then ordinary output.
    Fed cr(E + "5;\rX");
    EXPECT_EQ(cr.screen.at(0, 0).ch, 'X');
    Fed hi(E + "3\xdbY");
    EXPECT_EQ(rowText(hi.screen, 0, 0, 2), "\xdbY");
    // Intermediates (ESC[1 q, a cursor style from newer terminals) make the sequence unknown.
    Fed mid("a" + E + "1 qb" + E + "2 J" + "c");
    EXPECT_EQ(rowText(mid.screen, 0, 0, 3), "abc");
    // ESC inside a sequence starts a new one.
    Fed re(E + "12" + E + "3;3HQ");
    EXPECT_EQ(re.screen.at(2, 2).ch, 'Q');
}

TEST(AnsiDriver, HostileInputStaysBounded) {
    std::string many = E;
    for (int i = 0; i < 10000; ++i)
        many += "1;";
    many += "31mR";
    Fed params(many);
    EXPECT_EQ(params.screen.at(0, 0).ch, 'R');
    EXPECT_EQ(params.screen.ansiAttr, 0x0C);  // every SGR parameter applied, nothing stored
    // Other sequences keep the first sixteen: a cursor position with 10,000 more parameters.
    Fed cup(E + "5;9" + std::string(10000, ';') + "7Hx");
    EXPECT_EQ(cup.screen.at(8, 4).ch, 'x');

    std::string endless = E + std::string(1 << 20, '9');
    Fed forever(endless);
    EXPECT_TRUE(forever.ansi.inSequence());
    forever.ansi.write("Hz", 2);  // the endless row number is past the screen: ignored
    EXPECT_EQ(forever.screen.at(0, 0).ch, 'z');

    std::string flood(1 << 20, '\xb1');
    Fed noNewline(flood);
    EXPECT_GE(noNewline.screen.col(), 0);
    EXPECT_LT(noNewline.screen.col(), kCols);
    EXPECT_EQ(noNewline.screen.row(), kRows - 1);
    EXPECT_EQ(noNewline.screen.scrolls(), (1u << 20) / kCols - kRows + 1);
}

}  // namespace
