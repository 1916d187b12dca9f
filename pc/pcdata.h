// The PC's own data, each table said once for every layer: the text-mode attribute's layout, the
// colour order against ANSI's, the VGA palette, and the key codes the keyboard gives. Data only:
// no code, no I/O.
#pragma once

#include <cstdint>

namespace pc {

// A text-mode attribute byte: bits 0-3 the foreground (0-15), bits 4-6 the background (0-7),
// bit 7 blink (the VGA's default, which we keep).
constexpr uint8_t kAttrForeground = 0x0F;      // foreground colour, brightness included
constexpr uint8_t kAttrForegroundBase = 0x07;  // foreground colour without brightness
constexpr uint8_t kAttrBright = 0x08;          // the bright half of the foregrounds
constexpr uint8_t kAttrBackground = 0x70;      // background colour
constexpr int kAttrBackgroundShift = 4;        // ... counted from this bit
constexpr uint8_t kAttrBlink = 0x80;           // blink
constexpr int kAttrBlinkShift = 7;             // ... its bit
constexpr int kForegroundColours = 16;
constexpr int kBackgroundColours = 8;

// The PC's colour numbers, in their order: 0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta,
// 6 brown, 7 light grey; 8-15 the same, bright.
constexpr uint8_t kPcBlue = 1;

// ANSI colour n (SGR 30+n, 40+n) as a PC colour number, and back: ANSI orders red before blue,
// the PC blue before red. The order is its own inverse, so one table serves both ways.
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
inline constexpr const uint8_t (&kPcToAnsi)[8] = kAnsiToPc;

// The VGA's 16 text colours as its DAC holds them by default (the PC's colour order): 6 is brown,
// not dark yellow.
constexpr uint8_t kVgaPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

// Key codes as getch gives them: an ordinary key's code, or 0 then an extended key's scan code.
constexpr uint8_t kKeyExtended = 0;   // the first code of an extended key
constexpr uint8_t kKeyCtrlC = 3;      // Ctrl-C: the interrupt (as an ordinary key)
constexpr uint8_t kKeyBackspace = 8;  // Backspace
constexpr uint8_t kKeyEnter = 13;     // Enter
constexpr uint8_t kKeyCtrlZ = 26;     // Ctrl-Z: end of input, to the C runtime
constexpr uint8_t kKeyEsc = 27;       // Esc
constexpr uint8_t kScanCtrlAt = 3;    // Ctrl-@ (Ctrl-2): the extended key 0, 3
constexpr uint8_t kScanF3 = 61;       // F3: the line editor's rest of the previous line

}  // namespace pc
