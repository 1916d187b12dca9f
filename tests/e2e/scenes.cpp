// The pictures the end-to-end demo draws (see scenes.h). Pure conio calls: nothing here may
// touch the host or the renderer, so that a scripted run and a terminal run see the same calls.
#include "scenes.h"

#include <cstdio>

#include "conio.h"

namespace e2e {

void drawPicture() {
    textmode(64);
    textcolor(15);
    clrscr();
    // Every glyph, 64 to a row, in rotating colours with blink on some.
    for (int b = 0; b < 256; ++b) {
        if (b % 64 == 0) gotoxy(3, 3 + b / 64);
        textcolor((b % 16) | ((b % 37 == 0) ? 0x80 : 0));
        if (b == '\r' || b == '\n' || b == '\a' || b == '\b') {
            putch('.');  // direct output acts on these four
        } else {
            putch(b);
        }
    }
    // Coloured boxes on coloured backgrounds.
    for (int c = 0; c < 8; ++c) {
        gotoxy(3 + c * 9, 9);
        textcolor(c + 8);
        cprintf("\xC9\xCD\xCD\xCD\xBB");
    }
    // Standard output: ANSI colours, clears, cursor moves.
    ansiprintf(
        "\x1b[12;1H\x1b[0;1;33;44mStandard output\x1b[0m plain \x1b[31;42mred on green\x1b[0m\n");
    ansiprintf("\x1b[5;36mblinking cyan\x1b[0m \x1b[7mreversed\x1b[0m \x1b[1;30;47mgrey\x1b[m\n");
    ansiprintf("\x1b[44m\x1b[K\x1b[0m\n");  // a blue bar to the end of the row
    ansiprintf("tab\there \x1b[20Cright\x1b[3Dleft\n");
    // Text in the last column and the bottom row.
    gotoxy(80, 1);
    textcolor(14);
    putch('#');
    gotoxy(1, 50);
    cprintf("bottom row");
    gotoxy(71, 50);
    cprintf("corner\xB2\xB2\xB2");
    gotoxy(20, 30);
    textcolor(10);
    cprintf("READY");
}

void drawHostile() {
    textmode(64);
    ansiprintf("\x1b]0;title\x07");        // OSC: set the window title
    ansiprintf("\x1b]52;c;aGVsbG8=\x07");  // OSC 52: set the clipboard
    ansiprintf("\x1bP1$qm\x1b\\");         // DCS: request status
    ansiprintf("\x1b[6n\x1b[c\x1b[>c");    // queries: cursor position, device attributes
    ansiprintf("\x1b[?1049h\x1b[?1000h");  // alternate screen, mouse reports
    ansiprintf(
        "\x9b"
        "31m\x9d"
        "0;x\x07\x90q\x9c");  // C1 bytes (CP437 glyphs on the PC)
    ansiprintf(
        "\x1b\x1b\x1b"
        "c\x1b");  // lone ESCs, a full reset
    ansiprintf("\x1b[2;5r\x1b[3;4;5;6;7;8;9m\x1b[10S\x1b[5T\x1b[?25l\x1b[?7h");
    ansiprintf("\x01\x02\x7f\x1b[0m\n");
    cprintf("\x1b]0;direct\x07 \x1b[31m\x9b\x9d\r\n");  // the same through direct output
    gotoxy(1, 20);
    cprintf("READY");
}

}  // namespace e2e
