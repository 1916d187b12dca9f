// The ANSI driver case: bytes written to the driver in one write, split in two and a byte at a
// time must leave the same screen, the cursor always on it; the renderer's stream of that screen,
// in every output profile, must hold only what that profile may send and show the screen. Checks
// only; it never changes console/ state it did not make.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ansi.h"
#include "check.h"
#include "console_stream.h"
#include "cp437.h"
#include "hoststream.h"
#include "render.h"
#include "screen.h"

namespace fuzzcase {

using hoststream::isCp437Glyph;
using hoststream::streamProfile;

// Generous bound of one update's bytes: every cell with a glyph, a move and a full pen change.
constexpr size_t kMaxUpdateBytes = console::kCols * console::kRows * 64 + 4096;

// What a run of the driver leaves behind.
struct AnsiState {
    std::array<console::Cell, console::kCols * console::kRows> cells;
    int col, row;
    uint8_t ansiAttr;
    bool lineWrap, inSequence;
    uint64_t bells, scrolls;
    bool operator==(const AnsiState&) const = default;
};

inline AnsiState stateOf(const console::Screen& s, const console::AnsiDriver& d) {
    return {s.cells(),    s.col(),        s.row(),   s.ansiAttr,
            d.lineWrap(), d.inSequence(), s.bells(), s.scrolls()};
}

inline void checkCursor(const console::Screen& s, const char* where) {
    FUZZ_CHECK(s.col() >= 0 && s.col() < console::kCols && s.row() >= 0 && s.row() < console::kRows,
               std::string("cursor off the screen ") + where);
}

inline hoststream::Checker makeChecker(console::Profile p = console::Profile::Truecolor) {
    hoststream::Checker c(console::kCols, console::kRows, streamProfile(p));
    c.isGlyph = isCp437Glyph;
    return c;
}

// What the terminal shows for a glyph in a profile: its code point, or in cp437 the byte sent
// (blanks as a space).
inline char32_t shownGlyph(console::Profile p, uint8_t ch) {
    if (p != console::Profile::Cp437) return console::glyphFor(ch);
    return ch == 0x00 || ch == 0xFF ? U' ' : console::cp437ByteFor(ch);
}

// The model terminal shows the screen: every glyph, every colour that can be seen (a blank shows
// only its background, a full block only its foreground and blink), and the cursor.
inline void checkShown(const hoststream::Checker& t, const console::Screen& s, const char* where,
                       console::Profile profile = console::Profile::Truecolor) {
    constexpr uint8_t kFullBlock = 0xDB;
    for (int r = 0; r < console::kRows; ++r) {
        for (int c = 0; c < console::kCols; ++c) {
            const console::Cell want = s.at(c, r);
            const hoststream::Checker::Cell& got = t.cell(c, r);
            // Only made when a check fails (FUZZ_CHECK evaluates its message only then).
            auto at = [&] {
                return " at " + std::to_string(c + 1) + "," + std::to_string(r + 1) + " " + where;
            };
            // The cp437 profile leaves the terminal's last cell blank in its background: a
            // client that wraps at once would scroll if it were written.
            const bool corner = profile == console::Profile::Cp437 && c == console::kCols - 1 &&
                                r == console::kRows - 1;
            const char32_t cp = corner ? U' ' : shownGlyph(profile, want.ch);
            FUZZ_CHECK(got.cp == cp, "terminal shows another glyph" + at());
            if (cp != ' ') {
                FUZZ_CHECK(got.fg == (want.attr & 0x0F),
                           "terminal shows another foreground" + at());
                FUZZ_CHECK(got.blink == ((want.attr & 0x80) != 0),
                           "terminal blinks otherwise" + at());
            }
            if (want.ch != kFullBlock)
                FUZZ_CHECK(got.bg == ((want.attr >> 4) & 0x07),
                           "terminal shows another background" + at());
        }
    }
    if (s.shape == console::CursorShape::Hidden) {
        FUZZ_CHECK(!t.cursorVisible(), std::string("cursor shown though hidden ") + where);
        return;
    }
    FUZZ_CHECK(t.cursorVisible(), std::string("cursor hidden ") + where);
    FUZZ_CHECK(t.cursorCol() == s.col() && t.cursorRow() == s.row(),
               std::string("terminal cursor elsewhere ") + where);
    if (profile == console::Profile::Ansi16) return;                   // it sends no cursor shapes
    const int shape = s.shape == console::CursorShape::Solid ? 1 : 3;  // block / underline
    FUZZ_CHECK(t.cursorShape() == shape, std::string("terminal cursor of another shape ") + where);
}

// One update of the renderer on an 80x50 terminal, its bytes checked as one write and what the
// terminal then shows compared with the screen.
inline void renderChecked(console::Renderer& r, const console::Screen& s, hoststream::Checker& chk,
                          const char* where) {
    const std::string out = r.update(s, console::WindowSize{console::kCols, console::kRows});
    FUZZ_CHECK(out.size() <= kMaxUpdateBytes, std::string("update too large ") + where);
    chk.feed(out);
    chk.endUpdate();
    FUZZ_CHECK(chk.ok(), std::string("host stream ") + where + ": " + chk.error());
    checkShown(chk, s, where, r.profile());
}

inline void ansiCase(const uint8_t* data, size_t size) {
    // The first two bytes choose where the rest is split.
    size_t split = 0;
    if (size >= 2) {
        split = static_cast<size_t>(data[0] | data[1] << 8);
        data += 2;
        size -= 2;
        split %= size + 1;
    }
    const char* text = reinterpret_cast<const char*>(data);

    console::Screen whole;
    console::AnsiDriver wholeDrv(whole);
    const uint64_t before = allocations;
    wholeDrv.write(text, size);
    FUZZ_CHECK(allocations == before, "the driver allocated memory");
    checkCursor(whole, "after one write");

    console::Screen parts;
    console::AnsiDriver partsDrv(parts);
    partsDrv.write(text, split);
    checkCursor(parts, "after the first part");
    partsDrv.write(text + split, size - split);
    FUZZ_CHECK(stateOf(parts, partsDrv) == stateOf(whole, wholeDrv),
               "split write differs from one write");

    console::Screen bytes;
    console::AnsiDriver bytesDrv(bytes);
    for (size_t i = 0; i < size; ++i) {
        bytesDrv.feed(data[i]);
        checkCursor(bytes, "after a byte");
    }
    FUZZ_CHECK(stateOf(bytes, bytesDrv) == stateOf(whole, wholeDrv),
               "byte-at-a-time differs from one write");

    // The screen on a terminal, in every profile: drawn whole, then brought up to date after a
    // further change (the second part once more), then an update with nothing to do.
    const console::Screen first = whole;
    wholeDrv.write(text + split, size - split);
    checkCursor(whole, "after the further change");
    for (console::Profile p : console::kProfiles) {
        console::Renderer r(p);
        hoststream::Checker chk = makeChecker(p);
        const std::string name = console::profileName(p);
        renderChecked(r, first, chk, ("first update, " + name).c_str());
        renderChecked(r, whole, chk, ("second update, " + name).c_str());
        const std::string idle =
            r.update(whole, console::WindowSize{console::kCols, console::kRows});
        FUZZ_CHECK(idle.empty(), "an update without changes sent bytes, " + name);
    }
}

}  // namespace fuzzcase
