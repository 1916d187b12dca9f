// Draws the group's pictures (the introduction's layers, the role menu, the four forms) on 80x50
// canvases of CP437 cells and writes them as .ans sources with a SAUCE record. It knows the
// program's places only to keep them blank; where a picture stands in the file is the layout's.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int W = 80;
constexpr int H = 50;

// The sixteen colours of the PC's text mode, in its own order.
// clang-format off
enum Colour : uint8_t {
    BLK, BLU, GRN, CYN, RED, MAG, BRN, LGR, DGR, LBL, LGN, LCY, LRD, LMG, YEL, WHT
};
// clang-format on

// The CP437 glyphs the drawings are made of.
enum Glyph : uint8_t {
    SH1 = 0xB0,  // light shade
    SH2 = 0xB1,  // medium shade
    SH3 = 0xB2,  // dark shade
    FUL = 0xDB,  // full block
    LOW = 0xDC,  // lower half
    LFT = 0xDD,  // left half
    RGT = 0xDE,  // right half
    UPP = 0xDF,  // upper half
    HLN = 0xC4,  // horizontal line
    VLN = 0xB3,  // vertical line
    SQR = 0xFE,  // small square
    DOT = 0xFA,  // middle dot
    BUL = 0xF9,  // bullet
};

constexpr uint8_t attr(uint8_t fg, uint8_t bg = BLK) {
    return uint8_t(fg | (bg << 4));
}

struct Cell {
    uint8_t ch = ' ';
    uint8_t at = attr(LGR);
    bool set = false;  // drawn by this picture (an unset cell shows what was there before)
};

struct Canvas {
    Cell c[H][W];
    // 1-based column and row, as the program counts.
    void put(int col, int row, uint8_t ch, uint8_t at) {
        if (col >= 1 && col <= W && row >= 1 && row <= H) c[row - 1][col - 1] = {ch, at, true};
    }
    void text(int col, int row, const std::string& s, uint8_t at) {
        for (size_t i = 0; i < s.size(); ++i)
            put(col + int(i), row, uint8_t(s[i]), at);
    }
    void hline(int c0, int c1, int row, uint8_t ch, uint8_t at) {
        for (int x = c0; x <= c1; ++x)
            put(x, row, ch, at);
    }
    const Cell& at(int col, int row) const { return c[row - 1][col - 1]; }
    Cell& ref(int col, int row) { return c[row - 1][col - 1]; }
    // Another canvas's drawn cells laid over this one.
    void over(const Canvas& o) {
        for (int r = 1; r <= H; ++r)
            for (int x = 1; x <= W; ++x)
                if (o.at(x, r).set) ref(x, r) = o.at(x, r);
    }
};

// ---- encoding ----------------------------------------------------------------------------

// ANSI colour numbers 30+n/40+n for the PC colours 0-7 (ANSI orders red before blue).
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The SGR that takes standard output from colour `from` to `to`; a space shows no foreground.
std::string sgr(uint8_t from, uint8_t to, bool spaceOnly) {
    if (spaceOnly) to = uint8_t((to & 0xF0) | (from & 0x0F));
    if (from == to) return "";
    std::string p;
    bool reset = ((from & 0x08) && !(to & 0x08)) || ((from & 0x80) && !(to & 0x80));
    uint8_t cur = from;
    if (reset) {
        p = "0";
        cur = 0x07;
    }
    auto add = [&](const std::string& s) { p += (p.empty() ? "" : ";") + s; };
    if ((to & 0x08) && !(cur & 0x08)) add("1");
    if ((to & 0x07) != (cur & 0x07)) add(std::to_string(30 + kPcToAnsi[to & 7]));
    if ((to & 0x70) != (cur & 0x70)) add(std::to_string(40 + kPcToAnsi[(to >> 4) & 7]));
    return "\x1b[" + p + "m";
}

std::string at(int col, int row) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

// One cell written at the cursor, the colour tracked in `cur`.
void emit(std::string& s, const Cell& e, uint8_t& cur) {
    s += sgr(cur, e.at, e.ch == ' ');
    if (e.ch != ' ')
        cur = e.at;
    else
        cur = uint8_t((e.at & 0xF0) | (cur & 0x0F));
    s += char(e.ch);
}

// The drawn cells of rows from..to, as an editor saves them: row after row, CR LF at each row's
// end (none where a row's last cell is column 80: the PC wraps at once), cursor-forward over
// cells the picture leaves alone (or spaces, on a `cleared` screen), a cursor position over rows
// it leaves alone. Row 50 never gets a line end and its last cell is never written: either would
// scroll the screen.
std::string rows(const Canvas& k, int from, int to, uint8_t& cur, bool cleared = false) {
    auto drawn = [&](int r) {
        for (int x = 1; x <= W; ++x)
            if (k.at(x, r).set) return true;
        return false;
    };
    std::string s;
    int cursorRow = 0;  // the row the cursor stands at the start of (0: unknown)
    for (int r = from; r <= to; ++r) {
        if (!drawn(r)) continue;
        if (cursorRow != r) s += at(1, r);
        int end = W;
        while (end >= 1 && !k.at(end, r).set)
            --end;
        if (r == H && end == W) end = W - 1;
        int x = 1;
        while (x <= end) {
            if (!k.at(x, r).set) {
                int run = 0;
                while (x + run <= end && !k.at(x + run, r).set)
                    ++run;
                if (cleared && run < 4 && (cur & 0x70) == 0) {
                    // on a cleared screen a short gap is cheaper as spaces
                    s.append(size_t(run), ' ');
                } else {
                    s += "\x1b[" + (run > 1 ? std::to_string(run) : std::string()) + "C";
                }
                x += run;
                continue;
            }
            emit(s, k.at(x, r), cur);
            ++x;
        }
        if (end < W && r < H) s += "\n";
        cursorRow = r + 1;
    }
    return s;
}

// A picture's beginning: the standard output reset, the screen cleared, the line wrap on.
std::string opening() {
    return "\x1b[0m\x1b[2J\x1b[7h";
}

// A layer's beginning: drawn over what is on the screen, from the top-left corner.
std::string layerOpening() {
    return "\x1b[0m\x1b[H";
}

// A SAUCE record: who drew it, what it is (80x50 ANSi) and the font it is drawn for.
std::string sauce(const std::string& title, long size) {
    std::string s = "\x1a";
    std::string r = "SAUCE00";
    auto field = [&](std::string v, size_t n) {
        v.resize(n, ' ');
        r += v;
    };
    field(title, 35);
    field("vh", 20);
    field("ulvo", 20);
    field("19960626", 8);
    for (int i = 0; i < 4; ++i)
        r += char((size >> (8 * i)) & 0xFF);
    r += char(1);  // character data
    r += char(1);  // ANSi
    r += char(80);
    r += char(0);
    r += char(50);
    r += char(0);
    r += std::string(4, '\0');
    r += char(0);                    // no comment lines
    r += char(0x02);                 // flags: 8-pixel letter spacing, blinking (not iCE) colours
    std::string font = "IBM VGA50";  // the VGA's 8x8 font of the 80x50 text mode
    font.resize(22, '\0');
    r += font;
    return s + r;
}

// ---- cells from two colours ----------------------------------------------------------------

// The bright colours' darker halves: a background can be only one of colours 0-7.
uint8_t darker(int c) {
    return uint8_t(c >= 8 ? (c == DGR ? BLK : c - 8) : c);
}

// A cell that shows colour `top` in its upper half and `bottom` in its lower half (-1: nothing).
// The PC's background takes only colours 0-7: where both halves are bright, the lower one is
// shown in its darker colour.
Cell halves(int top, int bottom) {
    if (top < 0 && bottom < 0) return {};
    if (top < 0) return {LOW, attr(uint8_t(bottom)), true};
    if (bottom < 0) return {UPP, attr(uint8_t(top)), true};
    if (top == bottom) return {FUL, attr(uint8_t(top)), true};
    if (bottom < 8) return {UPP, attr(uint8_t(top), uint8_t(bottom)), true};
    if (top < 8) return {LOW, attr(uint8_t(bottom), uint8_t(top)), true};
    return {UPP, attr(uint8_t(top), darker(bottom)), true};
}

// The colours of the hand-drawn pixel pictures, a letter each ('.' is nothing, 'k' black).
int pixColour(char c) {
    switch (c) {
        case 'k':
            return BLK;
        case 'B':
            return BLU;
        case 'G':
            return GRN;
        case 'C':
            return CYN;
        case 'R':
            return RED;
        case 'M':
            return MAG;
        case 'N':
            return BRN;
        case 'l':
            return LGR;
        case 'd':
            return DGR;
        case 'b':
            return LBL;
        case 'g':
            return LGN;
        case 'c':
            return LCY;
        case 'r':
            return LRD;
        case 'm':
            return LMG;
        case 'y':
            return YEL;
        case 'w':
            return WHT;
        default:
            return -1;
    }
}

// A pixel picture, two pixels to a cell (one above the other), at (col,row).
void pixels(Canvas& k, int col, int row, const std::vector<std::string>& pix) {
    for (size_t y = 0; y < pix.size(); y += 2) {
        for (size_t x = 0; x < pix[y].size(); ++x) {
            int t = pixColour(pix[y][x]);
            int b = y + 1 < pix.size() && x < pix[y + 1].size() ? pixColour(pix[y + 1][x]) : -1;
            if (t < 0 && b < 0) continue;
            Cell e = halves(t, b);
            k.put(col + int(x), row + int(y / 2), e.ch, e.at);
        }
    }
}

// ---- the logo ------------------------------------------------------------------------------

// The letters of "ulvo", drawn by hand as pixels: one column of a cell wide, half a cell high.
// '#' is the letter, '*' a place the light catches, '%' a fold in shadow, '.' nothing.
// Each letter stands at its column in the logo; the later ones lie over the earlier ones.
struct Letter {
    int col, row;  // where its top-left pixel stands in the logo (pixels)
    std::vector<std::string> pix;
};

// clang-format off
const std::vector<Letter> kBigLetters = {
    // u: two stems and a round foot, the right stem running on into a tail
    {0, 10, {
        "..####......####..",
        ".*#####....######.",
        "*######....#######",
        "*######....#######",
        "*######....#######",
        "*######....#######",
        "*######....#######",
        "*######....#######",
        "*######....#######",
        "*######....#######",
        "*######....#######",
        "*######....#######",
        "*######....#######",
        "*######....#######",
        "*######....#######",
        "*#######..########",
        "*#################",
        ".*################",
        ".#################",
        "..################",
        "...########%######",
        ".....#####..######",
        "............#####.",
        ".............###..",
    }},
    // l: a tall stem cut on a slant at the top, its foot kicked out to the right
    {20, 0, {
        "......##",
        "....*###",
        "..**####",
        ".*######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*#######",
        "*########",
        "*#########",
        "*##########",
        ".##########",
        "..######%%",
        "...#####",
        ".....##.",
    }},
    // v: two arms that lean in to a rounded point
    {31, 10, {
        ".#####........#####.",
        "*######......*######",
        "*######......*######",
        "*######......*######",
        ".*######....*######.",
        ".*######....*######.",
        ".*######....*######.",
        "..*######..*######..",
        "..*######..*######..",
        "..*######..*######..",
        "...*#############...",
        "...*#############...",
        "...*#############...",
        "....*###########....",
        "....*###########....",
        "....*###########....",
        ".....*#########.....",
        ".....*#########.....",
        ".....*#########.....",
        "......*#######......",
        "......*######%......",
        ".......*####%.......",
        "........###%........",
        ".........##.........",
    }},
    // o: a round ring, its hole a little high
    {52, 10, {
        ".......######.......",
        "....**##########....",
        "..**##############..",
        ".*######....#######.",
        "*######......#######",
        "*#####........######",
        "*#####........######",
        "*#####........######",
        "*#####........######",
        "*#####........######",
        "*#####........######",
        "*#####........######",
        "*#####........######",
        "*#####........######",
        "*######......######%",
        "*#######....######%%",
        ".*################%%",
        ".#################%.",
        "..###############%..",
        "...#############....",
        ".....#########......",
        "........###.........",
        "....................",
        "....................",
    }},
};
// clang-format on

// What a pixel of the logo is: the outline the letters are sketched with, a letter, the depth
// of a letter (its faces turned away, down and to the right), or the shadow it casts.
enum Px : uint8_t { NONE, RING, INK, DEPTH, SHADOW };

// A colour ramp of four steps, light to dark, for a shaded shape: its highlight, its lit face, its
// turned face and its depth (the last two can stand behind a shade: colours 0-7).
struct Ramp {
    Colour hi, light, mid, dark;
};
constexpr Ramp kCyan = {WHT, LCY, CYN, BLU};  // the group's own

// The tones of a ramp, light to dark: each colour stepping into the next through the dark,
// medium and light shades.
struct Tone {
    uint8_t ch, fg, bg;
    uint8_t solid;  // the one colour it reads as, for a half block
};
constexpr int kRampSize = 13;
Tone tone(const Ramp& r, int i) {
    const Tone t[kRampSize] = {
        {FUL, r.hi, BLK, r.hi},         {SH3, r.hi, r.mid, r.hi},
        {FUL, r.light, BLK, r.light},   {SH3, r.light, r.mid, r.light},
        {SH2, r.light, r.mid, r.light}, {SH1, r.light, r.mid, r.mid},
        {FUL, r.mid, BLK, r.mid},       {SH3, r.mid, r.dark, r.mid},
        {SH2, r.mid, r.dark, r.mid},    {SH1, r.mid, r.dark, r.dark},
        {FUL, r.dark, BLK, r.dark},     {SH2, r.dark, BLK, r.dark},
        {SH1, r.dark, BLK, r.dark},
    };
    return t[std::clamp(i, 0, kRampSize - 1)];
}
constexpr int kFlatTone = 6;  // the fill before it is shaded: the turned face's colour

// The logo's build-up, each stage drawn over the one before.
enum Stage { OUTLINE, FILL, SHADE, LIGHT };

struct LogoPixels {
    int w = 0, h = 0;
    std::vector<Px> kind;
    std::vector<int> tone;   // INK: a tone of the ramp; RING, DEPTH, SHADOW: a colour
    std::vector<Px> sketch;  // the outline of the first stages (RING or NONE)
    std::vector<int> sketchColour;
    std::vector<bool> spark;  // INK: a hand-placed light
    bool crisp = false;       // drawn small: two tones in a cell make half blocks, not a shade
    size_t i(int x, int y) const { return size_t(y * w + x); }
};

// The light falls from the upper left: faces turned to it are bright, faces turned away dark.
// Distances are in the screen's own measure: a column is twice as wide as a pixel row is high.
LogoPixels shapeLogo(const std::vector<Letter>& letters, int bevel, int footRows,
                     bool crisp = false) {
    LogoPixels p;
    for (const Letter& l : letters) {
        for (size_t y = 0; y < l.pix.size(); ++y) {
            p.w = std::max(p.w, l.col + int(l.pix[y].size()) + 5);
            p.h = std::max(p.h, l.row + int(y) + 6);
        }
    }
    p.kind.assign(size_t(p.w * p.h), NONE);
    p.tone.assign(p.kind.size(), 0);
    p.sketch.assign(p.kind.size(), NONE);
    p.sketchColour.assign(p.kind.size(), 0);
    p.spark.assign(p.kind.size(), false);
    p.crisp = crisp;
    const double lx = -0.6, ly = -0.8;  // towards the light
    for (const Letter& l : letters) {
        auto inkAt = [&](int x, int y) {
            int lx0 = x - l.col, ly0 = y - l.row;
            if (ly0 < 0 || ly0 >= int(l.pix.size()) || lx0 < 0 || lx0 >= int(l.pix[ly0].size()))
                return false;
            return l.pix[ly0][lx0] != '.';
        };
        int foot = l.row + int(l.pix.size());
        while (foot > l.row && l.pix[foot - l.row - 1].find_first_not_of('.') == std::string::npos)
            --foot;
        // its outline first (over the letters before it), then its body
        for (int y = 0; y < p.h; ++y) {
            for (int x = 0; x < p.w; ++x) {
                if (inkAt(x, y)) continue;
                int nx = 0, ny = 0, n = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if ((dx || dy) && inkAt(x + dx, y + dy)) {
                            nx += dx;
                            ny += dy;
                            ++n;
                        }
                if (n == 0) continue;
                p.sketch[p.i(x, y)] = RING;
                p.sketchColour[p.i(x, y)] = -(nx * lx + ny * ly) > 0.2 ? LGR : DGR;
                if (p.kind[p.i(x, y)] == INK) p.kind[p.i(x, y)] = NONE;  // a cut between letters
            }
        }
        for (int y = 0; y < p.h; ++y) {
            for (int x = 0; x < p.w; ++x) {
                if (!inkAt(x, y)) continue;
                char c = l.pix[y - l.row][x - l.col];
                // how far across the letter this pixel lies, from the edge that faces the light
                // (0) to the edge that faces away (1): the letters are shaded like tubes
                auto reach = [&](double sx, double sy) {
                    double fx = x + 0.5, fy = y + 0.5;
                    int n = 0;
                    while (n < 400 && inkAt(int(std::floor(fx)), int(std::floor(fy)))) {
                        fx += sx;
                        fy += sy;
                        ++n;
                    }
                    return n;
                };
                const double step = 0.5;  // screen units (a column is 2, a pixel row 1)
                int toward = reach(lx * step / 2, ly * step);
                int away = reach(-lx * step / 2, -ly * step);
                double across = double(toward) / double(toward + away);
                // the bevel: a rim that turns to the light is lit whatever its place
                double best = 1e9, vx = 0, vy = 0;
                for (int dy = -bevel; dy <= bevel; ++dy)
                    for (int dx = -bevel; dx <= bevel; ++dx) {
                        if (inkAt(x + dx, y + dy)) continue;
                        double sx = dx * 2.0, sy = dy;
                        double dd = sx * sx + sy * sy;
                        if (dd < best) {
                            best = dd;
                            vx = sx;
                            vy = sy;
                        }
                    }
                double rim = 0;
                if (best < 1e9) {
                    double len = std::sqrt(best);
                    if (len <= 2.5) rim = (vx * lx + vy * ly) / len;
                }
                // light cyan on the lit half, cyan and blue on the far half; the foot of each
                // letter sinks further
                // letters drawn small take fewer, wider steps and solid lights
                static const int kAcross[] = {1, 2, 2, 2, 2, 3, 3, 4, 5, 7, 8};
                static const int kAcrossCrisp[] = {2, 2, 2, 2, 2, 2, 4, 6, 6, 7, 7};
                const int* ramp = crisp ? kAcrossCrisp : kAcross;
                double sink = std::max(0.0, double(y - (foot - footRows)) / footRows);
                int t = ramp[std::clamp(int(across * 10), 0, 10)] + int(std::lround(sink * 4.0));
                if (rim > 0.5) t = std::min(t, across < 0.5 ? 0 : 2);
                if (rim < -0.5) t = std::max(t, 7);
                if (c == '*') t = std::min(t, crisp ? 0 : 1);
                if (c == '%') t = std::max(t, 9);
                p.kind[p.i(x, y)] = INK;
                p.tone[p.i(x, y)] = std::clamp(t, 0, kRampSize - 1);
                p.spark[p.i(x, y)] = c == '*';
                p.sketch[p.i(x, y)] = NONE;
            }
        }
    }
    auto ink = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < p.w && y < p.h && p.kind[p.i(x, y)] == INK;
    };
    // the depth: one column and two pixel rows of the faces turned away
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x)
            if (!ink(x, y) && (ink(x - 1, y - 1) || ink(x - 1, y - 2) || ink(x, y - 1) ||
                               ink(x, y - 2) || ink(x - 1, y))) {
                p.kind[p.i(x, y)] = DEPTH;
                p.tone[p.i(x, y)] = -1;  // the ramp's depth colour
            }
    // the cast shadow, further down and to the right: near the letters denser
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            if (p.kind[p.i(x, y)] != NONE) continue;
            if (ink(x - 2, y - 3) || ink(x - 2, y - 4) || ink(x - 3, y - 4) || ink(x - 3, y - 5)) {
                p.kind[p.i(x, y)] = SHADOW;
                p.tone[p.i(x, y)] = ink(x - 2, y - 2) || ink(x - 1, y - 3) ? 2 : 1;
            }
        }
    return p;
}

// A pixel as a stage shows it: its kind and its colour (or tone).
Px stagePixel(const LogoPixels& p, int x, int y, Stage st, int& tone) {
    tone = 0;
    if (x < 0 || y < 0 || x >= p.w || y >= p.h) return NONE;
    size_t i = p.i(x, y);
    if (st <= FILL) {
        if (p.sketch[i] == RING) {
            tone = p.sketchColour[i];
            return RING;
        }
        if (st == FILL && p.kind[i] == INK) {
            tone = kFlatTone;
            return INK;
        }
        return NONE;
    }
    Px v = p.kind[i];
    tone = p.tone[i];
    if (v == INK && p.spark[i] && st == SHADE) tone = std::max(tone, 2);
    return v;
}

// The logo at one stage of its build-up, at (col,row) of the canvas. Every cell of its box is
// drawn, the empty ones as spaces, so that a stage wipes what the one before left there.
void drawLogo(Canvas& k, const LogoPixels& p, int col, int row, Stage st,
              const Ramp& ramp = kCyan) {
    for (int cy = 0; cy * 2 < p.h; ++cy) {
        for (int x = 0; x < p.w; ++x) {
            int t0, t1;
            Px a = stagePixel(p, x, 2 * cy, st, t0), b = stagePixel(p, x, 2 * cy + 1, st, t1);
            auto colour = [&](Px v, int t) {
                if (v == DEPTH) return int(ramp.dark);
                return v == NONE ? -1 : v == INK ? int(tone(ramp, t).solid) : v == SHADOW ? -1 : t;
            };
            Cell e{' ', attr(LGR), true};
            if (a == NONE && b == NONE) {
                // nothing here
            } else if (a == INK && b == INK && std::abs(t0 - t1) <= (p.crisp ? 0 : 2)) {
                const Tone t = tone(ramp, (t0 + t1 + 1) / 2);
                e = {t.ch, attr(t.fg, t.bg), true};
            } else if ((a == SHADOW || a == NONE) && (b == SHADOW || b == NONE)) {
                int d = std::max(a == SHADOW ? t0 : 0, b == SHADOW ? t1 : 0);
                e = {uint8_t(d >= 2 ? SH2 : SH1), attr(DGR), true};
            } else {
                int top = colour(a, t0), bot = colour(b, t1);
                e = halves(top, bot);
            }
            k.put(col + x, row + cy, e.ch, e.at);
        }
    }
}

// ---- ornaments ----------------------------------------------------------------------------

// A four-pointed glint of light: a white heart with thin rays in light grey, fading into dark
// grey dots on the long ones.
void glint(Canvas& k, int col, int row, bool big) {
    k.put(col, row, 0xC5, attr(WHT));
    k.put(col - 1, row, HLN, attr(LGR));
    k.put(col + 1, row, HLN, attr(LGR));
    k.put(col, row - 1, VLN, attr(big ? LGR : DGR));
    k.put(col, row + 1, VLN, attr(big ? LGR : DGR));
    if (big) {
        k.put(col - 2, row, HLN, attr(DGR));
        k.put(col + 2, row, HLN, attr(DGR));
        k.put(col - 3, row, DOT, attr(DGR));
        k.put(col + 3, row, DOT, attr(DGR));
    }
}

// A frame in the logo's manner: rules of half blocks lit from the upper left (white and light
// cyan where the light falls, cyan and blue where it turns away), kept half a cell off the text
// they hold, with a light shade cast to the right and below. A title may stand in the top edge.
void frameBox(Canvas& k, int c0, int r0, int c1, int r1, const std::string& title = "",
              bool under = true, const Ramp& r = kCyan) {
    const int n = c1 - c0 + 1;
    for (int x = c0; x <= c1; ++x) {
        int i = x - c0;
        uint8_t top = i < 2 ? r.hi : i < 6 ? r.light : i < 10 || i > n - 6 ? r.mid : r.dark;
        uint8_t foot = i < 3 ? r.mid : i > n - 4 ? DGR : r.dark;
        k.put(x, r0, UPP, attr(top));
        k.put(x, r1, LOW, attr(foot));
    }
    for (int y = r0 + 1; y < r1; ++y) {
        int i = y - r0 - 1;
        k.put(c0, y, RGT, attr(i == 0 ? r.light : i < 3 ? r.mid : r.dark));
        k.put(c1, y, LFT, attr(i == 0 ? r.mid : r.dark));
    }
    // the light catches its corner
    glint(k, c0, r0, false);
    // the shadow it casts
    for (int y = r0 + 1; y <= r1; ++y)
        k.put(c1 + 1, y, SH1, attr(DGR));
    for (int x = c0 + 1; x <= c1 + 1 && under; ++x)
        k.put(x, r1 + 1, UPP, attr(DGR));
    if (!title.empty()) {
        int tc = c0 + 6;
        k.put(tc - 1, r0, ' ', attr(LGR));
        k.put(tc, r0, SQR, attr(r.hi));
        k.put(tc + 1, r0, ' ', attr(LGR));
        for (size_t i = 0; i < title.size(); ++i)
            k.put(tc + 2 + int(i), r0, uint8_t(title[i]), attr(i == 0 ? r.hi : r.light));
        k.put(tc + 2 + int(title.size()), r0, ' ', attr(LGR));
        k.put(tc + 3 + int(title.size()), r0, SQR, attr(r.mid));
        k.put(tc + 4 + int(title.size()), r0, ' ', attr(LGR));
    }
}

// The artist's tag, as scene artists sign a logo: small, in the logo's corner, in its colours.
void signature(Canvas& k, int col, int row) {
    k.put(col, row, 'v', attr(LCY));
    k.put(col + 1, row, 'h', attr(CYN));
    k.put(col + 2, row, '!', attr(WHT));
}

// ---- typing --------------------------------------------------------------------------------

// The drawn cells of a canvas as a list of lines to be played one after another, each ended by
// "\n": every row that holds something, from a cursor position, colours only on change.
std::vector<std::string> rowLines(const Canvas& k, uint8_t& cur) {
    std::vector<std::string> out;
    for (int r = 1; r <= H; ++r) {
        int c0 = 1;
        while (c0 <= W && !k.at(c0, r).set)
            ++c0;
        if (c0 > W) continue;
        int c1 = W;
        while (!k.at(c1, r).set)
            --c1;
        if (r == H && c1 == W) c1 = W - 1;
        std::string s = at(c0, r);
        for (int x = c0; x <= c1; ++x) {
            if (!k.at(x, r).set) {
                int run = 0;
                while (!k.at(x + run, r).set)
                    ++run;
                s += "\x1b[" + (run > 1 ? std::to_string(run) : std::string()) + "C";
                x += run - 1;
                continue;
            }
            emit(s, k.at(x, r), cur);
        }
        out.push_back(s + "\n");
    }
    return out;
}

// The drawn cells of a canvas typed in: runs of `chunk` cells, one line each, row by row.
std::vector<std::string> typedLines(const Canvas& k, int chunk, uint8_t& cur) {
    std::vector<std::string> out;
    for (int r = 1; r <= H; ++r) {
        int x = 1;
        while (x <= W) {
            if (!k.at(x, r).set || (r == H && x == W)) {
                ++x;
                continue;
            }
            std::string s = at(x, r);
            int n = 0;
            while (x <= W && k.at(x, r).set && n < chunk && !(r == H && x == W)) {
                emit(s, k.at(x, r), cur);
                ++x;
                ++n;
            }
            out.push_back(s + "\n");
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines)
        s += l;
    return s;
}

// ---- the introduction ----------------------------------------------------------------------

constexpr int kLogoCol = 3, kLogoRow = 2;

const LogoPixels& bigLogo() {
    static const LogoPixels p = shapeLogo(kBigLetters, 3, 7);
    return p;
}

// The logo's lights: glints on its corners, and the signature under the o.
Canvas logoLights() {
    Canvas k;
    glint(k, kLogoCol + 18, kLogoRow + 1, true);
    glint(k, kLogoCol + 1, kLogoRow + 4, false);
    glint(k, kLogoCol + 74, kLogoRow + 7, true);
    signature(k, 75, 19);
    return k;
}

// One stage of the logo as a layer of its own.
std::string introLogoStage(Stage st) {
    Canvas k;
    drawLogo(k, bigLogo(), kLogoCol, kLogoRow, st);
    if (st == LIGHT) k.over(logoLights());
    uint8_t cur = 0x07;
    std::string s = st == OUTLINE ? opening() : layerOpening();
    s += joined(rowLines(k, cur));
    return s + sgr(cur, 0x07, false) + "\n";
}

// A line of words centred on row, its bullets in the logo's cyan, the words in colour fg.
void bulletLine(Canvas& k, int row, const std::string& text, Colour fg) {
    const int from = 41 - int(text.size()) / 2;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t c = uint8_t(text[i]);
        k.put(from + int(i), row, c, attr(c == BUL ? CYN : fg));
    }
}

// The words of the introduction: the tagline, who we are, in a frame of the logo's light.
Canvas aboutFrame() {
    Canvas k;
    frameBox(k, 6, 23, 74, 28, "who we are");
    return k;
}

Canvas aboutWords() {
    Canvas k;
    bulletLine(k, 21, "ansi  \xF9  ascii  \xF9  code  \xF9  packs for the boards", LGR);
    const char* body[] = {
        "ulvo draws for the boards: ansi, ascii and the odd vga piece,",
        "in the pc's sixteen colours and nothing else. our coders write",
        "the loaders; our distro sites and couriers carry every pack",
        "from board to board. we are few, and we like it that way.",
    };
    for (int i = 0; i < 4; ++i)
        k.text(10, 24 + i, body[i], attr(LGR));
    // the group's name shines wherever it stands
    for (int i = 0; i < 4; ++i) {
        std::string l = body[i];
        for (size_t p = l.find("ulvo"); p != std::string::npos; p = l.find("ulvo", p + 1))
            k.text(10 + int(p), 24 + i, "ulvo", attr(WHT));
    }
    return k;
}

std::string introAbout() {
    uint8_t cur = 0x07;
    std::string s = layerOpening();
    s += joined(rowLines(aboutFrame(), cur));
    s += joined(typedLines(aboutWords(), 6, cur));
    return s + sgr(cur, 0x07, false) + "\n";
}

// The role menu, the introduction's last layer: the roles in a frame, the key place at column 40
// of row 39, the hint row (columns 12-68 of row 45) in a bar of its own, the credits.
struct Role {
    const char* key;
    const char* name;
    const char* means;
};
const Role kMenuRoles[] = {
    {"a", "artist", "you draw: ansi, ascii and the odd vga"},
    {"b", "coder", "you code: tools, intros, loaders"},
    {"c", "distro site", "your board carries every ulvo pack"},
    {"d", "courier", "you move the packs from board to board"},
};

// A key as the menu shows it: its letter white on a blue cap between cyan brackets (quit: grey).
void keycap(Canvas& k, int col, int row, const char* key, bool quiet = false) {
    k.put(col, row, '[', attr(quiet ? DGR : CYN));
    k.put(col + 1, row, uint8_t(key[0]), attr(WHT, quiet ? BLK : BLU));
    k.put(col + 2, row, ']', attr(quiet ? DGR : CYN));
}

Canvas menuFrame() {
    Canvas k;
    frameBox(k, 6, 30, 74, 37, "pick what you want to be with us");
    return k;
}

Canvas menuItems() {
    Canvas k;
    for (int i = 0; i < 4; ++i) {
        int r = 31 + i;
        keycap(k, 13, r, kMenuRoles[i].key);
        k.text(18, r, kMenuRoles[i].name, attr(LCY));
        for (int x = 19 + int(std::string(kMenuRoles[i].name).size()); x < 31; ++x)
            k.put(x, r, DOT, attr(DGR));
        k.text(32, r, kMenuRoles[i].means, attr(LGR));
    }
    for (int x = 13; x <= 67; ++x)
        k.put(x, 35, DOT, attr(x < 17 ? CYN : DGR));
    keycap(k, 13, 36, "q", true);
    k.text(18, 36, "quit", attr(CYN));
    k.text(32, 36, "maybe some other time", attr(DGR));
    // the key place: the applicant's key echoes between two caps
    k.text(27, 39, "your choice:", attr(LCY));
    k.put(26, 39, 0x10, attr(WHT));
    k.put(39, 39, RGT, attr(BLU));
    k.put(41, 39, LFT, attr(BLU));
    return k;
}

Canvas menuFoot() {
    Canvas k;
    bulletLine(k, 41, "no lamers \xF9 no rippers \xF9 no tag stealers \xF9 real info only", DGR);
    // the hint row in a frame of its own: the program writes its hint and answers in it
    frameBox(k, 9, 44, 71, 46);
    return k;
}

Canvas credits() {
    Canvas k;
    int x = 19;
    auto w = [&](const std::string& s, uint8_t a) {
        k.text(x, 49, s, attr(a));
        x += int(s.size());
    };
    w("ulvo app ", LGR);
    w("v.626", WHT);
    w(" \xF9 ", CYN);
    w("coded by ", LGR);
    w("qz", LCY);
    w(" \xF9 ", CYN);
    w("arted by ", LGR);
    w("vh", LCY);
    return k;
}

std::string introMenu() {
    uint8_t cur = 0x07;
    std::string s = layerOpening();
    s += joined(rowLines(menuFrame(), cur));
    s += joined(rowLines(menuItems(), cur));
    s += joined(rowLines(menuFoot(), cur));
    s += joined(typedLines(credits(), 4, cur));
    // leave standard output in light grey, as found
    return s + sgr(cur, 0x07, false) + at(1, 1) + "\n";
}

// ---- the forms -----------------------------------------------------------------------------

// The small logo of the forms' headers: the same letters drawn again, smaller.
// clang-format off
const std::vector<Letter> kSmallLetters = {
    {0, 6, {
        ".###...###.",
        "*###...####",
        "*###...####",
        "*###...####",
        "*###...####",
        "*###...####",
        "*####.#####",
        ".*#########",
        "..######%##",
        "....###..##",
    }},
    {12, 0, {
        "...##",
        ".*###",
        "*####",
        "*####",
        "*####",
        "*####",
        "*####",
        "*####",
        "*####",
        "*####",
        "*####",
        "*####",
        "*#####",
        "*######",
        ".#####%",
        "..###",
    }},
    {19, 6, {
        "####....####",
        "*###....*###",
        ".*###..*###.",
        ".*###..*###.",
        "..*###*###..",
        "..*#######..",
        "...*#####...",
        "...*####%...",
        "....*##%....",
        ".....#%.....",
    }},
    {32, 6, {
        "...######...",
        ".**########.",
        "*####..#####",
        "*###....####",
        "*###....####",
        "*###....####",
        "*####..####%",
        ".*########%%",
        "..#######%%.",
        "....####....",
    }},
};

// The artist's palette, with paint and a brush laid across it.
const std::vector<std::string> kPalette = {
    "...........................ww.",
    "...........................rR.",
    "..........................rRd.",
    "..........NNNyyyyNNN......rR..",
    "......NNyyyyNNNNNNNNNNN..rRd..",
    "....NyyyNNNNNNNNNNNNNNNN.rR...",
    "...NyyNNNwrrNNNNcbbNNNNNrRd...",
    "..NyNNNNNrrRNNNNbBBNNNNrRNN...",
    ".NyNNNNNNNRRdNNNNBBdNNNrRNNR..",
    ".NyNNNNNNNNNNNNNNNNNNNrRdNNNR.",
    "NyNRRRRNNNNNNNwggNNNNNrRNNNNR.",
    "NyRkkkkRNNNNNNgGGNNNNrRdNwyyR.",
    "NyNkkkkyNNNNNNNGGdNNNrRNNyyyRd",
    "NNNNyyyNNNNNNNNNNNNNrRdNNNyydd",
    "NNNNNNNNNNNNNNNNNNNNrRNNNNNNRd",
    "..NNNNNNNNNwmmNNNNNrRdNNNNNNRd",
    "...NNNNNNNNmMMRNNNNrRNNNNNNRdd",
    "....NNNcccNNMMdNNNlwdNNNNNRRd.",
    "....NNNcCCRNNNNNNNldNNNNNRRdd.",
    "...NNNNNCCdNNNNNNlwNNNNRRRdd..",
    "...RNNNNNNNNNNNNNmmNNRRRRdd...",
    ".....RRNNNNNNNNNmMMRRRddd.....",
    ".......RRRRRRRRmMMddddd......",
    "..........dddddMMd...........",
    "...............M.............",
    "...............m.............",
};

// The coder's screen: a monitor with lines of code and the cursor, the keyboard before it.
const std::vector<std::string> kMonitor = {
    "..............................",
    "...dlwwwwwwwwwwwwwwwwwwwwld...",
    "..lwwllllllllllllllllllllldd..",
    "..wlldkkkkkkkkkkkkkkkkkkdlld..",
    "..wldkkddkkkkkkkkkkkkkkkkdld..",
    "..wlkkdgggg.gggggg.gg.....kld.",
    "..wlkdkkkkkkkkkkkkkkkkkkkkkld.",
    "..wlkk...GGG.gggg.gggg....kld.",
    "..wlkkkkkkkkkkkkkkkkkkkkkkkld.",
    "..wlkk...GG.gggggg.ggg....kld.",
    "..wlkkkkkkkkkkkkkkkkkkkkkkkld.",
    "..wlkkggg.ggggg.gg........kld.",
    "..wlkkkkkkkkkkkkkkkkkkkkkkkld.",
    "..wlkkgg.gw...............kld.",
    "..wldkkkkkkkkkkkkkkkkkkkkkdld.",
    "..wlldkkkkkkkkkkkkkkkkkkkdlld.",
    "..lllllllllllllllllllllllllld.",
    "..lldddddddddddddddddddgdgddd.",
    "...dddddddddddddddddddddddddd.",
    "............lllldddd..........",
    "........lwwllllllllldddd......",
    "......dddddddddddddddddddd....",
    "..wwwwwwwwwwwwwwwwwwwwwwwwwww.",
    "..lkdkdkdkdkdkdkdkdkdkdkdkdlld",
    "..lllldlldlldlldlldlldlllllldd",
    "...ddddddddddddddddddddddddddd",
};

// The distro site's board: the tower it runs on, its modem with the lights on, the line out to
// the other boards.
const std::vector<std::string> kBoard = {
    "......................c.......",
    ".dlwwwwwwwwld........cwc......",
    ".lwlllllllllld........c...c...",
    ".wldddddddddld........B..cwc..",
    ".wlkkkkkkkkkld........B...c...",
    ".wlllllllllldd.......B....B...",
    ".wldddddddddld.......B....B...",
    ".wlkkkkkkkkkld......B....B....",
    ".wlllllllllldd......B...B.....",
    ".wllldddddllld.....B...B......",
    ".wlllkkkkkllld..c..BBBB.......",
    ".wlllllllllldd.cwcB..B........",
    ".wlgllllrllldd..c....B........",
    ".wlllllllllldd.......B........",
    ".wlkrrkrrklldd.......d........",
    ".wlkRRkRRklldd.......d........",
    ".wlllllllllldd..lwwwwwwwwwwwl.",
    ".wllllllllllld..wlllllllllllld",
    ".wldddddddddld..wlrlylglglglld",
    ".wlllllllllldd..wllllllllllldd",
    ".wldddddddddld..dddddddddddddd",
    ".wlllllllllldd...ddddddddddddd",
    ".wldddddddddld................",
    ".dddddddddddddd...............",
    "..dddddddddddd................",
    "..............................",
};

// The courier's disk, on wings.
const std::vector<std::string> kWingedDisk = {
    "..............................",
    "..............................",
    "..ww.........................w",
    "..lwww.....................wwl",
    "...llwwww...BBBBBBBBBBBB..wwll",
    "..wwwllwwww.bBlllwwlllBBBwwll.",
    "...lllwwwwwwbBlldkklllBBBwlld.",
    "..wwwwlllwwwbBllkkkllBBBBlldd.",
    "....llllwwwwbBlllllllBBBBldd..",
    ".....dllllwwbBBBBBBBBBBBBdd...",
    ".......ddlllbBBBBBBBBBBBBd....",
    "rrrrr.....dlbBwwwwwwwwwBB.....",
    "............bBwlllllllwBB.....",
    "..yyyyyy....bBwwwwwwwwwBB.....",
    "............bBwlllllllwBB.....",
    "RRRR..rrrr..bBwwwwwwwwwBB.....",
    "............bBwwwwwwwwwBB.....",
    "...yyy......bBBBBBBBBBBBB.....",
    "............BBBBBBBBBBBBBd....",
    ".............ddddddddddddd....",
    "..............................",
    "..............................",
};
// clang-format on

struct FormRole {
    const char* file;
    const char* title;  // as the header shows it
    const char* means;  // what the role is about
    const char* user1;  // the two role questions
    const char* user2;
    bool artist;  // the artist layout (two rows lower)
    const std::vector<std::string>* motif;
    Ramp ramp;  // the role's colours: its logo is drawn in them
};

// The standard-output colour the forms leave: typed answers echo in it.
constexpr uint8_t kEcho = attr(WHT);

const LogoPixels& smallLogo() {
    static const LogoPixels p = shapeLogo(kSmallLetters, 1, 3, true);
    return p;
}

// A label over its answer's place, as a tab: light cyan on blue, its first letter white, starting
// where the answer starts. `open` leaves the tab's end to the next cell (a word after it).
void label(Canvas& k, int col, int row, const std::string& t, const Ramp& r, bool open = false) {
    k.put(col - 1, row, ' ', attr(r.hi, r.mid));
    for (size_t i = 0; i < t.size(); ++i)
        k.put(col + int(i), row, uint8_t(t[i]), attr(r.hi, r.mid));
    if (!open) k.put(col + int(t.size()), row, ' ', attr(r.hi, r.mid));
}

std::string form(const FormRole& role) {
    Canvas k;
    const int d = role.artist ? 0 : -2;  // the other layout is two rows higher

    // the header: the role's picture, the small logo, the title
    pixels(k, 2, role.artist ? 2 : 1, *role.motif);
    drawLogo(k, smallLogo(), 33, role.artist ? 2 : 1, LIGHT, role.ramp);
    signature(k, 76, role.artist ? 10 : 9);
    int tr = role.artist ? 13 : 12;
    k.put(35, tr, SQR, attr(role.ramp.light));
    k.text(37, tr, role.means, attr(LGR));

    // the fields, in a frame of the logo's light, the form's name in its top edge
    frameBox(k, 2, 16 + d, 79, 35 + d, std::string(role.title) + " application", false, role.ramp);
    for (int y = 17 + d; y <= 34 + d; ++y)
        k.put(37, y, VLN, attr(role.ramp.dark));
    // the left column's tabs end by column 13 and trail nine dark grey dots (columns 14-22): the
    // other layout's own nine dots, written into the city's place, are one more of them
    const char* left[] = {"handle", "name",    "acronym", "city",  "country",
                          "age",    "voice #", "data #",  "bbsin'"};
    for (int i = 0; i < 9; ++i) {
        label(k, 7, 17 + d + 2 * i, left[i], role.ramp, std::string(left[i]).size() > 6);
        if (i == 5) continue;
        for (int x = 14; x <= 22; ++x)
            k.put(x, 17 + d + 2 * i, DOT, attr(DGR));
    }
    label(k, 15, 27 + d, "born", role.ramp);

    // the affilz: a tab and a word, the form's own space between them (column 46)
    label(k, 40, 17 + d, "affilz", role.ramp, true);
    k.text(47, 17 + d, "then", attr(role.ramp.light));
    label(k, 40, 20 + d, "affilz", role.ramp, true);
    k.text(47, 20 + d, "now", attr(role.ramp.light));
    struct R {
        int row;
        const char* t;
    } right[] = {{23, "got a board? (y/n)"},  {25, "board name"}, {27, "board number"},
                 {29, "nup / new user info"}, {31, role.user1},   {33, role.user2}};
    for (const R& r : right)
        label(k, 40, r.row + d, r.t, role.ramp);

    // the reasons to join: three rows from column 10 to the edge
    k.put(4, 35 + d, ' ', attr(LGR));
    label(k, 7, 35 + d, "why do you want to join ulvo", role.ramp);
    k.put(37, 35 + d, ' ', attr(LGR));
    for (int y = 36 + d; y <= 38 + d; ++y)
        k.put(8, y, 0xAF, attr(y == 36 + d ? role.ramp.hi : role.ramp.light));
    for (int x = 2; x <= 79; ++x) {
        uint8_t c = x < 4 ? role.ramp.hi : x < 8 ? role.ramp.light : x > 74 ? DGR : role.ramp.dark;
        k.put(x, 39 + d, UPP, attr(c));
    }
    // the confirmation question's place (columns 20-53) between two marks
    k.put(17, 40 + d, SQR, attr(role.ramp.light));
    k.put(56, 40 + d, SQR, attr(role.ramp.mid));

    // the footer
    int fr = 43 + d;
    k.text(6, fr, "answer every line and hit", attr(DGR));
    k.text(32, fr, "enter", attr(LGR));
    k.text(37, fr, ". at the end say", attr(DGR));
    k.text(54, fr, "n", attr(LGR));
    k.text(56, fr, "to do it over.", attr(DGR));
    k.text(6, fr + 1, "say", attr(DGR));
    k.text(10, fr + 1, "y", attr(LGR));
    k.text(12, fr + 1, "and your application is ready for the", attr(DGR));
    k.text(50, fr + 1, "whq", attr(role.ramp.light));
    k.text(53, fr + 1, ".", attr(DGR));
    // a rule that fades in from both ends over the credits
    const Glyph fade[] = {SH1, SH2, SH3};
    for (int x = 3; x <= 78; ++x) {
        int e = std::min(x - 3, 78 - x);
        k.put(x, 47, e < 3 ? fade[e] : LOW, attr(e < 3 ? DGR : role.ramp.dark));
    }
    k.over(credits());

    std::string s = opening();
    uint8_t cur = 0x07;
    s += rows(k, 1, 49, cur, true);
    s += sgr(cur, kEcho, false);
    return s + at(1, 1) + "\n";
}

const FormRole kForms[] = {
    {"form_artist.ans",
     "artist",
     "you draw: ansi, ascii and the odd vga",
     "how long arting",
     "specializing in",
     true,
     &kPalette,
     {WHT, LMG, MAG, BLU}},
    {"form_coder.ans",
     "coder",
     "you code: tools, intros, loaders",
     "how long coding",
     "coding in",
     false,
     &kMonitor,
     {WHT, LGN, GRN, BLU}},
    {"form_distro.ans",
     "distro site",
     "your board carries every ulvo pack",
     "how long up",
     "nodes / storage",
     false,
     &kBoard,
     {WHT, YEL, BRN, RED}},
    {"form_courier.ans",
     "courier",
     "you move the packs from board to board",
     "how long couriering",
     "networks",
     false,
     &kWingedDisk,
     {YEL, LRD, RED, MAG}},
};

bool write(const std::string& dir, const std::string& name, const std::string& title,
           const std::string& body) {
    std::string crlf;
    for (char c : body) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
    std::string all = crlf + sauce(title, long(crlf.size()));
    f.write(all.data(), std::streamsize(all.size()));
    return bool(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkscreens DIR   (writes the .ans sources into DIR)\n");
        return 2;
    }
    std::string dir = argv[1];
    bool ok =
        write(dir, "intro_1_sketch.ans", "ulvo app - intro 1: sketch", introLogoStage(OUTLINE)) &&
        write(dir, "intro_2_fill.ans", "ulvo app - intro 2: fill", introLogoStage(FILL)) &&
        write(dir, "intro_3_shade.ans", "ulvo app - intro 3: shade", introLogoStage(SHADE)) &&
        write(dir, "intro_4_light.ans", "ulvo app - intro 4: light", introLogoStage(LIGHT)) &&
        write(dir, "intro_5_about.ans", "ulvo app - intro 5: who we are", introAbout()) &&
        write(dir, "intro_6_menu.ans", "ulvo app - intro 6: role menu", introMenu());
    for (const FormRole& r : kForms)
        ok = ok && write(dir, r.file, std::string("ulvo app - ") + r.title + " form", form(r));
    if (!ok) {
        std::fprintf(stderr, "mkscreens: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
