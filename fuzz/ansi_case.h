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
constexpr size_t kMaxUpdateBytes = pc::kCols * pc::kRows * 64 + 4096;

// What a run of the driver leaves behind.
struct AnsiState {
    std::array<pc::Cell, pc::kCols * pc::kRows> cells;
    int col, row;
    uint8_t ansiAttr;
    bool lineWrap, inSequence;
    uint64_t bells, scrolls;
    bool operator==(const AnsiState&) const = default;
};

inline AnsiState stateOf(const pc::Screen& s, const pc::AnsiDriver& d) {
    return {s.cells(),    s.col(),        s.row(),   s.ansiAttr,
            d.lineWrap(), d.inSequence(), s.bells(), s.scrolls()};
}

inline void checkCursor(const pc::Screen& s, const char* where) {
    FUZZ_CHECK(s.col() >= 0 && s.col() < pc::kCols && s.row() >= 0 && s.row() < pc::kRows,
               std::string("cursor off the screen ") + where);
}

inline hoststream::Checker makeChecker(terminal::Profile p = terminal::Profile::Truecolor) {
    hoststream::Checker c(pc::kCols, pc::kRows, streamProfile(p));
    c.isGlyph = isCp437Glyph;
    return c;
}

// What the terminal shows for a glyph in a profile: its code point, or in cp437 the byte sent
// (blanks as a space).
inline char32_t shownGlyph(terminal::Profile p, uint8_t ch) {
    if (p != terminal::Profile::Cp437) return pc::glyphFor(ch);
    return ch == 0x00 || ch == 0xFF ? U' ' : terminal::cp437ByteFor(ch);
}

// The model terminal shows the screen: every glyph, every colour that can be seen (a blank shows
// only its background, a full block only its foreground and blink), and the cursor.
inline void checkShown(const hoststream::Checker& t, const pc::Screen& s, const char* where,
                       terminal::Profile profile = terminal::Profile::Truecolor) {
    constexpr uint8_t kFullBlock = 0xDB;
    for (int r = 0; r < pc::kRows; ++r) {
        for (int c = 0; c < pc::kCols; ++c) {
            const pc::Cell want = s.at(c, r);
            const hoststream::Checker::Cell& got = t.cell(c, r);
            // Only made when a check fails (FUZZ_CHECK evaluates its message only then).
            auto at = [&] {
                return " at " + std::to_string(c + 1) + "," + std::to_string(r + 1) + " " + where;
            };
            // The cp437 profile leaves the terminal's last cell blank in its background: a
            // client that wraps at once would scroll if it were written.
            const bool corner =
                profile == terminal::Profile::Cp437 && c == pc::kCols - 1 && r == pc::kRows - 1;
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
    if (s.shape == pc::CursorShape::Hidden) {
        FUZZ_CHECK(!t.cursorVisible(), std::string("cursor shown though hidden ") + where);
        return;
    }
    FUZZ_CHECK(t.cursorVisible(), std::string("cursor hidden ") + where);
    FUZZ_CHECK(t.cursorCol() == s.col() && t.cursorRow() == s.row(),
               std::string("terminal cursor elsewhere ") + where);
    if (profile == terminal::Profile::Ansi16) return;             // it sends no cursor shapes
    const int shape = s.shape == pc::CursorShape::Solid ? 1 : 3;  // block / underline
    FUZZ_CHECK(t.cursorShape() == shape, std::string("terminal cursor of another shape ") + where);
}

// One update of the renderer on an 80x50 terminal, its bytes checked as one write and what the
// terminal then shows compared with the screen.
inline void renderChecked(terminal::Renderer& r, const pc::Screen& s, hoststream::Checker& chk,
                          const char* where) {
    const std::string out = r.update(s, terminal::WindowSize{pc::kCols, pc::kRows});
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

    pc::Screen whole;
    pc::AnsiDriver wholeDrv(whole);
    const uint64_t before = allocations;
    wholeDrv.write(text, size);
    FUZZ_CHECK(allocations == before, "the driver allocated memory");
    checkCursor(whole, "after one write");

    pc::Screen parts;
    pc::AnsiDriver partsDrv(parts);
    partsDrv.write(text, split);
    checkCursor(parts, "after the first part");
    partsDrv.write(text + split, size - split);
    FUZZ_CHECK(stateOf(parts, partsDrv) == stateOf(whole, wholeDrv),
               "split write differs from one write");

    pc::Screen bytes;
    pc::AnsiDriver bytesDrv(bytes);
    for (size_t i = 0; i < size; ++i) {
        bytesDrv.feed(data[i]);
        checkCursor(bytes, "after a byte");
    }
    FUZZ_CHECK(stateOf(bytes, bytesDrv) == stateOf(whole, wholeDrv),
               "byte-at-a-time differs from one write");

    // The screen on a terminal, in every profile: drawn whole, then brought up to date after a
    // further change (the second part once more), then an update with nothing to do.
    const pc::Screen first = whole;
    wholeDrv.write(text + split, size - split);
    checkCursor(whole, "after the further change");
    for (terminal::Profile p : terminal::kProfiles) {
        terminal::Renderer r(p);
        hoststream::Checker chk = makeChecker(p);
        const std::string name = terminal::profileName(p);
        renderChecked(r, first, chk, ("first update, " + name).c_str());
        renderChecked(r, whole, chk, ("second update, " + name).c_str());
        const std::string idle = r.update(whole, terminal::WindowSize{pc::kCols, pc::kRows});
        FUZZ_CHECK(idle.empty(), "an update without changes sent bytes, " + name);
    }
}

}  // namespace fuzzcase
