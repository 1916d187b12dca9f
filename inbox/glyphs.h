// Text from the spool made safe to show: every code page 437 byte as its PC glyph in UTF-8 (the
// control bytes too: 01h the smiley, 0Eh the note, 1Bh the left arrow), so that nothing an
// applicant typed can act on a terminal; names quoted for messages; JSON strings; lines cut to a
// terminal's width.
#pragma once

#include <string>
#include <string_view>

namespace inbox {

// The bytes as UTF-8, each its PC glyph (00h and FFh a space, as the PC's screen draws them).
// The result holds no byte below 20h and no DEL.
std::string glyphs(std::string_view cp437);
// The same, appended to out; json: inside a JSON string (its '"' and '\\' escaped).
void appendGlyphs(std::string& out, std::string_view cp437, bool json = false);

// Bytes from outside (a name, an ID, a folder) as a message on standard error shows them:
// printable ASCII as it is, every other byte as \xNN (the program's own rule for what it
// quotes), so that nothing in them reaches the reader's terminal as a control. Never cut.
std::string quoted(std::string_view bytes);

// The UTF-8 text as a JSON string, quotes included.
std::string jsonString(std::string_view utf8);

// How many terminal cells the UTF-8 text takes: one a code point (every glyph is one cell wide).
size_t cellsOf(std::string_view utf8);

// The text cut to at most `cells` cells, never inside a character.
std::string_view cutTo(std::string_view utf8, size_t cells);

}  // namespace inbox
