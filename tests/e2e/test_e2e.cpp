// End-to-end tests of the console on a real pseudo-terminal: the picture as an independent
// emulator shows it, and the terminal as the program leaves it on every way out.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "conio.h"
#include "identity.h"
#include "pty_harness.h"
#include "scenes.h"

namespace {

using e2e::Exit;
using e2e::PtyRun;
using e2e::RunOptions;

constexpr int kStartMs = 10000;  // time a program gets to draw its first picture (sanitizers)

// The first argument picks the scene e2e_demo plays, and the rest go to that scene, as "3" does in
// {"exit", "3"}. The default size is the 80x50 the program asks for when its terminal is smaller.
RunOptions demo(std::vector<std::string> args, int cols = 80, int rows = 50) {
    RunOptions o;
    o.argv = {e2e::builtProgram("e2e_demo")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cols = cols;
    o.rows = rows;
    return o;
}

// The screen a scripted run of the same calls ends with.
std::unique_ptr<pc::Screen> scripted(void (*draw)()) {
    // The scripted host is installed in the test's own process, with no terminal involved. The
    // screen is copied out, so the expected picture no longer depends on the console once this
    // returns.
    console::useHost(std::make_unique<terminal::ScriptedHost>());
    draw();
    auto s = std::make_unique<pc::Screen>(console::current().screen);
    return s;
}

// These three codes leave a cell without ink, so they all compare equal to a space on the
// terminal.
bool blank(uint8_t ch) {
    return ch == 0x00 || ch == ' ' || ch == 0xFF;
}

void expectSameCells(const e2e::Terminal& t, const pc::Screen& s) {
    int wrong = 0;
    for (int r = 0; r < pc::kRows; ++r) {
        for (int c = 0; c < pc::kCols; ++c) {
            const pc::Cell cell = s.at(c, r);
            const int glyph = blank(cell.ch) ? ' ' : cell.ch;
            // The attribute holds the foreground in bits 0-3, the background in bits 4-6 and blink
            // in bit 7: 0x9F is foreground 15 on background 1, blinking. Only what can be seen is
            // compared: a full block (0xDB) hides its background, and a blank shows neither
            // foreground nor blink.
            const bool ok =
                t.glyph(c, r) == glyph && (cell.ch == 0xDB || t.bg(c, r) == (cell.attr >> 4 & 7)) &&
                (blank(cell.ch) ||
                 (t.fg(c, r) == (cell.attr & 15) && t.blink(c, r) == (cell.attr >> 7 != 0)));
            // Every wrong cell is counted but only the first five are described, so a shifted
            // picture does not flood the log; the total is checked after the loops.
            if (!ok && ++wrong <= 5)
                ADD_FAILURE() << "cell " << c << "," << r << ": wants " << int(cell.ch) << "/"
                              << int(cell.attr) << ", shows " << t.glyph(c, r) << " fg "
                              << t.fg(c, r) << " bg " << t.bg(c, r);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(t.cursorCol(), s.col());
    EXPECT_EQ(t.cursorRow(), s.row());
}

void expectClean(const PtyRun& run) {
    for (const std::string& p : e2e::hostStreamProblems(run.received))
        ADD_FAILURE() << p;
    // The emulator collects its replies to queries here, so an empty string means that no query
    // was sent.
    EXPECT_EQ(run.term.answers(), "") << "the program asked the terminal something";
}

// The terminal as a shell wants it back: its modes, a visible cursor, default colours.
void expectHandedBack(PtyRun& run) {
    EXPECT_TRUE(e2e::sameModes(run.modes(), run.modesBefore())) << "terminal modes not restored";
    EXPECT_TRUE(run.term.cursorVisible());
    // The letters go straight to the emulator and take whatever colours the program left set. With
    // two of them, the cell left of the cursor holds one even if the first fills the last column
    // and the second wraps. This alters the screen, so compare cells before calling it.
    run.term.feed("zz");
    const int c = run.term.cursorCol() - 1, r = run.term.cursorRow();
    // -1 is the emulator's value for the default colour, as opposed to an explicit 0-15.
    EXPECT_EQ(run.term.fg(c, r), -1);
    EXPECT_EQ(run.term.bg(c, r), -1);
}

TEST(EndToEnd, PictureMatchesTheScriptedScreen) {
    const auto want = scripted(e2e::drawPicture);
    PtyRun run(demo({"picture"}));
    ASSERT_TRUE(run.waitForText("READY", kStartMs)) << run.errors;
    // READY can arrive before the rest of the picture, so the remaining output is taken in before
    // cells are compared.
    run.pump(100);
    expectSameCells(run.term, *want);
    run.send("x");
    auto e = run.wait(5000);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 0);
    expectClean(run);
    expectHandedBack(run);
    // The picture stays, and the prompt goes below it: the bottom row has text, so the
    // terminal scrolls up one row to make room.
    EXPECT_EQ(run.term.linesScrolledOff(), 1);
    // After the scroll by one, text from row 29 (counted from 0) stands on row 28, and the cursor
    // is on 49, the last of 50 rows.
    EXPECT_NE(run.term.rowText(28).find("READY"), std::string::npos);
    EXPECT_EQ(run.term.cursorRow(), 49);
}

// Every way out hands the terminal back.
struct WayOut {
    // Also the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    const char* keys;  // typed once the picture is up
    // 0 sends none.
    int signal;        // sent once the picture is up
    bool exited;
    int status;  // exit status, or the signal it dies of
};

const WayOut kWaysOut[] = {
    {"return0", {"picture"}, "x", 0, true, 0},
    {"exit3", {"exit", "3"}, "x", 0, true, 3},
    {"exit255", {"exit", "255"}, "x", 0, true, 255},
    {"sigint", {"wait"}, "", SIGINT, false, SIGINT},
    {"sigterm", {"wait"}, "", SIGTERM, false, SIGTERM},
    {"sighup", {"wait"}, "", SIGHUP, false, SIGHUP},
    {"sigquit", {"wait"}, "", SIGQUIT, false, SIGQUIT},
    {"sigsegv", {"wait"}, "", SIGSEGV, false, SIGSEGV},
    {"sigabrt", {"wait"}, "", SIGABRT, false, SIGABRT},
    {"uncaught", {"throw"}, "x", 0, false, SIGABRT},
    {"ctrlc_in_line", {"line"}, "abc\x03", 0, false, SIGINT},
    {"sigterm_mid_output", {"output"}, "", SIGTERM, false, SIGTERM},
};

// GoogleTest finds this by argument type and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const WayOut& w, std::ostream* os) {
    *os << w.name;
}

class WaysOut : public ::testing::TestWithParam<WayOut> {};

TEST_P(WaysOut, TerminalIsHandedBack) {
    const WayOut& w = GetParam();
    PtyRun run(demo(w.args));
    ASSERT_TRUE(run.waitForText("READY", kStartMs)) << run.errors;
    if (*w.keys) run.send(w.keys);
    if (w.signal) run.kill(w.signal);
    auto e = run.wait(5000);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->exited, w.exited);
    EXPECT_EQ(w.exited ? e->status : e->signal, w.status) << run.errors;
    expectHandedBack(run);
    // The uncaught case dies of SIGABRT without being sent a signal, so its signal field is 0 and
    // it has to be told by name.
    if (w.signal != SIGSEGV && w.signal != SIGABRT && std::string(w.name) != "uncaught") {
        expectClean(run);  // crashes add their fixed restore string; the rest is the renderer's
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WaysOut, ::testing::ValuesIn(kWaysOut),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EndToEnd, CtrlCInALineEchoesAndNeverShowsTheKeysRaw) {
    PtyRun run(demo({"line"}));
    ASSERT_TRUE(run.waitForText("READY> ", kStartMs)) << run.errors;
    run.send("hello\r");
    ASSERT_TRUE(run.waitForText("got hello"));
    // No kill() here: the typed byte 0x03 alone has to bring about the SIGINT.
    run.send("ab\x03");
    auto e = run.wait(5000);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->signal, SIGINT);
    EXPECT_TRUE(run.term.contains("READY> ab^C"));
    expectHandedBack(run);
}

TEST(EndToEnd, KeysTypedDuringADelayAreReadAfterwardsInOrder) {
    PtyRun run(demo({"typeahead"}));
    ASSERT_TRUE(run.waitForText("READY", kStartMs)) << run.errors;
    run.send("ab");
    run.send("\x1b[A");  // Up: 0 then 72
    run.send("c");
    run.pump(200);
    // Nothing reads keys during the delay, so "ab" on the screen could only be the terminal's own
    // echo.
    EXPECT_FALSE(run.term.contains("ab")) << "keys echoed by the terminal";
    ASSERT_TRUE(run.waitForText("AFTER"));
    // The codes of a and b, the pair for Up, then the code of c.
    ASSERT_TRUE(run.waitForText("97,98,0,72,99,"));
    run.send("q");
    auto e = run.wait(5000);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 0);
    expectClean(run);
}

TEST(EndToEnd, ResizeSmallerAndBackRepaints) {
    // The "wait" scene has to show the same picture as drawPicture, since it is compared with it
    // below.
    const auto want = scripted(e2e::drawPicture);
    PtyRun run(demo({"wait"}));
    ASSERT_TRUE(run.waitForText("READY", kStartMs)) << run.errors;
    run.pump(100);
    run.resize(60, 24);
    ASSERT_TRUE(run.waitForText("80x50", 3000));
    // The rows around the cursor (row 30) are shown, cut at the width.
    EXPECT_TRUE(run.term.contains("READY"));
    // The request to the terminal to resize its window to 50 rows by 80 columns.
    EXPECT_NE(run.received.find("\x1b[8;50;80t"), std::string::npos);
    run.resize(80, 50);
    // The size notice must go once the terminal is large enough again.
    ASSERT_TRUE(run.waitFor([&] { return !run.term.contains("80x50"); }, 3000));
    run.pump(100);
    expectSameCells(run.term, *want);
    // A resize to the same size repaints too.
    const size_t before = run.received.size();
    // This wipes only the emulator's picture, unknown to the program and not counted in received.
    // READY can then reappear only if the program sends it again.
    run.term.feed("\x1b[H\x1b[2J");
    // The size has not changed, so the signal is sent by hand.
    run.kill(SIGWINCH);
    ASSERT_TRUE(run.waitForText("READY", 3000));
    run.pump(100);
    EXPECT_GT(run.received.size(), before);
    expectSameCells(run.term, *want);
    expectClean(run);
}

TEST(EndToEnd, HangUpEndsTheProgramWithinASecond) {
    PtyRun run(demo({"wait"}));
    ASSERT_TRUE(run.waitForText("READY", kStartMs)) << run.errors;
    const auto start = std::chrono::steady_clock::now();
    run.closeMaster();
    auto e = run.wait(1000);
    ASSERT_TRUE(e) << "still running a second after the hang-up";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Dying of the signal and exiting with 129 (128 + SIGHUP, which is 1) both count as a hang-up.
    EXPECT_TRUE(e->signal == SIGHUP || (e->exited && e->status == 129));
}

TEST(EndToEnd, WithoutATerminalSaysSoAndExits71) {
    RunOptions o = demo({"picture"});
    o.noTty = true;
    PtyRun run(o);
    auto e = run.wait(5000);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, service::kExitNoTerminal);
    EXPECT_NE(run.errors.find("no terminal"), std::string::npos) << run.errors;
    // Exactly one newline: the message is a single line.
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1);
}

TEST(EndToEnd, HostileOutputNeverReachesTheTerminal) {
    PtyRun run(demo({"hostile"}));
    ASSERT_TRUE(run.waitForText("READY", kStartMs)) << run.errors;
    run.pump(100);
    expectClean(run);
    // A title sequence let through from the hostile text would show up here.
    EXPECT_EQ(run.term.title(), "");
    run.send("x");
    auto e = run.wait(5000);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 0);
    // Checked again because the program also writes while it exits.
    expectClean(run);
}

}  // namespace
