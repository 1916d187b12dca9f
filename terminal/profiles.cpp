// The output profiles' spellings, made from their rows (profiles.h): glyph bytes, colour
// parameters, names. Nothing here draws, compares or decides what to send.
#include "profiles.h"

#include <cstring>

#include "cp437.h"
#include "screen.h"

namespace terminal {

namespace {

// Each VGA colour's nearest entry of xterm's 256-colour table (entries 16-255, Euclidean distance
// in RGB; tests/e2e/test_render.cpp works the nearest out again from the table's definition).
constexpr uint8_t kXterm256[pc::kForegroundColours] = {16,  19, 34, 37, 124, 127, 130, 248,
                                                       240, 63, 83, 87, 203, 207, 227, 231};

// A byte a BBS client acts on instead of drawing, and the nearest picture sent for it.
struct StandIn {
    uint8_t glyph, sent;
};
constexpr StandIn kCp437StandIns[] = {
    {0x00, ' '}, {0x07, 0xF9}, {0x08, 0xDB}, {0x09, 'o'}, {0x0A, 0xDB},
    {0x0C, '+'}, {0x0D, 0x0E}, {0x1B, '<'},  {0x7F, '^'}, {0xFF, ' '},
};

constexpr int kSgrForeground = 30;        // SGR 30-37: a foreground in ANSI's order
constexpr int kSgrBrightForeground = 90;  // SGR 90-97: a bright one
constexpr int kSgrBackground = 40;        // SGR 40-47: a background

void appendInt(std::string& out, int v) {
    out += std::to_string(v);
}

std::string rgb(const char* which, int colour) {
    std::string s = which;
    for (int i = 0; i < 3; ++i) {
        s += ';';
        appendInt(s, pc::kVgaPalette[colour][i]);
    }
    return s;
}

std::string colourParams(ColourSpelling how, int colour, bool background) {
    std::string s;
    const int ansi = pc::kPcToAnsi[colour % pc::kAttrBright];
    switch (how) {
        case ColourSpelling::Rgb:
            return rgb(background ? "48;2" : "38;2", colour);
        case ColourSpelling::Indexed256:
            s = background ? "48;5;" : "38;5;";
            appendInt(s, kXterm256[colour]);
            return s;
        case ColourSpelling::Ansi16:
            if (background) return std::to_string(kSgrBackground + ansi);
            return std::to_string(
                (colour < pc::kAttrBright ? kSgrForeground : kSgrBrightForeground) + ansi);
        case ColourSpelling::AnsiBbs:  // the bright half by bold, set apart
            return std::to_string((background ? kSgrBackground : kSgrForeground) + ansi);
    }
    return s;
}

Spelling* makeSpelling(const ProfileRow& row) {
    auto* s = new Spelling{};
    s->row = &row;
    for (int b = 0; b < 256; ++b) {
        GlyphBytes& g = s->glyph[b];
        if (row.glyphs == GlyphSpelling::Cp437) {
            g.bytes[0] = static_cast<char>(cp437ByteFor(static_cast<uint8_t>(b)));
            g.len = 1;
        } else {
            char buf[8];
            const int n = pc::encodeUtf8(pc::glyphFor(static_cast<uint8_t>(b)), buf);
            std::memcpy(g.bytes, buf, static_cast<size_t>(n));
            g.len = static_cast<uint8_t>(n);
        }
    }
    for (int i = 0; i < pc::kForegroundColours; ++i)
        s->fg[i] = colourParams(row.colours, i, false);
    for (int i = 0; i < pc::kBackgroundColours; ++i)
        s->bg[i] = colourParams(row.colours, i, true);
    // The reset alone where the colours are 24-bit or 256 (a terminal may read a reset and such
    // colours in one sequence wrongly); the ANSI-BBS reset is light grey on black itself.
    const std::string& grey = s->fg[pc::kDefaultAttr & pc::kAttrForeground];
    switch (row.colours) {
        case ColourSpelling::Rgb:
        case ColourSpelling::Indexed256:
            s->startPen = "\x1b[0m\x1b[" + grey + ";" + s->bg[0] + "m";
            break;
        case ColourSpelling::Ansi16:
            s->startPen = "\x1b[0;" + grey + ";" + s->bg[0] + "m";
            break;
        case ColourSpelling::AnsiBbs:
            s->startPen = "\x1b[0m";
            break;
    }
    return s;
}

}  // namespace

const Spelling& spelling(Profile p) {
    // Never destroyed: the farewell at exit still draws with them.
    static const Spelling* const tables[] = {
        makeSpelling(kProfileRows[0]), makeSpelling(kProfileRows[1]), makeSpelling(kProfileRows[2]),
        makeSpelling(kProfileRows[3])};
    static_assert(std::size(tables) == std::size(kProfileRows));
    return *tables[static_cast<int>(p)];
}

const char* profileName(Profile p) {
    return profileRow(p).name;
}

std::optional<Profile> profileNamed(std::string_view name) {
    for (const ProfileRow& row : kProfileRows)
        if (name == row.name) return row.profile;
    return std::nullopt;
}

int xterm256For(int vgaColour) {
    return kXterm256[vgaColour & pc::kAttrForeground];
}

uint8_t cp437ByteFor(uint8_t glyph) {
    for (const StandIn& s : kCp437StandIns)
        if (s.glyph == glyph) return s.sent;
    return glyph;
}

}  // namespace terminal
