// The facade the program calls: the PC's conio operations, its standard output through the ANSI
// driver and its standard input through the line editor, on the one console of the process.
// It brings the terminal up to date before every wait, every sleep and at exit.
#pragma once

#include <functional>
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

// How a session ended, as the console and its host see it.
enum class SessionEnd { Exit, Idle, TimeLimit, HangUp, Signal };

// What the start hands the console before the program runs: how to draw, how keys are read, the
// session's limits, the host to open on first use, and whom to tell how the session ended. The
// console knows nothing else of what is around it.
struct Setup {
    terminal::Profile profile =
        terminal::Profile::Truecolor;  // the output profile the renderer speaks
    bool cp437Keys = false;     // the caller types code page 437 (a BBS client): 80h-FFh are glyphs
    bool escThenKey = false;    // Esc and a key sent with it are two keys (a door's caller)
    long idleSeconds = 0;       // a wait for a key this long ends the session (0: never)
    long timeLimitSeconds = 0;  // the whole session may last this long (0: no limit)
    int limitStatus = 0;        // the exit status of a session a limit ended
    bool ctrlZEndsInput = true;   // Ctrl-Z in an answer ends standard input, as on the PC (false:
                                  // a wrong key, the bell: online callers press it to undo)
    bool smallViewMeant = false;  // a window under 80x50 chosen on purpose: no notice, no grow
    std::function<std::unique_ptr<terminal::Host>()>
        openHost;  // the session's host, opened on first use
    std::function<void(SessionEnd how, int detail)> ended;  // told once, when a limit, a
                                                            // hang-up or a signal ends it
};

// Hands the console its set-up (the start does, before the program's main).
void configure(Setup s);

// The one console: the screen model and everything that feeds it or shows it.
struct Console {
    explicit Console(std::unique_ptr<terminal::Host> h);

    std::unique_ptr<terminal::Host> host;
    pc::Screen screen;
    pc::AnsiDriver ansi{screen};
    pc::KeyDecoder keys;
    pc::LineInput input{screen, ansi};
    terminal::Renderer renderer;
    uint64_t paceDebtUs = 0;     // output time owed to the pace of a PC, not yet slept
    std::string* tap = nullptr;  // when set, receives every byte standard output hands the driver
    std::unique_ptr<pc::TextFile> redirected;  // standard input from a file or a pipe, once read

    // Brings the terminal up to date (one write).
    void sync();
    // Sends bytes to the terminal, waiting for a line that takes nothing no longer than the
    // session allows: past a limit the session ends by it; past kStallMs (or a shorter limit)
    // without a byte taken, as a hang-up. Once the session is closing, at most kHandOverMs in all.
    void send(const std::string& bytes);
    // How long a write may wait from now: the stall bound and the session's limits, or the
    // hand-over's end once the session is closing.
    terminal::Host::Patience patienceNow(uint64_t now) const;
    // Ends the session when the host's last write gave up waiting (unless it is closing already).
    void noticeStall();
    // How long a line may take nothing before the session ends as a hang-up.
    uint64_t stallMs() const;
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

    // The session's limits (--idle, --time-limit): the milliseconds a pump may wait before one
    // of them is reached (negative: no limit), and ending the session when one is.
    int untilLimit(uint64_t now) const;
    uint64_t timeUpAt() const;
    uint64_t idleAt() const;
    void checkLimits(uint64_t now);
    [[noreturn]] void endSession(bool idle);

    uint64_t bellsSeen = 0;   // the screen's bell count at the last update
    uint64_t lastBellMs = 0;  // when the terminal last rang
    bool rangOnce = false;
    std::string held;           // keys taken in while output waited, before the type-ahead queue
    uint64_t closingUntil = 0;  // once the session is closing: the last moment to write
    uint64_t startMs = 0;       // when the console was made
    uint64_t idleFrom = 0;      // the start of the wait for a key, or the last key since
    bool awaitingKey = false;   // a wait for a key (or an answer) is under way
};

// The process's console, made on first use with the set-up's host unless a host was installed.
Console& current();

// Installs the host of the process's console (tests, tools). Replaces any earlier console.
void useHost(std::unique_ptr<terminal::Host> host);

// Standard output's pace: bytes per second of a PC of the time writing through its ANSI driver.
constexpr unsigned kPaceBytesPerSecond = 30000;

// Bells closer together than this are one bell: no terminal can ring them apart.
constexpr uint64_t kBellGapMs = 100;

// A line that takes nothing of the output this long ends the session as a hang-up (a peer that
// keeps its connection open but reads nothing); never longer than the session's limits.
constexpr uint64_t kStallMs = 60000;
// How long the last words and the hand-back may wait for a line that takes nothing, in all.
constexpr uint64_t kHandOverMs = 2000;
// Keys taken in while output waits for the line, beyond the type-ahead queue: past this they are
// dropped with the bell, as the PC's keyboard buffer beeped when it was full.
constexpr size_t kHeldKeysMax = 16384;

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
