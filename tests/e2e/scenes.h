// The pictures the end-to-end demo draws, shared with the tests that compare them with a scripted
// run of the same calls. They use only the PC's conio and standard output, as a program would.
#pragma once

namespace e2e {

// Draws a picture through both channels: direct output in every colour, standard output with
// ANSI colours, the control-byte glyphs and the upper half of CP437. Leaves "READY" on screen.
void drawPicture();

// Writes sequences a hostile screen file might hold (window titles, device strings, queries, C1
// bytes, lone ESCs) through standard output, then "READY".
void drawHostile();

}  // namespace e2e
