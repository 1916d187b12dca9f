// The program as a door of a board: the test plays the board (it listens on a free loopback
// port, takes the caller's connection, writes a DOOR32.SYS naming that socket and starts the real
// program on it with no terminal at all). The callers: Debian's telnet client on a pty read back
// through libvterm, and a BBS client of the test's own on a raw socket, read by the harness's
// ANSI-BBS reader. Whole applications, telnet's commands in both directions, window sizes, a
// dropped connection, signals, broken drop files and a caller without ANSI.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "door_harness.h"

namespace {

using namespace doorharness;

// A whole application by a BBS client on the raw socket: the screens cell for cell as the
// scripted console's, the stored file byte for byte, telnet's commands in the answers taken out.
TEST(DoorApplication, ABbsClientOnTheSocketWithTelnetCommandsInItsAnswers) {
    const Place p("whole-cp437");
    Board board;
    RawCaller caller(board.port(), 80, 50);
    const int fd = board.accept([&] { caller.pump(0); }, kStepMs);
    ASSERT_GE(fd, 0);
    p.writeDrop(dropText("2", std::to_string(fd)));
    PtyRun door(doorRun(p));
    close(fd);  // the door holds the line now

    ASSERT_TRUE(caller.waitFor([&] { return bannerShown(caller.term); }, kBannerMs)) << door.errors;
    ASSERT_TRUE(caller.waitFor([&] { return menuShown(caller.term); }, kMenuMs));
    EXPECT_EQ(differentCells(caller.term, scripted(""), Profile::Cp437, "the menu"), 0);
    const std::string menuKeys = "a" + kEnter;
    caller.type(menuKeys);
    ASSERT_TRUE(caller.waitFor([&] { return formShown(caller.term, 'a'); }, kStepMs));
    EXPECT_EQ(differentCells(caller.term, scripted(menuKeys), Profile::Cp437, "the form"), 0);

    caller.type(answersWithCommands() + "y");
    ASSERT_TRUE(caller.waitForText("yes kiddies that is ohio", kMenuMs));
    auto e = waitDoor(door, caller, kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited) << "signal " << e->signal;
    EXPECT_EQ(e->status, 0);
    caller.pump(100);
    EXPECT_TRUE(caller.eof) << "the door's end closes the line";
    EXPECT_EQ(door.errors, "");

    expectStored(p, "artist");
    const std::string keys = menuKeys + form('y', true) + "y";
    EXPECT_EQ(differentCells(caller.term, scriptedSpooled(keys), Profile::Cp437, "the closing"), 0);
    expectCleanData(caller.data, Profile::Cp437);  // no 255 either: no lone IAC reached the line
    EXPECT_EQ(caller.data.find("\x1b[8;50;80t"), std::string::npos) << "an 80x50 asked to grow";
    for (const std::string& problem : caller.problems)
        ADD_FAILURE() << problem;
    // The door's side of the talk: its offers, and the refusals of what the caller offered in
    // its answers; the caller's are-you-there answered with a bell (the application rings none).
    EXPECT_TRUE(caller.doorWill(kEcho) && caller.doorWill(kSga) && caller.doorWill(kBinary));
    auto said = [&](uint8_t verb, uint8_t option) {
        return std::find(caller.negotiations.begin(), caller.negotiations.end(),
                         std::array<int, 2>{verb, option}) != caller.negotiations.end();
    };
    EXPECT_TRUE(said(DO, kNaws));
    EXPECT_TRUE(said(DONT, kTerminalType));
    EXPECT_TRUE(said(WONT, kNewEnviron));
    EXPECT_EQ(caller.term.bells(), 1);
}

// The same through Debian's telnet client, drawn in the 16-colour profile on a UTF-8 terminal.
TEST(DoorApplication, DebiansTelnetClientOnAUtf8Terminal) {
    NEEDS_TELNET_CLIENT();
    const Place p("whole-telnet");
    Board board;
    PtyRun client(telnetClient(board.port()));
    const int fd = board.accept([&] { client.pump(0); }, kStepMs);
    ASSERT_GE(fd, 0) << client.errors;
    p.writeDrop(dropText("2", std::to_string(fd)));
    PtyRun door(doorRun(p, {"--output", "16"}));
    close(fd);

    ASSERT_TRUE(waitBanner(client)) << door.errors << client.errors;
    ASSERT_TRUE(waitMenu(client));
    EXPECT_EQ(differentCells(client.term, scripted(""), Profile::Ansi16, "the menu"), 0);
    const std::string menuKeys = "a" + kEnter;
    client.send(menuKeys);
    ASSERT_TRUE(waitForm(client, 'a', kStepMs));
    client.send(form('y', true) + "y");
    ASSERT_TRUE(client.waitForText("yes kiddies that is ohio", kMenuMs));
    auto e = waitDoor(door, client, kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited) << "signal " << e->signal;
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(door.errors, "");
    expectStored(p, "artist");
    // The closing screen down to the row the cursor was handed back on (the client writes its
    // own goodbye below it once the line closes).
    const std::string keys = menuKeys + form('y', true) + "y";
    EXPECT_EQ(
        differentCells(client.term, scriptedSpooled(keys), Profile::Ansi16, "the closing", 1, 28),
        0);
    EXPECT_EQ(client.term.answers(), "");
    auto c = client.wait(kStepMs);
    ASSERT_TRUE(c) << "the client still runs after the door ended";
    EXPECT_NE(client.errors.find("Connection closed by foreign host."), std::string::npos)
        << client.errors;
    // Everything the client showed came from the door's 16-colour list (or the client itself).
    expectCleanData(fromTheDoor(client.received), Profile::Ansi16);
    EXPECT_EQ(client.received.find("\x1b[8;50;80t"), std::string::npos) << "an 80x50 asked to grow";
}

// The window size from kNaws: an 80x25 client gets the view of a small window (at the menu's
// wait its key and hint), with the notice; grown to 80x50 (the client reports it on the resize),
// the whole screen is drawn again.
TEST(DoorWindow, AnEightyByTwentyFiveClientThenAResize) {
    NEEDS_TELNET_CLIENT();
    const Place p("naws");
    Board board;
    PtyRun client(telnetClient(board.port(), 80, 25));
    const int fd = board.accept([&] { client.pump(0); }, kStepMs);
    ASSERT_GE(fd, 0);
    p.writeDrop(dropText("2", std::to_string(fd)));
    PtyRun door(doorRun(p, {"--output", "truecolor"}));
    close(fd);

    constexpr int kShown = 24;                // the last row holds the notice
    const int top = console::kRows - kShown;  // at the menu's wait: its key and hint in view
    ASSERT_TRUE(client.waitFor(
        [&] {
            return client.term.cursorRow() == kMenuKeyRow - top &&
                   client.term.cursorCol() == kMenuKeyCol && client.term.contains("your choice") &&
                   at(client.term, kHintCol, kHintRow - top, kHintLen) == kHint;
        },
        kMenuMs))
        << door.errors;
    EXPECT_NE(client.term.rowText(24).find("Please make this window 80x50 (it is 80x25)"),
              std::string::npos)
        << client.term.rowText(24);
    EXPECT_NE(client.received.find("\x1b[8;50;80t"), std::string::npos) << "asked to grow";

    client.resize(80, 50);
    const apptest::Result menu = scripted("");
    ASSERT_TRUE(client.waitFor(
        [&] {
            return menuShown(client.term) &&
                   client.term.rowText(49).find("Please") == std::string::npos;
        },
        kStepMs));
    EXPECT_EQ(differentCells(client.term, menu, Profile::Truecolor, "the menu after the resize"),
              0);
    client.send("qy");
    auto e = waitDoor(door, client, kStepMs);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 1);
    expectLogged(p, " role - quit");
}

// A BBS client that never reports its window (it refuses kNaws) is taken to have a BBS terminal's
// 80x25 screen: the view of a small window, its notice on row 25, nothing drawn below it.
TEST(DoorWindow, AClientThatNeverReportsItsSizeIsEightyByTwentyFive) {
    const Place p("no-naws");
    Board board;
    RawCaller caller(board.port(), 80, 50, 0, false);
    const int fd = board.accept([&] { caller.pump(0); }, kStepMs);
    ASSERT_GE(fd, 0);
    p.writeDrop(dropText("2", std::to_string(fd)));
    PtyRun door(doorRun(p));
    close(fd);

    ASSERT_TRUE(caller.waitForText("your choice", kMenuMs)) << door.errors;
    ASSERT_TRUE(caller.waitForText("(it is 80x25)", kStepMs)) << caller.term.rowText(23);
    EXPECT_NE(caller.term.rowText(24).find("Please make this window 80x50 (it is 80x25)"),
              std::string::npos)
        << caller.term.rowText(24);
    for (int row = 25; row < 50; ++row)
        EXPECT_EQ(caller.term.rowText(row), std::string(80, ' ')) << "row " << row + 1;
    caller.type("qy");
    auto e = waitDoor(door, caller, kStepMs);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 1);
    expectLogged(p, " role - quit");
}

// The caller goes mid-form: the door ends as at a hang-up, at once, storing nothing.
struct Drop {
    const char* name;
    bool debianClient;  // the telnet client killed; else the raw caller hangs up
    bool reset;         // ... with a connection reset rather than a close
};
const Drop kDrops[] = {
    {"caller_closes", false, false},
    {"connection_reset", false, true},
    {"telnet_client_killed", true, false},
};

void PrintTo(const Drop& d, std::ostream* os) {
    *os << d.name;
}

class DoorDropped : public ::testing::TestWithParam<Drop> {};

TEST_P(DoorDropped, MidFormEndsAsAHangUpLeavingNothing) {
    const Drop& d = GetParam();
    if (d.debianClient) NEEDS_TELNET_CLIENT();
    const Place p(std::string("drop-") + d.name);
    Board board;
    std::optional<RawCaller> raw;
    std::optional<PtyRun> client;
    std::function<void(int)> pump;
    if (d.debianClient) {
        client.emplace(telnetClient(board.port()));
        pump = [&](int ms) { client->pump(ms); };
    } else {
        raw.emplace(board.port(), 80, 50);
        pump = [&](int ms) { raw->pump(ms); };
    }
    const int fd = board.accept([&] { pump(0); }, kStepMs);
    ASSERT_GE(fd, 0);
    p.writeDrop(dropText("2", std::to_string(fd)));
    PtyRun door(doorRun(p));
    close(fd);
    const e2e::Terminal& term = d.debianClient ? client->term : raw->term;
    auto waitTerm = [&](auto pred, int ms) {
        for (int waited = 0; !pred(); waited += 10) {
            if (waited >= ms) return false;
            pump(10);
        }
        return true;
    };
    auto type = [&](const std::string& keys) {
        if (d.debianClient)
            client->send(keys);
        else
            raw->type(keys);
    };
    ASSERT_TRUE(waitTerm([&] { return menuShown(term); }, kMenuMs)) << door.errors;
    type("a" + kEnter);
    ASSERT_TRUE(waitTerm([&] { return formShown(term, 'a'); }, kStepMs));
    type(lines({kFirst[0], kFirst[1], kFirst[2]}) + "akr");
    ASSERT_TRUE(waitTerm([&] { return term.contains("akr"); }, kStepMs));

    const auto start = Clock::now();
    if (d.debianClient)
        client->kill(SIGKILL);
    else
        raw->hangUp(d.reset);
    auto e = door.wait(2000);
    ASSERT_TRUE(e) << "still running two seconds after the caller went";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(e->signal == SIGHUP || (e->exited && e->status == 129))
        << "status " << e->status << " signal " << e->signal;
    EXPECT_TRUE(p.stored().empty());
    EXPECT_TRUE(apptest::temporaries(p.spool).empty());
    EXPECT_TRUE(apptest::temporaries(p.dir).empty());
    EXPECT_FALSE(has(p.dir, "ulvo_app.asc"));
    expectLogged(p, " role artist hang-up");
}

INSTANTIATE_TEST_SUITE_P(Ways, DoorDropped, ::testing::ValuesIn(kDrops),
                         [](const auto& info) { return std::string(info.param.name); });

// The system call a process waits in (/proc/PID/syscall, the process being our child), or -1
// while it runs.
long blockedIn(pid_t pid) {
    std::istringstream in(apptest::slurp("/proc/" + std::to_string(pid) + "/syscall"));
    long call = -1;
    return in >> call ? call : -1;
}

// Signals as on the terminal: the farewell to the caller, then the signal; bounded when the
// caller reads nothing (the line's buffers full, the door blocked writing the introduction).
struct Signalled {
    const char* name;
    int signal;
    bool stuck;  // the caller stops reading at the start
    const char* logged;
};
const Signalled kSignals[] = {
    {"sigterm_at_the_menu", SIGTERM, false, " role - signal SIGTERM"},
    {"sighup_at_the_menu", SIGHUP, false, " role - hang-up"},
    {"sigterm_to_a_caller_who_reads_nothing", SIGTERM, true, " role - signal SIGTERM"},
};

void PrintTo(const Signalled& s, std::ostream* os) {
    *os << s.name;
}

class DoorSignalled : public ::testing::TestWithParam<Signalled> {};

TEST_P(DoorSignalled, TheFarewellThenTheSignal) {
    const Signalled& s = GetParam();
    const Place p(std::string("signal-") + s.name);
    Board board;
    constexpr int kSmallBuffer = 4096;  // bytes: the line fills within the introduction
    RawCaller caller(board.port(), 80, 50, s.stuck ? kSmallBuffer : 0);
    const int fd = board.accept([&] { caller.pump(0); }, kStepMs);
    ASSERT_GE(fd, 0);
    if (s.stuck) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
    p.writeDrop(dropText("2", std::to_string(fd)));
    PtyRun door(doorRun(p));
    close(fd);
    size_t before = 0;
    if (s.stuck) {
        // The line fills (each window size report a whole picture drawn again): the door is
        // found blocked writing, and stays so.
        ASSERT_TRUE(caller.waitFor([&] { return bannerShown(caller.term); }, kBannerMs));
        int blocked = 0;
        for (int i = 0; i < 300 && blocked < 5; ++i) {
            if (blocked == 0) caller.reportSize();
            usleep(100 * 1000);
            blocked = blockedIn(door.pid()) == SYS_write ? blocked + 1 : 0;
        }
        ASSERT_EQ(blocked, 5) << "the door never blocked writing (" << caller.unread()
                              << " bytes unread)";
    } else {
        ASSERT_TRUE(caller.waitFor([&] { return menuShown(caller.term); }, kMenuMs));
        before = caller.data.size();
    }
    const auto start = Clock::now();
    door.kill(s.signal);
    // The stuck caller goes on reading nothing while the door ends.
    auto e = s.stuck ? door.wait(5000) : waitDoor(door, caller, 5000);
    ASSERT_TRUE(e) << "still running";
    EXPECT_FALSE(e->exited) << "status " << e->status;
    EXPECT_EQ(e->signal, s.signal);
    if (s.stuck) {
        // The farewell could not go: the hand-over gave up after its two seconds.
        EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(1500));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    } else {
        // The terminal handed back to the caller: autowrap on, the cursor shown.
        caller.pump(100);
        EXPECT_TRUE(caller.eof);
        const std::string after = caller.data.substr(before);
        EXPECT_NE(after.find("\x1b[?7h"), std::string::npos);
        EXPECT_NE(after.find("\x1b[?25h"), std::string::npos);
        expectCleanData(caller.data, Profile::Cp437);
    }
    expectLogged(p, s.logged);
}

INSTANTIATE_TEST_SUITE_P(Signals, DoorSignalled, ::testing::ValuesIn(kSignals),
                         [](const auto& info) { return std::string(info.param.name); });

// Broken drop files, through the real program: status 64, one line on standard error, nothing
// at all on the caller's line.
struct BadDrop {
    const char* name;
    // The drop file's text for the accepted socket's descriptor and an open non-socket one;
    // empty: no drop file at all.
    std::string (*text)(int socket, int notSocket);
    std::string (*error)(int socket, int notSocket);
};

const BadDrop kBadDrops[] = {
    {"missing", [](int, int) { return std::string(); },
     [](int, int) { return std::string("No such file or directory"); }},
    {"truncated", [](int s, int) { return dropText("2", std::to_string(s)).substr(0, 30); },
     [](int, int) { return std::string("the drop file has 5 of its 11 lines"); }},
    {"serial_line", [](int s, int) { return dropText("1", std::to_string(s)); },
     [](int, int) {
         return std::string(
             "the drop file names a serial line (comm type 1): only local (0) and "
             "telnet (2) lines are served");
     }},
    {"comm_type_not_a_number", [](int s, int) { return dropText("telnet", std::to_string(s)); },
     [](int, int) {
         return std::string(
             "line 1 of the drop file (comm type) is 'telnet', not a number from 0 "
             "to 2");
     }},
    {"no_handle", [](int, int) { return dropText("2", ""); },
     [](int, int) {
         return std::string(
             "line 2 of the drop file (comm handle) is '', not a number from 0 to "
             "999999999");
     }},
    {"unknown_emulation", [](int s, int) { return dropText("2", std::to_string(s), "9"); },
     [](int, int) {
         return std::string(
             "line 10 of the drop file (emulation) is '9', not a number from 0 to "
             "4");
     }},
    {"minutes_not_a_number",
     [](int s, int) { return dropText("2", std::to_string(s), "1", "lots"); },
     [](int, int) {
         return std::string(
             "line 9 of the drop file (minutes left) is 'lots', not a number from 0 "
             "to 999999999");
     }},
    {"handle_of_nothing_open", [](int, int) { return dropText("2", "999"); },
     [](int, int) {
         return std::string(
             "line 2 of the drop file (comm handle) is 999, not an open socket of "
             "this program");
     }},
    {"handle_of_a_file", [](int, int n) { return dropText("2", std::to_string(n)); },
     [](int, int n) {
         return "line 2 of the drop file (comm handle) is " + std::to_string(n) +
                ", not an open socket of this program";
     }},
};

void PrintTo(const BadDrop& b, std::ostream* os) {
    *os << b.name;
}

class DoorBadDropFile : public ::testing::TestWithParam<BadDrop> {};

TEST_P(DoorBadDropFile, IsOneLineAndStatus64WithNothingOnTheLine) {
    const BadDrop& b = GetParam();
    const Place p(std::string("bad-") + b.name);
    Board board;
    RawCaller caller(board.port(), 80, 50);
    const int fd = board.accept([&] { caller.pump(0); }, kStepMs);
    ASSERT_GE(fd, 0);
    const int notSocket = open("/dev/null", O_RDONLY);  // inherited: open, but no socket
    ASSERT_GE(notSocket, 0);
    const std::string text = b.text(fd, notSocket);
    if (!text.empty()) p.writeDrop(text);
    PtyRun door(doorRun(p));
    close(fd);
    close(notSocket);
    auto e = waitDoor(door, caller, kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 64);
    EXPECT_EQ(door.errors,
              "ulvo_app: --door32 " + p.drop.string() + ": " + b.error(fd, notSocket) + "\n");
    caller.pump(100);
    EXPECT_TRUE(caller.eof);
    EXPECT_EQ(caller.wire, "") << "something was sent on the line";
    EXPECT_EQ(p.log(), "") << "no session ran";
}

INSTANTIATE_TEST_SUITE_P(Files, DoorBadDropFile, ::testing::ValuesIn(kBadDrops),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller whose terminal is plain ASCII (emulation 0): told so on a row of their own, nothing
// else, and the door ends with status 71.
TEST(DoorAsciiCaller, OnTheSocketIsToldAnAnsiTerminalIsNeeded) {
    const Place p("ascii-telnet");
    Board board;
    RawCaller caller(board.port(), 80, 50);
    const int fd = board.accept([&] { caller.pump(0); }, kStepMs);
    ASSERT_GE(fd, 0);
    p.writeDrop(dropText("2", std::to_string(fd), "0"));
    PtyRun door(doorRun(p));
    close(fd);
    auto e = waitDoor(door, caller, kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 71);
    EXPECT_EQ(door.errors, "");
    caller.pump(100);
    EXPECT_TRUE(caller.eof);
    EXPECT_EQ(caller.wire, "\r\n" + kNeedsAnsi + "\r\n") << "one line, and no telnet talk";
    EXPECT_TRUE(p.stored().empty());
    expectLogged(p, " role - no terminal");
}

TEST(DoorAsciiCaller, OnTheTerminalIsToldTheSame) {
    const Place p("ascii-local");
    p.writeDrop(dropText("0", "0", "0"));
    RunOptions o = doorRun(p);
    o.noTty = false;
    PtyRun run(o);
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 71);
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(run.term.contains(kNeedsAnsi));
    EXPECT_EQ(run.received.find('\x1b'), std::string::npos) << "no picture, no modes";
    EXPECT_TRUE(e2e::sameModes(run.modes(), run.modesBefore()));
}

// Comm type 0: the door on the terminal as without a drop file, its standard input (here
// /dev/null) never taken for the answers; the drop file's node in the log.
TEST(DoorLocal, RunsOnTheTerminalAndTakesTheAnswersFromTheKeys) {
    const Place p("local");
    p.writeDrop(dropText("0", "0"));
    RunOptions o = app(p.dir);
    o.argv = {"/bin/sh", "-c",
              std::string("exec '") + ULVO_APP_PATH + "' --door32 door32.sys --spool '" +
                  p.spool.string() + "' < /dev/null"};
    PtyRun run(o);
    ASSERT_TRUE(waitMenu(run)) << run.errors;
    run.send("a" + kEnter);
    ASSERT_TRUE(waitForm(run, 'a', kStepMs));
    run.pump(300);
    EXPECT_TRUE(atForm(run, 'a')) << "the answers were not waited for";
    run.send(form('y', true) + "y");
    auto e = run.wait(kMenuMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->status, 0);
    expectStored(p, "artist", " via terminal");
    expectHandedBack(run);
    expectClean(run);
}

}  // namespace
