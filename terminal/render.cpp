// The renderer: the bytes that bring a terminal from what it shows to the emulated screen, one
// string per update, in one of four output profiles. It never writes, reads, or asks the terminal
// anything. One diff of the screen; each profile is a table of spellings (Spelling, below).
//
// Everything it ever sends (fuzz/hoststream.h and tests/e2e/pty_harness.cpp check host streams
// against these lists).
//
// truecolor - xterm, VTE, kitty, WezTerm, Windows Terminal, foot (the default):
//   UTF-8 of the 256 CP437 glyphs   00h and FFh as a space, the control bytes as their pictures
//   CR, CR LF                       to column 1 / the next row (LF never from the region's bottom)
//   LF on the region's bottom row   scrolls the region (how an emulated scroll is sent)
//   BEL                             a bell, at most kMaxBellsPerUpdate per update
//   CSI r ; c H  (CUP)              cursor position (CSI H, CSI r H for column 1)
//   CSI n C      (CUF)              cursor forward
//   CSI 2 J      (ED)               clear: at set-up, and when the whole screen was cleared
//   CSI K        (EL)               erase a row's blank end in the pen's background
//   CSI 2 K      (EL)               clear the notice row, at leave from a small window
//   CSI ... m    (SGR)              0, 5, 25, 38;2;r;g;b and 48;2;r;g;b with the VGA palette
//   CSI 1 ; n r / CSI r (DECSTBM)   scroll region: the rows shown / the whole terminal
//   CSI ? 7 l / CSI ? 7 h (DECAWM)  autowrap off while drawing / on again at leave
//   CSI ? 25 l / CSI ? 25 h         cursor hidden / shown
//   CSI 0 / 1 / 3 SP q (DECSCUSR)   cursor shape: the terminal's default / block / underline
//   CSI 8 ; 50 ; 80 t               asks a small window to grow to 80x50, once (XTWINOPS: xterm,
//                                   and IcyTerm among the BBS clients)
//
// 256 - tmux without its RGB feature, Apple's Terminal, screen: as truecolor, but the colours
//   CSI ... m    (SGR)              0, 5, 25, 38;5;n and 48;5;n, n from kXterm256: the entry of
//                                   xterm's 256-colour table (the 6x6x6 cube 16-231 of levels 0,
//                                   95, 135, 175, 215, 255 and the grey ramp 232-255 of 8 + 10k)
//                                   nearest to the VGA colour by Euclidean distance in RGB; the
//                                   entries 0-15 are left out, terminals theme them
//
// 16 - the Linux console (whose default palette is the VGA's: exact there), terminals set to 16
//   colours, a browser terminal themed with the VGA palette: as truecolor, but
//   CSI ... m    (SGR)              0, 5, 25, 22, 30-37 and 90-97 (foreground), 40-47
//                                   (background), the VGA colour order mapped to ANSI order by
//                                   kPcToAnsi. The Linux console takes 90-97 as bold plus the
//                                   colour and keeps the bold for a later 30-37, so a dark
//                                   foreground after a bright one is sent as 22;3n (22 is "normal
//                                   intensity"; xterm-like terminals take it as "not bold")
//   no DECSCUSR                     the Linux console (before its parser learned intermediates)
//                                   reads CSI n SP q as CSI n and prints the q: its own underline
//                                   cursor stays
//
// cp437 - BBS clients (SyncTERM, NetRunner, mTelnet, IcyTerm, fTelnet): only what CTerm's
//   documentation (SyncTERM's terminal) lists and the ANSI.SYS the clients emulate honours:
//   raw CP437 bytes, one a cell     20h-7Eh, 80h-FEh and the control-byte glyphs 01h-06h, 0Bh,
//                                   0Eh-1Ah, 1Ch-1Fh as themselves: CTerm acts only on NUL (in
//                                   its doorway mode), BEL, BS, HT, LF, CR and ESC and draws every
//                                   other byte; IcyTerm also acts on FF (clears) and DEL (deletes)
//                                   and resets its colours on NUL and FFh. So 00h and FFh go as a
//                                   space, and the bytes some client acts on as the nearest
//                                   picture it draws (kCp437Stand, cp437ByteFor):
//                                   07h bullet -> F9h small bullet, 08h inverse bullet -> DBh
//                                   block, 09h circle -> 'o', 0Ah inverse circle -> DBh block,
//                                   0Ch female sign -> '+', 0Dh note -> 0Eh double note, 1Bh left
//                                   arrow -> '<', 7Fh house -> '^'
//   CR, CR LF                       as truecolor
//   LF on the terminal's bottom row scrolls the whole screen: sent only where the picture fills
//                                   the terminal (there is no scroll region)
//   BEL                             as truecolor
//   CSI r ; c H, CSI n C            as truecolor
//   CSI 2 J, CSI K, CSI 2 K         as truecolor
//   CSI ... m    (SGR)              0, 1, 5, 30-37, 40-47 as the ANSI-BBS world writes them:
//                                   bright foreground by bold (1), blink by 5, and bold and blink
//                                   turned off only by 0 (light grey on black, no blink) followed
//                                   by whatever the cell needs
//   CSI ? 7 l / CSI ? 7 h           autowrap off while drawing / on at leave (CTerm; ANSI.SYS
//                                   reads it as its =7)
//   CSI ? 25 l / CSI ? 25 h         cursor hidden / shown (CTerm)
//   CSI 1 / 3 SP q (DECSCUSR)       cursor shape, block / underline (CTerm's blinking block and
//                                   underline); 3, the PC's own cursor, at leave
//   CSI 8 ; 50 ; 80 t               asks a small window to grow to 80x50, once: IcyTerm
//                                   switches to 80x50, CTerm drops the sequence silently (its
//                                   rule for what it does not handle); sent before the clear of
//                                   the set-up, so a client that printed its final byte loses it
//   no DECSTBM, no CSI r            (CTerm has it; not every client of that world does)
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

// Each VGA colour's nearest entry of xterm's 256-colour table (entries 16-255, Euclidean distance
// in RGB; tests/e2e/test_render.cpp works the nearest out again from the table's definition).
constexpr uint8_t kXterm256[16] = {16,  19, 34, 37, 124, 127, 130, 248,
                                   240, 63, 83, 87, 203, 207, 227, 231};

// ANSI colour number (30 + n, 40 + n) of each of the PC's eight colours: PC 1 is blue, ANSI 4.
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The bytes a BBS client acts on instead of drawing, and the nearest picture sent for each.
struct Stand {
    uint8_t glyph, sent;
};
constexpr Stand kCp437Stand[] = {
    {0x00, ' '}, {0x07, 0xF9}, {0x08, 0xDB}, {0x09, 'o'}, {0x0A, 0xDB},
    {0x0C, '+'}, {0x0D, 0x0E}, {0x1B, '<'},  {0x7F, '^'}, {0xFF, ' '},
};

constexpr uint8_t kFgMask = 0x0F;      // attribute bits 0-3: foreground
constexpr uint8_t kBgMask = 0x70;      // attribute bits 4-6: background
constexpr int kBgShift = 4;            // ... counted from this bit
constexpr int kBlinkShift = 7;         // attribute bit 7: blink
constexpr int kBright = 8;             // foregrounds from this one on are the bright eight
constexpr int kColours = 16;           // foreground colours
constexpr int kBackgrounds = 8;        // background colours
constexpr uint8_t kNoticeAttr = 0x4F;  // the small-window notice: white on red
constexpr int kMaxBellsPerUpdate = 3;  // a burst of bells is cut to this many
constexpr int kMaxGlyphBytes = 3;      // every CP437 glyph is in the BMP
constexpr int kPensWorthSweeping = 3;  // pens set along a row before the sweeps are tried
constexpr int kEraseWorth = 4;         // blanks to draw at the end of a row that an erase replaces
constexpr int kClearWorth = 8;         // cells to draw that a clear of the screen must save

// The terminal's rows and columns are numbered from 1 in its sequences.
constexpr int kOneBased = 1;

// The bytes of one glyph as a profile sends it.
struct GlyphBytes {
    char bytes[kMaxGlyphBytes + 1];
    uint8_t len;
};

}  // namespace

// A profile's spellings: of every glyph, of every colour as SGR parameters, and which of the
// optional sequences it may send.
struct Spelling {
    GlyphBytes glyph[256];
    std::string fg[kColours];
    std::string bg[kBackgrounds];
    std::string startPen;    // SGR parameters of light grey on black, steady, at set-up
    bool scrollRegion;       // DECSTBM may be sent
    bool cursorShapes;       // DECSCUSR may be sent
    const char* leaveShape;  // DECSCUSR parameter at leave
    bool normalBeforeDark;   // SGR 22 before a dark foreground that follows a bright one
    bool bbsPen;             // bright by SGR 1; bold and blink go off only by SGR 0
};

namespace {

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

Spelling* makeSpelling(Profile p) {
    auto* s = new Spelling{};
    for (int b = 0; b < 256; ++b) {
        GlyphBytes& g = s->glyph[b];
        if (p == Profile::Cp437) {
            g.bytes[0] = static_cast<char>(cp437ByteFor(static_cast<uint8_t>(b)));
            g.len = 1;
        } else {
            char buf[8];
            const int n = encodeUtf8(glyphFor(static_cast<uint8_t>(b)), buf);
            std::memcpy(g.bytes, buf, static_cast<size_t>(n));
            g.len = static_cast<uint8_t>(n);
        }
    }
    for (int i = 0; i < kColours; ++i) {
        std::string& f = s->fg[i];
        switch (p) {
            case Profile::Truecolor:
                f = "38;2;";
                appendInt(f, kVgaPalette[i][0]);
                f += ';';
                appendInt(f, kVgaPalette[i][1]);
                f += ';';
                appendInt(f, kVgaPalette[i][2]);
                break;
            case Profile::Xterm256:
                f = "38;5;";
                appendInt(f, kXterm256[i]);
                break;
            case Profile::Ansi16:
                appendInt(f, (i < kBright ? 30 : 90) + kPcToAnsi[i % kBright]);
                break;
            case Profile::Cp437:  // the bright half by bold, set apart
                appendInt(f, 30 + kPcToAnsi[i % kBright]);
                break;
        }
        if (i < kBackgrounds) {
            std::string& b = s->bg[i];
            switch (p) {
                case Profile::Truecolor:
                    b = "48" + f.substr(2);
                    break;
                case Profile::Xterm256:
                    b = "48;5;";
                    appendInt(b, kXterm256[i]);
                    break;
                case Profile::Ansi16:
                case Profile::Cp437:
                    appendInt(b, 40 + kPcToAnsi[i]);
                    break;
            }
        }
    }
    const bool bbs = p == Profile::Cp437;
    s->startPen = bbs ? "0" : "0;" + s->fg[kDefaultAttr & kFgMask] + ";" + s->bg[0];
    s->scrollRegion = !bbs;
    s->cursorShapes = p != Profile::Ansi16;
    s->leaveShape = bbs ? "3" : "0";
    s->normalBeforeDark = p == Profile::Ansi16;
    s->bbsPen = bbs;
    return s;
}

const Spelling& spelling(Profile p) {
    // Never destroyed: the farewell at exit still draws with them.
    static const Spelling* const tables[] = {
        makeSpelling(Profile::Truecolor), makeSpelling(Profile::Xterm256),
        makeSpelling(Profile::Ansi16), makeSpelling(Profile::Cp437)};
    return *tables[static_cast<int>(p)];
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

// The first row or column of a view of `shown` out of `total` that holds `at`, moving the view
// from `from` as little as it takes.
int follow(int from, int at, int shown, int total) {
    if (at < from) from = at;
    if (at >= from + shown) from = at - shown + 1;
    return std::clamp(from, 0, total - shown);
}

}  // namespace

const char* profileName(Profile p) {
    switch (p) {
        case Profile::Truecolor:
            return "truecolor";
        case Profile::Xterm256:
            return "256";
        case Profile::Ansi16:
            return "16";
        case Profile::Cp437:
            return "cp437";
    }
    return "truecolor";
}

std::optional<Profile> profileNamed(std::string_view name) {
    for (Profile p : kProfiles)
        if (name == profileName(p)) return p;
    return std::nullopt;
}

int xterm256For(int vgaColour) {
    return kXterm256[vgaColour & kFgMask];
}

uint8_t cp437ByteFor(uint8_t glyph) {
    for (const Stand& s : kCp437Stand)
        if (s.glyph == glyph) return s.sent;
    return glyph;
}

Renderer::Renderer(Profile profile) : profile_(profile), spell_(&spelling(profile)) {}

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
    if (spell_->bbsPen) return bbsPen(out, fg, bg, blink, !blank, cell.ch != kFullBlock);
    const Spelling& c = *spell_;
    out += "\x1b[";
    bool more = false;
    if (setBlink) {
        out += blink ? "5" : "25";  // SGR 5 blink / SGR 25 steady
        blink_ = blink;
        more = true;
    }
    if (setFg) {
        if (more) out += ';';
        if (c.normalBeforeDark && fg < kBright && fg_ >= kBright) out += "22;";  // not bold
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

// The pen as the ANSI-BBS world writes it: the bright foreground is bold, and bold and blink go
// off only with everything else (SGR 0: light grey on black, steady).
void Renderer::bbsPen(std::string& out, int fg, int bg, int blink, bool showsFg, bool showsBg) {
    out += "\x1b[";
    bool more = false;
    auto param = [&](const std::string& p) {
        if (more) out += ';';
        out += p;
        more = true;
    };
    if (showsFg && ((fg_ >= kBright && fg < kBright) || (blink_ == 1 && !blink))) {
        param("0");
        fg_ = kDefaultAttr & kFgMask;
        bg_ = 0;
        blink_ = 0;
    }
    // What the cell shows and the terminal's pen does not (after a reset, all of it again).
    const bool setBlink = showsFg && blink != blink_;
    const bool setFg = showsFg && fg != fg_;
    const bool setBg = showsBg && bg != bg_;
    if (setBlink) {
        param("5");
        blink_ = blink;
    }
    if (setFg) {
        if (fg >= kBright && fg_ < kBright) param("1");
        if (fg_ < 0 || (fg % kBright) != (fg_ % kBright)) param(spell_->fg[fg]);
        fg_ = fg;
    }
    if (setBg) {
        param(spell_->bg[bg]);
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
        left_ = 0;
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
    if (spell_->scrollRegion) {
        if (visRows_ >= 2) {
            out += "\x1b[1;";  // DECSTBM: scrolls stay inside the rows we show
            appendInt(out, visRows_);
            out += 'r';
        } else {
            out += "\x1b[r";
        }
    }
    out += "\x1b[?25l";  // no cursor while the picture is drawn
    cursorVisible_ = 0;
    out += "\x1b[";  // a known pen: light grey on black, no blink
    out += spell_->startPen;
    out += 'm';
    fg_ = kDefaultAttr & kFgMask;
    bg_ = 0;
    blink_ = 0;
    out += "\x1b[H\x1b[2J";  // home, clear in the pen's background
    curCol_ = 0;
    curRow_ = 0;
    shown_.fill(Cell{' ', kDefaultAttr});
    drawnStamp_.fill(0);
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
    drawnStamp_.fill(0);  // every row moved: each is compared again
}

bool Renderer::penFits(Cell c) const {
    const bool fgOk =
        blankGlyph(c.ch) || ((c.attr & kFgMask) == fg_ && (c.attr >> kBlinkShift) == blink_);
    const bool bgOk = c.ch == kFullBlock || ((c.attr & kBgMask) >> kBgShift) == bg_;
    return fgOk && bgOk;
}

void Renderer::drawCells(std::string& out, const Cell* want, Cell* have, int termRow, int end,
                         bool swept) {
    const GlyphBytes* g = spell_->glyph;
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
                    cost += g[want[k].ch].len;
                }
                if (fill && cost <= forwardCost(c - curCol_)) {
                    for (int k = curCol_; k < c; ++k)
                        out.append(g[want[k].ch].bytes, g[want[k].ch].len);
                    curCol_ = c;
                }
            }
            moveTo(out, c, termRow);
            pen(out, want[c]);
            out.append(g[want[c].ch].bytes, g[want[c].ch].len);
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

void Renderer::clearIfWorth(std::string& out, const Screen& screen) {
    // Only a whole picture shown on a terminal of its own size: a clear reaches every row and
    // column of the terminal, the notice row of a small window and whatever lies beyond 80x50.
    if (visRows_ != kRows || visCols_ != kCols) return;
    const uint8_t bg = screen.lastClearAttr() & kBgMask;
    if (bg != 0 && (size_.cols != kCols || size_.rows != kRows)) return;
    // Worth it where fewer cells are left to draw on the cleared terminal than on what it shows
    // (a picture drawn anew, not the same picture again).
    const Cell blank{' ', bg};
    int fromShown = 0;
    int fromBlank = 0;
    const Cell* want = screen.cells().data();
    for (int i = 0; i < kCols * kRows; ++i) {
        fromShown += !looksSame(want[i], shown_[i]);
        fromBlank += !looksSame(want[i], blank);
    }
    if (fromBlank + kClearWorth >= fromShown) return;
    // ED 2 clears in the pen's background; BBS clients home the cursor as well, xterm keeps it.
    pen(out, blank);
    out += "\x1b[2J";
    curCol_ = curRow_ = kUnknown;
    shown_.fill(blank);
    drawnStamp_.fill(0);
}

void Renderer::drawRow(std::string& out, const Screen& screen, int row) {
    const uint64_t stamp = screen.rowStamp(row);
    if (drawnStamp_[row] == stamp) return;  // unchanged since it was drawn
    drawChangedRow(out, screen, row);
    drawnStamp_[row] = stamp;
}

void Renderer::drawChangedRow(std::string& out, const Screen& screen, int row) {
    const size_t at = static_cast<size_t>(row) * kCols + static_cast<size_t>(left_);
    const Cell* want = &screen.cells()[at];
    Cell* have = &shown_[at];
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
    moveTo(out, std::clamp(screen.col() - left_, 0, visCols_ - 1), screen.row() - top_);
    const int shape = screen.shape == CursorShape::Solid ? 1 : 3;  // DECSCUSR block / underline
    if (cursorShape_ != shape && spell_->cursorShapes) {
        out += shape == 1 ? "\x1b[1 q" : "\x1b[3 q";
        cursorShape_ = shape;
    }
    if (cursorVisible_ != 1) out += "\x1b[?25h";
    cursorVisible_ = 1;
}

std::string Renderer::update(const Screen& screen, WindowSize size, bool ring) {
    std::string out;
    size = known(size);
    if (valid_ && (size.cols != size_.cols || size.rows != size_.rows)) valid_ = false;

    // A small window shows the rows and columns around the cursor; moving that view draws it all
    // again.
    int top = 0;
    int left = 0;
    if (!fullSize(size)) {
        const int rows = size.rows >= 2 ? std::min(size.rows - 1, kRows) : size.rows;
        const int cols = std::min(size.cols, kCols);
        top = follow(valid_ ? top_ : 0, screen.row(), rows, kRows);
        left = follow(valid_ ? left_ : 0, screen.col(), cols, kCols);
    }

    const uint64_t scrolls = screen.scrolls() - scrollsSeen_;
    scrollsSeen_ = screen.scrolls();
    const bool cleared = screen.clears() != clearsSeen_;  // since the last update
    clearsSeen_ = screen.clears();
    // Without a scroll region, a line feed scrolls only a picture that fills the terminal.
    const bool canScroll = visRows_ >= 2 && (spell_->scrollRegion || visRows_ == size.rows);
    if (!valid_ || top != top_ || left != left_) {
        out.reserve(kCols * kRows * 4);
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

std::string Renderer::leave(const Screen& screen) {
    std::string out = "\x1b[0m";                // SGR 0
    if (spell_->scrollRegion) out += "\x1b[r";  // the whole terminal scrolls
    out += "\x1b[?7h";                          // autowrap on
    if (spell_->cursorShapes) {
        out += "\x1b[";  // the terminal's own cursor
        out += spell_->leaveShape;
        out += " q";
    }
    out += "\x1b[?25h";  // shown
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
