// The conio operations and the console's two output channels, on a scripted host: direct output's
// control bytes, wrap and scroll, colours, cursor moves and shapes, keys and their type-ahead,
// standard output's CR LF and pacing, Ctrl-C during output, the end of input, and the hand-back
// at the program's end.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "conio.h"

using terminal::ScriptedHost;

namespace {

// A fresh console on a scripted host for every test.
class Conio : public testing::Test {
  protected:
    void SetUp() override {
        auto h = std::make_unique<ScriptedHost>();
        host = h.get();
        console::useHost(std::move(h));
        textmode(64);
    }
    pc::Screen& screen() { return console::current().screen; }
    std::string row(int r, int from, int len) {  // 1-based row and column
        std::string t;
        for (int c = from; c < from + len; ++c)
            t += static_cast<char>(screen().at(c - 1, r - 1).ch);
        return t;
    }
    ScriptedHost* host = nullptr;
};

TEST_F(Conio, DirectOutputControlBytes) {
    struct Case {
        const char* name;
        std::string out;
        int col, row;       // cursor afterwards, 1-based
        std::string drawn;  // row 5 from column 1
    } cases[] = {
        {"lf keeps the column", "ab\ncd", 5, 6, "ab   "},
        {"cr", "abc\rX", 2, 5, "Xbc  "},
        {"bs moves without erasing", "abc\b\bX", 3, 5, "aXc  "},
        {"bs stops at column one", "\b\bX", 2, 5, "X    "},
        {"bell acts", "a\ab", 3, 5, "ab   "},
        {"tab is a glyph", "a\tb", 4, 5, "a\tb  "},
        {"esc is a glyph", "a\x1b[1mb", 7, 5, "a\x1b[1mb"},
        {"nul-free control glyphs", "\x01\x02\x7f", 4, 5, "\x01\x02\x7f  "},
    };
    for (const Case& c : cases) {
        clrscr();
        gotoxy(1, 5);
        for (char b : c.out)
            putch(static_cast<unsigned char>(b));
        EXPECT_EQ(screen().col() + 1, c.col) << c.name;
        EXPECT_EQ(screen().row() + 1, c.row) << c.name;
        EXPECT_EQ(row(5, 1, static_cast<int>(c.drawn.size())), c.drawn) << c.name;
    }
}

TEST_F(Conio, WrapAndScrollInTheCurrentColour) {
    textcolor(14);
    gotoxy(75, 3);
    cprintf("0123456789");
    EXPECT_EQ(row(3, 75, 6), "012345");
    EXPECT_EQ(row(4, 1, 4), "6789");
    gotoxy(80, 50);
    textcolor(12);
    putch('Z');  // the bottom-right cell scrolls the screen at once
    EXPECT_EQ(screen().at(79, 48).ch, 'Z');
    EXPECT_EQ(screen().at(0, 49).attr, 0x0C);
    EXPECT_EQ(row(2, 75, 6), "012345");
    EXPECT_EQ(screen().row(), 49);
    EXPECT_EQ(screen().col(), 0);
}

TEST_F(Conio, ColoursAndPositions) {
    textcolor(15);
    EXPECT_EQ(screen().textAttr, 0x0F);
    textcolor(0x80 | 9);  // blink comes from bit 7; the background stays
    EXPECT_EQ(screen().textAttr, 0x89);
    screen().textAttr = 0x47;
    textcolor(0x1E);  // bits 4-6 of the argument are not the background
    EXPECT_EQ(screen().textAttr, 0x4E);
    clrscr();
    EXPECT_EQ(screen().at(40, 30).attr, 0x4E);

    gotoxy(10, 20);
    for (auto [c, r] : {std::pair{0, 5}, {81, 5}, {5, 0}, {5, 51}, {-3, -3}}) {
        gotoxy(c, r);  // off the screen: ignored
        EXPECT_EQ(screen().col(), 9);
        EXPECT_EQ(screen().row(), 19);
    }
    gotoxy(80, 50);
    EXPECT_EQ(screen().col(), 79);
    _setcursortype(0);
    EXPECT_EQ(screen().shape, pc::CursorShape::Hidden);
    _setcursortype(1);
    EXPECT_EQ(screen().shape, pc::CursorShape::Solid);
    _setcursortype(7);
    EXPECT_EQ(screen().shape, pc::CursorShape::Solid);
    _setcursortype(2);
    EXPECT_EQ(screen().shape, pc::CursorShape::Normal);
}

TEST_F(Conio, TextmodeTakesTheColourAtTheCursorWithoutBlink) {
    screen().at(0, 0).attr = 0x9E;
    textmode(64);
    EXPECT_EQ(screen().textAttr, 0x1E);
    EXPECT_EQ(screen().at(0, 0).ch, ' ');
    EXPECT_EQ(screen().col(), 0);
}

TEST_F(Conio, CprintfFormatsButNeverInterpretsItsArguments) {
    EXPECT_EQ(cprintf("%s|%d|%%", "100% %d%s", 42), 14);
    EXPECT_EQ(row(1, 1, 14), "100% %d%s|42|%");
    EXPECT_EQ(ansiprintf("%s", "50%"), 3);
    EXPECT_EQ(row(1, 15, 3), "50%");
}

TEST_F(Conio, TwoChannelsShareOneCursorWithTheirOwnColours) {
    textcolor(15);
    gotoxy(3, 2);
    cprintf("ab");
    ansiprintf("\x1b[1;31mcd");  // the escape sequence colours standard output only
    cprintf("ef");
    EXPECT_EQ(row(2, 3, 6), "abcdef");
    EXPECT_EQ(screen().at(2, 1).attr, 0x0F);
    EXPECT_EQ(screen().at(4, 1).attr, 0x0C);
    EXPECT_EQ(screen().at(6, 1).attr, 0x0F);
    cprintf("\x1b[0m");  // and direct output draws escape sequences as glyphs
    EXPECT_EQ(screen().ansiAttr, 0x0C);
    EXPECT_EQ(screen().at(8, 1).ch, 0x1B);
}

TEST_F(Conio, StandardOutputNewlineIsCrLf) {
    gotoxy(10, 10);
    ansiprintf("x\ny");
    EXPECT_EQ(screen().at(0, 10).ch, 'y');
    EXPECT_EQ(screen().col(), 1);
    ansiprintf("\a\a");
    EXPECT_EQ(screen().bells(), 2u);
}

TEST_F(Conio, ExtendedKeysComeAsZeroThenScanCode) {
    host->type("a\x1b[A\x1b[24~z");
    int want[] = {'a', 0, 72, 0, 134, 'z'};
    for (int w : want)
        EXPECT_EQ(getch(), w);
}

TEST_F(Conio, KeysTypedDuringADelayQueueInOrder) {
    host->type("x", 100);
    host->type("yz", 500);
    delay(3000);
    EXPECT_EQ(host->nowMs(), 3000u);
    EXPECT_EQ(getch(), 'x');
    EXPECT_EQ(getch(), 'y');
    EXPECT_EQ(getch(), 'z');
}

TEST_F(Conio, GetchDrawsTheScreenBeforeItWaits) {
    cprintf("shown");
    host->type("k");
    getch();
    EXPECT_NE(host->output.find("shown"), std::string::npos);
}

TEST_F(Conio, CtrlCTypedDuringOutputEndsTheProgram) {
    host->type("\x03");
    delay(10);
    try {
        ansiprintf("line\n");
        FAIL() << "output went on after Ctrl-C";
    } catch (const ScriptedHost::Ended& e) {
        EXPECT_EQ(e.status, 130);
    }
}

TEST_F(Conio, CtrlCAtGetchIsAKey) {
    host->type("\x03");
    EXPECT_EQ(getch(), 3);
}

// Only the key Ctrl-C interrupts output: Ctrl-@ (0 then scan code 3) and other extended keys
// whose scan code is 3 waiting in the queue do not.
TEST_F(Conio, CtrlAtWaitingDuringOutputIsNoInterrupt) {
    host->type(std::string("\0", 1));
    delay(10);
    ansiprintf("\a");
    ansiprintf("line\n");
    EXPECT_EQ(getch(), 0);
    EXPECT_EQ(getch(), 3);
    host->type("\x03");
    delay(10);
    EXPECT_THROW(ansiprintf("\a"), ScriptedHost::Ended) << "Ctrl-C itself still interrupts";
}

// Bells closer together than a terminal can ring them apart are one bell; one that comes later
// is rung again. The screen still counts every one.
TEST_F(Conio, BellsTooCloseTogetherRingAsOne) {
    auto bellsSent = [&] { return std::count(host->output.begin(), host->output.end(), '\a'); };
    for (int i = 0; i < 1000; ++i)
        ansiprintf("\a");
    EXPECT_EQ(bellsSent(), 1);
    delay(console::kBellGapMs - 1);
    ansiprintf("\a");
    EXPECT_EQ(bellsSent(), 1) << "still within the gap";
    delay(2);
    ansiprintf("\a");
    EXPECT_EQ(bellsSent(), 2);
    EXPECT_EQ(screen().bells(), 1002u);
}

// A flood of typing waits in the terminal's buffer beyond what the type-ahead queue holds:
// every key arrives, in order, and the queue never holds more than its capacity.
TEST_F(Conio, AFloodOfKeysIsTakenInWithoutLoss) {
    std::string flood;
    for (int i = 0; i < 5000; ++i)
        flood += static_cast<char>('a' + i % 26);
    flood += "\x1b[A";  // an extended key at the end, split by the queue's room or not
    host->type(flood);
    delay(100);  // taken in meanwhile: as much as fits
    const pc::TypeAhead& q = console::current().keys.keys();
    EXPECT_LE(q.size(), pc::TypeAhead::kCapacity);
    // ... less the room kept for the keys a byte may finish beyond its own
    EXPECT_GE(q.size(), pc::TypeAhead::kCapacity - (pc::KeyDecoder::kMaxKeysPerByte - 1));
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(getch(), 'a' + i % 26) << "key " << i;
        ASSERT_LE(q.size(), pc::TypeAhead::kCapacity);
    }
    EXPECT_EQ(getch(), 0);
    EXPECT_EQ(getch(), 72);
}

TEST_F(Conio, TheEndOfInputEndsTheProgram) {
    EXPECT_THROW(getch(), ScriptedHost::Ended);
}

TEST_F(Conio, LineInputEchoesInTheStandardOutputColour) {
    ansiprintf("\x1b[0;1;36m");
    textcolor(8);
    gotoxy(7, 18);
    host->type("hello\r");
    char buf[30] = "untouched";
    ASSERT_NE(linegets(buf, 30), nullptr);
    EXPECT_STREQ(buf, "hello\n");
    EXPECT_EQ(row(18, 7, 5), "hello");
    EXPECT_EQ(screen().at(6, 17).attr, 0x0B);
}

TEST_F(Conio, CtrlCInLineInputEndsTheProgram) {
    host->type("ab\x03");
    char buf[30];
    try {
        linegets(buf, 30);
        FAIL() << "line input went on after Ctrl-C";
    } catch (const ScriptedHost::Ended& e) {
        EXPECT_EQ(e.status, 130);
    }
}

TEST_F(Conio, ScriptedOutputIsNotPaced) {
    std::string big(100000, 'x');
    ansiprintf("%s", big.c_str());
    EXPECT_EQ(host->nowMs(), 0u);
}

}  // namespace

namespace {

// The real terminal's pace, on the virtual clock.
struct PacedHost : ScriptedHost {
    bool paced() const override { return true; }
};

TEST(ConioPacing, StandardOutputTakesThePcsTimeAndKeysQueue) {
    auto h = std::make_unique<PacedHost>();
    PacedHost* host = h.get();
    console::useHost(std::move(h));
    host->type("ab", 300);
    std::string line(99, '\xdb');
    for (int i = 0; i < 300; ++i)
        ansiprintf("%s\n", line.c_str());  // 30,000 bytes with CR LF
    EXPECT_NEAR(static_cast<double>(host->nowMs()), 1000.0, 10.0);
    EXPECT_EQ(getch(), 'a');
    EXPECT_EQ(getch(), 'b');
}

TEST(ConioPacing, CtrlCDuringPacedOutputEndsTheProgram) {
    auto h = std::make_unique<PacedHost>();
    PacedHost* host = h.get();
    console::useHost(std::move(h));
    host->type("\x03", 200);
    std::string big(60000, 'x');
    try {
        ansiprintf("%s", big.c_str());
        FAIL() << "output went on after Ctrl-C";
    } catch (const ScriptedHost::Ended& e) {
        EXPECT_EQ(e.status, 130);
    }
    EXPECT_LT(host->nowMs(), 1000u);
}

}  // namespace

namespace {

// A line on the virtual clock that can stop taking output: a write then waits as long as the
// console's patience lets it (from the write's start: the line took its last byte then) and gives
// up; and keys the caller types while a write waits, handed in as a real line hands them (in
// reads of at most 4 KiB).
struct WaitingLine : ScriptedHost {
    bool takes = true;
    std::string typedDuringNextWrite;
    uint64_t waited = 0;       // virtual time spent in writes
    uint64_t gaveUpAfter = 0;  // how long the last write that gave up waited

    uint64_t nowMs() override { return ScriptedHost::nowMs() + waited; }
    void write(std::string_view bytes) override {
        constexpr size_t kChunk = 4096;
        for (size_t at = 0; at < typedDuringNextWrite.size(); at += kChunk)
            typedMeanwhile(std::string_view(typedDuringNextWrite).substr(at, kChunk));
        typedDuringNextWrite.clear();
        if (takes) {
            ScriptedHost::write(bytes);
            return;
        }
        uint64_t until = patience.untilMs;
        if (patience.stallMs != kForever) until = std::min(until, nowMs() + patience.stallMs);
        if (until == kForever) {
            ADD_FAILURE() << "a write to a line that takes nothing would wait for ever";
            takes = true;
            return;
        }
        gaveUpAfter = until - nowMs();
        waited += gaveUpAfter;
        stalled_ = true;
    }
    bool takeStalled() override { return std::exchange(stalled_, false); }

  private:
    bool stalled_ = false;
};

// A line that takes nothing of the output ends the session as a hang-up once it has taken
// nothing for the stall bound: a minute, or the session's idle time or time limit where that is
// shorter (here while output is drawn, with no key awaited, so the idle time itself never runs).
TEST(ConioStall, ALineThatTakesNothingIsAHangUpAfterTheStallBound) {
    const struct {
        const char* name;
        long idleSeconds, timeLimitSeconds;
        uint64_t boundMs;
    } cases[] = {
        {"no limits", 0, 0, 60000},
        {"a shorter idle time", 3, 0, 3000},
        {"a longer idle time", 90, 0, 60000},
        {"a longer time limit", 0, 20 * 60, 60000},
    };
    for (const auto& c : cases) {
        console::Setup setup;
        setup.idleSeconds = c.idleSeconds;
        setup.timeLimitSeconds = c.timeLimitSeconds;
        console::configure(setup);
        auto h = std::make_unique<WaitingLine>();
        WaitingLine* line = h.get();
        console::useHost(std::move(h));
        textmode(64);
        cprintf("drawn, and never taken");
        line->takes = false;
        try {
            delay(10);
            ADD_FAILURE() << c.name << ": went on";
        } catch (const ScriptedHost::Ended& e) {
            EXPECT_EQ(e.status, 129) << c.name;
        }
        EXPECT_EQ(line->gaveUpAfter, c.boundMs) << c.name;
        line->takes = true;  // what the console still sends at the process's end goes
    }
    console::configure(console::Setup{});
}

// Keys typed while output waits for the line are held for the type-ahead queue, up to a store
// of 16,384 bytes; what comes past it is dropped with the bell, as the PC's keyboard buffer beeped
// when full. Everything before it comes through, in order.
TEST(ConioHeldKeys, TheStoreKeepsSixteenKibibytesAndRingsPastIt) {
    auto h = std::make_unique<WaitingLine>();
    WaitingLine* line = h.get();
    console::useHost(std::move(h));
    textmode(64);
    constexpr size_t kStore = 16384;
    // Letters in an order of their own (no period a lost stretch could hide in).
    std::string typed;
    uint32_t r = 626;
    for (size_t i = 0; i < kStore + 1000; ++i) {
        r = r * 1103515245u + 12345u;
        typed += static_cast<char>('a' + (r >> 16) % 26);
    }
    line->typedDuringNextWrite = typed;
    cprintf("output that waits for the line");
    for (size_t i = 0; i < kStore; ++i) {
        int key = -1;
        try {
            key = getch();
        } catch (const ScriptedHost::Ended&) {
            FAIL() << "only " << i << " of the first " << kStore << " keys came through";
        }
        ASSERT_EQ(key, static_cast<unsigned char>(typed[i])) << "key " << i;
    }
    EXPECT_EQ(console::current().screen.bells(), 1u) << "the bell for the keys past the store";
    EXPECT_NE(line->output.find('\a'), std::string::npos) << "rung on the terminal";
    EXPECT_THROW(getch(), ScriptedHost::Ended) << "a key past the store came through";
}

}  // namespace

namespace {

// Standard input from a file: read as a text file, nothing echoed, the keyboard still there.
struct RedirectedHost : ScriptedHost {
    int fd = -1;
    int lineInputFd() const override { return fd; }
};

TEST(ConioRedirected, AnswersComeFromTheFileAsText) {
    char name[] = "/tmp/ulvo-stdin-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const std::string data = "first\r\nsecond line that is long\r\nend\x1agone";
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    lseek(fd, 0, SEEK_SET);
    auto h = std::make_unique<RedirectedHost>();
    h->fd = fd;
    h->type("k");
    RedirectedHost* host = h.get();
    console::useHost(std::move(h));
    textmode(64);
    char buf[30] = "";
    ASSERT_NE(linegets(buf, 30), nullptr);
    EXPECT_STREQ(buf, "first\n");
    ASSERT_NE(linegets(buf, 8), nullptr);
    EXPECT_STREQ(buf, "second ");
    ASSERT_NE(linegets(buf, 30), nullptr);
    EXPECT_STREQ(buf, "line that is long\n");
    ASSERT_NE(linegets(buf, 30), nullptr);
    EXPECT_STREQ(buf, "end");  // 1Ah ends the data
    EXPECT_EQ(linegets(buf, 30), nullptr);
    EXPECT_STREQ(buf, "end");
    EXPECT_EQ(console::current().screen.at(0, 0).ch, ' ');  // no echo
    EXPECT_EQ(getch(), 'k');                                // getch reads the keyboard
    (void)host;
    close(fd);
    unlink(name);
}

}  // namespace

namespace {

// A line that sees a terminating signal at the end of the write that hands the terminal back
// (the signal came while the program ended): it says the farewell then, as a real line does.
// Every byte goes on to fd.
struct SignalAtHandBack : ScriptedHost {
    explicit SignalAtHandBack(int out) : fd(out) {}
    void write(std::string_view bytes) override {
        pass(bytes);
        if (signalled || bytes.find("\x1b[?7h") == std::string_view::npos) return;
        signalled = true;
        pass(farewell());
    }
    void pass(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    int fd;
    bool signalled = false;
};

// Once the program's end has handed the terminal back, nothing more is drawn: the farewell of a
// signal that comes just then adds nothing - no second set-up, no picture drawn again over what
// the shell shows next.
TEST(ConioEnd, NothingIsDrawnAfterTheHandBack) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(p[0]);
        console::useHost(std::make_unique<SignalAtHandBack>(p[1]));
        textmode(64);
        cprintf("the last words");
        std::exit(0);  // the console hands the terminal back on the way out
    }
    close(p[1]);
    std::string sent;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        sent.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const size_t handBack = sent.find("\x1b[?7h");
    ASSERT_NE(handBack, std::string::npos) << "never handed back";
    EXPECT_LT(sent.find("the last words"), handBack);
    EXPECT_EQ(sent.find("\x1b[?7l", handBack), std::string::npos) << "set up again after it";
    EXPECT_EQ(sent.find("the last words", handBack), std::string::npos) << "drawn again after it";
}

}  // namespace
