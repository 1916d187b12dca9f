// Key-to-echo time on a pseudo-terminal: a key written into the master, timed until a terminal
// model (libvterm) fed everything that comes back shows the key's glyph in the cell where its echo
// belongs. Two children on the same kind of pty take the keys in turn: the real console in a
// getch/putch loop, and the reference, a bare read/write echo in raw mode. Run by hand; never a
// test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child.h"
#include "conio.h"
#include "machine.h"

namespace {

constexpr int kKeys = 2000;       // keys timed on each side
constexpr int kTimeoutMs = 2000;  // an echo slower than this is a failure
constexpr int kSettleMs = 100;    // quiet time after the start before the first key
constexpr int kCols = 80;
constexpr int kRows = 50;
constexpr int kFirstRow = 1;  // echoes start on the second row (0-based), below "READY"
constexpr char kQuit = 'q';
// The keys typed, in turn: letters that include the finals of the renderer's own sequences
// (`h`, `m`), which a match anywhere in the stream would take for the echo. Never the quit key.
constexpr char kKeyCycle[] = "abcdefghijklmnop";

// The program under test: each key echoed as it comes, as a form's field would.
[[noreturn]] void consoleEcho() {
    textmode(64);
    cprintf("READY");
    gotoxy(1, 2);
    for (;;) {
        int k = getch();
        if (k == kQuit) std::exit(0);
        putch(k);
    }
}

// The reference: the least a program can do to echo a key on a terminal.
[[noreturn]] void rawEcho() {
    termios t{};
    tcgetattr(STDIN_FILENO, &t);
    cfmakeraw(&t);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    const char ready[] = "READY\r\n";
    if (write(STDOUT_FILENO, ready, sizeof ready - 1) < 0) _exit(1);
    for (;;) {
        char c;
        if (read(STDIN_FILENO, &c, 1) != 1 || c == kQuit) _exit(0);
        if (write(STDOUT_FILENO, &c, 1) != 1) _exit(1);
    }
}

// A child on its own 80x50 pty, and a terminal model of what it has sent.
struct Side {
    const char* name = "";
    pid_t pid = -1;
    int master = -1;
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    std::vector<double> us;
};

void start(Side& s, void (*program)()) {
    s.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0) std::exit(1);
    const std::string slave = ptsname(s.master);
    winsize ws{};
    ws.ws_col = kCols;
    ws.ws_row = kRows;
    ioctl(s.master, TIOCSWINSZ, &ws);
    child::Options o;
    o.terminal = slave;
    o.beforeExec = program;  // the child's whole work: no program is run
    s.pid = child::start(o);
    s.vt = vterm_new(kRows, kCols);
    vterm_set_utf8(s.vt, 1);
    s.screen = vterm_obtain_screen(s.vt);
    vterm_screen_reset(s.screen, 1);
}

uint32_t cellAt(const Side& s, int row, int col) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(s.screen, VTermPos{row, col}, &cell);
    return cell.chars[0];
}

// Reads what the child sends into its terminal model until the cell shows ch; false on timeout.
bool readUntil(Side& s, int row, int col, uint32_t ch) {
    char buf[4096];
    while (cellAt(s, row, col) != ch) {
        pollfd p{s.master, POLLIN, 0};
        if (poll(&p, 1, kTimeoutMs) <= 0) return false;
        const ssize_t n = read(s.master, buf, sizeof buf);
        if (n <= 0) return false;
        vterm_input_write(s.vt, buf, static_cast<size_t>(n));
    }
    return true;
}

// Feeds the model whatever comes until the child has been quiet for kSettleMs.
void settle(Side& s) {
    char buf[65536];
    for (;;) {
        pollfd p{s.master, POLLIN, 0};
        if (poll(&p, 1, kSettleMs) <= 0) return;
        const ssize_t n = read(s.master, buf, sizeof buf);
        if (n <= 0) return;
        vterm_input_write(s.vt, buf, static_cast<size_t>(n));
    }
}

[[noreturn]] void fail(Side* sides, const char* what, const Side& s, int key) {
    std::fprintf(stderr, "%s: %s at key %d\n", s.name, what, key);
    for (int i = 0; i < 2; ++i)
        kill(sides[i].pid, SIGKILL);
    std::exit(1);
}

void report(const Side& s) {
    std::vector<double> us = s.us;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
    };
    std::printf("%-34s %9.1f %9.1f %9.1f %9.1f\n", s.name, at(0.5), at(0.9), at(0.99), us.back());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    bench::printMachine();
    Side sides[2];
    sides[0].name = "console (getch/putch, renderer)";
    sides[1].name = "raw read/write echo (reference)";
    start(sides[0], consoleEcho);
    start(sides[1], rawEcho);
    for (Side& s : sides) {
        if (!readUntil(s, 0, 4, 'Y')) fail(sides, "no READY", s, -1);  // the end of READY
        settle(s);
    }

    // The keys go to the two sides in turn, so whatever the machine does meanwhile falls on both.
    for (int i = 0; i < kKeys; ++i) {
        const char key = kKeyCycle[i % (sizeof kKeyCycle - 1)];
        const int row = kFirstRow + i / kCols, col = i % kCols;
        for (Side& s : sides) {
            if (cellAt(s, row, col) == static_cast<uint32_t>(key))
                fail(sides, "the cell shows the key before it is typed", s, i);
            const auto t0 = std::chrono::steady_clock::now();
            if (write(s.master, &key, 1) != 1) fail(sides, "cannot type", s, i);
            if (!readUntil(s, row, col, static_cast<uint32_t>(key))) fail(sides, "no echo", s, i);
            s.us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count());
        }
    }
    for (Side& s : sides) {
        const char quit = kQuit;
        if (write(s.master, &quit, 1) != 1) return 1;
        int status = 0;
        waitpid(s.pid, &status, 0);
        vterm_free(s.vt);
        close(s.master);
    }

    std::printf("key to echo in its cell, %d keys a side, taken in turn (microseconds)\n", kKeys);
    std::printf("%-34s %9s %9s %9s %9s\n", "", "median", "p90", "p99", "max");
    for (const Side& s : sides)
        report(s);
    std::printf(
        "console median %.2fx the raw echo's, %.1f us more (target: median under 1000 us)\n",
        median(sides[0].us) / median(sides[1].us), median(sides[0].us) - median(sides[1].us));
    return 0;
}
