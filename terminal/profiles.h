// The output profiles: one row each (its name, the optional capabilities it may send named as
// terminfo names them, how it spells a glyph and a colour, which pen it keeps) and the spellings
// made from that row. Tables only: the diff engine is render.cpp; nothing here writes or decides.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "pcdata.h"

namespace terminal {

// How the terminal is spoken to (docs/output-profiles.md lists everything each one sends).
enum class Profile : uint8_t {
    Truecolor,  // UTF-8 glyphs, 24-bit colour with the exact VGA palette
    Xterm256,   // UTF-8 glyphs, each VGA colour as its nearest entry of the xterm 256-colour table
    Ansi16,     // UTF-8 glyphs, the 16 ANSI colours (SGR 30-37 / 90-97 / 40-47)
    Cp437,      // raw CP437 bytes, one a cell; ANSI-BBS colours (bright by bold)
};

constexpr Profile kProfiles[] = {Profile::Truecolor, Profile::Xterm256, Profile::Ansi16,
                                 Profile::Cp437};

// How a cell's glyph goes: its UTF-8, or its CP437 byte (cp437ByteFor).
enum class GlyphSpelling : uint8_t { Utf8, Cp437 };

// How a PC colour goes as SGR parameters.
enum class ColourSpelling : uint8_t {
    Rgb,         // 38;2;r;g;b / 48;2;r;g;b with the VGA palette
    Indexed256,  // 38;5;n / 48;5;n, n the nearest entry of xterm's table (xterm256For)
    Ansi16,      // 30-37 and 90-97 / 40-47, in ANSI's colour order
    AnsiBbs,     // 30-37 / 40-47; the bright foregrounds by the pen (bold)
};

// How the pen changes.
enum class PenStyle : uint8_t {
    Independent,   // blink (5/25), foreground and background each set on its own
    UnboldDark,    // as Independent, and a dark foreground after a bright one also gets 22
    BrightByBold,  // the ANSI-BBS pen: bright is bold (1); bold and blink go off only by 0
};

// The capabilities that set profiles apart, as terminfo names them. Every profile also sends
// cup, cuf, cr, ind (LF), bel, clear (ED 2), el (and EL 2), sgr0 and its colours.
struct Capabilities {
    bool csr;    // DECSTBM: a scroll region (and its reset)
    bool Ss;     // DECSCUSR: the cursor's shape
    bool civis;  // cursor hidden / shown again (civis / cnorm)
    bool smam;   // DECAWM: autowrap off while drawing (rmam), on again at leave (smam)
};

// How the profile's clients may wrap after writing the last column when DECAWM stays on (a client
// that ignores it): deferred to the next glyph (VT100 and every xterm-like terminal), or at once
// (ANSI.SYS and the BBS clients that copy it), which scrolls if that column is on the last row.
enum class Wrap : uint8_t { Deferred, AtOnce };

struct ProfileRow {
    Profile profile;
    const char* name;  // as the user gives it
    Capabilities caps;
    GlyphSpelling glyphs;
    ColourSpelling colours;
    PenStyle pen;
    Wrap wrap;
    const char* leaveShape;  // the DECSCUSR parameter at leave (with Ss)
};

// One row per profile, in kProfiles's order.
// clang-format off
constexpr ProfileRow kProfileRows[] = {
//   profile             name         csr    Ss     civis  smam   glyphs               colours                     pen                     wrap            leave
    {Profile::Truecolor, "truecolor", {true,  true,  true,  true}, GlyphSpelling::Utf8,  ColourSpelling::Rgb,        PenStyle::Independent,  Wrap::Deferred, "0"},
    {Profile::Xterm256,  "256",       {true,  true,  true,  true}, GlyphSpelling::Utf8,  ColourSpelling::Indexed256, PenStyle::Independent,  Wrap::Deferred, "0"},
    {Profile::Ansi16,    "16",        {true,  false, true,  true}, GlyphSpelling::Utf8,  ColourSpelling::Ansi16,     PenStyle::UnboldDark,   Wrap::Deferred, "0"},
    {Profile::Cp437,     "cp437",     {false, true,  true,  true}, GlyphSpelling::Cp437, ColourSpelling::AnsiBbs,    PenStyle::BrightByBold, Wrap::AtOnce,   "3"},
};
// clang-format on

constexpr bool rowsInProfileOrder() {
    for (int i = 0; i < static_cast<int>(std::size(kProfiles)); ++i)
        if (kProfileRows[i].profile != kProfiles[i]) return false;
    return std::size(kProfileRows) == std::size(kProfiles);
}
static_assert(rowsInProfileOrder());

constexpr const ProfileRow& profileRow(Profile p) {
    return kProfileRows[static_cast<int>(p)];
}

// A profile's name as the user gives it ("truecolor", "256", "16", "cp437"), and back.
const char* profileName(Profile p);
std::optional<Profile> profileNamed(std::string_view name);

// The xterm 256-colour table entry the Xterm256 profile sends for a VGA colour (0-15).
int xterm256For(int vgaColour);

// The byte the Cp437 profile sends for a cell's CP437 glyph: the byte itself, or for the few
// bytes a BBS client acts on instead of drawing, the nearest picture it does draw.
uint8_t cp437ByteFor(uint8_t glyph);

constexpr int kMaxGlyphBytes = 3;  // every CP437 glyph is in the BMP

// The bytes of one glyph as a profile sends it.
struct GlyphBytes {
    char bytes[kMaxGlyphBytes + 1];
    uint8_t len;
};

// A profile's spellings, made once from its row: every glyph, every colour as SGR parameters.
struct Spelling {
    const ProfileRow* row;
    GlyphBytes glyph[256];
    std::string fg[pc::kForegroundColours];
    std::string bg[pc::kBackgroundColours];
    std::string startPen;  // the SGR sequences of light grey on black, steady, at set-up
};

const Spelling& spelling(Profile p);

}  // namespace terminal
