// Tests of the renderer: its output is read back through libvterm, an independent terminal
// emulator, and compared with the emulated screen; the bytes themselves are checked for economy.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pty_harness.h"
#include "render.h"
#include "screen.h"

namespace {

using console::Cell;
using console::CursorShape;
using console::kCols;
using console::kRows;
using console::Renderer;
using console::Screen;
using console::WindowSize;

bool blank(uint8_t ch) {
    return ch == 0x00 || ch == ' ' || ch == 0xFF;
}

// How many of each kind of thing a stream holds.
struct Counts {
    int glyphs = 0;  // characters drawn
    int moves = 0;   // CUP, CUF, CR
    int sgr = 0;
    int lineFeeds = 0;
    int bells = 0;
};

Counts count(const std::string& s) {
    Counts c;
    for (size_t i = 0; i < s.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        if (b == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
            size_t j = i + 2;
            while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e))
                ++j;
            if (j < s.size()) {
                if (s[j] == 'H' || s[j] == 'C') ++c.moves;
                if (s[j] == 'm') ++c.sgr;
            }
            i = j;
        } else if (b == '\r') {
            ++c.moves;
        } else if (b == '\n') {
            ++c.lineFeeds;
        } else if (b == '\a') {
            ++c.bells;
        } else if ((b & 0xC0) != 0x80) {
            ++c.glyphs;
        }
    }
    return c;
}

class RenderTest : public ::testing::Test {
  protected:
    // One update, fed to the terminal; its bytes must all be on the renderer's list.
    std::string step(WindowSize size = {kCols, kRows}) {
        std::string out = renderer.update(screen, size);
        for (const std::string& p : e2e::hostStreamProblems(out))
            ADD_FAILURE() << p;
        term.feed(out);
        return out;
    }

    // The terminal shows the screen: glyphs, colours that can be seen, blink, the cursor.
    void expectShown(int top = 0, int cols = kCols, int rows = kRows) {
        int wrong = 0;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const Cell cell = screen.at(c, r + top);
                const int glyph = blank(cell.ch) ? ' ' : cell.ch;
                const bool ok = term.glyph(c, r) == glyph &&
                                (cell.ch == 0xDB || term.bg(c, r) == (cell.attr >> 4 & 7)) &&
                                (blank(cell.ch) || (term.fg(c, r) == (cell.attr & 15) &&
                                                    term.blink(c, r) == (cell.attr >> 7 != 0)));
                if (!ok && ++wrong <= 5)
                    ADD_FAILURE() << "cell " << c << "," << r << ": wants " << int(cell.ch) << "/"
                                  << int(cell.attr) << ", shows " << term.glyph(c, r) << " fg "
                                  << term.fg(c, r) << " bg " << term.bg(c, r);
            }
        }
        EXPECT_EQ(wrong, 0);
        if (screen.shape != CursorShape::Hidden) {
            EXPECT_EQ(term.cursorCol(), std::min(screen.col(), cols - 1));
            EXPECT_EQ(term.cursorRow(), screen.row() - top);
        }
        EXPECT_EQ(term.cursorVisible(), screen.shape != CursorShape::Hidden);
    }

    void write(int col, int row, const std::string& text, uint8_t attr) {
        screen.moveTo(col, row);
        for (char ch : text)
            screen.put(static_cast<uint8_t>(ch), attr);
    }

    Screen screen;
    Renderer renderer;
    e2e::Terminal term{kCols, kRows};
};

TEST_F(RenderTest, FirstUpdateDrawsAllAndThenNothingIsSent) {
    for (int b = 0; b < 256; ++b)
        screen.at(b % 64, b / 64) = Cell{static_cast<uint8_t>(b), static_cast<uint8_t>(b)};
    write(0, 49, "bottom", 0x1E);
    screen.at(79, 49) = Cell{'#', 0x4F};
    screen.moveTo(5, 7);
    step();
    expectShown();
    EXPECT_EQ(step(), "");
}

// Each case changes a drawn screen a little and says what the update may send.
struct ChangeCase {
    const char* name;
    void (*change)(Screen&);
    int glyphs;  // characters drawn
    int moves;   // cursor movements, the final placement of the cursor included
    int sgr;
};

const ChangeCase kChanges[] = {
    {"one cell", [](Screen& s) { s.at(10, 5).ch = 'x'; }, 1, 1, 0},
    {"three adjacent cells",
     [](Screen& s) {
         for (int c = 10; c < 13; ++c)
             s.at(c, 5).ch = 'x';
     },
     3, 1, 0},
    {"two cells apart on a row",
     [](Screen& s) {
         s.at(10, 5).ch = 'x';
         s.at(40, 5).ch = 'y';
     },
     2, 2, 0},
    {"end of a row and start of the next",
     [](Screen& s) {
         s.at(79, 5).ch = 'x';
         s.at(0, 6).ch = 'y';
     },
     2, 2, 0},
    {"colour of one letter", [](Screen& s) { s.at(10, 5).attr = 0x1E; }, 1, 1, 1},
    {"three letters in one new colour",
     [](Screen& s) {
         for (int c = 10; c < 13; ++c)
             s.at(c, 5).attr = 0x1E;
     },
     3, 1, 1},
    // Each colour is set once: the row is drawn in one sweep per colour (moves cost less).
    {"letters alternating two colours",
     [](Screen& s) {
         for (int c = 10; c < 14; ++c)
             s.at(c, 5).attr = c % 2 ? 0x1E : 0x4A;
     },
     4, 5, 2},
    // Two colours, each once: along the row.
    {"two runs of two colours",
     [](Screen& s) {
         for (int c = 10; c < 16; ++c)
             s.at(c, 5).attr = c < 13 ? 0x1E : 0x4A;
     },
     6, 1, 2},
    {"foreground of a blank: nothing to see", [](Screen& s) { s.at(10, 30).attr = 0x0E; }, 0, 0, 0},
    {"background of a blank", [](Screen& s) { s.at(10, 30).attr = 0x10; }, 1, 1, 1},
    {"NUL for a space: the same picture", [](Screen& s) { s.at(10, 30).ch = 0; }, 0, 0, 0},
    {"blink on", [](Screen& s) { s.at(10, 5).attr = 0x87; }, 1, 1, 1},
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class RenderChange : public RenderTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(RenderChange, SendsOnlyWhatChanged) {
    for (int r = 0; r < 10; ++r)
        write(0, r, std::string(80, 'a' + r), 0x07);
    screen.shape = CursorShape::Hidden;  // no placing of the cursor to count
    step();
    GetParam().change(screen);
    const Counts c = count(step());
    expectShown();
    EXPECT_EQ(c.glyphs, GetParam().glyphs);
    EXPECT_EQ(c.moves, GetParam().moves);
    EXPECT_EQ(c.sgr, GetParam().sgr);
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderChange, ::testing::ValuesIn(kChanges), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p)
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

TEST_F(RenderTest, ScrollsAreSentAsScrolls) {
    struct Case {
        int lines;
        bool asScroll;  // sent as line feeds at the bottom, not as a repaint
    };
    for (const Case k : {Case{1, true}, Case{3, true}, Case{49, true}, Case{50, false}}) {
        SCOPED_TRACE(k.lines);
        screen.reset();
        Renderer fresh;
        renderer = fresh;
        term.feed("\x1b[2J");
        for (int r = 0; r < kRows; ++r)
            write(0, r, "row " + std::to_string(r) + std::string(40, '-'), 0x07);
        screen.moveTo(0, 49);
        step();
        for (int i = 0; i < k.lines; ++i)
            screen.scrollUp(0x07);
        write(0, 49, "new bottom", 0x07);
        const int scrolledBefore = term.linesScrolledOff();
        const Counts c = count(step());
        expectShown();
        EXPECT_EQ(term.linesScrolledOff() - scrolledBefore, k.asScroll ? k.lines : 0);
        if (k.asScroll) {
            // Only the rows that came in are drawn.
            EXPECT_LE(c.glyphs, k.lines * kCols);
        }
    }
}

TEST_F(RenderTest, ScrollInAColouredWindowFillsTheColour) {
    screen.clear(0x1F);
    write(0, 49, "last", 0x1F);
    step();
    screen.moveTo(0, 49);
    screen.lineFeed(0x1F);
    step();
    expectShown();
}

TEST_F(RenderTest, ClearedRowsAreErasedNotDrawnCellByCell) {
    for (int r = 0; r < kRows; ++r)
        write(0, r, std::string(79, 'x'), 0x07);
    screen.moveTo(0, 0);
    step();
    screen.clear(0x1F);
    const std::string out = step();
    expectShown();
    EXPECT_EQ(count(out).glyphs, 0);
    EXPECT_LT(out.size(), static_cast<size_t>(kRows * 8));
}

TEST_F(RenderTest, BellsAreSentAndBurstsCut) {
    struct Case {
        int rung;
        int sent;
    };
    for (const Case k : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{50, 3}}) {
        const int before = term.bells();
        for (int i = 0; i < k.rung; ++i)
            screen.bell();
        const Counts c = count(step());
        EXPECT_EQ(c.bells, k.sent) << k.rung;
        EXPECT_EQ(term.bells() - before, k.sent);
    }
}

TEST_F(RenderTest, CursorShapeFollowsTheScreen) {
    struct Case {
        CursorShape shape;
        bool visible;
        int vtermShape;
    };
    for (const Case k : {Case{CursorShape::Solid, true, 1}, Case{CursorShape::Hidden, false, 1},
                         Case{CursorShape::Normal, true, 2}, Case{CursorShape::Solid, true, 1},
                         Case{CursorShape::Normal, true, 2}}) {
        screen.shape = k.shape;
        screen.moveTo(33, 22);
        step();
        EXPECT_EQ(term.cursorVisible(), k.visible);
        if (k.visible) {
            EXPECT_EQ(term.cursorShape(), k.vtermShape);  // VTERM_PROP_CURSORSHAPE_*
            EXPECT_EQ(term.cursorCol(), 33);
            EXPECT_EQ(term.cursorRow(), 22);
        }
    }
    EXPECT_EQ(step(), "");
}

TEST_F(RenderTest, SmallWindowShowsTheRowsOfTheCursor) {
    for (int r = 0; r < kRows; ++r)
        write(0, r, "row " + std::to_string(r) + std::string(70, '=') + "|", 0x07);
    struct Case {
        int cols, rows;
        int cursorRow;
        int top;  // the emulated row on the terminal's first row
    };
    const Case cases[] = {{60, 20, 40, 22}, {60, 20, 10, 10}, {60, 20, 12, 10},
                          {80, 24, 0, 0},   {40, 50, 49, 1},  {80, 50, 30, 0}};
    bool first = true;
    for (const Case k : cases) {
        SCOPED_TRACE(std::to_string(k.cols) + "x" + std::to_string(k.rows));
        term.resize(k.cols, k.rows);
        screen.moveTo(5, k.cursorRow);
        const std::string out = step({k.cols, k.rows});
        const bool small = k.cols < kCols || k.rows < kRows;
        EXPECT_EQ(out.find("\x1b[8;50;80t") != std::string::npos, small && first);
        if (small) first = false;
        const int shownRows = small ? k.rows - 1 : kRows;
        expectShown(k.top, std::min(k.cols, kCols), shownRows);
        if (small) {
            EXPECT_NE(term.rowText(k.rows - 1).find("80x50"), std::string::npos);
        }
    }
}

TEST_F(RenderTest, LeaveHandsTheTerminalBackBelowThePicture) {
    struct Case {
        int lastRow;  // the last row with anything on it; -1 none
        int cursorRow;
        int scrolled;  // rows the terminal scrolls to make room
    };
    for (const Case k : {Case{-1, 0, 0}, Case{10, 11, 0}, Case{48, 49, 0}, Case{49, 49, 1}}) {
        SCOPED_TRACE(k.lastRow);
        e2e::Terminal t(kCols, kRows);
        Screen s;
        Renderer r;
        s.at(3, 0) = Cell{' ', 0x10};  // a blue blank counts as something to see
        if (k.lastRow >= 0) s.at(7, k.lastRow) = Cell{'z', 0x07};
        if (k.lastRow < 0) s.at(3, 0) = Cell{' ', 0x07};
        s.shape = CursorShape::Hidden;
        s.moveTo(40, 20);
        t.feed(r.update(s, {kCols, kRows}));
        const std::string out = r.leave(s);
        EXPECT_TRUE(e2e::hostStreamProblems(out).empty());
        t.feed(out);
        EXPECT_TRUE(t.cursorVisible());
        EXPECT_EQ(t.cursorCol(), 0);
        EXPECT_EQ(t.cursorRow(), k.cursorRow);
        EXPECT_EQ(t.linesScrolledOff(), k.scrolled);
        // What the shell writes now has the terminal's own colours and wraps.
        t.feed(std::string(85, 'w'));
        EXPECT_EQ(t.fg(0, k.cursorRow), -1);
        EXPECT_EQ(t.bg(0, k.cursorRow), -1);
        EXPECT_EQ(t.glyph(4, std::min(k.cursorRow + 1, kRows - 1)), 'w');
    }
}

TEST_F(RenderTest, LeaveFromASmallWindowTakesTheNoticeAway) {
    e2e::Terminal t(60, 20);
    write(0, 3, "text", 0x07);
    screen.moveTo(0, 5);
    t.feed(renderer.update(screen, {60, 20}));
    t.feed(renderer.leave(screen));
    EXPECT_EQ(t.rowText(19), std::string(60, ' '));
    EXPECT_EQ(t.cursorRow(), 4);
}

TEST_F(RenderTest, InvalidateAndResizeDrawEverythingAgain) {
    write(0, 0, "hello", 0x1E);
    step();
    term.feed("\x1b[H\x1b[2J");  // the picture is lost
    renderer.invalidate();
    step();
    expectShown();
    term.feed("\x1b[H\x1b[2J");
    term.resize(100, 60);
    step({100, 60});
    expectShown();
}

TEST_F(RenderTest, RandomChangesAlwaysEndAsTheScreen) {
    std::mt19937 rng(1234);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 300; ++round) {
        const int what = pick(10);
        if (what < 5) {
            screen.moveTo(pick(kCols), pick(kRows));
            const int n = pick(120);
            const uint8_t attr = static_cast<uint8_t>(pick(256));
            for (int i = 0; i < n; ++i)
                screen.put(static_cast<uint8_t>(pick(256)), attr);
        } else if (what == 5) {
            for (int i = pick(60); i > 0; --i)
                screen.scrollUp(static_cast<uint8_t>(pick(128)));
        } else if (what == 6) {
            screen.clear(static_cast<uint8_t>(pick(128)));
        } else if (what == 7) {
            screen.moveTo(pick(kCols), pick(kRows));
            screen.clearToEol(static_cast<uint8_t>(pick(256)));
        } else if (what == 8) {
            screen.shape = static_cast<CursorShape>(pick(3));
            screen.moveTo(pick(kCols), pick(kRows));
        } else {
            screen.bell();
        }
        step();
        expectShown();
        if (HasFailure()) {
            ADD_FAILURE() << "round " << round << " change " << what;
            break;
        }
    }
}

}  // namespace
