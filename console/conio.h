// The facade the program calls: the PC's conio operations, its standard output through the ANSI
// driver and its standard input through the line editor, on the one console of the process.
// It brings the terminal up to date before every wait, every sleep and at exit.
#pragma once

#include <memory>
#include <string>

#include "ansi.h"
#include "host.h"
#include "keys.h"
#include "lineedit.h"
#include "render.h"
#include "screen.h"
#include "textfile.h"

namespace console {

// The one console: the screen model and everything that feeds it or shows it.
struct Console {
    explicit Console(std::unique_ptr<Host> h);

    std::unique_ptr<Host> host;
    Screen screen;
    AnsiDriver ansi{screen};
    KeyDecoder keys;
    LineInput input{screen, ansi};
    Renderer renderer;
    uint64_t paceDebtUs = 0;     // output time owed to the pace of a PC, not yet slept
    std::string* tap = nullptr;  // when set, receives every byte standard output hands the driver
    std::unique_ptr<TextFile> redirected;  // standard input from a file or a pipe, once read

    // Brings the terminal up to date (one write).
    void sync();
    // Waits for at most timeoutMs (negative: until a key) and takes in what was typed.
    void pump(int timeoutMs);
    // Sleeps ms, taking keys in meanwhile.
    void sleep(int ms);
    // Standard output: "\n" becomes CR LF, then the ANSI driver, at the pace of the host.
    void out(const char* data, size_t n);
    // The next key code from the type-ahead queue, waiting for one.
    uint8_t key();
    // Reads redirected standard input: at most n bytes, waiting as for a key (keys typed meanwhile
    // are taken in; Ctrl-C among them ends the program). 0 at its end, negative on an error.
    long readRedirected(char* buf, size_t n);
};

// The process's console, made on first use with the real terminal unless a host was installed.
Console& the();

// Installs the host of the process's console (tests, tools). Replaces any earlier console.
void useHost(std::unique_ptr<Host> host);

// Standard output's pace: bytes per second of a PC of the time writing through its ANSI driver.
constexpr unsigned kPaceBytesPerSecond = 30000;

}  // namespace console

// The PC's conio, by its own names.
void textmode(int mode);
void clrscr();
void _setcursortype(int shape);
void textcolor(int color);
void gotoxy(int col, int row);
int cprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int putch(int c);
int getch();
void delay(unsigned ms);

// Standard output and standard input on the console: printf and fgets(buf, n, stdin).
int ansiprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* linegets(char* buf, int n);
