// Draws the group's pictures (introduction, role menu, the four forms) on an 80x50 canvas of CP437
// cells and writes them as .ans sources with a SAUCE record. It knows the form places only to keep
// them blank; where the pictures stand in the screen file is the layout tool's business.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int W = 80;
constexpr int H = 50;

// PC colour numbers (the palette of the VGA text mode).
constexpr uint8_t BLK = 0, BLU = 1, GRN = 2, CYN = 3, RED = 4, MAG = 5, BRN = 6, LGR = 7;
constexpr uint8_t DGR = 8, LBL = 9, LGN = 10, LCY = 11, LRD = 12, LMG = 13, YEL = 14, WHT = 15;

// CP437 glyphs used in the drawings.
constexpr uint8_t SH1 = 0xB0, SH2 = 0xB1, SH3 = 0xB2;  // light, medium, dark shade
constexpr uint8_t FUL = 0xDB, LOW = 0xDC, LFT = 0xDD, RGT = 0xDE, UPP = 0xDF;  // blocks
constexpr uint8_t HLN = 0xC4, VLN = 0xB3, DOT = 0xFA, SQR = 0xFE, BUL = 0xF9;  // lines, dots

constexpr uint8_t attr(uint8_t fg, uint8_t bg = BLK) {
    return uint8_t(fg | (bg << 4));
}

struct Cell {
    uint8_t ch = ' ';
    uint8_t at = attr(LGR);
};

struct Canvas {
    Cell c[H][W];
    // 1-based column and row, as the program counts.
    void put(int col, int row, uint8_t ch, uint8_t at) {
        if (col >= 1 && col <= W && row >= 1 && row <= H) c[row - 1][col - 1] = {ch, at};
    }
    void text(int col, int row, const std::string& s, uint8_t at) {
        for (size_t i = 0; i < s.size(); ++i)
            put(col + int(i), row, uint8_t(s[i]), at);
    }
    // Text whose letters walk through a list of colours.
    void grad(int col, int row, const std::string& s, const std::vector<uint8_t>& cols) {
        for (size_t i = 0; i < s.size(); ++i)
            put(col + int(i), row, uint8_t(s[i]), attr(cols[i * cols.size() / s.size()]));
    }
    void hline(int c0, int c1, int row, uint8_t ch, uint8_t at) {
        for (int x = c0; x <= c1; ++x)
            put(x, row, ch, at);
    }
    const Cell& at(int col, int row) const { return c[row - 1][col - 1]; }
};

bool blank(const Cell& k) {
    return k.ch == ' ' && (k.at & 0x70) == 0;
}

// ---- encoding ----------------------------------------------------------------------------

// ANSI colour numbers 30+n/40+n for the PC colours 0-7 (ANSI orders red before blue).
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string sgr(uint8_t from, uint8_t to, bool spaceOnly) {
    if (spaceOnly) to = uint8_t((to & 0xF0) | (from & 0x0F));  // a space shows no foreground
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

// Writes rows from..to of a canvas as it would be typed in an editor: colour codes only on
// change, cursor-forward over blank runs, CR LF at each row's end (none where a row fills all 80
// columns: the PC wraps at once). `cur` is the standard-output colour before and after.
std::string rows(const Canvas& k, int from, int to, uint8_t& cur, bool last = true) {
    std::string s;
    for (int r = from; r <= to; ++r) {
        int end = W;
        while (end >= 1 && blank(k.at(end, r)))
            --end;
        if (r == H && end == W) end = W - 1;  // the bottom-right cell would scroll the screen
        int x = 1;
        while (x <= end) {
            int run = 0;
            while (x + run <= end && blank(k.at(x + run, r)))
                ++run;
            if (run >= 3) {
                s += "\x1b[" + std::to_string(run) + "C";
                x += run;
                continue;
            }
            const Cell& e = k.at(x, r);
            s += sgr(cur, e.at, e.ch == ' ');
            if (e.ch != ' ')
                cur = e.at;
            else
                cur = uint8_t((e.at & 0xF0) | (cur & 0x0F));
            s += char(e.ch);
            ++x;
        }
        if (end < W && (r < H) && (r < to || last)) s += "\n";
    }
    return s;
}

std::string at(int col, int row) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

std::string opening() {
    return "\x1b[0m\x1b[2J\x1b[7h";
}

// A SAUCE record: who drew it, what it is (80x50 ANSi).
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
    r += char(0);  // no comment lines
    r += char(0);  // flags
    r += std::string(22, '\0');
    return s + r;
}

// ---- the logo ------------------------------------------------------------------------------

// The "ulvo" logo as pixels: two to a cell, one above the other (half blocks). '#' is ink.
// The "l" rises eight pixels above the other letters.
const std::vector<std::string> kLogoPix = {
    "               .##.                                        ",
    "               ####                                        ",
    "               ####                                        ",
    "               ####                                        ",
    "               ####                                        ",
    "               ####                                        ",
    "               ####                                        ",
    "               ####                                        ",
    "####.....####  ####   ####.....####    ....#####....       ",
    "####.....####  ####   ####.....####    ..#########..       ",
    "####.....####  ####   ####.....####    .####...####.       ",
    "####.....####  ####   .####...####.    ####.....####       ",
    "####.....####  ####   .####...####.    ####.....####       ",
    "####.....####  ####   .####...####.    ####.....####       ",
    "####.....####  ####   ..####.####..    ####.....####       ",
    "####.....####  ####   ..####.####..    ####.....####       ",
    "####.....####  ####   ..#########..    ####.....####       ",
    "####.....####  ####   ...#######...    ####.....####       ",
    "#####...#####  #####  ...#######...    .####...####.       ",
    ".############  .#####  ....#####....    ..#########..       ",
    "..#######.###   .####  ....#####....    ....#####....       ",
    "....###...###    .##    .....###.....                        ",
};

// Colours down the logo, top to bottom: a white light, the cyan body, a blue foot.
const std::vector<uint8_t> kLogoFg = {WHT, WHT, LCY, LCY, LCY, CYN, CYN, LBL, BLU, BLU, BLU};
constexpr int kLogoWidth = 61;

// How much larger than drawn the logo is shown: across and down, as num/den.
struct Scale {
    int xn = 1, xd = 1, yn = 1, yd = 1;
};

// The logo's pixels scaled (nearest pixel), so a picture can show it larger.
bool ink(int x, int y, const Scale& s) {
    x = x * s.xd / s.xn;
    y = y * s.yd / s.yn;
    if (y < 0 || y >= int(kLogoPix.size()) || x < 0 || x >= int(kLogoPix[y].size())) return false;
    return kLogoPix[y][x] == '#';
}

void logo(Canvas& k, int col, int row, const Scale& sc = {}) {
    const int rowsOut = (int(kLogoPix.size()) * sc.yn / sc.yd + 1) / 2;
    const int width = kLogoWidth * sc.xn / sc.xd;
    auto cellInk = [&](int x, int cy) { return ink(x, 2 * cy, sc) || ink(x, 2 * cy + 1, sc); };
    for (int cy = 0; cy < rowsOut; ++cy) {
        uint8_t fg = kLogoFg[cy * kLogoFg.size() / rowsOut];
        for (int x = 0; x < width; ++x) {
            bool top = ink(x, 2 * cy, sc), bot = ink(x, 2 * cy + 1, sc);
            if (!top && !bot) continue;
            uint8_t ch = top && bot ? FUL : top ? UPP : LOW;
            uint8_t a = attr(fg);
            // the right edge of each stroke in dark shade, for depth
            if (top && bot && !cellInk(x + 1, cy)) ch = SH3;
            // where one colour gives way to the next, a row of medium shade blends them
            uint8_t up = cy > 0 ? kLogoFg[(cy - 1) * kLogoFg.size() / rowsOut] : fg;
            if (ch == FUL && up != fg && (fg < 8 || up < 8)) {
                ch = SH2;
                a = fg < 8 ? attr(up, fg) : attr(fg, up);
            }
            k.put(col + x, row + cy, ch, a);
        }
    }
    // A shadow of light shade one cell right and below the letters.
    for (int cy = 0; cy < rowsOut; ++cy) {
        for (int x = 0; x < width; ++x) {
            if (!cellInk(x, cy)) continue;
            int sc2 = col + x + 1, sr = row + cy + 1;
            if (sc2 <= W && sr <= H && blank(k.at(sc2, sr))) k.put(sc2, sr, SH1, attr(DGR));
        }
    }
}

// ---- decorations ---------------------------------------------------------------------------

// A rule of shades fading in from both ends.
void fadeRule(Canvas& k, int c0, int c1, int row, uint8_t fg) {
    const uint8_t ramp[] = {SH1, SH2, SH3};
    for (int x = c0; x <= c1; ++x) {
        int d = std::min(x - c0, c1 - x);
        k.put(x, row, d < 3 ? ramp[d] : FUL, attr(d < 3 ? DGR : fg));
    }
}

void frame(Canvas& k, int c0, int r0, int c1, int r1, uint8_t at) {
    k.put(c0, r0, 0xDA, at);
    k.put(c1, r0, 0xBF, at);
    k.put(c0, r1, 0xC0, at);
    k.put(c1, r1, 0xD9, at);
    k.hline(c0 + 1, c1 - 1, r0, HLN, at);
    k.hline(c0 + 1, c1 - 1, r1, HLN, at);
    for (int y = r0 + 1; y < r1; ++y) {
        k.put(c0, y, VLN, at);
        k.put(c1, y, VLN, at);
    }
}

// The artist's tag, as scene artists sign their work.
void tag(Canvas& k, int col, int row) {
    k.text(col, row, "vh", attr(DGR));
    k.put(col + 2, row, '!', attr(LGR));
}

// Credits line: "ulvo app v.626 . coded by qz . arted by vh".
void credits(Canvas& k, int col, int row) {
    int x = col;
    auto w = [&](const std::string& s, uint8_t a) {
        k.text(x, row, s, attr(a));
        x += int(s.size());
    };
    w("ulvo app ", LGR);
    w("v.626", WHT);
    w("  ", DGR);
    k.put(x - 1, row, SQR, attr(DGR));
    w(" coded by ", LGR);
    w("qz", LCY);
    w("  ", DGR);
    k.put(x - 1, row, SQR, attr(DGR));
    w(" arted by ", LGR);
    w("vh", LCY);
}

// ---- the introduction ----------------------------------------------------------------------

constexpr int kLogoCol = 14;

// Screen one: the logo row by row, then the credits typed in.
std::string introLogo() {
    Canvas k;
    logo(k, 6, 3, {13, 10, 2, 1});
    tag(k, 73, 25);
    std::string s = opening();
    uint8_t cur = 0x07;
    s += at(1, 3);
    for (int r = 3; r <= 26; ++r) {
        std::string one = rows(k, r, r, cur);
        s += one;
    }
    Canvas t;
    fadeRule(t, 9, 72, 29, BLU);
    s += at(1, 29) + rows(t, 29, 29, cur);
    // the tagline and the credits, a few letters at a time
    const std::string tl = "a small group of the bulletin board scene";
    std::vector<uint8_t> g = {DGR, LGR, WHT, LGR, DGR};
    Canvas u;
    u.grad(20, 32, tl, g);
    credits(u, 19, 35);
    for (int r : {32, 35}) {
        int c0 = 1, c1 = W;
        while (c0 < W && blank(u.at(c0, r)))
            ++c0;
        while (c1 > 1 && blank(u.at(c1, r)))
            --c1;
        for (int x = c0; x <= c1; x += 6) {
            Canvas piece;
            for (int i = x; i < x + 6 && i <= c1; ++i)
                piece.c[r - 1][i - 1] = u.at(i, r);
            int first = x;
            while (first <= c1 && blank(piece.at(first, r)))
                ++first;
            if (first > c1 || first >= x + 6) continue;
            std::string line;
            for (int i = first; i < x + 6 && i <= c1; ++i) {
                const Cell& e = piece.at(i, r);
                line += sgr(cur, e.at, e.ch == ' ');
                if (e.ch != ' ') cur = e.at;
                line += char(e.ch);
            }
            s += at(first, r) + line + "\n";
        }
    }
    s += sgr(cur, 0x07, false) + "\n";
    return s;
}

// Screen two: the group and this application.
std::string introAbout() {
    Canvas k;
    // a slim header: the group name in spaced letters between fading rules
    fadeRule(k, 3, 30, 3, BLU);
    k.grad(34, 3, "u l v o", {WHT, LCY, CYN});
    fadeRule(k, 43, 78, 3, BLU);

    auto head = [&](int row, const std::string& t) {
        k.put(6, row, SQR, attr(LCY));
        k.text(8, row, t, attr(WHT));
        k.hline(9 + int(t.size()), 74, row, HLN, attr(BLU));
    };
    auto body = [&](int row, const std::string& t) { k.text(8, row, t, attr(LGR)); };

    head(7, "about ulvo");
    body(9, "ulvo draws for the boards: ansi, ascii and the odd vga piece, in the");
    body(10, "pc's sixteen colours and nothing else. we put out packs when there is");
    body(11, "enough in them to be worth the download, and we spread them through");
    body(12, "our distro sites and the couriers who carry them from board to board.");
    body(14, "we are few and we like it that way. if you are good at what you do and");
    body(15, "you want a tag to stand behind, read on.");

    head(18, "about this app");
    body(20, "this is how you ask to join. pick what you want to be with us:");
    const char* roles[][2] = {{"artist", "you draw: ansi, ascii, vga"},
                              {"coder", "you code: tools, intros, loaders"},
                              {"distro site", "your board carries every ulvo pack"},
                              {"courier", "you move the packs from board to board"}};
    for (int i = 0; i < 4; ++i) {
        k.put(10, 22 + i, BUL, attr(DGR));
        k.text(12, 22 + i, roles[i][0], attr(LCY));
        k.text(26, 22 + i, roles[i][1], attr(LGR));
    }
    body(27, "then fill in the form. when it is all correct the app writes your");
    k.text(8, 28, "application to", attr(LGR));
    k.text(23, 28, "ulvo_app.asc", attr(WHT));
    k.text(35, 28, ". upload that file to our hq board and wait.", attr(LGR));
    body(29, "we read every one of them.");

    head(32, "the rules");
    const char* rules[] = {"no lamers, no rippers, no tag stealers.", "real info only. we check.",
                           "one application is enough. twice is once too many."};
    for (int i = 0; i < 3; ++i) {
        k.put(10, 34 + i, BUL, attr(DGR));
        k.text(12, 34 + i, rules[i], attr(LGR));
    }

    fadeRule(k, 3, 78, 41, BLU);
    credits(k, 19, 43);
    tag(k, 75, 48);

    std::string s = opening();
    uint8_t cur = 0x07;
    s += rows(k, 1, 48, cur);
    s += sgr(cur, 0x07, false);
    return s + "\n";
}

// The role menu: the logo, the four roles and quit, the key place at column 40, row 39.
Canvas menuCanvas() {
    Canvas k;
    logo(k, kLogoCol, 3, {1, 1, 12, 11});
    tag(k, 70, 14);
    fadeRule(k, 9, 72, 17, BLU);
    k.grad(27, 19, "what do you want to be with us", {DGR, LGR, WHT, WHT, LGR, DGR});

    // The box is wide enough for the longest line, "[c]  distro site · your board spreads our
    // packs", with room on both sides of it.
    frame(k, 13, 21, 68, 35, attr(BLU));
    const char* items[][3] = {{"a", "artist", "ansi, ascii, vga"},
                              {"b", "coder", "tools, intros, loaders"},
                              {"c", "distro site", "your board spreads our packs"},
                              {"d", "courier", "fast hands between boards"}};
    for (int i = 0; i < 4; ++i) {
        int r = 23 + 2 * i;
        k.put(18, r, '[', attr(DGR));
        k.text(19, r, items[i][0], attr(WHT));
        k.put(20, r, ']', attr(DGR));
        k.text(23, r, items[i][1], attr(LCY));
        for (int x = 24 + int(strlen(items[i][1])); x < 36; ++x)
            k.put(x, r, DOT, attr(DGR));
        k.text(37, r, items[i][2], attr(LGR));
    }
    k.hline(18, 63, 31, HLN, attr(DGR));
    k.put(18, 33, '[', attr(DGR));
    k.text(19, 33, "q", attr(WHT));
    k.put(20, 33, ']', attr(DGR));
    k.text(23, 33, "quit", attr(CYN));
    k.text(37, 33, "maybe some other time", attr(DGR));

    k.text(27, 39, "your choice:", attr(LCY));
    k.put(26, 39, 0x10, attr(BLU));  // a pointer into the key place

    fadeRule(k, 3, 78, 42, BLU);
    fadeRule(k, 3, 78, 48, BLU);
    credits(k, 19, 49);
    return k;
}

std::string introMenu() {
    Canvas k = menuCanvas();
    std::string s = opening();
    uint8_t cur = 0x07;
    s += rows(k, 1, 49, cur);
    // leave standard output in light grey, as found
    s += sgr(cur, 0x07, false);
    return s + at(1, 1) + "\n";
}

// ---- the forms -----------------------------------------------------------------------------

struct Role {
    const char* file;
    const char* title;  // as the header shows it
    const char* user1;  // the two role questions
    const char* user2;
    bool artist;  // the artist layout (two rows lower)
};

// The standard-output colour the forms leave: typed answers echo in it.
constexpr uint8_t kEcho = attr(WHT);

void label(Canvas& k, int col, int row, const std::string& t, int width) {
    k.put(col - 1, row, SQR, attr(BLU));
    k.text(col + 1, row, t, attr(CYN));
    for (int x = col + 2 + int(t.size()); x < col + width; ++x)
        k.put(x, row, DOT, attr(DGR));
}

// A label that ends at column `end`, for the right column. Its dots start at column 48: the form
// writes a space of its own at column 46 of the row between the affilz.
void rlabel(Canvas& k, int end, int row, const std::string& t) {
    int c0 = end - int(t.size()) + 1;
    for (int x = 48; x < c0 - 1; ++x)
        k.put(x, row, DOT, attr(DGR));
    k.text(c0, row, t, attr(CYN));
    k.put(end + 2, row, SQR, attr(BLU));
}

std::string form(const Role& role) {
    Canvas k;
    const int d = role.artist ? 0 : -2;  // the other layout is two rows higher
    // header
    logo(k, kLogoCol, 1, {1, 1, 12, 11});
    int trow = role.artist ? 14 : 13;
    fadeRule(k, 3, 78, trow, BLU);
    std::string t = std::string(" ") + role.title + " application ";
    int tc = 41 - int(t.size()) / 2;
    k.text(tc, trow, t, attr(WHT));
    k.put(tc - 1, trow, 0xDD, attr(BLU));
    k.put(tc + int(t.size()), trow, 0xDE, attr(BLU));
    tag(k, 70, role.artist ? 12 : 11);

    // left column: labels on the rows above the places (columns 7-35)
    const char* left[] = {"handle",      "real name",  "group acronym",
                          "city",        "country",    "age     date of birth",
                          "voice phone", "data phone", "bbsin' since"};
    for (int i = 0; i < 9; ++i)
        label(k, 7, 17 + d + 2 * i, left[i], 29);

    // right column: labels end at column 70 (columns 40-70 are places)
    struct R {
        int row;
        const char* t;
    } right[] = {{17, "past affilz"}, {20, "current affilz"}, {23, "got a board? (y/n)"},
                 {25, "board name"},  {27, "board number"},   {29, "nup / new user info"},
                 {31, role.user1},    {33, role.user2}};
    for (const R& r : right)
        rlabel(k, 70, r.row + d, r.t);

    // reasons to join: three rows from column 10 to the edge
    label(k, 7, 35 + d, "why do you want to join ulvo", 29);

    // footer
    fadeRule(k, 3, 78, 42, BLU);
    k.text(6, 44, "answer every line and hit", attr(DGR));
    k.text(32, 44, "enter", attr(LGR));
    k.text(37, 44, ". at the end say", attr(DGR));
    k.text(54, 44, "n", attr(LGR));
    k.text(56, 44, "to do it over.", attr(DGR));
    k.text(6, 45, "your answers go to", attr(DGR));
    k.text(25, 45, "ulvo_app.asc", attr(LGR));
    k.text(38, 45, "- upload it to our hq.", attr(DGR));
    fadeRule(k, 3, 78, 48, BLU);
    credits(k, 19, 49);

    std::string s = opening();
    uint8_t cur = 0x07;
    s += rows(k, 1, 49, cur);
    s += sgr(cur, kEcho, false);
    return s + at(1, 1) + "\n";
}

const Role kRoles[] = {
    {"form_artist.ans", "artist", "how long arting", "specializing in", true},
    {"form_coder.ans", "coder", "how long coding", "coding in", false},
    {"form_distro.ans", "distro site", "how long up", "nodes / storage", false},
    {"form_courier.ans", "courier", "how long couriering", "networks", false},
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
    bool ok = write(dir, "intro_logo.ans", "ulvo app - intro", introLogo()) &&
              write(dir, "intro_about.ans", "ulvo app - about", introAbout()) &&
              write(dir, "intro_menu.ans", "ulvo app - role menu", introMenu());
    for (const Role& r : kRoles)
        ok = ok && write(dir, r.file, std::string("ulvo app - ") + r.title + " form", form(r));
    if (!ok) {
        std::fprintf(stderr, "mkscreens: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
