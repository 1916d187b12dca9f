// A small program on the console for the end-to-end tests and the latency benchmark, until the
// real program can be driven the same way. Each mode is one way to use (or leave) the terminal.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "conio.h"
#include "openhost.h"
#include "scenes.h"

namespace {

int waitForever() {
    for (;;)
        getch();
}

}  // namespace

int main(int argc, char** argv) {
    console::Setup setup;
    setup.openHost = service::openSessionHost;  // the program's terminal, or its status 71
    console::configure(setup);
    const std::string mode = argc > 1 ? argv[1] : "picture";
    if (mode == "picture") {  // the picture, then waits for a key and exits 0
        e2e::drawPicture();
        getch();
        return 0;
    }
    if (mode == "exit") {  // the picture, then exit(status) from inside a function
        e2e::drawPicture();
        getch();
        std::exit(argc > 2 ? std::atoi(argv[2]) : 0);
    }
    if (mode == "wait") {  // the picture, then keys until killed
        e2e::drawPicture();
        waitForever();
    }
    if (mode == "throw") {  // the picture, a key, then an exception nobody catches
        e2e::drawPicture();
        getch();
        throw std::runtime_error("nobody catches this");
    }
    if (mode == "line") {  // line input: echoes each entered line back
        textmode(64);
        for (;;) {
            ansiprintf("READY> ");
            char buf[128];
            if (!linegets(buf, sizeof buf)) return 3;
            ansiprintf("got %s", buf);
        }
    }
    if (mode == "output") {  // standard output without end
        textmode(64);
        for (unsigned long i = 0;; ++i)
            ansiprintf("\x1b[3%lumline %lu of output READY\n", i % 8, i);
    }
    if (mode == "typeahead") {  // keys typed during a delay are read afterwards, in order
        textmode(64);
        cprintf("READY");
        delay(1500);
        gotoxy(1, 2);
        cprintf("AFTER");
        gotoxy(1, 3);
        for (;;) {
            int k = getch();
            if (k == 'q') return 0;
            cprintf("%d,", k);
        }
    }
    if (mode == "echo") {  // each key echoed as it comes; q ends
        textmode(64);
        cprintf("READY");
        gotoxy(1, 2);
        for (;;) {
            int k = getch();
            if (k == 'q') return 0;
            putch(k);
        }
    }
    if (mode == "hostile") {
        e2e::drawHostile();
        getch();
        return 0;
    }
    std::fprintf(stderr, "e2e_demo: unknown mode %s\n", mode.c_str());
    return 2;
}
