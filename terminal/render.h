// The renderer: compares the emulated screen with what the host terminal shows and produces the
// bytes that bring the terminal up to date, spoken in one of a few output profiles. Pure: it
// never writes anything itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "host.h"
#include "profiles.h"
#include "screen.h"

namespace terminal {

class Renderer {
  public:
    // smallViewMeant: the caller's side chose a window smaller than 80x50 on purpose (the web
    // page on a phone): the view fills it, with no notice asking for 80x50 and no request to grow.
    explicit Renderer(Profile profile = Profile::Truecolor, bool smallViewMeant = false);

    Profile profile() const { return profile_; }

    // The bytes that bring a terminal of the given size from what it shows to screen: only
    // changed cells, colours only on change, scrolls as scrolls, bells, the cursor and its shape.
    // The first call (and the first after invalidate) sets the terminal up and draws everything.
    // A window smaller than the screen shows a view of it that stays put while the program
    // draws; when it waits (a key or an answer), the view is placed to show the cursor and as
    // much as fits of what was written since the last wait, its lowest rows first (a view drawn
    // again while the same wait lasts, after a resize, is placed so too). Without ring,
    // the bells since the last update are dropped (merged into one the terminal rang just now).
    enum class Moment : uint8_t { Drawing, Waiting };
    std::string update(const pc::Screen& screen, WindowSize size, bool ring = true,
                       Moment moment = Moment::Drawing);

    // The terminal's picture is unknown (resize, resume): the next update draws everything.
    void invalidate();

    // The bytes that hand the terminal back at exit: default colours and cursor, autowrap on,
    // the cursor on the row after the last text. The picture stays on the terminal.
    std::string leave(const pc::Screen& screen);
    // True from leave() until the next update draws again: the terminal is its user's.
    bool handedBack() const { return handedBack_; }

  private:
    // Terminal cursor, pen and cursor state as far as the renderer knows it; kUnknown when not.
    static constexpr int kUnknown = -1;

    void setUp(std::string& out, WindowSize size);
    void scroll(std::string& out, const pc::Screen& screen, int lines);
    void clearIfWorth(std::string& out, const pc::Screen& screen);  // after the screen's clear
    void drawRow(std::string& out, const pc::Screen& screen, int row);
    void drawChangedRow(std::string& out, const pc::Screen& screen, int row);
    void drawCells(std::string& out, const pc::Cell* want, pc::Cell* have, int termRow, int end,
                   bool swept);
    void drawLastColumn(std::string& out, pc::Cell want, pc::Cell& have, int termRow);
    void finishTail(std::string& out, const pc::Cell* want, pc::Cell* have, int termRow, int tail);
    // Makes shown_ say the blank a wrapping client shows at the blanked corner (before a scroll).
    void unblankCorner();
    bool penFits(pc::Cell c) const;  // the pen draws c as it looks, unchanged
    // The cell (of those left to do, first to last) whose pen the next sweep of a row takes.
    int sweepLeader(const pc::Cell* want, const bool* todo, int first, int last,
                    bool firstSweep) const;
    struct Pen {
        int fg, bg, blink, col, row;
    };
    Pen penState() const { return {fg_, bg_, blink_, curCol_, curRow_}; }
    void setPenState(Pen p) {
        fg_ = p.fg, bg_ = p.bg, blink_ = p.blink, curCol_ = p.col, curRow_ = p.row;
    }
    void moveTo(std::string& out, int col, int row);
    void pen(std::string& out, pc::Cell cell);  // the pen that draws cell as it looks
    void placeCursor(std::string& out, const pc::Screen& screen);
    int viewTopAtWait(const pc::Screen& screen, int rows);  // and the wait begins
    bool scrollView(std::string& out, int lines);           // the view lowered by lines, or false
    void drawNotice(std::string& out);
    // Whether a window of this size shows the notice on its last row, and how many of the
    // emulated screen's rows it shows.
    bool showsNotice(WindowSize size) const;
    int viewRows(WindowSize size) const;
    const Capabilities& caps() const { return spell_->row->caps; }

    Profile profile_;
    const Spelling* spell_;
    // What the terminal shows, in the emulated screen's coordinates (rows top_.., columns
    // left_.. of it).
    std::array<pc::Cell, pc::kCols * pc::kRows> shown_{};
    // The screen's stamp of each row when it was last drawn (0: not known): a row whose stamp
    // is the same is shown as it is and is not compared again.
    std::array<uint64_t, pc::kRows> drawnStamp_{};
    // The screen's stamp of each row at the last wait: a row whose stamp differs was written
    // since.
    std::array<uint64_t, pc::kRows> waitStamp_{};
    // The last wait: where its cursor stood, and the rows written before it (with the cursor's).
    struct Wait {
        int col, row, lo, hi;
    };
    Wait wait_{kUnknown, kUnknown, 0, 0};
    // The cell of shown_ that a client that wraps at once has erased rather than drawn (the last
    // cell of the scroll region in cp437): shown_ holds its glyph, so that it is not drawn again,
    // but the terminal shows a blank there, which a scroll carries elsewhere. -1: none.
    int blankedCorner_ = -1;
    bool valid_ = false;       // shown_ and the state below are true of the terminal
    bool drawn_ = false;       // something was drawn since the last leave
    bool handedBack_ = false;  // leave() came last
    bool askedToGrow_ = false;
    bool smallViewMeant_ = false;
    uint64_t bellsSeen_ = 0;
    uint64_t scrollsSeen_ = 0;
    uint64_t clearsSeen_ = 0;
    WindowSize size_{};        // the terminal's size at the last update
    int visCols_ = pc::kCols;  // columns and rows of the emulated screen the terminal shows
    int visRows_ = pc::kRows;
    int top_ = 0;   // the emulated row on the terminal's first row
    int left_ = 0;  // the emulated column in the terminal's first column
    int termCols_ = pc::kCols;
    int curCol_ = kUnknown;  // the terminal's cursor, 0-based terminal coordinates
    int curRow_ = kUnknown;
    int fg_ = kUnknown;  // the terminal's pen, as PC colours and blink
    int bg_ = kUnknown;
    int blink_ = kUnknown;
    int cursorVisible_ = kUnknown;
    int cursorShape_ = kUnknown;
    int pensSet_ = 0;    // SGR sequences made, for choosing the order of a row
    std::string along_;  // a row drawn in the two orders, kept to spare allocations
    std::string swept_;
};

}  // namespace terminal
