// Tests of line input: the line editor's keys and echo on the Screen, and the stdin buffer that
// reads of limit n take from. The fixture is a bare Screen and ANSI driver; no host, no clock.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ansi.h"
#include "lineedit.h"
#include "screen.h"

namespace {

using pc::AnsiDriver;
using pc::kCols;
using pc::kRows;
using pc::LineInput;
using pc::Screen;
using Result = LineInput::Result;

const std::string kF3 = std::string("\0\x3d", 2);  // 0, scan code 61
const std::string kUp = std::string("\0\x48", 2);  // 0, scan code 72 ('H')
const std::string kF1 = std::string("\0\x3b", 2);  // 0, scan code 59 (';')

class LineEdit : public ::testing::Test {
  protected:
    Screen screen;
    AnsiDriver ansi{screen};
    LineInput input{screen, ansi};

    // Feeds key codes; returns the result of the last.
    Result type(const std::string& keys) {
        Result r = Result::More;
        for (char k : keys)
            r = input.feedKey(static_cast<uint8_t>(k));
        return r;
    }

    // One read of limit n: the bytes it gave, or nothing when it returned false.
    std::optional<std::string> read(int n) {
        std::vector<char> buf(static_cast<size_t>(std::max(n, 1)) + 1, '#');
        if (!input.take(buf.data(), n)) return std::nullopt;
        return std::string(buf.data());
    }

    // The glyphs of cells [col, col + len) of a row.
    std::string text(int col, int row, int len) const {
        std::string s;
        for (int c = col; c < col + len; ++c)
            s += static_cast<char>(screen.at(c, row).ch);
        return s;
    }
};

// An entered line is read in pieces no longer than limit - 1 and never past its "\n"; what is
// left answers the next read at once.
TEST_F(LineEdit, ReadsTakePiecesOfTheLine) {
    struct Case {
        const char* what;
        std::string line;
        std::vector<int> limits;
        std::vector<std::string> reads;
    };
    const std::string handle(29, 'h');
    const std::vector<Case> cases = {
        {"whole line", "hello", {30}, {"hello\n"}},
        {"exactly fits", "hello", {7}, {"hello\n"}},
        {"one short: the newline is left", "hello", {6, 6}, {"hello", "\n"}},
        {"small pieces", "hello", {3, 3, 3}, {"he", "ll", "o\n"}},
        {"29-character handle, limit 30", handle, {30, 30}, {handle, "\n"}},
        {"limit 1 gives an empty string and takes nothing", "ab", {1, 30}, {"", "ab\n"}},
        {"empty line", "", {30}, {"\n"}},
        {"Ctrl-J typed inside a line ends a read there", "a\nb", {30, 30}, {"a\n", "b\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LineInput in{screen, ansi};
        for (char k : c.line + "\r")
            in.feedKey(static_cast<uint8_t>(k));
        for (size_t i = 0; i < c.limits.size(); ++i) {
            ASSERT_TRUE(in.ready()) << "read " << i;
            std::vector<char> buf(64, '#');
            ASSERT_TRUE(in.take(buf.data(), c.limits[i]));
            EXPECT_EQ(std::string(buf.data()), c.reads[i]);
        }
        EXPECT_FALSE(in.ready());
    }
}

TEST_F(LineEdit, NotReadyWhileTheLineIsEdited) {
    EXPECT_FALSE(input.ready());
    EXPECT_EQ(type("abc"), Result::More);
    EXPECT_FALSE(input.ready());
    EXPECT_EQ(type("\r"), Result::Entered);
    EXPECT_TRUE(input.ready());
}

TEST_F(LineEdit, LimitZeroOrBelowReadsNothing) {
    type("ab\r");
    for (int n : {0, -1}) {
        char buf[4] = "xyz";
        EXPECT_FALSE(input.take(buf, n));
        EXPECT_STREQ(buf, "xyz");
    }
    EXPECT_EQ(read(30), "ab\n");
}

TEST_F(LineEdit, At127CharactersTheBellRefusesMore) {
    struct Case {
        const char* what;
        std::string keys;
        std::string line;
        uint64_t bells;
    };
    const std::vector<Case> cases = {
        {"126 fit", std::string(126, 'a'), std::string(126, 'a'), 0},
        {"127 fit", std::string(127, 'a'), std::string(127, 'a'), 0},
        {"three more ring three times", std::string(130, 'a'), std::string(127, 'a'), 3},
        {"a control character counts one",
         std::string(126, 'a') + "\x01"
                                 "b",
         std::string(126, 'a') + "\x01", 1},
        {"room again after Backspace", std::string(128, 'a') + "\bxy", std::string(126, 'a') + "x",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen s;
        AnsiDriver a{s};
        LineInput in{s, a};
        for (char k : c.keys + "\r")
            in.feedKey(static_cast<uint8_t>(k));
        std::vector<char> buf(300);
        ASSERT_TRUE(in.take(buf.data(), static_cast<int>(buf.size())));
        EXPECT_EQ(std::string(buf.data()), c.line + "\n");
        EXPECT_EQ(s.bells(), c.bells);
    }
}

// Lines entered and never read fill the 512-byte stdin buffer and no more: once a line and its
// newline would not fit beside them, the bell refuses further characters.
TEST_F(LineEdit, TheStdinBufferHoldsAtMost512Bytes) {
    const std::string line(127, 'q');
    for (int i = 0; i < 4; ++i)
        type(line + "\r");  // 4 * 128 = 512 bytes: full
    const uint64_t bells = screen.bells();
    type("abc\r");
    EXPECT_EQ(screen.bells(), bells + 4) << "nothing more fits, not even Enter's newline";
    size_t held = 0;
    while (auto piece = read(600))
        held += piece->size();
    EXPECT_EQ(held, LineInput::kBufferSize);
}

// Editing keys: the line that is entered, the echo left on the screen and the cursor before Enter.
TEST_F(LineEdit, EditingKeys) {
    struct Case {
        const char* what;
        std::string keys;
        std::string line;   // as read, without the "\n"
        std::string shown;  // the first 10 cells of the row
        int cursor;
    };
    const std::vector<Case> cases = {
        {"plain", "abc", "abc", "abc       ", 3},
        {"Backspace", "abc\b", "ab", "ab        ", 2},
        {"Backspace twice then more", "abc\b\bxy", "axy", "axy       ", 3},
        {"Backspace on an empty line does nothing", "\b\bx", "x", "x         ", 1},
        {"Backspace over ^A erases both cells", "a\x01\b", "a", "a         ", 1},
        {"Backspace after ^A erases one", "a\x01z\b", "a\x01", "a^A       ", 3},
        {"control characters stored, shown ^X", "a\x01\x02\tb", "a\x01\x02\tb", "a^A^B^Ib  ", 8},
        {"Esc starts the line again", "abc\x1bxy", "xy", "xy        ", 2},
        {"Esc over control characters", "a\x01\x02\x1b", "", "          ", 0},
        {"Esc on an empty line", "\x1bq", "q", "q         ", 1},
        {"other extended keys swallowed whole", "a" + kUp + "b" + kF1, "ab", "ab        ", 2},
        {"F3 with no earlier line", "a" + kF3, "a", "a         ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen s;
        AnsiDriver a{s};
        LineInput in{s, a};
        for (char k : c.keys)
            in.feedKey(static_cast<uint8_t>(k));
        EXPECT_EQ(s.col(), c.cursor);
        std::string shown;
        for (int col = 0; col < 10; ++col)
            shown += static_cast<char>(s.at(col, 0).ch);
        EXPECT_EQ(shown, c.shown);
        in.feedKey('\r');
        std::vector<char> buf(200);
        ASSERT_TRUE(in.take(buf.data(), static_cast<int>(buf.size())));
        EXPECT_EQ(std::string(buf.data()), c.line + "\n");
    }
}

// F3 copies the previous entered line from the current length on (the DOS template).
TEST_F(LineEdit, F3CopiesTheRestOfThePreviousLine) {
    struct Case {
        const char* what;
        std::string first;   // the earlier line, entered
        std::string second;  // keys of the next line
        std::string line;
    };
    const std::vector<Case> cases = {
        {"all of it", "hello", kF3, "hello"},
        {"from the current length", "hello", "HE" + kF3, "HEllo"},
        {"nothing when the line is as long", "hello", "abcdef" + kF3, "abcdef"},
        {"twice adds nothing", "hi", kF3 + kF3, "hi"},
        {"control characters too", "a\x01z", kF3, "a\x01z"},
        {"then edited", "hello", kF3 + "\b\bp!", "help!"},
        {"an abandoned line is no template", "one",
         "two\x1b"
         "\r" +
             kF3,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen s;
        AnsiDriver a{s};
        LineInput in{s, a};
        std::vector<char> buf(200);
        for (char k : c.first + "\r")
            in.feedKey(static_cast<uint8_t>(k));
        ASSERT_TRUE(in.take(buf.data(), static_cast<int>(buf.size())));
        for (char k : c.second + "\r") {
            if (in.ready()) {
                ASSERT_TRUE(in.take(buf.data(), static_cast<int>(buf.size())));
            }
            in.feedKey(static_cast<uint8_t>(k));
        }
        ASSERT_TRUE(in.take(buf.data(), static_cast<int>(buf.size())));
        EXPECT_EQ(std::string(buf.data()), c.line + "\n");
    }
}

TEST_F(LineEdit, F3EchoesWhatItCopies) {
    type("a\x01z\r");
    read(30);
    screen.moveTo(0, 1);
    type(kF3);
    EXPECT_EQ(text(0, 1, 5), "a^Az ");
    EXPECT_EQ(screen.col(), 4);
}

// Ctrl-Z: the text before it is the last of standard input, delivered without "\n".
TEST_F(LineEdit, CtrlZEndsInput) {
    struct Case {
        const char* what;
        std::string keys;
        int limit;
        std::vector<std::string> reads;  // before the reads that fail
    };
    const std::vector<Case> cases = {
        {"in mid-line",
         "ab\x1a"
         "cd",
         30,
         {"ab"}},
        {"at the end", "ab\x1a", 30, {"ab"}},
        {"in small pieces", "abc\x1a", 3, {"ab", "c"}},
        {"at the start: nothing at all",
         "\x1a"
         "cd",
         30,
         {}},
        {"alone", "\x1a", 30, {}},
        {"the first of two",
         "a\x1a"
         "b\x1a",
         30,
         {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen s;
        AnsiDriver a{s};
        LineInput in{s, a};
        for (char k : c.keys)
            in.feedKey(static_cast<uint8_t>(k));
        EXPECT_FALSE(in.ended()) << "not before Enter";
        EXPECT_EQ(in.feedKey('\r'), Result::Entered);
        EXPECT_TRUE(in.ended());
        for (const std::string& want : c.reads) {
            ASSERT_TRUE(in.ready());
            char buf[64];
            ASSERT_TRUE(in.take(buf, c.limit));
            EXPECT_EQ(std::string(buf), want);
        }
        for (int again = 0; again < 3; ++again) {
            EXPECT_TRUE(in.ready()) << "answered at once";
            char buf[8] = "keep";
            EXPECT_FALSE(in.take(buf, c.limit));
            EXPECT_STREQ(buf, "keep");
        }
    }
}

// Where Ctrl-Z does not end input (an online caller's), it is a wrong key: the bell, nothing
// stored or echoed, and the line and every later one go on as typed.
TEST(LineEditCtrlZ, IsAWrongKeyWhereItDoesNotEndInput) {
    struct Case {
        const char* what;
        std::string keys;
        std::vector<std::string> reads;
        uint64_t bells;
        const char* echo;  // row 0 after the keys
    };
    const std::vector<Case> cases = {
        {"in mid-line",
         "ab\x1a"
         "cd\r",
         {"abcd\n"},
         1,
         "abcd  "},
        {"alone", "\x1a\r", {"\n"}, 1, "      "},
        {"twice, then a second line", "a\x1a\x1a\rb\r", {"a\n", "b\n"}, 2, "b     "},
        {"then erased around", "ab\x1a\bc\r", {"ac\n"}, 1, "ac    "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen s;
        AnsiDriver a{s};
        LineInput in{s, a};
        in.setCtrlZEndsInput(false);
        for (char k : c.keys)
            in.feedKey(static_cast<uint8_t>(k));
        EXPECT_FALSE(in.ended());
        EXPECT_EQ(s.bells(), c.bells);
        std::string row;
        for (int col = 0; col < 6; ++col)
            row += static_cast<char>(s.at(col, 0).ch);
        EXPECT_EQ(row, c.echo);
        for (const std::string& want : c.reads) {
            ASSERT_TRUE(in.ready());
            char buf[64];
            ASSERT_TRUE(in.take(buf, 64));
            EXPECT_EQ(std::string(buf), want);
        }
        EXPECT_FALSE(in.ready()) << "nothing more: the next read waits for keys";
    }
}

TEST_F(LineEdit, CtrlZIsShownAsCaretZ) {
    type(
        "ab\x1a"
        "c");
    EXPECT_EQ(text(0, 0, 6), "ab^Zc ");
}

TEST_F(LineEdit, CtrlCEchoesAndStartsANewLine) {
    screen.ansiAttr = 0x1E;
    screen.textAttr = 0x47;
    ansi.write("Name: ", 6);
    screen.moveTo(6, 3);
    EXPECT_EQ(type("ab\x03"), Result::Interrupted);
    EXPECT_EQ(text(6, 3, 5), "ab^C ");
    for (int c = 6; c < 10; ++c)
        EXPECT_EQ(screen.at(c, 3).attr, 0x1E) << c;
    EXPECT_EQ(screen.col(), 0);
    EXPECT_EQ(screen.row(), 4);
    EXPECT_FALSE(input.ready());
}

TEST_F(LineEdit, CtrlCOnTheBottomRowScrollsInTheStandardOutputColour) {
    screen.ansiAttr = 0x1E;
    screen.moveTo(0, kRows - 1);
    type("x\x03");
    EXPECT_EQ(screen.scrolls(), 1u);
    EXPECT_EQ(text(0, kRows - 2, 4), "x^C ");
    EXPECT_EQ(screen.row(), kRows - 1);
    EXPECT_EQ(screen.col(), 0);
    EXPECT_EQ(screen.at(0, kRows - 1).attr, 0x1E);
    EXPECT_EQ(screen.at(kCols - 1, kRows - 1).attr, 0x1E);
}

// The echo goes where the cursor is, in the standard-output colour, not direct output's.
TEST_F(LineEdit, EchoAtTheCursorInTheStandardOutputColour) {
    screen.ansiAttr = 0x1E;
    screen.textAttr = 0x47;
    screen.moveTo(10, 5);
    type("hi\x01");
    EXPECT_EQ(text(10, 5, 5), "hi^A ");
    for (int c = 10; c < 14; ++c)
        EXPECT_EQ(screen.at(c, 5).attr, 0x1E) << c;
    EXPECT_EQ(screen.col(), 14);
    EXPECT_EQ(screen.row(), 5);

    // An erased cell is a space in that colour.
    screen.ansiAttr = 0x2F;
    type("\b");
    EXPECT_EQ(screen.at(12, 5), (pc::Cell{' ', 0x2F}));
    EXPECT_EQ(screen.at(13, 5), (pc::Cell{' ', 0x2F}));

    // Enter echoes a carriage return only: column 1 of the same row.
    type("\r");
    EXPECT_EQ(screen.col(), 0);
    EXPECT_EQ(screen.row(), 5);
    EXPECT_EQ(text(10, 5, 3), "hi ");
}

TEST_F(LineEdit, LongEchoWrapsAtColumn80AndScrollsAtTheBottom) {
    struct Case {
        const char* what;
        int startRow;
        int typed;
        int rowOfFirst;  // where the first character is once all is typed
        uint64_t scrolls;
        int endCol, endRow;
    };
    const std::vector<Case> cases = {
        {"wraps to the next row", 0, 100, 0, 0, 20, 1},
        {"exactly 80 wraps at once", 0, 80, 0, 0, 0, 1},
        {"scrolls at the bottom", kRows - 1, 85, kRows - 2, 1, 5, kRows - 1},
        {"127 from the last row", kRows - 1, 127, kRows - 2, 1, 47, kRows - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen s;
        AnsiDriver a{s};
        LineInput in{s, a};
        s.moveTo(0, c.startRow);
        std::string keys;
        for (int i = 0; i < c.typed; ++i)
            keys += static_cast<char>('A' + i % 26);
        for (char k : keys)
            in.feedKey(static_cast<uint8_t>(k));
        EXPECT_EQ(s.scrolls(), c.scrolls);
        EXPECT_EQ(s.col(), c.endCol);
        EXPECT_EQ(s.row(), c.endRow);
        for (int i = 0; i < c.typed; ++i) {
            ASSERT_EQ(s.at(i % kCols, c.rowOfFirst + i / kCols).ch, keys[static_cast<size_t>(i)])
                << i;
        }
    }
}

// Backspace and Esc erase the echo where it really is, after a wrap or a scroll.
TEST_F(LineEdit, ErasingAcrossAWrap) {
    screen.moveTo(kCols - 2, 0);
    type("abc");  // a, b at the end of row 0; c on row 1
    EXPECT_EQ(screen.col(), 1);
    EXPECT_EQ(screen.row(), 1);
    type("\b");
    EXPECT_EQ(screen.at(0, 1).ch, ' ');
    EXPECT_EQ(screen.col(), 0);
    EXPECT_EQ(screen.row(), 1);
    type("\b");
    EXPECT_EQ(screen.at(kCols - 1, 0).ch, ' ');
    EXPECT_EQ(screen.col(), kCols - 1);
    EXPECT_EQ(screen.row(), 0);
    type("Z");
    EXPECT_EQ(text(kCols - 2, 0, 2), "aZ");
}

TEST_F(LineEdit, ControlCharacterSplitByTheWrapErasesBothHalves) {
    screen.moveTo(kCols - 1, 0);
    type("\x01");  // '^' in the last column, 'A' on the next row
    EXPECT_EQ(screen.at(kCols - 1, 0).ch, '^');
    EXPECT_EQ(screen.at(0, 1).ch, 'A');
    type("\b");
    EXPECT_EQ(screen.at(kCols - 1, 0).ch, ' ');
    EXPECT_EQ(screen.at(0, 1).ch, ' ');
    EXPECT_EQ(screen.col(), kCols - 1);
    EXPECT_EQ(screen.row(), 0);
}

TEST_F(LineEdit, ErasingAfterTheEchoScrolled) {
    ansi.write("prompt", 6);  // on row 0, which a scroll moves off the screen
    screen.moveTo(kCols - 3, kRows - 1);
    ansi.write(">", 1);
    type("abc");  // b fills the bottom-right cell: the screen scrolls
    ASSERT_EQ(screen.scrolls(), 1u);
    EXPECT_EQ(text(kCols - 3, kRows - 2, 3), ">ab");
    type("\b\b");
    EXPECT_EQ(text(kCols - 3, kRows - 2, 3), ">a ");
    EXPECT_EQ(screen.at(0, kRows - 1).ch, ' ');
    EXPECT_EQ(screen.col(), kCols - 1);
    EXPECT_EQ(screen.row(), kRows - 2);
    type("\x1b");
    EXPECT_EQ(text(kCols - 3, kRows - 2, 3), ">  ");
    EXPECT_EQ(screen.col(), kCols - 2);
    EXPECT_EQ(screen.row(), kRows - 2);
}

TEST_F(LineEdit, EscErasesAWrappedLineAndGoesBackToItsStart) {
    ansi.write("Handle: ", 8);
    screen.moveTo(kCols - 4, 2);
    type("abcdefghij");
    type("\x1b");
    EXPECT_EQ(text(kCols - 4, 2, 4), "    ");
    EXPECT_EQ(text(0, 3, 6), "      ");
    EXPECT_EQ(screen.col(), kCols - 4);
    EXPECT_EQ(screen.row(), 2);
    EXPECT_EQ(text(0, 0, 8), "Handle: ");
}

// With the driver's wrap off the echo overwrites the last column, as standard output does.
TEST_F(LineEdit, EchoWithoutWrapStaysInTheLastColumn) {
    ansi.write("\x1b[7l", 4);
    screen.moveTo(kCols - 2, 0);
    type("abcd");
    EXPECT_EQ(text(kCols - 2, 0, 2), "ad");
    EXPECT_EQ(screen.row(), 0);
    EXPECT_EQ(screen.at(0, 1).ch, ' ');
    type("\r");
    EXPECT_EQ(read(30), "abcd\n");
}

}  // namespace
