// The renderer: the bytes that bring an xterm-compatible UTF-8 terminal from what it shows to the
// emulated screen, one string per update. It never writes, reads, or asks the terminal anything.
//
// Everything it ever sends (tests/e2e/pty_harness.cpp checks host streams against this list):
//   UTF-8 of the 256 CP437 glyphs   00h and FFh as a space, the control bytes as their pictures
//   CR, CR LF                       to column 1 / the next row (LF never from the region's bottom)
//   LF on the region's bottom row   scrolls the region (how an emulated scroll is sent)
//   BEL                             a bell, at most kMaxBellsPerUpdate per update
//   CSI r ; c H  (CUP)              cursor position (CSI H, CSI r H for column 1)
//   CSI n C      (CUF)              cursor forward
//   CSI 2 J      (ED)               clear, at set-up only
//   CSI K        (EL)               erase a row's blank end in the pen's background
//   CSI 2 K      (EL)               clear the notice row, at leave from a small window
//   CSI ... m    (SGR)              0, 5, 25, 38;2;r;g;b and 48;2;r;g;b with the VGA palette
//   CSI 1 ; n r / CSI r (DECSTBM)   scroll region: the rows shown / the whole terminal
//   CSI ? 7 l / CSI ? 7 h (DECAWM)  autowrap off while drawing / on again at leave
//   CSI ? 25 l / CSI ? 25 h         cursor hidden / shown
//   CSI 0 / 1 / 3 SP q (DECSCUSR)   cursor shape: the terminal's default / block / underline
//   CSI 8 ; 50 ; 80 t               asks a small window to grow to 80x50, once
#include "render.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cp437.h"

namespace console {

namespace {

// The VGA's 16 text colours, exactly as the DAC holds them by default (the PC's colour order).
constexpr uint8_t kVgaPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

constexpr uint8_t kFgMask = 0x0F;      // attribute bits 0-3: foreground
constexpr uint8_t kBgMask = 0x70;      // attribute bits 4-6: background
constexpr int kBgShift = 4;            // ... counted from this bit
constexpr int kBlinkShift = 7;         // attribute bit 7: blink
constexpr uint8_t kNoticeAttr = 0x4F;  // the small-window notice: white on red
constexpr int kMaxBellsPerUpdate = 3;  // a burst of bells is cut to this many
constexpr int kMaxGlyphBytes = 3;      // every CP437 glyph is in the BMP
constexpr int kPensWorthSweeping = 3;  // pens set along a row before the sweeps are tried
constexpr int kEraseWorth = 4;         // blanks to draw at the end of a row that an erase replaces

// The terminal's rows and columns are numbered from 1 in its sequences.
constexpr int kOneBased = 1;

// The UTF-8 of every glyph, made once.
struct GlyphBytes {
    char bytes[kMaxGlyphBytes + 1];
    uint8_t len;
};

struct GlyphTable {
    GlyphBytes g[256];
    GlyphTable() {
        for (int b = 0; b < 256; ++b) {
            char buf[8];
            int n = encodeUtf8(glyphFor(static_cast<uint8_t>(b)), buf);
            std::memcpy(g[b].bytes, buf, static_cast<size_t>(n));
            g[b].len = static_cast<uint8_t>(n);
        }
    }
};

const GlyphTable& glyphs() {
    static const GlyphTable table;
    return table;
}

// The SGR parameters of every colour, made once: "38;2;r;g;b" and "48;2;r;g;b".
struct ColourTable {
    std::string fg[16];
    std::string bg[8];
    ColourTable() {
        auto rgb = [](int i) {
            return std::to_string(kVgaPalette[i][0]) + ';' + std::to_string(kVgaPalette[i][1]) +
                   ';' + std::to_string(kVgaPalette[i][2]);
        };
        for (int i = 0; i < 16; ++i)
            fg[i] = "38;2;" + rgb(i);
        for (int i = 0; i < 8; ++i)
            bg[i] = "48;2;" + rgb(i);
    }
};

const ColourTable& colours() {
    // Never destroyed: the farewell at exit still draws with it.
    static const ColourTable* table = new ColourTable;
    return *table;
}

constexpr uint8_t kFullBlock = 0xDB;  // the glyph that covers its whole cell

// A glyph that shows no foreground: only its background can be seen.
inline bool blankGlyph(uint8_t ch) {
    return ch == 0x00 || ch == ' ' || ch == 0xFF;
}

// The parts of a cell's attribute that can be seen: a blank shows only its background, a full
// block only its foreground (and blink).
inline uint8_t seenAttr(Cell c) {
    if (blankGlyph(c.ch)) return c.attr & kBgMask;
    if (c.ch == kFullBlock) return c.attr & static_cast<uint8_t>(~kBgMask);
    return c.attr;
}

// Whether two cells look the same on the terminal.
inline bool looksSame(Cell a, Cell b) {
    if (a == b) return true;
    const bool sameGlyph = a.ch == b.ch || (blankGlyph(a.ch) && blankGlyph(b.ch));
    return sameGlyph && seenAttr(a) == seenAttr(b);
}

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
    return s.cols >= kCols && s.rows >= kRows;
}

WindowSize known(WindowSize s) {
    if (s.cols <= 0 || s.rows <= 0) return WindowSize{kCols, kRows};  // size unknown: assume ours
    return s;
}

}  // namespace

void Renderer::invalidate() {
    valid_ = false;
}

void Renderer::moveTo(std::string& out, int col, int row) {
    if (curRow_ == row && curCol_ == col) return;
    // The cheapest of: absolute, forward on the row, CR (+ forward), CR LF (+ forward).
    int best = cupCost(col, row);
    int how = 0;
    if (curRow_ == row && curCol_ != kUnknown && col > curCol_ &&
        forwardCost(col - curCol_) < best) {
        best = forwardCost(col - curCol_);
        how = 1;
    }
    const int afterCr = col == 0 ? 0 : forwardCost(col);
    if (curRow_ == row && 1 + afterCr < best) {
        best = 1 + afterCr;
        how = 2;
    }
    // LF goes down a row; from the region's bottom row it would scroll instead.
    if (curRow_ != kUnknown && row == curRow_ + 1 && curRow_ < visRows_ - 1 && 2 + afterCr < best) {
        best = 2 + afterCr;
        how = 3;
    }
    switch (how) {
        case 0:
            appendCup(out, col, row);
            break;
        case 1:
            appendForward(out, col - curCol_);
            break;
        case 2:
        case 3:
            out += how == 2 ? "\r" : "\r\n";
            if (col != 0) appendForward(out, col);
            break;
    }
    curCol_ = col;
    curRow_ = row;
}

void Renderer::pen(std::string& out, Cell cell) {
    const uint8_t attr = cell.attr;
    const bool blank = blankGlyph(cell.ch);
    const int fg = attr & kFgMask;
    const int bg = (attr & kBgMask) >> kBgShift;
    const int blink = attr >> kBlinkShift;
    const bool setBlink = !blank && blink != blink_;
    const bool setFg = !blank && fg != fg_;
    const bool setBg = cell.ch != kFullBlock && bg != bg_;
    if (!setBlink && !setFg && !setBg) return;
    ++pensSet_;
    const ColourTable& c = colours();
    out += "\x1b[";
    bool more = false;
    if (setBlink) {
        out += blink ? "5" : "25";  // SGR 5 blink / SGR 25 steady
        blink_ = blink;
        more = true;
    }
    if (setFg) {
        if (more) out += ';';
        out += c.fg[fg];
        fg_ = fg;
        more = true;
    }
    if (setBg) {
        if (more) out += ';';
        out += c.bg[bg];
        bg_ = bg;
    }
    out += 'm';
}

void Renderer::setUp(std::string& out, WindowSize size) {
    size_ = size;
    termCols_ = size.cols;
    if (fullSize(size)) {
        visCols_ = kCols;
        visRows_ = kRows;
        top_ = 0;
    } else {
        if (!askedToGrow_) {
            out += "\x1b[8;50;80t";  // XTWINOPS 8: resize the text area to 50 rows, 80 columns
            askedToGrow_ = true;
        }
        visCols_ = std::min(size.cols, kCols);
        visRows_ = size.rows >= 2 ? size.rows - 1 : size.rows;  // the last row holds the notice
        visRows_ = std::min(visRows_, kRows);
    }
    out += "\x1b[?7l";  // DECAWM off: we position every cell ourselves
    if (visRows_ >= 2) {
        out += "\x1b[1;";  // DECSTBM: scrolls stay inside the rows we show
        appendInt(out, visRows_);
        out += 'r';
    } else {
        out += "\x1b[r";
    }
    out += "\x1b[?25l";  // no cursor while the picture is drawn
    cursorVisible_ = 0;
    out += "\x1b[0;";  // a known pen: light grey on black, no blink
    out += colours().fg[kDefaultAttr & kFgMask];
    out += ';';
    out += colours().bg[0];
    out += 'm';
    fg_ = kDefaultAttr & kFgMask;
    bg_ = 0;
    blink_ = 0;
    out += "\x1b[H\x1b[2J";  // home, clear in the pen's background
    curCol_ = 0;
    curRow_ = 0;
    shown_.fill(Cell{' ', kDefaultAttr});
    if (!fullSize(size) && size.rows >= 2) {
        char notice[64];
        int n =
            std::snprintf(notice, sizeof notice, " Please make this window 80x50 (it is %dx%d) ",
                          size.cols, size.rows);
        n = std::min(n, size.cols);
        moveTo(out, 0, size.rows - 1);
        pen(out, Cell{'x', kNoticeAttr});
        out.append(notice, static_cast<size_t>(std::max(n, 0)));
        curCol_ = kUnknown;
    }
    valid_ = true;
    drawn_ = true;
}

void Renderer::scroll(std::string& out, const Screen& screen, int lines) {
    // The terminal fills the rows it scrolls in with the pen's background: take the one the
    // emulated screen filled its bottom row with.
    const Cell fill = screen.at(kCols - 1, kRows - 1);
    pen(out, Cell{' ', fill.attr});
    if (curRow_ != visRows_ - 1) moveTo(out, 0, visRows_ - 1);
    out.append(static_cast<size_t>(lines), '\n');
    curCol_ = kUnknown;  // LF may or may not return the carriage (the tty's ONLCR)
    const int first = top_;
    const int last = top_ + visRows_;  // one past the last emulated row shown
    Cell* rows = shown_.data();
    std::memmove(rows + first * kCols, rows + (first + lines) * kCols,
                 static_cast<size_t>((last - first - lines) * kCols) * sizeof(Cell));
    std::fill(rows + (last - lines) * kCols, rows + last * kCols,
              Cell{' ', static_cast<uint8_t>(bg_ << kBgShift)});
}

bool Renderer::penFits(Cell c) const {
    const bool fgOk =
        blankGlyph(c.ch) || ((c.attr & kFgMask) == fg_ && (c.attr >> kBlinkShift) == blink_);
    const bool bgOk = c.ch == kFullBlock || ((c.attr & kBgMask) >> kBgShift) == bg_;
    return fgOk && bgOk;
}

void Renderer::drawCells(std::string& out, const Cell* want, Cell* have, int termRow, int end,
                         bool swept) {
    const GlyphTable& g = glyphs();
    bool todo[kCols];
    int left = 0;
    for (int c = 0; c < end; ++c) {
        todo[c] = !looksSame(want[c], have[c]);
        if (!todo[c]) have[c] = want[c];
        left += todo[c];
    }
    for (int first = 0; left > 0;) {
        while (!todo[first])
            ++first;
        if (swept) pen(out, want[first]);
        for (int c = first; c < end; ++c) {
            if (!todo[c] || (swept && !penFits(want[c]))) continue;
            if (curRow_ == termRow && curCol_ != kUnknown && curCol_ < c) {
                // A short gap of cells the pen draws as they are costs less sent again than
                // moved over.
                int cost = 0;
                bool fill = true;
                for (int k = curCol_; k < c && fill; ++k) {
                    fill = !todo[k] && penFits(want[k]);
                    cost += g.g[want[k].ch].len;
                }
                if (fill && cost <= forwardCost(c - curCol_)) {
                    for (int k = curCol_; k < c; ++k)
                        out.append(g.g[want[k].ch].bytes, g.g[want[k].ch].len);
                    curCol_ = c;
                }
            }
            moveTo(out, c, termRow);
            pen(out, want[c]);
            out.append(g.g[want[c].ch].bytes, g.g[want[c].ch].len);
            have[c] = want[c];
            todo[c] = false;
            --left;
            // Without autowrap the cursor stays in the terminal's last column.
            if (c + 1 < termCols_) curCol_ = c + 1;
        }
    }
}

void Renderer::finishTail(std::string& out, const Cell* want, Cell* have, int termRow, int tail) {
    if (tail >= visCols_) return;
    const Cell last = want[visCols_ - 1];
    moveTo(out, tail, termRow);
    pen(out, Cell{' ', last.attr});
    out += "\x1b[K";  // EL - erase to the end of the row
    std::copy(want + tail, want + visCols_, have + tail);
}

void Renderer::drawRow(std::string& out, const Screen& screen, int row) {
    const Cell* want = &screen.cells()[static_cast<size_t>(row) * kCols];
    Cell* have = &shown_[static_cast<size_t>(row) * kCols];
    if (std::memcmp(want, have, sizeof(Cell) * static_cast<size_t>(visCols_)) == 0) return;
    const int termRow = row - top_;
    // A row that ends in blanks of one background, many of them to be drawn, has that tail
    // erased instead (EL fills with the pen's background) - only where the row ends at the
    // terminal's edge, or the erase would paint beyond the picture.
    int tail = visCols_;
    const Cell last = want[visCols_ - 1];
    if (termCols_ == visCols_ && blankGlyph(last.ch)) {
        int from = visCols_ - 1;
        while (from > 0 && blankGlyph(want[from - 1].ch) &&
               ((want[from - 1].attr ^ last.attr) & kBgMask) == 0)
            --from;
        int toDraw = 0;
        for (int c = from; c < visCols_; ++c)
            toDraw += !looksSame(want[c], have[c]);
        if (toDraw >= kEraseWorth) tail = from;
    }
    // Two orders, the shorter sent: along the row, or one sweep per pen so that a colour that
    // comes back later in the row is set once.
    Cell before[kCols];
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

void Renderer::placeCursor(std::string& out, const Screen& screen) {
    if (screen.shape == CursorShape::Hidden) {
        if (cursorVisible_ != 0) out += "\x1b[?25l";
        cursorVisible_ = 0;
        return;
    }
    moveTo(out, std::min(screen.col(), visCols_ - 1), screen.row() - top_);
    const int shape = screen.shape == CursorShape::Solid ? 1 : 3;  // DECSCUSR block / underline
    if (cursorShape_ != shape) {
        out += shape == 1 ? "\x1b[1 q" : "\x1b[3 q";
        cursorShape_ = shape;
    }
    if (cursorVisible_ != 1) out += "\x1b[?25h";
    cursorVisible_ = 1;
}

std::string Renderer::update(const Screen& screen, WindowSize size) {
    std::string out;
    size = known(size);
    if (valid_ && (size.cols != size_.cols || size.rows != size_.rows)) valid_ = false;

    // A small window shows the rows around the cursor; moving that view draws it all again.
    int top = 0;
    if (!fullSize(size)) {
        const int rows = size.rows >= 2 ? std::min(size.rows - 1, kRows) : size.rows;
        top = valid_ ? top_ : 0;
        if (screen.row() < top) top = screen.row();
        if (screen.row() >= top + rows) top = screen.row() - rows + 1;
        top = std::clamp(top, 0, kRows - rows);
    }

    const uint64_t scrolls = screen.scrolls() - scrollsSeen_;
    scrollsSeen_ = screen.scrolls();
    if (!valid_ || top != top_) {
        out.reserve(kCols * kRows * 4);
        setUp(out, size);
        top_ = top;
    } else if (scrolls > 0 && scrolls < static_cast<uint64_t>(visRows_) && visRows_ >= 2) {
        scroll(out, screen, static_cast<int>(scrolls));
    }

    for (int r = top_; r < top_ + visRows_; ++r)
        drawRow(out, screen, r);

    const uint64_t bells = screen.bells() - bellsSeen_;
    bellsSeen_ = screen.bells();
    out.append(static_cast<size_t>(std::min<uint64_t>(bells, kMaxBellsPerUpdate)), '\a');

    placeCursor(out, screen);
    return out;
}

std::string Renderer::leave(const Screen& screen) {
    std::string out = "\x1b[0m\x1b[r\x1b[?7h";  // SGR 0, the whole terminal scrolls, autowrap on
    out += "\x1b[0 q\x1b[?25h";                 // the terminal's own cursor, shown
    if (drawn_) {
        // The prompt goes on the row after the last one with anything to see.
        int last = -1;
        for (int r = kRows - 1; r >= 0 && last < 0; --r) {
            for (int c = 0; c < kCols; ++c) {
                const Cell cell = screen.at(c, r);
                if (!blankGlyph(cell.ch) || (cell.attr & kBgMask) != 0) {
                    last = r;
                    break;
                }
            }
        }
        const int lastTermRow = size_.rows - 1;
        if (!fullSize(size_) && size_.rows >= 2) {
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
    curCol_ = curRow_ = kUnknown;
    fg_ = bg_ = blink_ = kUnknown;
    cursorVisible_ = 1;
    cursorShape_ = kUnknown;
    return out;
}

}  // namespace console
