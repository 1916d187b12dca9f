// The real program on a pseudo-terminal, for its end-to-end and fault tests: a folder of its own,
// the fixtures' answers as keys, waits for the places it reaches, and the checks of what it leaves.
// Test code only; it reads the screen through libvterm and never looks inside the program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app_run.h"
#include "child.h"
#include "client_streams.h"
#include "conio.h"
#include "pty_harness.h"
#include "render.h"

namespace apppty {

namespace fs = std::filesystem;
using e2e::PtyRun;
using e2e::RunOptions;

// Time the program gets to show its banner (a sanitized start), and to reach the menu: the
// three-second pause and the introduction at the console's pace, with room for a loaded machine.
constexpr int kBannerMs = 10000;
constexpr int kMenuMs = 30000;
constexpr int kStepMs = 10000;  // anything else: a form's picture, an answer line, the file
// What a test whose runs go through servers and accounts (sshd, a board's door, su) waits for a
// step that must come, beside the whole suite and the sanitized builds on a loaded machine: only a
// run that hangs takes this long (ctest's timeout for the test is longer).
constexpr int kLoadedMs = 120000;
// Longer than the console's gap between bells: a bell after it is rung, not merged.
constexpr int kBellGapMs = static_cast<int>(console::kBellGapMs) + 50;

using apptest::fixture;
using apptest::form;
using apptest::kBoard;
using apptest::kEnter;
using apptest::kFirst;
using apptest::kLast;
using apptest::lines;
using apptest::withoutBoard;

// A fresh folder for one run (each test case its own, so that they can run side by side).
inline fs::path folder(const std::string& name, bool withScreenFile = true) {
    return apptest::freshDir("pty-" + name, withScreenFile);
}

inline RunOptions app(const fs::path& dir) {
    RunOptions o;
    o.argv = {ULVO_APP_PATH};
    o.cwd = dir.string();
    return o;
}

// Places on the screen, 0-based as libvterm counts: the menu's key and hint, a form's first
// answer and its confirmation question.
constexpr int kMenuKeyCol = 39, kMenuKeyRow = 38;
constexpr int kHintCol = 11, kHintRow = 44, kHintLen = 57;
const std::string kHint = "          if you make a wrong choice. hit 'q'            ";
const std::string kBanner = "ulvo app initializing";
const std::string kQuestion = "is all of this info correct.(y/n)";

inline std::string at(const e2e::Terminal& t, int col, int row, int len) {
    return t.rowText(row).substr(static_cast<size_t>(col), static_cast<size_t>(len));
}

inline bool waitBanner(PtyRun& run, int ms = kBannerMs) {
    return run.waitFor([&] { return at(run.term, 0, 0, 21) == kBanner; }, ms);
}

// The menu is up and waiting: the hint written, the solid cursor at the key's place.
inline bool atMenu(const PtyRun& run) {
    return at(run.term, kHintCol, kHintRow, kHintLen) == kHint &&
           run.term.contains("your choice") && run.term.cursorCol() == kMenuKeyCol &&
           run.term.cursorRow() == kMenuKeyRow && run.term.cursorVisible();
}
// The menu waits in a view of the screen whose first row is the screen's row top (0-based): the
// solid cursor at the key's place, the hint's row below it.
inline bool menuInView(const e2e::Terminal& t, int top) {
    return t.cursorRow() == kMenuKeyRow - top && t.cursorCol() == kMenuKeyCol &&
           t.cursorVisible() && at(t, kHintCol, kHintRow - top, kHintLen) == kHint;
}
inline bool waitMenu(PtyRun& run, int ms = kMenuMs) {
    return run.waitFor([&] { return atMenu(run); }, ms);
}

// A form waits for its first answer: the artist's two rows lower than the others'.
inline int formTop(char role) {
    return role == 'a' ? 17 : 15;
}
inline bool atForm(const PtyRun& run, char role) {
    return run.term.contains("application") && run.term.contains("handle") &&
           run.term.cursorCol() == 6 && run.term.cursorRow() == formTop(role) &&
           run.term.cursorVisible();
}
inline bool waitForm(PtyRun& run, char role, int ms = kMenuMs) {
    return run.waitFor([&] { return atForm(run, role); }, ms);
}
inline bool waitQuestion(PtyRun& run, int ms = kStepMs) {
    return run.waitForText(kQuestion, ms);
}

// The terminal as a shell wants it back: its modes, a visible cursor, default colours.
inline void expectHandedBack(PtyRun& run, const std::string& what = "") {
    EXPECT_TRUE(e2e::sameModes(run.modes(), run.modesBefore()))
        << what << ": terminal modes not restored";
    EXPECT_TRUE(run.term.cursorVisible()) << what;
    run.term.feed("zz");
    const int c = run.term.cursorCol() - 1, r = run.term.cursorRow();
    EXPECT_EQ(run.term.fg(c, r), -1) << what;
    EXPECT_EQ(run.term.bg(c, r), -1) << what;
}

// Everything the program sent is on the renderer's list, and it asked the terminal nothing.
// echoed: bytes at the end that are the terminal's own echo, not the program's (a key it never
// read, shown once its modes with their echo are back).
inline void expectClean(const PtyRun& run, size_t echoed = 0) {
    const std::string_view sent =
        std::string_view(run.received).substr(0, run.received.size() - echoed);
    for (const std::string& p : e2e::hostStreamProblems(sent))
        ADD_FAILURE() << p;
    EXPECT_EQ(run.term.answers(), "") << "the program asked the terminal something";
}

// The last row of the terminal with anything on it.
inline int lastTextRow(const e2e::Terminal& t) {
    for (int r = t.rows() - 1; r >= 0; --r)
        if (t.rowText(r).find_first_not_of(' ') != std::string::npos) return r;
    return -1;
}

// The screen of a scripted run of the same program with the same keys typed at once (the
// console without a terminal): what the terminal must show at the same moment. Run in a folder
// named after the test, so that tests side by side do not share one.
inline apptest::Result scripted(const std::string& keys) {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->test_suite_name()) + "-" + t->name();
    for (char& c : name)
        if (c == '/') c = '-';
    return apptest::run("pty-oracle-" + name, keys);
}

// Every cell of the terminal against a scripted run's final screen: glyph, and the colours that
// show (a blank's foreground and a full block's background do not).
inline int differentCells(const e2e::Terminal& t, const apptest::Result& want, bool report = true) {
    int wrong = 0;
    for (int row = 1; row <= 50; ++row) {
        for (int col = 1; col <= 80; ++col) {
            const int ch = want.ch(col, row), attr = want.attr(col, row);
            const bool blank = ch == 0 || ch == ' ' || ch == 0xFF;
            const int glyph = blank ? ' ' : ch;
            const bool ok = t.glyph(col - 1, row - 1) == glyph &&
                            (ch == 0xDB || t.bg(col - 1, row - 1) == (attr >> 4 & 7)) &&
                            (blank || t.fg(col - 1, row - 1) == (attr & 15));
            if (!ok && ++wrong <= 3 && report)
                ADD_FAILURE() << "cell " << col << "," << row << ": wants " << ch << "/" << attr
                              << ", shows " << t.glyph(col - 1, row - 1) << " fg "
                              << t.fg(col - 1, row - 1) << " bg " << t.bg(col - 1, row - 1);
        }
    }
    return wrong;
}

// The glyph a terminal of the profile shows for a CP437 byte: blanks as a space, and in cp437
// the pictures docs/output-profiles.md lists for the bytes a BBS client acts on.
inline int shownGlyph(terminal::Profile p, int ch) {
    if (ch == 0 || ch == ' ' || ch == 0xFF) return ' ';
    if (p != terminal::Profile::Cp437) return ch;
    constexpr std::pair<int, int> kStandIns[] = {{0x07, 0xF9}, {0x08, 0xDB}, {0x09, 'o'},
                                                 {0x0A, 0xDB}, {0x0C, '+'},  {0x0D, 0x0E},
                                                 {0x1B, '<'},  {0x7F, '^'}};
    for (auto [glyph, sent] : kStandIns)
        if (glyph == ch) return sent;
    return ch;
}

// Rows [first, first + rows) of the scripted screen against the terminal's rows from 0, in a
// profile: glyph, the colours that show (a blank's foreground and a full block's background do
// not) and blink; where says which screen it is in the failures.
inline int differentCells(const e2e::Terminal& t, const apptest::Result& want, terminal::Profile p,
                          const std::string& where, int first = 1, int rows = 50) {
    int wrong = 0;
    for (int row = first; row < first + rows; ++row) {
        for (int col = 1; col <= 80; ++col) {
            const int ch = want.ch(col, row), attr = want.attr(col, row);
            const bool blank = shownGlyph(p, ch) == ' ';
            const int c = col - 1, r = row - first;
            const bool ok =
                t.glyph(c, r) == shownGlyph(p, ch) &&
                (ch == 0xDB || t.bg(c, r) == (attr >> 4 & 7)) &&
                (blank || (t.fg(c, r) == (attr & 15) && t.blink(c, r) == (attr >= 0x80)));
            if (!ok && ++wrong <= 3)
                ADD_FAILURE() << where << ": cell " << col << "," << row << " wants " << ch << "/"
                              << attr << ", shows " << t.glyph(c, r) << " fg " << t.fg(c, r)
                              << " bg " << t.bg(c, r) << " blink " << t.blink(c, r);
        }
    }
    return wrong;
}

// A client that ignores ESC[?7l, its autowrap left on, fed everything the program sent so far:
// for cp437 the ANSI-BBS reader, which then wraps at once after the last column (as ANSI.SYS
// does); for the UTF-8 profiles libvterm, which defers the wrap to the next glyph (as a VT100).
inline std::unique_ptr<e2e::Terminal> keepingAutowrap(const PtyRun& run, e2e::Reading reading) {
    auto t = std::make_unique<e2e::Terminal>(run.term.cols(), run.term.rows(), reading);
    t->feed(e2e::keepingAutowrap(run.received));
    return t;
}

// Starts a command with standard input from /dev/null and both its output streams appended to
// log; its pid, or -1.
inline pid_t spawnLogged(const std::vector<std::string>& argv, const fs::path& log) {
    child::Options o;
    o.argv = argv;
    o.in = child::Stream::null();
    o.out = child::Stream::append(log.string());
    o.err = child::Stream::asOutput();
    return child::start(o);
}

// Runs a command to its end, its output appended to log; its exit status, or -1.
inline int runLogged(const std::vector<std::string>& argv, const fs::path& log) {
    const pid_t pid = spawnLogged(argv, log);
    if (pid < 0) return -1;
    const int status = child::wait(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool has(const fs::path& dir, const std::string& name) {
    return fs::exists(fs::symlink_status(dir / name));
}

// CPU time (user + system) of a running process, from /proc/<pid>/stat, in milliseconds.
inline long cpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15: utime, stime
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// CPU time of every child this process has waited for, in milliseconds.
inline long childrenCpuMs() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

// Bytes a process has written so far, to its terminal, sockets and files alike (its wchar in
// /proc); -1 once it is gone.
inline long writtenBy(pid_t pid) {
    std::istringstream io(apptest::slurp("/proc/" + std::to_string(pid) + "/io"));
    for (std::string key; io >> key;) {
        long n = -1;
        io >> n;
        if (key == "wchar:") return n;
    }
    return -1;
}

// When a process last wrote output, looked at again and again (every 10 ms or so): the last look
// that found its written bytes grown by more than kOutputBytes since the look before (the wake-up
// bytes of its signal pipe or its log line are no output; a picture drawn again, or a hundredth of
// a second of the console's paced output, is).
class LastOutput {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr long kOutputBytes = 256;
    explicit LastOutput(pid_t pid) : pid_(pid), before_(writtenBy(pid)), at_(Clock::now()) {}
    void look() {
        const long now = writtenBy(pid_);
        if (now - before_ > kOutputBytes) at_ = Clock::now();
        if (now >= 0) before_ = now;
    }
    Clock::time_point at() const { return at_; }

  private:
    pid_t pid_;
    long before_;
    Clock::time_point at_;
};

// A session that must end a bound after a moment (its output's last, or its start), the
// hand-over after that: not before the bound (less how late a look every 10 ms may see the
// moment), nor much after it (a loaded machine's leeway).
inline void expectEndedWithinBound(std::chrono::steady_clock::duration took, int boundS) {
    constexpr auto kLookLate = std::chrono::milliseconds(100);
    constexpr auto kLoadLate = std::chrono::seconds(5);
    const auto bound = std::chrono::seconds(boundS);
    EXPECT_GT(took, bound - kLookLate) << "ended before its bound";
    EXPECT_LT(took, bound + std::chrono::milliseconds(console::kHandOverMs) + kLoadLate)
        << "the bound and the hand-over at most";
}

// A process's state letter from /proc/<pid>/stat ('T' stopped, 'S' sleeping, ...).
inline char procState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

}  // namespace apppty
