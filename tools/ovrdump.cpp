// ovrdump: replays one showing of a screen file the way the program plays it (text-mode reads of
// limit 100 into the emulated ANSI driver) and prints the screen it leaves. A prototype of the
// dump sub-command; it only reads the screen file.
#include <cstdio>
#include <cstring>
#include <string>

#include "ansi.h"
#include "cp437.h"
#include "ovrlayout.h"
#include "screen.h"
#include "textfile.h"

namespace {

// The VGA text palette as 24-bit colours, by PC colour number.
constexpr unsigned kVga[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                               0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                               0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

// Plays the given number of reads from wherever the file stands. The file position and the
// driver's colour, wrap and cursor carry over from one call to the next, so the calls in main must
// keep their order.
void play(console::TextFile& f, console::AnsiDriver& drv, long reads) {
    // Starts empty, so a first read that finds no data feeds nothing to the driver.
    char line[200] = "";
    for (long i = 0; i < reads; ++i) {
        f.gets(line, ovr::kReadLimit);  // on end of data the last line is written again
        for (const char* p = line; *p; ++p) {
            // The text-mode read yields a bare LF; the CR fed before it takes the cursor back to
            // the first column.
            if (*p == '\n') drv.feed('\r');
            drv.feed(static_cast<uint8_t>(*p));
        }
    }
}

void printScreen(const console::Screen& s, FILE* out) {
    for (int r = 0; r < console::kRows; ++r) {
        // No attribute equals -1, so each row's first cell sets its colours afresh, as it must
        // after the reset that ended the row above.
        int last = -1;
        for (int c = 0; c < console::kCols; ++c) {
            const console::Cell& k = s.at(c, r);
            if (k.attr != last) {
                // The low four bits pick the foreground and the next three the background; bit 7
                // is left out. Attribute 0x1E gives foreground 14 (255,255,85) on background 1
                // (0,0,170).
                unsigned fg = kVga[k.attr & 15], bg = kVga[(k.attr >> 4) & 7];
                std::fprintf(out, "\x1b[38;2;%u;%u;%u;48;2;%u;%u;%um", fg >> 16, (fg >> 8) & 255,
                             fg & 255, bg >> 16, (bg >> 8) & 255, bg & 255);
                last = k.attr;
            }
            char u[4];
            int n = console::encodeUtf8(console::glyphFor(k.ch), u);
            std::fwrite(u, 1, static_cast<size_t>(n), out);
        }
        std::fputs("\x1b[0m\n", out);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: ovrdump FILE SLOT [redisplay] [-b OUT.bin]\n"
                     "  replays the introduction, then SLOT's first showing (or its redisplay),\n"
                     "  and prints the screen in 24-bit colour; -b writes the cells as\n"
                     "  character/attribute pairs instead (ansilove -m bin -c 80).\n");
        return 2;
    }
    ovr::Slot slot;
    if (!ovr::slotByName(argv[2], &slot)) {
        std::fprintf(stderr, "ovrdump: no slot '%s'\n", argv[2]);
        return 2;
    }
    bool again = false;
    const char* bin = nullptr;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "redisplay") == 0)
            again = true;
        else if (std::strcmp(argv[i], "-b") == 0 && i + 1 < argc)
            bin = argv[++i];
    }
    console::TextFile* f = console::TextFile::open(argv[1], "r");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    console::Screen screen;
    console::AnsiDriver drv(screen);
    const ovr::SlotPlace& pl = ovr::place(slot);
    // The introduction is played for every slot, since later showings draw over the screen, driver
    // state and file position it leaves.
    play(*f, drv, ovr::place(ovr::Slot::Intro).showings[0].reads);
    if (slot != ovr::Slot::Intro) {
        // With redisplay the first showing is still played, then the later ones on top of it.
        for (size_t i = 0; i < pl.showings.size() && (i == 0 || again); ++i) {
            const ovr::Showing& s = pl.showings[i];
            // This seek is relative: if the introduction's reads stop 10 bytes before kIntroEnd,
            // the showing also starts 10 bytes before s.from. Later showings seek to s.from
            // itself.
            if (i == 0)
                f->seek(s.from - ovr::kIntroEnd, SEEK_CUR);
            else
                f->seek(s.from, SEEK_SET);
            play(*f, drv, s.reads);
        }
    }
    // Goes to stderr, so that stdout carries the screen alone; column and row are printed counting
    // from 1.
    std::fprintf(stderr, "ended at %ld; colour %02X, wrap %s, cursor %d,%d, scrolls %llu\n",
                 f->tell(), screen.ansiAttr, drv.lineWrap() ? "on" : "off", screen.col() + 1,
                 screen.row() + 1, static_cast<unsigned long long>(screen.scrolls()));
    console::TextFile::close(f);
    if (bin) {
        FILE* o = std::fopen(bin, "wb");
        if (!o) {
            std::perror(bin);
            return 1;
        }
        for (const console::Cell& k : screen.cells()) {
            std::fputc(k.ch, o);
            std::fputc(k.attr, o);
        }
        std::fclose(o);
    } else {
        printScreen(screen, stdout);
    }
    return 0;
}
