// Tests of the renderer: its output is read back through libvterm, an independent terminal
// emulator (or for the cp437 profile the harness's ANSI-BBS reader), and compared with the
// emulated screen, in every output profile; the bytes themselves are checked for economy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ansi.h"
#include "client_streams.h"
#include "pty_harness.h"
#include "render.h"
#include "screen.h"

namespace {

using pc::Cell;
using pc::CursorShape;
using pc::kCols;
using pc::kRows;
using pc::Screen;
using terminal::Profile;
using terminal::Renderer;
using terminal::WindowSize;
using Moment = terminal::Renderer::Moment;

bool blank(uint8_t ch) {
    return ch == 0x00 || ch == ' ' || ch == 0xFF;
}

// The glyphs the cp437 profile may not send raw and the picture it sends instead, as
// docs/output-profiles.md lists them: BEL, BS, HT, LF, FF, CR, ESC and DEL are acted on by some BBS
// client.
constexpr std::pair<uint8_t, uint8_t> kStandIns[] = {{0x07, 0xF9}, {0x08, 0xDB}, {0x09, 'o'},
                                                     {0x0A, 0xDB}, {0x0C, '+'},  {0x0D, 0x0E},
                                                     {0x1B, '<'},  {0x7F, '^'}};

// What a terminal of the profile shows for a glyph, as the reader reports it (a CP437 byte).
int shownGlyph(Profile p, uint8_t ch) {
    if (blank(ch)) return ' ';
    if (p == Profile::Cp437)
        for (auto [glyph, sent] : kStandIns)
            if (glyph == ch) return sent;
    return ch;
}

e2e::Reading readingOf(Profile p) {
    return p == Profile::Cp437 ? e2e::Reading::Cp437 : e2e::Reading::Utf8;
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
    RenderTest() : RenderTest(Profile::Truecolor) {}
    explicit RenderTest(Profile p)
        : profile(p),
          renderer(p),
          terminal(std::make_unique<e2e::Terminal>(kCols, kRows, readingOf(p))),
          term(*terminal) {}

    // One update, fed to the terminal; its bytes must all be on the profile's list. By default
    // at a wait for a key (where a small window's view is placed).
    std::string step(WindowSize size = {kCols, kRows}, Moment moment = Moment::Waiting) {
        std::string out = renderer.update(screen, size, true, moment);
        stream_ += out;  // checked whole: the 16 profile's rule looks back
        if (!streamFailed_) {
            for (const std::string& p : e2e::hostStreamProblems(stream_, profile)) {
                ADD_FAILURE() << p;
                streamFailed_ = true;  // reported once
            }
        }
        term.feed(out);
        return out;
    }

    // The terminal shows the screen: glyphs, colours that can be seen, blink, the cursor. A small
    // window shows `cols` x `rows` of it from (left, top).
    void expectShown(int top = 0, int cols = kCols, int rows = kRows, int left = 0) {
        expectShownOn(term, top, cols, rows, left);
    }
    void expectShownOn(const e2e::Terminal& term, int top = 0, int cols = kCols, int rows = kRows,
                       int left = 0) {
        int wrong = 0;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const Cell cell = std::as_const(screen).at(c + left, r + top);
                // The cp437 profile leaves the terminal's last cell blank in its background:
                // a client that wraps at once would scroll if it were written.
                const bool corner =
                    profile == Profile::Cp437 && c == term.cols() - 1 && r == term.rows() - 1;
                const int glyph = corner ? ' ' : shownGlyph(profile, cell.ch);
                const bool ok = term.glyph(c, r) == glyph &&
                                (cell.ch == 0xDB || term.bg(c, r) == (cell.attr >> 4 & 7)) &&
                                (blank(cell.ch) || corner ||
                                 (term.fg(c, r) == (cell.attr & 15) &&
                                  term.blink(c, r) == (cell.attr >> 7 != 0)));
                if (!ok && ++wrong <= 5)
                    ADD_FAILURE() << "cell " << c << "," << r << ": wants " << int(cell.ch) << "/"
                                  << int(cell.attr) << ", shows " << term.glyph(c, r) << " fg "
                                  << term.fg(c, r) << " bg " << term.bg(c, r);
            }
        }
        EXPECT_EQ(wrong, 0);
        if (screen.shape != CursorShape::Hidden) {
            EXPECT_EQ(term.cursorCol(), std::min(screen.col() - left, cols - 1));
            EXPECT_EQ(term.cursorRow(), screen.row() - top);
        }
        EXPECT_EQ(term.cursorVisible(), screen.shape != CursorShape::Hidden);
    }

    void write(int col, int row, const std::string& text, uint8_t attr) {
        screen.moveTo(col, row);
        for (char ch : text)
            screen.put(static_cast<uint8_t>(ch), attr);
    }

    Profile profile;
    Screen screen;
    Renderer renderer;
    std::unique_ptr<e2e::Terminal> terminal;
    e2e::Terminal& term;
    std::string stream_;  // everything sent so far
    bool streamFailed_ = false;
};

// The same tests in every output profile.
class RenderEveryProfile : public RenderTest, public ::testing::WithParamInterface<Profile> {
  protected:
    RenderEveryProfile() : RenderTest(GetParam()) {}
};

std::string profileTestName(const ::testing::TestParamInfo<Profile>& info) {
    const std::string name = terminal::profileName(info.param);
    return name[0] >= '0' && name[0] <= '9' ? "colours" + name : name;
}

TEST_P(RenderEveryProfile, FirstUpdateDrawsAllAndThenNothingIsSent) {
    for (int b = 0; b < 256; ++b)
        screen.at(b % 64, b / 64) = Cell{static_cast<uint8_t>(b), static_cast<uint8_t>(b)};
    write(0, 49, "bottom", 0x1E);
    screen.at(79, 49) = Cell{'#', 0x4F};
    screen.moveTo(5, 7);
    step();
    expectShown();
    EXPECT_EQ(step(), "");
}

// The oracle itself: a stream read in pieces of any size (where a pty read ends is chance, and
// may split a character) shows what it shows read whole.
TEST_P(RenderEveryProfile, TheReaderTakesAStreamInPiecesOfAnySize) {
    for (int b = 0; b < 256; ++b)  // every glyph, after a blank (a character's start mid-piece)
        screen.at(b % 32 * 2 + 1, b / 32) = Cell{static_cast<uint8_t>(b), static_cast<uint8_t>(b)};
    const std::string out = renderer.update(screen, {kCols, kRows});
    for (size_t piece = 1; piece <= 16; ++piece) {
        SCOPED_TRACE(std::to_string(piece) + " bytes at a time");
        e2e::Terminal t(kCols, kRows, readingOf(profile));
        for (size_t at = 0; at < out.size(); at += piece)
            t.feed(std::string_view(out).substr(at, piece));
        expectShownOn(t);
    }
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

// A row of a picture read a part at a time, each part an update (as the program draws its screen
// file): no pen the terminal already has is sent again, and each part ends in the pen of its last
// cell with the cursor after it, where the next part goes on.
TEST_F(RenderTest, ARowDrawnAPartAtATimeSendsNoPenTheTerminalHas) {
    screen.shape = CursorShape::Hidden;  // no placing of the cursor to count
    step({kCols, kRows}, Moment::Drawing);
    constexpr uint8_t A = 0x01, B = 0x02, C = 0x04;  // blue, green, red on black
    struct Part {
        const char* what;
        std::vector<uint8_t> attrs;  // the next cells of row 5, one an attribute
        int sgr;                     // pens sent for them
        int moves;                   // -1: not the point
    };
    const Part parts[] = {
        // B's and C's cells swept first: the last cell's pen, A, goes last.
        {"three colours, the last as the first", {A, B, C, B, C, A}, 3, -1},
        {"the pen the terminal has, beside the cursor", {A, A, A}, 0, 0},
        // A's cells first, with the pen the terminal has; then B's and C's.
        {"three colours again", {B, C, A, B, C, A}, 2, -1},
    };
    int col = 0;
    for (const Part& p : parts) {
        SCOPED_TRACE(p.what);
        for (const uint8_t attr : p.attrs)
            screen.at(col++, 5) = Cell{'x', attr};
        const Counts c = count(step({kCols, kRows}, Moment::Drawing));
        expectShown();
        EXPECT_EQ(c.glyphs, static_cast<int>(p.attrs.size()));
        EXPECT_EQ(c.sgr, p.sgr);
        if (p.moves >= 0) {
            EXPECT_EQ(c.moves, p.moves);
        }
    }
}

TEST_P(RenderEveryProfile, ScrollsAreSentAsScrolls) {
    struct Case {
        int rows;  // of the terminal
        int lines;
        bool asScroll;  // sent as line feeds at the bottom, not as a repaint
    };
    // Without a scroll region (cp437) only a picture that fills the terminal is scrolled.
    const bool region = profile != Profile::Cp437;
    for (const Case k : {Case{50, 1, true}, Case{50, 3, true}, Case{50, 49, true},
                         Case{50, 50, false}, Case{60, 2, region}}) {
        SCOPED_TRACE(std::to_string(k.rows) + " rows, " + std::to_string(k.lines) + " lines");
        screen.reset();
        renderer = Renderer(profile);
        term.resize(kCols, k.rows);
        term.feed("\x1b[2J");
        for (int r = 0; r < kRows; ++r)
            write(0, r, "row " + std::to_string(r) + std::string(40, '-'), 0x07);
        screen.moveTo(0, 49);
        step({kCols, k.rows});
        for (int i = 0; i < k.lines; ++i)
            screen.scrollUp(0x07);
        write(0, 49, "new bottom", 0x07);
        const int scrolledBefore = term.linesScrolledOff();
        const std::string out = step({kCols, k.rows});
        expectShown();
        EXPECT_EQ(term.linesScrolledOff() - scrolledBefore, k.asScroll ? k.lines : 0);
        if (k.asScroll) {
            // Only the rows that came in are drawn: little more than their text.
            EXPECT_LE(out.size(), static_cast<size_t>(k.lines * (kCols + 8) + 40));
        }
    }
}

// A pseudo-terminal with no program on it, in a shell's usual output modes (ONLCR on: the
// renderer leaves output processing as the user had it): bytes written to its terminal side
// pass the tty's output processing as a program's writes do, and are read back from the other.
class Tty {
  public:
    Tty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return;
        t.c_oflag = OPOST | ONLCR;
        tcsetattr(slave_, TCSANOW, &t);
    }
    ~Tty() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    bool ok() const { return slave_ >= 0; }

    // What the terminal receives for bytes a program writes: read until every byte came (each LF
    // as CR LF), for at most a few seconds.
    std::string pass(const std::string& bytes) {
        const size_t want =
            bytes.size() + static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        std::string got;
        size_t written = 0;
        for (int idle = 0; got.size() < want && idle < kMaxIdlePolls;) {
            if (written < bytes.size()) {
                const ssize_t n = write(slave_, bytes.data() + written, bytes.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
            }
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, kPollMs) <= 0) {
                ++idle;
                continue;
            }
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    static constexpr int kPollMs = 10;
    static constexpr int kMaxIdlePolls = 300;
    int master_ = -1;
    int slave_ = -1;
};

// On a real terminal a line feed also returns the carriage: after a scroll sent as a line feed,
// the renderer must not count on the column the cursor stood in. The cursor stands mid-row on
// the bottom row, the screen scrolls, and the new bottom row gets text further right.
TEST_P(RenderEveryProfile, AScrollOnARealTerminalThenTextFurtherRight) {
    Tty tty;
    ASSERT_TRUE(tty.ok());
    for (int r = 0; r < kRows; ++r)
        write(0, r, "row " + std::to_string(r), 0x07);
    screen.moveTo(40, kRows - 1);
    std::string stream = renderer.update(screen, {kCols, kRows});
    term.feed(tty.pass(stream));
    screen.scrollUp(0x07);
    write(60, kRows - 1, "further right", 0x0E);
    screen.moveTo(40, kRows - 1);
    const std::string out = renderer.update(screen, {kCols, kRows});
    EXPECT_NE(out.find('\n'), std::string::npos) << "the scroll was not sent as one";
    stream += out;
    for (const std::string& p : e2e::hostStreamProblems(stream, profile))
        ADD_FAILURE() << p;
    term.feed(tty.pass(out));
    expectShown();
}

TEST_P(RenderEveryProfile, ScrollInAColouredWindowFillsTheColour) {
    screen.clear(0x1F);
    write(0, 49, "last", 0x1F);
    step();
    screen.moveTo(0, 49);
    screen.lineFeed(0x1F);
    step();
    expectShown();
}

TEST_P(RenderEveryProfile, ClearedRowsAreErasedNotDrawnCellByCell) {
    for (int r = 0; r < kRows; ++r)
        write(0, r, std::string(79, 'x'), 0x07);
    screen.moveTo(0, 0);
    step();
    screen.clear(0x1F);
    const std::string out = step();
    expectShown();
    EXPECT_EQ(out.find(' '), std::string::npos);  // no blank drawn
    EXPECT_LT(out.size(), static_cast<size_t>(kRows * 8));
}

// A screen cleared and drawn anew is sent as a clear and the new picture; the same picture
// cleared and drawn again between two updates is sent as what changed, without a clear.
TEST_P(RenderEveryProfile, AClearOfTheScreenIsSentWhereItSavesCells) {
    auto picture = [&](char ch, int rows) {
        screen.clear(0x07);
        for (int r = 0; r < rows; ++r)
            write(0, r, std::string(60, ch), 0x1E);
    };
    picture('a', 40);
    step();
    picture('b', 3);  // a new picture, a few rows of it
    std::string out = step();
    expectShown();
    EXPECT_NE(out.find("\x1b[2J"), std::string::npos) << "no clear";
    EXPECT_LT(out.size(), 3u * 80 + 200) << "the old picture erased cell by cell";
    picture('b', 3);  // the same picture again
    write(5, 1, "z", 0x1E);
    out = step();
    expectShown();
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << "cleared for one cell";
    EXPECT_LT(out.size(), 40u);
}

TEST_P(RenderEveryProfile, BellsAreSentAndBurstsCut) {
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

TEST_P(RenderEveryProfile, CursorShapeFollowsTheScreen) {
    struct Case {
        CursorShape shape;
        bool visible;
        int readShape;  // VTERM_PROP_CURSORSHAPE_*: 1 block, 2 underline
    };
    for (const Case k : {Case{CursorShape::Solid, true, 1}, Case{CursorShape::Hidden, false, 1},
                         Case{CursorShape::Normal, true, 2}, Case{CursorShape::Solid, true, 1},
                         Case{CursorShape::Normal, true, 2}}) {
        screen.shape = k.shape;
        screen.moveTo(33, 22);
        const std::string out = step();
        EXPECT_EQ(term.cursorVisible(), k.visible);
        if (k.visible) {
            // The 16 profile sends no shapes (the Linux console would print them).
            if (profile != Profile::Ansi16) {
                EXPECT_EQ(term.cursorShape(), k.readShape);
            } else {
                EXPECT_EQ(out.find(" q"), std::string::npos);
            }
            EXPECT_EQ(term.cursorCol(), 33);
            EXPECT_EQ(term.cursorRow(), 22);
        }
    }
    EXPECT_EQ(step(), "");
}

// A window smaller than the screen shows the part that holds the cursor, on both axes, moving as
// little as it takes; it asks once to grow to 80x50 and says so on its last row.
TEST_P(RenderEveryProfile, SmallWindowFollowsTheCursorOnBothAxes) {
    for (int r = 0; r < kRows; ++r) {
        const std::string text = "row " + std::to_string(r) + " ";
        for (int c = 0; c < kCols; ++c) {
            const char ch = c < static_cast<int>(text.size())
                                ? text[static_cast<size_t>(c)]
                                : static_cast<char>('A' + (c + r) % 26);
            screen.at(c, r) = Cell{static_cast<uint8_t>(ch), static_cast<uint8_t>(r % 7 + 1)};
        }
    }
    step();  // drawn and waited on at 80x50: below, nothing new is written between the waits
    struct Case {
        int cols, rows;
        int cursorCol, cursorRow;
        int left, top;  // the emulated column and row in the terminal's first column and row
    };
    const Case cases[] = {
        {60, 20, 5, 40, 0, 22},    // down: the cursor on the last row shown
        {60, 20, 5, 10, 0, 10},    // up: on the first
        {60, 20, 5, 12, 0, 10},    // inside: the view stays
        {60, 20, 70, 12, 11, 10},  // right: the cursor in the last column shown
        {60, 20, 79, 30, 20, 12},  // the screen's last column
        {60, 20, 30, 30, 20, 12},  // inside again: stays
        {60, 20, 3, 30, 3, 12},    // left: in the first column
        {80, 24, 79, 0, 0, 0},     // all columns, some rows
        {40, 50, 75, 49, 36, 1},   // a new size: from the top left again
        {80, 25, 40, 38, 0, 15},   // a BBS client's 80x25 at the menu's key
        {80, 50, 30, 30, 0, 0},    // big enough: everything
    };
    bool first = true;
    for (const Case k : cases) {
        SCOPED_TRACE(std::to_string(k.cols) + "x" + std::to_string(k.rows) + " at " +
                     std::to_string(k.cursorCol) + "," + std::to_string(k.cursorRow));
        term.resize(k.cols, k.rows);
        screen.moveTo(k.cursorCol, k.cursorRow);
        const std::string out = step({k.cols, k.rows});
        const bool small = k.cols < kCols || k.rows < kRows;
        EXPECT_EQ(out.find("\x1b[8;50;80t") != std::string::npos, small && first);
        if (small) first = false;
        const int shownRows = small ? k.rows - 1 : kRows;
        expectShown(k.top, std::min(k.cols, kCols), shownRows, k.left);
        EXPECT_EQ(term.cursorCol(), k.cursorCol - k.left);
        if (small) {
            EXPECT_NE(term.rowText(k.rows - 1).find("80x50"), std::string::npos);
        }
    }
}

// An 80x25 window's view stays put while the program draws (the cursor hidden when it leaves the
// view), and at each wait shows the cursor with what was written since the last one, lowered by
// scrolling where that is a short way: a row just below, a menu's key with its hint row below
// it, a question at the bottom with the answers above it.
TEST_P(RenderEveryProfile, SmallWindowStaysPutWhileDrawingAndShowsWhatWasWrittenAtAWait) {
    const WindowSize small{kCols, 25};
    constexpr int kShown = 24;  // the last row holds the notice
    term.resize(small.cols, small.rows);
    for (int r = 0; r < kRows; ++r) {
        write(0, r, "row " + std::to_string(r) + " of the picture",
              static_cast<uint8_t>(r % 7 + 1));
        const std::string out = step(small, Moment::Drawing);
        EXPECT_EQ(out.find("\x1b[2J"), r == 0 ? out.find("\x1b[2J") : std::string::npos) << r;
        EXPECT_EQ(term.rowText(0).substr(0, 16), "row 0 of the pic") << r;
        EXPECT_EQ(term.cursorVisible(), r < kShown) << r;
    }
    screen.moveTo(0, 0);  // a wait with the cursor in the view: it stays
    EXPECT_EQ(step(small).find("\x1b[2J"), std::string::npos);
    expectShown(0, kCols, kShown);
    struct Wait {
        const char* what;
        int col, row;  // written there, the cursor after it
        std::string text;
        int top;  // the emulated row the view's first row shows
    };
    const Wait waits[] = {
        {"a row just below the view", 5, 25, "x", 2},
        {"the menu's key, its hint below", 39, 38, "", 21},
        {"a question at the bottom", 0, 47, "is all of this info correct.(y/n)", 24},
    };
    for (const Wait& w : waits) {
        SCOPED_TRACE(w.what);
        if (w.row == 38) write(11, 44, "if you make a wrong choice. hit 'q'", 0x0E);
        write(w.col, w.row, w.text, 0x0F);
        const std::string out = step(small);
        EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << "lowered by a scroll, not redrawn";
        expectShown(w.top, kCols, kShown);
        EXPECT_NE(term.rowText(kShown).find("80x50"), std::string::npos) << "the notice stays";
    }
}

// At a wait after more was written than an 80x25 window shows, with the cursor out of the view:
// the view's top row is the lowest rows written, with the cursor no higher than a third of the
// way down (row 8 of the 24 shown).
TEST_P(RenderEveryProfile, SmallWindowAtAWaitAfterMoreThanFits) {
    const WindowSize small{kCols, 25};
    constexpr int kShown = 24;
    struct Case {
        const char* what;
        int firstWait;  // the row of a wait before (the view placed; what came before it seen)
        int writtenTo;  // rows 0 to this one written anew before the wait
        int cursorRow;
        int top;  // the emulated row the view's first row shows
    };
    const Case cases[] = {
        {"a form's first answer, the view below it", 38, 49, 17, 9},
        {"the menu's key: the lowest rows", -1, 49, 38, 26},
        {"a question lower down: a third of the way", -1, 49, 30, 22},
        {"fewer rows written below the cursor: the lowest of them", 0, 35, 30, 12},
        {"the cursor on the last row", -1, 49, 49, 26},
        {"the cursor near the top, the view below it", 38, 49, 2, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Renderer r(profile);
        e2e::Terminal t(small.cols, small.rows, readingOf(profile));
        auto picture = [&](int to, int col, int row, Moment moment) {
            for (int row = 0; row <= to; ++row)
                write(0, row, "row " + std::to_string(row) + " of the picture",
                      static_cast<uint8_t>(row % 7 + 1));
            screen.moveTo(col, row);
            t.feed(r.update(screen, small, true, moment));
        };
        picture(kRows - 1, 0, 0, Moment::Drawing);
        if (k.firstWait >= 0) picture(kRows - 1, 39, k.firstWait, Moment::Waiting);
        picture(k.writtenTo, 6, k.cursorRow, Moment::Waiting);
        expectShownOn(t, k.top, kCols, kShown);
        EXPECT_EQ(t.cursorRow(), k.cursorRow - k.top);
    }
}

// A window shrunk (or drawn again) while the program waits shows what a window of that size
// shows at that wait when the session started in it: at the menu, its key and the hint below it.
TEST_P(RenderEveryProfile, AViewDrawnAgainDuringAWaitIsPlacedAsAtItsStart) {
    const WindowSize small{kCols, 25};
    constexpr int kShown = 24;
    constexpr int kMenuTop = 26;  // the lowest rows written: the key (row 38), the hint (row 44)
    auto menu = [&] {
        for (int row = 0; row < kRows; ++row)
            write(0, row, "row " + std::to_string(row) + " of the menu",
                  static_cast<uint8_t>(row % 7 + 1));
        write(11, 44, "if you make a wrong choice. hit 'q'", 0x07);
        screen.moveTo(39, 38);
    };
    menu();
    Renderer startedSmall(profile);
    e2e::Terminal small25(small.cols, small.rows, readingOf(profile));
    small25.feed(startedSmall.update(screen, small, true, Moment::Waiting));
    expectShownOn(small25, kMenuTop, kCols, kShown);

    step();  // the same wait on a whole 80x50 window, then it shrinks, nothing written meanwhile
    term.resize(small.cols, small.rows);
    step(small);
    expectShown(kMenuTop, kCols, kShown);
    renderer.invalidate();  // a repaint while it still waits (a resume, a resize to the same size)
    step(small);
    expectShown(kMenuTop, kCols, kShown);
    for (int row = 0; row < small.rows; ++row)
        EXPECT_EQ(term.rowText(row), small25.rowText(row)) << "row " << row;
}

// A small view the caller's side chose itself (the web page on a phone, ULVO_SMALL_VIEW) fills
// the window: no request to grow and no notice, all 25 rows the view's, placed at a wait by the
// same rule; handing the terminal back takes no notice away.
TEST_P(RenderEveryProfile, ASmallViewMeantFillsTheWindowWithNoNotice) {
    renderer = Renderer(profile, true);
    const WindowSize small{kCols, 25};
    term.resize(small.cols, small.rows);
    for (int r = 0; r < kRows; ++r)
        write(0, r, "row " + std::to_string(r) + " of the picture",
              static_cast<uint8_t>(r % 7 + 1));
    screen.moveTo(0, 0);
    EXPECT_EQ(step(small).find("\x1b[8;50;80t"), std::string::npos) << "no request to grow";
    expectShown(0, kCols, small.rows);
    write(11, 44, "if you make a wrong choice. hit 'q'", 0x0E);  // the menu's hint, its key
    screen.moveTo(39, 38);
    step(small);
    expectShown(20, kCols, small.rows);  // the hint on the last row, where the notice was
    for (int r = 0; r < small.rows; ++r)
        EXPECT_EQ(term.rowText(r).find("80x50"), std::string::npos) << r;
    const std::string out = renderer.leave(screen);
    EXPECT_EQ(out.find("\x1b[2K"), std::string::npos) << "no notice to take away";
    term.feed(out);  // the picture goes on below the view: the terminal scrolls a row
    EXPECT_NE(term.rowText(23).find("if you make a wrong choice"), std::string::npos);
}

// Text typed on past the right edge of a narrow window stays in sight, a character at a time.
TEST_P(RenderEveryProfile, TypingPastANarrowWindowsEdgeStaysInSight) {
    constexpr int kNarrow = 40;
    term.resize(kNarrow, kRows);
    screen.moveTo(6, 17);
    step({kNarrow, kRows});
    for (int i = 0; i < 60; ++i) {
        screen.put(static_cast<uint8_t>('a' + i % 26), 0x0F);
        step({kNarrow, kRows});
        const int left = std::max(0, screen.col() - (kNarrow - 1));
        ASSERT_EQ(term.glyph(screen.col() - 1 - left, 17), 'a' + i % 26) << i;
        ASSERT_EQ(term.fg(screen.col() - 1 - left, 17), 15) << i;
        ASSERT_EQ(term.cursorCol(), screen.col() - left) << i;
    }
}

TEST_P(RenderEveryProfile, LeaveHandsTheTerminalBackBelowThePicture) {
    struct Case {
        int lastRow;  // the last row with anything on it; -1 none
        int cursorRow;
        int scrolled;  // rows the terminal scrolls to make room
    };
    for (const Case k : {Case{-1, 0, 0}, Case{10, 11, 0}, Case{48, 49, 0}, Case{49, 49, 1}}) {
        SCOPED_TRACE(k.lastRow);
        e2e::Terminal t(kCols, kRows, readingOf(profile));
        Screen s;
        Renderer r(profile);
        s.at(3, 0) = Cell{' ', 0x10};  // a blue blank counts as something to see
        if (k.lastRow >= 0) s.at(7, k.lastRow) = Cell{'z', 0x07};
        if (k.lastRow < 0) s.at(3, 0) = Cell{' ', 0x07};
        s.shape = CursorShape::Hidden;
        s.moveTo(40, 20);
        const std::string drawn = r.update(s, {kCols, kRows});
        t.feed(drawn);
        const std::string out = r.leave(s);
        EXPECT_TRUE(e2e::hostStreamProblems(drawn + out, profile).empty());
        t.feed(out);
        EXPECT_TRUE(t.cursorVisible());
        EXPECT_EQ(t.cursorCol(), 0);
        EXPECT_EQ(t.cursorRow(), k.cursorRow);
        EXPECT_EQ(t.linesScrolledOff(), k.scrolled);
        // What the shell writes now has the terminal's own colours (a BBS client's are light grey
        // on black) and wraps.
        t.feed(std::string(85, 'w'));
        const bool bbs = profile == Profile::Cp437;
        EXPECT_EQ(t.fg(0, k.cursorRow), bbs ? 7 : -1);
        EXPECT_EQ(t.bg(0, k.cursorRow), bbs ? 0 : -1);
        EXPECT_EQ(t.glyph(4, std::min(k.cursorRow + 1, kRows - 1)), 'w');
    }
}

TEST_P(RenderEveryProfile, LeaveFromASmallWindowTakesTheNoticeAway) {
    e2e::Terminal t(60, 20, readingOf(profile));
    write(0, 3, "text", 0x07);
    screen.moveTo(0, 5);
    t.feed(renderer.update(screen, {60, 20}));
    t.feed(renderer.leave(screen));
    EXPECT_EQ(t.rowText(19), std::string(60, ' '));
    EXPECT_EQ(t.cursorRow(), 4);
}

TEST_P(RenderEveryProfile, InvalidateAndResizeDrawEverythingAgain) {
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

// Every picture of the program's screen file, played one after the other as the program plays
// them (a line at a time), is exact on a client that keeps autowrap on, at 80x50 and at 80x25
// (there the view's rows, with the cursor at the top of the screen and then at its bottom).
TEST_P(RenderEveryProfile, PicturesAreExactOnAClientThatKeepsAutowrapOn) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(ULVO_SCREENS_DIR))
        if (entry.path().extension() == ".ans") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const WindowSize size : {WindowSize{kCols, kRows}, WindowSize{kCols, 25}}) {
        Screen pictures;
        pc::AnsiDriver ansi(pictures);
        Renderer r(profile);
        e2e::Terminal client(size.cols, size.rows, readingOf(profile));
        std::string sent;
        auto show = [&](Moment moment = Moment::Drawing) {
            const std::string out = r.update(pictures, size, true, moment);
            sent += out;
            client.feed(e2e::keepingAutowrap(out));
        };
        for (const std::string& file : files) {
            SCOPED_TRACE(file + " at " + std::to_string(size.cols) + "x" +
                         std::to_string(size.rows));
            std::ifstream in(file, std::ios::binary);
            std::string line;
            while (std::getline(in, line)) {
                for (char c : line + "\n") {
                    if (c == '\n') ansi.feed('\r');
                    ansi.feed(static_cast<uint8_t>(c));
                }
                show();
            }
            std::swap(screen, pictures);  // expectShownOn compares with the fixture's screen
            if (size.rows == kRows) {
                expectShownOn(client);
            } else {
                const int rows = size.rows - 1;         // the last row holds the notice
                for (const int row : {0, kRows - 1}) {  // at a wait, the cursor there
                    screen.moveTo(0, row);
                    std::swap(screen, pictures);
                    show(Moment::Waiting);
                    std::swap(screen, pictures);
                    expectShownOn(client, std::min(row, kRows - rows), kCols, rows);
                }
            }
            std::swap(screen, pictures);
        }
        EXPECT_EQ(client.linesScrolledOff(), 0) << "a wrap scrolled the client";
        for (const std::string& p : e2e::sequenceProblems(sent))
            ADD_FAILURE() << p;
        for (const std::string& p : e2e::hostStreamProblems(sent, profile))
            ADD_FAILURE() << p;
    }
}

TEST_P(RenderEveryProfile, RandomChangesAlwaysEndAsTheScreen) {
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

INSTANTIATE_TEST_SUITE_P(Profiles, RenderEveryProfile, ::testing::ValuesIn(terminal::kProfiles),
                         profileTestName);

// ---- What each profile's tables hold ----

// The 256 profile sends for each VGA colour the entry of xterm's table (16-255; 0-15 are themed
// by each terminal) nearest to it, worked out here from the table's own definition.
TEST(RenderTables, EachVgaColourIsItsNearestXtermEntry) {
    constexpr int kVga[16][3] = {{0, 0, 0},     {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
                                 {170, 0, 0},   {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
                                 {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
                                 {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};
    auto rgb = [](int n, int out[3]) {
        if (n >= 232) {
            out[0] = out[1] = out[2] = 8 + 10 * (n - 232);
            return;
        }
        const int c = n - 16;
        const int level[3] = {c / 36, c / 6 % 6, c % 6};
        for (int k = 0; k < 3; ++k)
            out[k] = level[k] ? 55 + 40 * level[k] : 0;
    };
    for (int v = 0; v < 16; ++v) {
        int best = -1;
        double bestDistance = 1e9;
        for (int n = 16; n < 256; ++n) {
            int c[3];
            rgb(n, c);
            const double d = std::hypot(c[0] - kVga[v][0], c[1] - kVga[v][1], c[2] - kVga[v][2]);
            if (d < bestDistance) bestDistance = d, best = n;
        }
        EXPECT_EQ(terminal::xterm256For(v), best) << "VGA colour " << v;
        EXPECT_LT(bestDistance, 15.0) << "VGA colour " << v;  // near enough to read as itself
    }
}

// The cp437 profile never sends a byte a BBS client acts on: every other byte as itself, those as
// the picture docs/output-profiles.md names.
TEST(RenderTables, Cp437SendsEveryGlyphAsAByteTheClientDraws) {
    for (int b = 0; b < 256; ++b) {
        const uint8_t sent = terminal::cp437ByteFor(static_cast<uint8_t>(b));
        int want = b == 0x00 || b == 0xFF ? ' ' : b;
        for (auto [glyph, stand] : kStandIns)
            if (glyph == b) want = stand;
        EXPECT_EQ(sent, want) << "byte " << b;
        for (uint8_t acted : {0x00, 0x07, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1B, 0x7F, 0xFF})
            EXPECT_NE(sent, acted) << "byte " << b;
    }
}

// The profile names the user gives, and back.
TEST(RenderTables, ProfileNames) {
    for (Profile p : terminal::kProfiles)
        EXPECT_EQ(terminal::profileNamed(terminal::profileName(p)), p);
    for (const char* bad : {"", "Truecolor", "24bit", "ansi", "cp850", "256 "})
        EXPECT_FALSE(terminal::profileNamed(bad).has_value()) << bad;
}

// ---- How each profile spells a pen ----

struct PenCase {
    const char* name;
    Profile profile;
    uint8_t first, then;  // attributes of a letter drawn, then of the same letter redrawn
    const char* sgr;      // the SGR of the second update
};

const PenCase kPens[] = {
    {"truecolor yellow on blue", Profile::Truecolor, 0x07, 0x1E,
     "\x1b[38;2;255;255;85;48;2;0;0;170m"},
    {"256 yellow on blue", Profile::Xterm256, 0x07, 0x1E, "\x1b[38;5;227;48;5;19m"},
    {"16 yellow on blue", Profile::Ansi16, 0x07, 0x1E, "\x1b[93;44m"},
    // The Linux console keeps 90-97's bold for a later 30-37: "normal intensity" first.
    {"16 bright to dark", Profile::Ansi16, 0x0E, 0x06, "\x1b[22;33m"},
    {"16 dark to bright", Profile::Ansi16, 0x06, 0x0E, "\x1b[93m"},
    {"16 blink on", Profile::Ansi16, 0x07, 0x87, "\x1b[5m"},
    {"16 blink off", Profile::Ansi16, 0x87, 0x07, "\x1b[25m"},
    {"cp437 yellow on blue", Profile::Cp437, 0x07, 0x1E, "\x1b[1;33;44m"},
    {"cp437 dark to bright", Profile::Cp437, 0x06, 0x0E, "\x1b[1m"},
    // Bold and blink go off only with everything: 0, then what the cell needs again.
    {"cp437 bright to dark", Profile::Cp437, 0x1E, 0x16, "\x1b[0;33;44m"},
    {"cp437 blink off", Profile::Cp437, 0x9E, 0x1E, "\x1b[0;1;33;44m"},
    {"cp437 blink on", Profile::Cp437, 0x1E, 0x9E, "\x1b[5m"},
    {"cp437 to light grey on black", Profile::Cp437, 0x1E, 0x07, "\x1b[0m"},
};

void PrintTo(const PenCase& c, std::ostream* os) {
    *os << c.name;
}

class RenderPen : public ::testing::TestWithParam<PenCase> {};

TEST_P(RenderPen, IsSpelledTheProfilesWay) {
    const PenCase& k = GetParam();
    Screen s;
    Renderer r(k.profile);
    s.shape = CursorShape::Hidden;
    s.at(10, 5) = Cell{'x', k.first};
    r.update(s, {kCols, kRows});
    s.at(10, 5) = Cell{'x', k.then};
    const std::string out = r.update(s, {kCols, kRows});
    EXPECT_NE(out.find(k.sgr), std::string::npos) << "sent: " << out;
    EXPECT_EQ(count(out).sgr, 1) << "sent: " << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderPen, ::testing::ValuesIn(kPens), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p)
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

}  // namespace
