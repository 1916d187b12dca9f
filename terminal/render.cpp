// The renderer: the diff engine that brings a terminal from what it shows to the emulated screen,
// one string per update, spelled by an output profile (profiles.h). It never writes, reads, or
// asks the terminal anything. Everything it may send, per profile: docs/output-profiles.md.
#include "render.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pcdata.h"

namespace terminal {

namespace {

constexpr uint8_t kNoticeAttr = 0x4F;  // the small-window notice: white on red
constexpr int kMaxBellsPerUpdate = 3;  // a burst of bells is cut to this many
constexpr int kPensWorthSweeping = 3;  // pens set along a row before the sweeps are tried
constexpr int kEraseWorth = 4;         // blanks to draw at the end of a row that an erase replaces
constexpr int kClearWorth = 8;         // cells to draw that a clear of the screen must save

// The terminal's rows and columns are numbered from 1 in its sequences.
constexpr int kOneBased = 1;

// The ways the cursor is moved, each with its cost worked out in moveTo.
enum class Move : uint8_t {
    Absolute,        // CUP
    Forward,         // CUF along the row
    Return,          // CR, then CUF unless to column 1
    ReturnNextLine,  // CR LF, then CUF unless to column 1
};

void appendInt(std::string& out, int v) {
    char buf[12];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n > 0)
        out += buf[--n];
}

constexpr uint8_t kFullBlock = 0xDB;  // the glyph that covers its whole cell

// A glyph that shows no foreground: only its background can be seen.
inline bool blankGlyph(uint8_t ch) {
    return ch == 0x00 || ch == ' ' || ch == 0xFF;
}

// The parts of a cell's attribute that can be seen: a blank shows only its background, a full
// block only its foreground (and blink).
inline uint8_t seenAttr(pc::Cell c) {
    if (blankGlyph(c.ch)) return c.attr & pc::kAttrBackground;
    if (c.ch == kFullBlock) return c.attr & static_cast<uint8_t>(~pc::kAttrBackground);
    return c.attr;
}

// Whether two cells look the same on the terminal.
inline bool looksSame(pc::Cell a, pc::Cell b) {
    if (a == b) return true;
    const bool sameGlyph = a.ch == b.ch || (blankGlyph(a.ch) && blankGlyph(b.ch));
    return sameGlyph && seenAttr(a) == seenAttr(b);
}

// Whether the pen that draws b as it looks also draws a as it looks.
inline bool drawnAlike(pc::Cell a, pc::Cell b) {
    constexpr uint8_t kFgAndBlink = pc::kAttrForeground | pc::kAttrBlink;
    const bool fgOk =
        blankGlyph(a.ch) || (!blankGlyph(b.ch) && ((a.attr ^ b.attr) & kFgAndBlink) == 0);
    const bool bgOk = a.ch == kFullBlock ||
                      (b.ch != kFullBlock && ((a.attr ^ b.attr) & pc::kAttrBackground) == 0);
    return fgOk && bgOk;
}

int digits(int v) {
    return v >= 100 ? 3 : v >= 10 ? 2 : 1;
}

// Bytes of CSI n C for a move of n columns (CSI C for one).
int forwardCost(int n) {
    return n == 1 ? 3 : 3 + digits(n);
}

void appendForward(std::string& out, int n) {
    out += "\x1b[";
    if (n != 1) appendInt(out, n);
    out += 'C';
}

void appendCup(std::string& out, int col, int row) {
    out += "\x1b[";
    if (row != 0 || col != 0) appendInt(out, row + kOneBased);
    if (col != 0) {
        out += ';';
        appendInt(out, col + kOneBased);
    }
    out += 'H';
}

int cupCost(int col, int row) {
    if (row == 0 && col == 0) return 3;
    return 3 + digits(row + kOneBased) + (col != 0 ? 1 + digits(col + kOneBased) : 0);
}

bool fullSize(WindowSize s) {
    return s.cols >= pc::kCols && s.rows >= pc::kRows;
}

WindowSize known(WindowSize s) {
    if (s.cols <= 0 || s.rows <= 0)
        return WindowSize{pc::kCols, pc::kRows};  // size unknown: assume ours
    return s;
}

// The first row or column of a view of `shown` out of `total` that holds `at`, moving the view
// from `from` as little as it takes.
int follow(int from, int at, int shown, int total) {
    if (at < from) from = at;
    if (at >= from + shown) from = at - shown + 1;
    return std::clamp(from, 0, total - shown);
}

}  // namespace

Renderer::Renderer(Profile profile, bool smallViewMeant)
    : profile_(profile), spell_(&spelling(profile)), smallViewMeant_(smallViewMeant) {}

bool Renderer::showsNotice(WindowSize size) const {
    return !fullSize(size) && size.rows >= 2 && !smallViewMeant_;
}

int Renderer::viewRows(WindowSize size) const {
    return std::min(showsNotice(size) ? size.rows - 1 : size.rows, pc::kRows);
}

void Renderer::invalidate() {
    valid_ = false;
}

void Renderer::moveTo(std::string& out, int col, int row) {
    if (curRow_ == row && curCol_ == col) return;
    // The cheapest of: absolute, forward on the row, CR (+ forward), CR LF (+ forward).
    int best = cupCost(col, row);
    Move move = Move::Absolute;
    if (curRow_ == row && curCol_ != kUnknown && col > curCol_ &&
        forwardCost(col - curCol_) < best) {
        best = forwardCost(col - curCol_);
        move = Move::Forward;
    }
    const int afterCr = col == 0 ? 0 : forwardCost(col);
    if (curRow_ == row && 1 + afterCr < best) {
        best = 1 + afterCr;
        move = Move::Return;
    }
    // LF goes down a row; from the region's bottom row it would scroll instead.
    if (curRow_ != kUnknown && row == curRow_ + 1 && curRow_ < visRows_ - 1 && 2 + afterCr < best) {
        best = 2 + afterCr;
        move = Move::ReturnNextLine;
    }
    switch (move) {
        case Move::Absolute:
            appendCup(out, col, row);
            break;
        case Move::Forward:
            appendForward(out, col - curCol_);
            break;
        case Move::Return:
        case Move::ReturnNextLine:
            out += move == Move::Return ? "\r" : "\r\n";
            if (col != 0) appendForward(out, col);
            break;
    }
    curCol_ = col;
    curRow_ = row;
}

// The pen that draws cell as it looks, in the profile's pen style: only what the cell shows and
// the terminal's pen does not. The ANSI-BBS pen (BrightByBold) has bright as bold, and bold and
// blink go off only with everything else (SGR 0: light grey on black, steady).
void Renderer::pen(std::string& out, pc::Cell cell) {
    const uint8_t attr = cell.attr;
    const bool showsFg = !blankGlyph(cell.ch);
    const bool showsBg = cell.ch != kFullBlock;
    const int fg = attr & pc::kAttrForeground;
    const int bg = (attr & pc::kAttrBackground) >> pc::kAttrBackgroundShift;
    const int blink = attr >> pc::kAttrBlinkShift;
    if (!(showsFg && (blink != blink_ || fg != fg_)) && !(showsBg && bg != bg_)) return;
    ++pensSet_;
    const PenStyle style = spell_->row->pen;
    out += "\x1b[";
    bool more = false;
    auto param = [&](const std::string& p) {
        if (more) out += ';';
        out += p;
        more = true;
    };
    if (style == PenStyle::BrightByBold && showsFg &&
        ((fg_ >= pc::kAttrBright && fg < pc::kAttrBright) || (blink_ == 1 && !blink))) {
        param("0");
        fg_ = pc::kDefaultAttr & pc::kAttrForeground;
        bg_ = 0;
        blink_ = 0;
    }
    // After a reset, all of what the cell shows again.
    if (showsFg && blink != blink_) {
        param(blink ? "5" : "25");  // SGR 5 blink / SGR 25 steady
        blink_ = blink;
    }
    if (showsFg && fg != fg_) {
        switch (style) {
            case PenStyle::Independent:
                param(spell_->fg[fg]);
                break;
            case PenStyle::UnboldDark:
                if (fg < pc::kAttrBright && fg_ >= pc::kAttrBright) param("22");  // not bold
                param(spell_->fg[fg]);
                break;
            case PenStyle::BrightByBold:
                if (fg >= pc::kAttrBright && fg_ < pc::kAttrBright) param("1");
                if (fg_ < 0 || (fg % pc::kAttrBright) != (fg_ % pc::kAttrBright))
                    param(spell_->fg[fg]);
                break;
        }
        fg_ = fg;
    }
    if (showsBg && bg != bg_) {
        param(spell_->bg[bg]);
        bg_ = bg;
    }
    out += 'm';
}

void Renderer::setUp(std::string& out, WindowSize size) {
    size_ = size;
    termCols_ = size.cols;
    if (fullSize(size)) {
        visCols_ = pc::kCols;
        visRows_ = pc::kRows;
        top_ = 0;
        left_ = 0;
    } else {
        if (!askedToGrow_ && !smallViewMeant_) {
            out += "\x1b[8;50;80t";  // XTWINOPS 8: resize the text area to 50 rows, 80 columns
            askedToGrow_ = true;
        }
        visCols_ = std::min(size.cols, pc::kCols);
        visRows_ = viewRows(size);  // the last row holds the notice, where there is one
    }
    if (caps().smam) out += "\x1b[?7l";  // DECAWM off: we position every cell ourselves
    if (caps().csr) {
        if (visRows_ >= 2) {
            out += "\x1b[1;";  // DECSTBM: scrolls stay inside the rows we show
            appendInt(out, visRows_);
            out += 'r';
        } else {
            out += "\x1b[r";
        }
    }
    if (caps().civis) out += "\x1b[?25l";  // no cursor while the picture is drawn
    cursorVisible_ = 0;
    out += spell_->startPen;  // a known pen: light grey on black, no blink
    fg_ = pc::kDefaultAttr & pc::kAttrForeground;
    bg_ = 0;
    blink_ = 0;
    out += "\x1b[H\x1b[2J";  // home, clear in the pen's background
    curCol_ = 0;
    curRow_ = 0;
    shown_.fill(pc::Cell{' ', pc::kDefaultAttr});
    blankedCorner_ = -1;
    drawnStamp_.fill(0);
    if (showsNotice(size)) drawNotice(out);
    valid_ = true;
    drawn_ = true;
    handedBack_ = false;
}

void Renderer::drawNotice(std::string& out) {
    char notice[64];
    int n = std::snprintf(notice, sizeof notice, " Please make this window 80x50 (it is %dx%d) ",
                          size_.cols, size_.rows);
    n = std::min(n, size_.cols - 1);  // the last cell would scroll a client that wraps at once
    moveTo(out, 0, size_.rows - 1);
    pen(out, pc::Cell{'x', kNoticeAttr});
    out.append(notice, static_cast<size_t>(std::max(n, 0)));
    curCol_ = kUnknown;
}

int Renderer::viewTopAtWait(const pc::Screen& screen, int rows) {
    int lo = screen.row();
    int hi = screen.row();
    bool written = false;
    for (int r = 0; r < pc::kRows; ++r) {
        if (screen.rowStamp(r) == waitStamp_[r]) continue;
        lo = std::min(lo, r);
        hi = std::max(hi, r);
        waitStamp_[r] = screen.rowStamp(r);
        written = true;
    }
    // Nothing written and the cursor where it was: the same wait, its view drawn again (a resize,
    // a repaint). It is placed by what was written before the wait, as it was at its start.
    if (!written && screen.col() == wait_.col && screen.row() == wait_.row) {
        lo = wait_.lo;
        hi = wait_.hi;
    } else {
        wait_ = {screen.col(), screen.row(), lo, hi};
    }
    const int from = valid_ ? top_ : 0;
    int top = from;
    if (hi - lo + 1 <= rows) {
        top = std::clamp(from, hi - rows + 1, lo);  // all of it, moving as little as it takes
    } else if (screen.row() < from || screen.row() >= from + rows) {
        // More than fits, and the cursor out of sight: the lowest rows written, with the cursor
        // no higher than a third of the way down (a menu's key and the hint below it; a new
        // form's first answer with its title above it and the questions to come below).
        top = std::min(hi - rows + 1, screen.row() - rows / 3);
        top = std::clamp(top, screen.row() - rows + 1, screen.row());
    }
    return std::clamp(top, 0, pc::kRows - rows);
}

void Renderer::unblankCorner() {
    if (blankedCorner_ < 0) return;
    // What the terminal really shows there, now that a scroll moves it away from the corner.
    pc::Cell& c = shown_[static_cast<size_t>(blankedCorner_)];
    c = pc::Cell{' ', static_cast<uint8_t>(c.attr & pc::kAttrBackground)};
    drawnStamp_[static_cast<size_t>(blankedCorner_ / pc::kCols)] = 0;
    blankedCorner_ = -1;
}

bool Renderer::scrollView(std::string& out, int lines) {
    // Lowering the view is scrolling the terminal: by the scroll region where there is one, else
    // by the whole terminal, whose notice row then scrolls into the view and is put back.
    const bool region = caps().csr && visRows_ >= 2;
    const bool notice = !region && visRows_ == size_.rows - 1;
    if (lines <= 0 || lines >= visRows_ || (!region && !notice && visRows_ != size_.rows))
        return false;
    unblankCorner();
    pen(out, pc::Cell{' ', static_cast<uint8_t>(std::max(bg_, 0) << pc::kAttrBackgroundShift)});
    const int bottom = region ? visRows_ - 1 : size_.rows - 1;
    moveTo(out, 0, bottom);
    out.append(static_cast<size_t>(lines), '\n');
    curCol_ = curRow_ = kUnknown;
    const pc::Cell blank{' ', static_cast<uint8_t>(bg_ << pc::kAttrBackgroundShift)};
    const int first = top_ + visRows_;  // the emulated rows the view takes in
    std::fill(shown_.begin() + first * pc::kCols, shown_.begin() + (first + lines) * pc::kCols,
              blank);
    for (int r = first; r < first + lines; ++r)
        drawnStamp_[r] = 0;
    top_ += lines;
    if (notice) {
        appendCup(out, 0, visRows_ - lines);  // where the notice went: blank again
        out += "\x1b[2K";
        drawNotice(out);
    }
    return true;
}

void Renderer::scroll(std::string& out, const pc::Screen& screen, int lines) {
    // The terminal fills the rows it scrolls in with the pen's background: take the one the
    // emulated screen filled its bottom row with.
    const pc::Cell fill = screen.at(pc::kCols - 1, pc::kRows - 1);
    unblankCorner();
    pen(out, pc::Cell{' ', fill.attr});
    if (curRow_ != visRows_ - 1) moveTo(out, 0, visRows_ - 1);
    out.append(static_cast<size_t>(lines), '\n');
    curCol_ = kUnknown;  // LF may or may not return the carriage (the tty's ONLCR)
    const int first = top_;
    const int last = top_ + visRows_;  // one past the last emulated row shown
    pc::Cell* rows = shown_.data();
    std::memmove(rows + first * pc::kCols, rows + (first + lines) * pc::kCols,
                 static_cast<size_t>((last - first - lines) * pc::kCols) * sizeof(pc::Cell));
    std::fill(rows + (last - lines) * pc::kCols, rows + last * pc::kCols,
              pc::Cell{' ', static_cast<uint8_t>(bg_ << pc::kAttrBackgroundShift)});
    drawnStamp_.fill(0);  // every row moved: each is compared again
}

bool Renderer::penFits(pc::Cell c) const {
    const bool fgOk = blankGlyph(c.ch) || ((c.attr & pc::kAttrForeground) == fg_ &&
                                           (c.attr >> pc::kAttrBlinkShift) == blink_);
    const bool bgOk =
        c.ch == kFullBlock || ((c.attr & pc::kAttrBackground) >> pc::kAttrBackgroundShift) == bg_;
    return fgOk && bgOk;
}

// The terminal's own pen first while any cell left takes it: a pen it has is never sent again,
// within an update or across updates (a picture's row comes in several reads, each an update).
// Only the first sweep can find one: a sweep draws every cell its pen takes. Then the pens in the
// order of their cells, but the pen of the last cell left saved for the last sweep, so that the
// row's next cells (the next read's) find it set and the cursor beside them.
int Renderer::sweepLeader(const pc::Cell* want, const bool* todo, int first, int last,
                          bool firstSweep) const {
    if (firstSweep)
        for (int c = first; c <= last; ++c)
            if (todo[c] && penFits(want[c])) return c;
    for (int c = first; c < last; ++c)
        if (todo[c] && !drawnAlike(want[c], want[last])) return c;
    return last;
}

void Renderer::drawCells(std::string& out, const pc::Cell* want, pc::Cell* have, int termRow,
                         int end, bool swept) {
    const GlyphBytes* glyphs = spell_->glyph;
    bool todo[pc::kCols];
    int left = 0;
    for (int c = 0; c < end; ++c) {
        todo[c] = !looksSame(want[c], have[c]);
        if (!todo[c]) have[c] = want[c];
        left += todo[c];
    }
    const int toDraw = left;
    int last = end - 1;  // the last cell left to draw
    for (int first = 0; left > 0;) {
        while (!todo[first])
            ++first;
        while (!todo[last])
            --last;
        if (swept) pen(out, want[sweepLeader(want, todo, first, last, left == toDraw)]);
        for (int c = first; c < end; ++c) {
            if (!todo[c] || (swept && !penFits(want[c]))) continue;
            if (curRow_ == termRow && curCol_ != kUnknown && curCol_ < c) {
                // A short gap of cells the pen draws as they are costs less sent again than
                // moved over.
                int cost = 0;
                bool fill = true;
                for (int k = curCol_; k < c && fill; ++k) {
                    fill = !todo[k] && penFits(want[k]);
                    cost += glyphs[want[k].ch].len;
                }
                if (fill && cost <= forwardCost(c - curCol_)) {
                    for (int k = curCol_; k < c; ++k)
                        out.append(glyphs[want[k].ch].bytes, glyphs[want[k].ch].len);
                    curCol_ = c;
                }
            }
            moveTo(out, c, termRow);
            todo[c] = false;
            --left;
            if (c + 1 < termCols_) {
                pen(out, want[c]);
                out.append(glyphs[want[c].ch].bytes, glyphs[want[c].ch].len);
                have[c] = want[c];
                curCol_ = c + 1;
                continue;
            }
            drawLastColumn(out, want[c], have[c], termRow);
        }
    }
}

void Renderer::drawLastColumn(std::string& out, pc::Cell want, pc::Cell& have, int termRow) {
    // A client that ignores DECAWM off wraps after the last column at once (ANSI.SYS) or on the
    // next glyph (VT100): the next move is absolute whatever it did. Where a wrap at once would
    // scroll (the last row of the scroll region, or of the terminal without one), the cell is
    // erased in its background instead: no glyph there (art for ANSI.SYS leaves that cell blank,
    // since writing it scrolled the PC's own screen too). A deferred wrap never scrolls by itself.
    const int scrollRow = caps().csr && visRows_ >= 2 ? visRows_ - 1 : size_.rows - 1;
    const int index = static_cast<int>(&have - shown_.data());
    if (termRow == scrollRow && spell_->row->wrap == Wrap::AtOnce) {
        pen(out, pc::Cell{' ', want.attr});
        out += "\x1b[K";  // EL: the cursor stays, nothing wraps
        blankedCorner_ = index;
    } else {
        pen(out, want);
        const GlyphBytes& g = spell_->glyph[want.ch];
        out.append(g.bytes, g.len);
        if (blankedCorner_ == index) blankedCorner_ = -1;
    }
    have = want;  // as far as it can be shown: not drawn again until it changes
    curCol_ = curRow_ = kUnknown;
}

void Renderer::finishTail(std::string& out, const pc::Cell* want, pc::Cell* have, int termRow,
                          int tail) {
    if (tail >= visCols_) return;
    const pc::Cell last = want[visCols_ - 1];
    moveTo(out, tail, termRow);
    pen(out, pc::Cell{' ', last.attr});
    out += "\x1b[K";  // EL - erase to the end of the row
    std::copy(want + tail, want + visCols_, have + tail);
}

void Renderer::clearIfWorth(std::string& out, const pc::Screen& screen) {
    // Only a whole picture shown on a terminal of its own size: a clear reaches every row and
    // column of the terminal, the notice row of a small window and whatever lies beyond 80x50.
    if (visRows_ != pc::kRows || visCols_ != pc::kCols) return;
    const uint8_t bg = screen.lastClearAttr() & pc::kAttrBackground;
    if (bg != 0 && (size_.cols != pc::kCols || size_.rows != pc::kRows)) return;
    // Worth it where fewer cells are left to draw on the cleared terminal than on what it shows
    // (a picture drawn anew, not the same picture again).
    const pc::Cell blank{' ', bg};
    int fromShown = 0;
    int fromBlank = 0;
    const pc::Cell* want = screen.cells().data();
    for (int i = 0; i < pc::kCols * pc::kRows; ++i) {
        fromShown += !looksSame(want[i], shown_[i]);
        fromBlank += !looksSame(want[i], blank);
    }
    if (fromBlank + kClearWorth >= fromShown) return;
    // ED 2 clears in the pen's background; BBS clients home the cursor as well, xterm keeps it.
    pen(out, blank);
    out += "\x1b[2J";
    curCol_ = curRow_ = kUnknown;
    shown_.fill(blank);
    blankedCorner_ = -1;
    drawnStamp_.fill(0);
}

void Renderer::drawRow(std::string& out, const pc::Screen& screen, int row) {
    const uint64_t stamp = screen.rowStamp(row);
    if (drawnStamp_[row] == stamp) return;  // unchanged since it was drawn
    drawChangedRow(out, screen, row);
    drawnStamp_[row] = stamp;
}

void Renderer::drawChangedRow(std::string& out, const pc::Screen& screen, int row) {
    const size_t at = static_cast<size_t>(row) * pc::kCols + static_cast<size_t>(left_);
    const pc::Cell* want = &screen.cells()[at];
    pc::Cell* have = &shown_[at];
    if (std::memcmp(want, have, sizeof(pc::Cell) * static_cast<size_t>(visCols_)) == 0) return;
    const int termRow = row - top_;
    // A row that ends in blanks of one background, many of them to be drawn, has that tail
    // erased instead (EL fills with the pen's background) - only where the row ends at the
    // terminal's edge, or the erase would paint beyond the picture.
    int tail = visCols_;
    const pc::Cell last = want[visCols_ - 1];
    if (termCols_ == visCols_ && blankGlyph(last.ch)) {
        int from = visCols_ - 1;
        while (from > 0 && blankGlyph(want[from - 1].ch) &&
               ((want[from - 1].attr ^ last.attr) & pc::kAttrBackground) == 0)
            --from;
        int toDraw = 0;
        for (int c = from; c < visCols_; ++c)
            toDraw += !looksSame(want[c], have[c]);
        if (toDraw >= kEraseWorth) tail = from;
    }
    // Two orders, the shorter sent: along the row, or one sweep per pen so that a colour that
    // comes back later in the row is set once.
    pc::Cell before[pc::kCols];
    std::copy(have, have + tail, before);
    const Pen start = penState();
    along_.clear();
    const int pensBefore = pensSet_;
    drawCells(along_, want, have, termRow, tail, false);
    const Pen endAlong = penState();
    if (pensSet_ - pensBefore < kPensWorthSweeping) {
        out += along_;
        return finishTail(out, want, have, termRow, tail);
    }
    std::copy(before, before + tail, have);
    setPenState(start);
    swept_.clear();
    drawCells(swept_, want, have, termRow, tail, true);
    if (along_.size() <= swept_.size()) {
        out += along_;
        setPenState(endAlong);
    } else {
        out += swept_;
    }
    finishTail(out, want, have, termRow, tail);
}

void Renderer::placeCursor(std::string& out, const pc::Screen& screen) {
    if (screen.shape == pc::CursorShape::Hidden) {
        if (cursorVisible_ != 0 && caps().civis) out += "\x1b[?25l";
        cursorVisible_ = 0;
        return;
    }
    const int row = screen.row() - top_;
    if (row < 0 || row >= visRows_) {  // out of the view while the program draws
        if (cursorVisible_ != 0 && caps().civis) out += "\x1b[?25l";
        cursorVisible_ = 0;
        return;
    }
    moveTo(out, std::clamp(screen.col() - left_, 0, visCols_ - 1), row);
    const int shape = screen.shape == pc::CursorShape::Solid ? 1 : 3;  // DECSCUSR block / underline
    if (cursorShape_ != shape && caps().Ss) {
        out += shape == 1 ? "\x1b[1 q" : "\x1b[3 q";
        cursorShape_ = shape;
    }
    if (cursorVisible_ != 1 && caps().civis) out += "\x1b[?25h";
    cursorVisible_ = 1;
}

std::string Renderer::update(const pc::Screen& screen, WindowSize size, bool ring, Moment moment) {
    std::string out;
    size = known(size);
    if (valid_ && (size.cols != size_.cols || size.rows != size_.rows)) valid_ = false;

    // A small window's view: the columns around the cursor; the rows stay put while the program
    // draws and are placed when it waits. Moving the view draws it all again, but lowering it a
    // little scrolls.
    int top = 0;
    int left = 0;
    if (!fullSize(size)) {
        const int rows = viewRows(size);
        const int cols = std::min(size.cols, pc::kCols);
        if (moment == Moment::Waiting) {
            top = viewTopAtWait(screen, rows);
        } else {
            top = valid_ ? top_ : follow(0, screen.row(), rows, pc::kRows);
        }
        left = follow(valid_ ? left_ : 0, screen.col(), cols, pc::kCols);
    } else if (moment == Moment::Waiting) {
        viewTopAtWait(screen, pc::kRows);
    }

    const uint64_t scrolls = screen.scrolls() - scrollsSeen_;
    scrollsSeen_ = screen.scrolls();
    const bool cleared = screen.clears() != clearsSeen_;  // since the last update
    clearsSeen_ = screen.clears();
    // Without a scroll region, a line feed scrolls only a picture that fills the terminal.
    const bool canScroll = visRows_ >= 2 && (caps().csr || visRows_ == size.rows);
    if (valid_ && left == left_ && top > top_ && scrolls == 0 && scrollView(out, top - top_)) {
        // the view lowered: only the rows it takes in are drawn
    } else if (!valid_ || top != top_ || left != left_) {
        out.reserve(pc::kCols * pc::kRows * 4);
        setUp(out, size);
        top_ = top;
        left_ = left;
    } else if (scrolls > 0 && scrolls < static_cast<uint64_t>(visRows_) && canScroll) {
        scroll(out, screen, static_cast<int>(scrolls));
    }

    if (cleared && valid_) clearIfWorth(out, screen);
    for (int r = top_; r < top_ + visRows_; ++r)
        drawRow(out, screen, r);

    const uint64_t bells = screen.bells() - bellsSeen_;
    bellsSeen_ = screen.bells();
    if (ring) out.append(static_cast<size_t>(std::min<uint64_t>(bells, kMaxBellsPerUpdate)), '\a');

    placeCursor(out, screen);
    return out;
}

std::string Renderer::leave(const pc::Screen& screen) {
    std::string out = "\x1b[0m";         // SGR 0
    if (caps().csr) out += "\x1b[r";     // the whole terminal scrolls
    if (caps().smam) out += "\x1b[?7h";  // autowrap on
    if (caps().Ss) {
        out += "\x1b[";  // the terminal's own cursor
        out += spell_->row->leaveShape;
        out += " q";
    }
    if (caps().civis) out += "\x1b[?25h";  // shown
    if (drawn_) {
        // The prompt goes on the row after the last one with anything to see.
        int last = -1;
        for (int r = pc::kRows - 1; r >= 0 && last < 0; --r) {
            for (int c = 0; c < pc::kCols; ++c) {
                const pc::Cell cell = screen.at(c, r);
                if (!blankGlyph(cell.ch) || (cell.attr & pc::kAttrBackground) != 0) {
                    last = r;
                    break;
                }
            }
        }
        const int lastTermRow = size_.rows - 1;
        if (showsNotice(size_)) {
            appendCup(out, 0, lastTermRow);
            out += "\x1b[2K";  // the notice goes
        }
        const int next = std::max(last + 1 - top_, 0);
        if (next > std::min(visRows_, lastTermRow)) {
            appendCup(out, 0, lastTermRow);
            out += "\r\n";  // below the bottom row: the terminal scrolls to make room
        } else {
            appendCup(out, 0, next);
        }
    }
    valid_ = false;
    drawn_ = false;
    handedBack_ = true;
    curCol_ = curRow_ = kUnknown;
    fg_ = bg_ = blink_ = kUnknown;
    cursorVisible_ = 1;
    cursorShape_ = kUnknown;
    return out;
}

}  // namespace terminal
