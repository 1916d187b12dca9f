// What bench_app compares the console's output with: the bytes a program played through standard
// output, as `cat` would send them to a UTF-8 terminal, cut as the program's reads cut them, and
// told apart from the screen file's padding. Pure functions on bytes: no console, no terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bench {

// What `cat` sends for played bytes if the file were UTF-8: the driver's controls (CR, LF, BS,
// BEL, TAB) and escape sequences as they are, every other byte as its glyph's UTF-8.
std::string asUtf8(std::string_view played);

// A padding line of a screen file as `ovrtool build` lays them out: only cursor-up (`ESC[A`) and
// line-wrap no-ops (`ESC[7h`, `ESC[7l`), each with any leading zeros in its parameter, then the
// line end (CR LF), or no line end for the no-op reads past a picture. It draws nothing, and played
// at the start of a line it leaves the cursor where it was.
bool isPaddingLine(std::string_view line);

// The played bytes without their padding lines: the art the pictures are made of.
std::string withoutPadding(std::string_view played);

// The played bytes cut as the program hands them to standard output: one piece a read of the
// screen file (a line, or 99 characters of a longer one; the CR that standard output puts before
// each LF stays with its line).
std::vector<std::string_view> readPieces(std::string_view played);

}  // namespace bench
