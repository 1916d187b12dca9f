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
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
    const auto door = putThrough(p, board, [&] { caller.pump(0); });
    ASSERT_TRUE(door);

    ASSERT_TRUE(caller.waitFor([&] { return bannerShown(caller.term); }, kBannerMs))
        << door->errors;
    ASSERT_TRUE(caller.waitFor([&] { return menuShown(caller.term); }, kMenuMs));
    EXPECT_EQ(differentCells(caller.term, scripted(""), Profile::Cp437, "the menu"), 0);
    const std::string menuKeys = "a" + kEnter;
    caller.type(menuKeys);
    ASSERT_TRUE(caller.waitFor([&] { return formShown(caller.term, 'a'); }, kStepMs));
    EXPECT_EQ(differentCells(caller.term, scripted(menuKeys), Profile::Cp437, "the form"), 0);

    caller.type(answersWithCommands() + "y");
    ASSERT_TRUE(caller.waitForText("no need to upload it.", kMenuMs));
    auto e = waitDoor(*door, caller, kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited) << "signal " << e->signal;
    EXPECT_EQ(e->status, 0);
    caller.pump(100);
    EXPECT_TRUE(caller.eof) << "the door's end closes the line";
    EXPECT_EQ(door->errors, "");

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
    const auto door = putThrough(p, board, [&] { client.pump(0); }, {.more = {"--output", "16"}});
    ASSERT_TRUE(door) << client.errors;

    ASSERT_TRUE(waitBanner(client)) << door->errors << client.errors;
    ASSERT_TRUE(waitMenu(client));
    EXPECT_EQ(differentCells(client.term, scripted(""), Profile::Ansi16, "the menu"), 0);
    const std::string menuKeys = "a" + kEnter;
    client.send(menuKeys);
    ASSERT_TRUE(waitForm(client, 'a', kStepMs));
    client.send(form('y', true) + "y");
    ASSERT_TRUE(client.waitForText("no need to upload it.", kMenuMs));
    auto e = waitDoor(*door, client, kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited) << "signal " << e->signal;
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(door->errors, "");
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

// A client that holds an Esc back and sends it with the next key (tintin++; a telnet client with
// Nagle on a slow link): every answer typed over something else, then Esc and the answer with its
// Enter in one write. The Esc clears the line and the key after it counts: the file is the
// fixture's.
TEST(DoorApplication, EscSentWithTheNextKeyClearsTheLineAndTheKeyCounts) {
    const Place p("esc-with-the-key");
    Board board;
    RawCaller caller(board.port(), 80, 50);
    const auto door = putThrough(p, board, [&] { caller.pump(0); });
    ASSERT_TRUE(door);

    ASSERT_TRUE(caller.waitFor([&] { return menuShown(caller.term); }, kMenuMs)) << door->errors;
    caller.type("a" + kEnter);
    ASSERT_TRUE(caller.waitFor([&] { return formShown(caller.term, 'a'); }, kStepMs));
    auto answer = [&](const std::vector<std::string>& answers) {
        for (const std::string& a : answers)
            caller.type("xx\x1b" + a + kEnter);  // one write each, as the client sends it
    };
    answer(kFirst);
    caller.type("y");
    answer(kBoard);
    answer(kLast);
    caller.type("y");
    ASSERT_TRUE(caller.waitForText("no need to upload it.", kMenuMs));
    auto e = waitDoor(*door, caller, kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->status, 0);
    expectStored(p, "artist");
}

// The window size from kNaws: an 80x25 client gets the view of a small window (at the menu's
// wait its key and hint), with the notice; grown to 80x50 (the client reports it on the resize),
// the whole screen is drawn again.
TEST(DoorWindow, AnEightyByTwentyFiveClientThenAResize) {
    NEEDS_TELNET_CLIENT();
    const Place p("naws");
    Board board;
    PtyRun client(telnetClient(board.port(), 80, 25));
    const auto door =
        putThrough(p, board, [&] { client.pump(0); }, {.more = {"--output", "truecolor"}});
    ASSERT_TRUE(door);

    constexpr int kShown = 24;           // the last row holds the notice
    const int top = pc::kRows - kShown;  // at the menu's wait: its key and hint in view
    ASSERT_TRUE(client.waitFor(
        [&] {
            return client.term.cursorRow() == kMenuKeyRow - top &&
                   client.term.cursorCol() == kMenuKeyCol && client.term.contains("your choice") &&
                   at(client.term, kHintCol, kHintRow - top, kHintLen) == kHint;
        },
        kMenuMs))
        << door->errors;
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
    auto e = waitDoor(*door, client, kStepMs);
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
    const auto door = putThrough(p, board, [&] { caller.pump(0); });
    ASSERT_TRUE(door);

    ASSERT_TRUE(caller.waitForText("your choice", kMenuMs)) << door->errors;
    ASSERT_TRUE(caller.waitForText("(it is 80x25)", kStepMs)) << caller.term.rowText(23);
    EXPECT_NE(caller.term.rowText(24).find("Please make this window 80x50 (it is 80x25)"),
              std::string::npos)
        << caller.term.rowText(24);
    for (int row = 25; row < 50; ++row)
        EXPECT_EQ(caller.term.rowText(row), std::string(80, ' ')) << "row " << row + 1;
    caller.type("qy");
    auto e = waitDoor(*door, caller, kStepMs);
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
    const auto door = putThrough(p, board, [&] { pump(0); });
    ASSERT_TRUE(door);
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
    ASSERT_TRUE(waitTerm([&] { return menuShown(term); }, kMenuMs)) << door->errors;
    type("a" + kEnter);
    ASSERT_TRUE(waitTerm([&] { return formShown(term, 'a'); }, kStepMs));
    type(lines({kFirst[0], kFirst[1], kFirst[2]}) + "akr");
    ASSERT_TRUE(waitTerm([&] { return term.contains("akr"); }, kStepMs));

    const auto start = Clock::now();
    if (d.debianClient)
        client->kill(SIGKILL);
    else
        raw->hangUp(d.reset);
    auto e = door->wait(2000);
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

// The bytes the door has sent on its connection (local port port, on loopback) that the caller has
// not taken: the socket's send queue (/proc/net/tcp's tx_queue), or -1 when it is not found.
long unsentBy(int port) {
    std::istringstream in(apptest::slurp("/proc/net/tcp"));
    std::string row;
    std::getline(in, row);  // the heading
    while (std::getline(in, row)) {
        std::istringstream f(row);
        std::string slot, local, remote, state, queues;
        if (!(f >> slot >> local >> remote >> state >> queues)) continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || state != "01") continue;  // established only
        if (std::stol(local.substr(colon + 1), nullptr, 16) != port) continue;
        return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return -1;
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
    const auto door =
        putThrough(p, board, [&] { caller.pump(0); }, {.sendBuffer = s.stuck ? kSmallBuffer : 0});
    ASSERT_TRUE(door);
    size_t before = 0;
    if (s.stuck) {
        // The line fills (each window size report a whole picture drawn again): the door is
        // found waiting to write (in the write, or waiting for the line while what it sent and
        // the caller did not take grows no more, new pictures asked for), and stays so.
        ASSERT_TRUE(caller.waitFor([&] { return bannerShown(caller.term); }, kBannerMs));
        int blocked = 0;
        for (int i = 0; i < 300 && blocked < 5; ++i) {
            const long unsent = unsentBy(board.port());
            caller.reportSize();
            usleep(100 * 1000);
            const long call = blockedIn(door->pid());
            const bool waits =
                call == SYS_write || ((call == SYS_poll || call == SYS_ppoll) && unsent > 0 &&
                                      unsentBy(board.port()) == unsent);
            blocked = waits ? blocked + 1 : 0;
        }
        ASSERT_EQ(blocked, 5) << "the door never blocked writing (" << caller.unread()
                              << " bytes unread)";
    } else {
        ASSERT_TRUE(caller.waitFor([&] { return menuShown(caller.term); }, kMenuMs));
        before = caller.data.size();
    }
    const auto start = Clock::now();
    door->kill(s.signal);
    // The stuck caller goes on reading nothing while the door ends.
    auto e = s.stuck ? door->wait(5000) : waitDoor(*door, caller, 5000);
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
             "line 2 of the drop file (comm handle) is 999, not a connected stream "
             "socket of this program");
     }},
    {"handle_of_a_file", [](int, int n) { return dropText("2", std::to_string(n)); },
     [](int, int n) {
         return "line 2 of the drop file (comm handle) is " + std::to_string(n) +
                ", not a connected stream socket of this program";
     }},
    // A field of outside input is quoted short, its control bytes shown, never sent raw.
    {"field_with_escapes_and_60_KB",
     [](int s, int) {
         return dropText("2", std::to_string(s), "1",
                         "\x1b]0;owned\x07\r" + std::string(60000, '9'));
     },
     [](int, int) {
         return std::string(
             "line 9 of the drop file (minutes left) is "
             "'\\x1B]0;owned\\x07\\x0D99999999999999999999"
             "...', not a number from 0 to 999999999");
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

// Handles that are sockets but no caller's line: a listening or unconnected stream socket, a
// datagram socket (connected or not), a Unix socket that listens. Each is refused as the drop
// file's fault (64, one line), the door never sending on it.
struct BadHandle {
    const char* name;
    int (*make)();  // the descriptor the drop file names, inherited by the door
};

int loopbackSocket(int type, bool listening, bool connected) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listening || connected) bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (listening) listen(fd, 1);
    if (connected) {  // to itself: a datagram socket needs no one listening
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    return fd;
}

const BadHandle kBadHandles[] = {
    {"listening_tcp", [] { return loopbackSocket(SOCK_STREAM, true, false); }},
    {"unconnected_tcp", [] { return loopbackSocket(SOCK_STREAM, false, false); }},
    {"unconnected_udp", [] { return loopbackSocket(SOCK_DGRAM, false, false); }},
    {"connected_udp", [] { return loopbackSocket(SOCK_DGRAM, false, true); }},
    {"listening_unix",
     [] {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sa_family_t));  // an abstract name
         listen(fd, 1);
         return fd;
     }},
};

void PrintTo(const BadHandle& b, std::ostream* os) {
    *os << b.name;
}

class DoorBadHandle : public ::testing::TestWithParam<BadHandle> {};

TEST_P(DoorBadHandle, IsRefusedAsNoCallersLine) {
    const Place p(std::string("handle-") + GetParam().name);
    const int fd = GetParam().make();
    ASSERT_GE(fd, 0) << strerror(errno);
    p.writeDrop(dropText("2", std::to_string(fd)));
    PtyRun door(doorRun(p));
    close(fd);
    auto e = door.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited) << "killed by signal " << e->signal;
    EXPECT_EQ(e->status, 64);
    EXPECT_EQ(door.errors, "ulvo_app: --door32 " + p.drop.string() +
                               ": line 2 of the drop file (comm handle) is " + std::to_string(fd) +
                               ", not a connected stream socket of this program\n");
    EXPECT_EQ(p.log(), "") << "no session ran";
}

INSTANTIATE_TEST_SUITE_P(Sockets, DoorBadHandle, ::testing::ValuesIn(kBadHandles),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller whose terminal is plain ASCII (emulation 0): told so on a row of their own, nothing
// else, and the door ends with status 71.
TEST(DoorAsciiCaller, OnTheSocketIsToldAnAnsiTerminalIsNeeded) {
    const Place p("ascii-telnet");
    Board board;
    RawCaller caller(board.port(), 80, 50);
    const auto door = putThrough(p, board, [&] { caller.pump(0); }, {.emulation = "0"});
    ASSERT_TRUE(door);
    auto e = waitDoor(*door, caller, kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 71);
    EXPECT_EQ(door->errors, "");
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

// The caller's terminal found by the door itself (no --output): the terminal types a client
// names, else a probe with a UTF-8 glyph; where NAWS says nothing, the far corner's place.

// How a caller's terminal answers a cursor position request (DSR 6).
enum class Report { Truly, Wrongly, Never };

// What a caller's terminal answers to the door's questions: the terminal types it names when
// asked (the next each time, the last again, as RFC 1091 has it, or with cycles the first again,
// as clients that go round their list do; none: it refuses TERMINAL-TYPE),
// its cursor's place (as its screen has it, something else, or nothing), whether it reports its
// window size (NAWS), and whether it grows to 80x50 when asked (ESC[8;50;80t) without saying so.
struct Answers {
    std::vector<std::string> types;
    Report report = Report::Truly;
    bool naws = true;
    bool grows = false;
    bool cycles = false;
    bool clamps = true;         // a cursor position past its screen stops at the edge, else ignored
    bool tellsItsSize = false;  // answers ESC[255n (its screen's size, as a cursor position)
};

// The BBS client of the test's own, answering the door's questions as Answers says.
class AskedCaller final : public RawCaller {
  public:
    AskedCaller(int port, int cols, int rows, e2e::Reading reading, Answers answers)
        : RawCaller(port, cols, rows, 0, true, reading), answers_(std::move(answers)) {
        if (!answers_.clamps) term.ignoreMovesOffTheScreen();
    }

    int typesAsked = 0;
    int positionsAsked = 0;
    int sizesAsked = 0;

  protected:
    void negotiation(uint8_t verb, uint8_t option) override {
        if (verb == DO && option == kTerminalType && !answers_.types.empty()) {
            if (!willType_) reply(WILL, kTerminalType);
            willType_ = true;
            return;
        }
        if (verb == DO && option == kNaws && !answers_.naws) return reply(WONT, kNaws);
        RawCaller::negotiation(verb, option);
    }

    // Sub-negotiations are taken out here; everything else goes to the raw caller, and the
    // door's questions in the data are answered once its terminal has read them.
    void byte(uint8_t b) override {
        if (inSb_) {
            if (sbIac_) {
                sbIac_ = false;
                if (b == SE) {
                    inSb_ = false;
                    subnegotiation();
                    return;
                }
            } else if (b == IAC) {
                sbIac_ = true;
                return;
            }
            sb_ += static_cast<char>(b);
            return;
        }
        if (iac_) {
            iac_ = false;
            if (b == SB) {
                inSb_ = true;
                sb_.clear();
                return;
            }
            RawCaller::byte(IAC);
        } else if (b == IAC) {
            iac_ = true;
            return;
        }
        RawCaller::byte(b);
        if (endsWith(data, "\x1b[6n")) answerPosition();
        if (endsWith(data, "\x1b[255n")) answerSize();
        if (answers_.grows && endsWith(data, "\x1b[8;50;80t")) term.resize(80, 50);
    }

  private:
    void subnegotiation() {
        if (sb_ != bytes({kTerminalType, 1}) || answers_.types.empty()) return;  // SEND
        const size_t asked = static_cast<size_t>(typesAsked);
        const size_t i = answers_.cycles ? asked % answers_.types.size()
                                         : std::min(asked, answers_.types.size() - 1);
        ++typesAsked;
        sendRaw(bytes({IAC, SB, kTerminalType, 0}) + answers_.types[i] + bytes({IAC, SE}));
    }
    void answerSize() {
        ++sizesAsked;
        if (answers_.tellsItsSize)
            sendRaw("\x1b[" + std::to_string(term.rows()) + ";" + std::to_string(term.cols()) +
                    "R");
    }
    void answerPosition() {
        ++positionsAsked;
        switch (answers_.report) {
            case Report::Truly:
                sendRaw("\x1b[" + std::to_string(term.cursorRow() + 1) + ";" +
                        std::to_string(term.cursorCol() + 1) + "R");
                return;
            case Report::Wrongly:  // a device attributes answer: no position in it
                sendRaw("\x1b[?1;2c");
                return;
            case Report::Never:
                return;
        }
    }

    Answers answers_;
    bool willType_ = false;
    bool iac_ = false, inSb_ = false, sbIac_ = false;
    std::string sb_;
};

// The probe's glyph (U+2591 in UTF-8) and its question, the row it was drawn on erased after it;
// the opening of the question of where the far corner is (home, the screen's size, the place).
const std::string kProbe = "\x1b[H\xe2\x96\x91\x1b[6n";
const std::string kProbeErased = "\x1b[H\x1b[K";
const std::string kCornerAsked = "\x1b[H\x1b[255n\x1b[6n";

struct Found {
    const char* name;
    Answers answers;
    bool utf8;         // the caller's screen reads UTF-8 (libvterm), else raw CP437 (a BBS client)
    int rows;          // its height (80 columns)
    Profile profile;   // what the door draws in
    bool probed;       // the probe was drawn (and erased)
    int cornersAsked;  // times the far corner was asked
};

// A client whose list of names says nothing for eight names, then names a BBS terminal.
const Answers kEndlessList{{"T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "ANSI"}};
// A client that goes round its list of names (the first comes again after the last).
const Answers kCycled{{"UNKNOWN", "VT100", "ANSI-BBS"}, Report::Truly, true, false, true};
// A client that reports no size, and grows to 80x50 when asked without saying so.
const Answers kGrowsUnsaid{{"ANSI"}, Report::Truly, false, true};

const Found kFound[] = {
    {"answers_ansi", {{"ANSI"}}, false, 50, Profile::Cp437, false, 0},
    {"a_list_cycled_to_ansi_bbs", {{"UNKNOWN", "ANSI-BBS"}}, false, 50, Profile::Cp437, false, 0},
    {"a_list_gone_round", kCycled, true, 50, Profile::Truecolor, false, 0},
    // GNU screen (a caller's board reached from inside screen) passes no 24-bit colour.
    {"answers_screen", {{"SCREEN"}}, true, 50, Profile::Xterm256, false, 0},
    {"unknown_then_probed_utf8", {{"UNKNOWN"}}, true, 50, Profile::Truecolor, true, 0},
    {"refuses_then_probed_utf8", {}, true, 50, Profile::Truecolor, true, 0},
    {"refuses_then_probed_cp437", {}, false, 50, Profile::Cp437, true, 0},
    {"probe_answered_wrongly", {{}, Report::Wrongly}, false, 50, Profile::Cp437, true, 0},
    {"probe_never_answered", {{}, Report::Never}, false, 50, Profile::Cp437, true, 0},
    // Past the bound of names asked for (a list that never repeats): the probe decides.
    {"a_list_past_the_bound", kEndlessList, true, 50, Profile::Truecolor, true, 0},
    // No NAWS: the far corner says 80x50; the corner says 80x25, and after the request to grow
    // the client is 80x50 without a word.
    {"no_size_asked_corner", {{"ANSI"}, Report::Truly, false}, false, 50, Profile::Cp437, false, 1},
    {"grown_asked_corner_again", kGrowsUnsaid, false, 25, Profile::Cp437, false, 2},
};

void PrintTo(const Found& f, std::ostream* os) {
    *os << f.name;
}

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

class DoorFindsTheTerminal : public ::testing::TestWithParam<Found> {};

// The menu drawn cell for cell in the profile the caller's answers give, at 80x50 (a caller
// that grew when asked is drawn whole again); the probe drawn and rubbed out only where the
// types said nothing; the far corner asked where NAWS said nothing.
TEST_P(DoorFindsTheTerminal, AndDrawsInItsProfile) {
    const Found& f = GetParam();
    const Place p(std::string("found-") + f.name);
    Board board;
    AskedCaller caller(board.port(), 80, f.rows, f.utf8 ? e2e::Reading::Utf8 : e2e::Reading::Cp437,
                       f.answers);
    const auto door = putThrough(p, board, [&] { caller.pump(0); });
    ASSERT_TRUE(door);

    ASSERT_TRUE(caller.waitFor(
        [&] {
            // (the terminal's size first: a smaller screen has no menu rows to read)
            return caller.term.rows() == 50 && menuShown(caller.term) &&
                   caller.term.rowText(49).find("Please") == std::string::npos;
        },
        kMenuMs))
        << door->errors;
    EXPECT_EQ(differentCells(caller.term, scripted(""), f.profile, "the menu"), 0);
    EXPECT_EQ(caller.data.find(kProbe) != std::string::npos, f.probed);
    if (f.probed) {
        EXPECT_EQ(caller.data.find(kProbeErased), caller.data.find(kProbe) + kProbe.size())
            << "the probe's glyph left on the screen";
    }
    EXPECT_EQ(count(caller.data, kCornerAsked), static_cast<size_t>(f.cornersAsked));
    // Every name asked for once, and one more (the last again, or the first: the list's end),
    // at most eight.
    if (!f.answers.types.empty()) {
        EXPECT_EQ(caller.typesAsked,
                  std::min<int>(static_cast<int>(f.answers.types.size()) + 1, 8));
    }

    caller.type("qy");
    auto e = waitDoor(*door, caller, kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->status, 1);
    EXPECT_EQ(door->errors, "");
    expectCleanData(caller.data, f.profile);
    for (const std::string& problem : caller.problems)
        ADD_FAILURE() << problem;
    expectLogged(p, " role - quit");
}

INSTANTIATE_TEST_SUITE_P(Callers, DoorFindsTheTerminal, ::testing::ValuesIn(kFound),
                         [](const auto& info) { return std::string(info.param.name); });

// A BBS client at 80x25 that reports no size, grows its screen to 80x50 when asked
// (ESC[8;50;80t) without saying so, and ignores a cursor position past its screen (where a VT
// terminal stops at the edge): with the screen-size report (ESC[255n) answered, or not. Each
// role's whole application drawn right on it: the menu, the form, every answer at its place with
// the question where it is asked, the closing screen; the file stored.
struct Unclamped {
    const char* name;
    char role;
    const char* fixture;
    bool tellsItsSize;
};

const Unclamped kUnclamped[] = {
    {"artist", 'a', "artist", false},          {"coder", 'b', "coder", false},
    {"distro", 'c', "distro", false},          {"courier", 'd', "courier", false},
    {"artist_size_told", 'a', "artist", true}, {"courier_size_told", 'd', "courier", true},
};

void PrintTo(const Unclamped& u, std::ostream* os) {
    *os << u.name;
}

class DoorUnclampedCaller : public ::testing::TestWithParam<Unclamped> {};

TEST_P(DoorUnclampedCaller, GrownFromEightyByTwentyFiveIsDrawnRight) {
    const Unclamped& u = GetParam();
    const Place p(std::string("unclamped-") + u.name);
    Board board;
    Answers answers{{"ANSI"}, Report::Truly, false, true};
    answers.clamps = false;
    answers.tellsItsSize = u.tellsItsSize;
    AskedCaller caller(board.port(), 80, 25, e2e::Reading::Cp437, answers);
    const auto door = putThrough(p, board, [&] { caller.pump(0); });
    ASSERT_TRUE(door);

    auto drawnAs = [&](const apptest::Result& want, const std::string& where) {
        EXPECT_EQ(caller.term.rows(), 50) << where << ": not grown";
        EXPECT_EQ(differentCells(caller.term, want, Profile::Cp437, where), 0);
    };
    // Grown at the banner (only its height changed): the banner drawn again at once for 80x50,
    // without the small window's notice, before the introduction's first picture wipes it.
    ASSERT_TRUE(caller.waitFor(
        [&] {
            return caller.term.rows() == 50 && bannerShown(caller.term) &&
                   caller.term.rowText(24).find("Please") == std::string::npos;
        },
        kBannerMs))
        << door->errors;
    ASSERT_TRUE(caller.waitFor([&] { return caller.term.rows() == 50 && menuShown(caller.term); },
                               kMenuMs));
    drawnAs(scriptedSpooled(""), "the menu");
    const std::string menuKeys = std::string(1, u.role) + kEnter;
    caller.type(menuKeys);
    ASSERT_TRUE(caller.waitFor([&] { return formShown(caller.term, u.role); }, kStepMs));
    drawnAs(scriptedSpooled(menuKeys), "the form");
    const std::string answered = menuKeys + form('y', true);
    caller.type(form('y', true));
    ASSERT_TRUE(caller.waitFor(
        [&] {
            return caller.term.contains(kQuestion) && caller.term.cursorVisible() &&
                   caller.term.contains(kLast.back());
        },
        kStepMs));
    caller.pump(100);
    drawnAs(scriptedSpooled(answered), "the answers and the question");
    caller.type("y");
    ASSERT_TRUE(caller.waitForText("no need to upload it.", kMenuMs));
    auto e = waitDoor(*door, caller, kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(door->errors, "");
    drawnAs(scriptedSpooled(answered + "y"), "the closing");
    const std::vector<std::string> files = p.stored();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(apptest::slurp(p.spool / files[0]), fixture(u.fixture));
    expectCleanData(caller.data, Profile::Cp437);
    for (const std::string& problem : caller.problems)
        ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(Roles, DoorUnclampedCaller, ::testing::ValuesIn(kUnclamped),
                         [](const auto& info) { return std::string(info.param.name); });

// Debian's telnet on a UTF-8 terminal with TERM=xterm-256color, no --output: the door asks its
// terminal type and draws in the 256 profile, read back through libvterm; no probe was needed.
TEST(DoorFindsTheTerminal, DebiansTelnetWithXterm256colorGetsTheUtf8Profile) {
    NEEDS_TELNET_CLIENT();
    const Place p("found-debian-telnet");
    Board board;
    RunOptions o = telnetClient(board.port());
    o.env = {{"TERM", "xterm-256color"}, {"COLORTERM", std::nullopt}};
    PtyRun client(o);
    const auto door = putThrough(p, board, [&] { client.pump(0); });
    ASSERT_TRUE(door) << client.errors;

    ASSERT_TRUE(waitMenu(client)) << door->errors << client.errors;
    EXPECT_EQ(differentCells(client.term, scripted(""), Profile::Xterm256, "the menu"), 0);
    const std::string menuKeys = "a" + kEnter;
    client.send(menuKeys);
    ASSERT_TRUE(waitForm(client, 'a', kStepMs));
    EXPECT_EQ(differentCells(client.term, scripted(menuKeys), Profile::Xterm256, "the form"), 0);
    EXPECT_EQ(client.received.find(kProbe), std::string::npos) << "probed though it was named";
    client.kill(SIGKILL);  // the caller goes: a hang-up
    auto e = door->wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(door->errors, "");
    expectCleanData(fromTheDoor(client.received), Profile::Xterm256);
    expectLogged(p, " role artist hang-up");
}

// A caller who drops at once after 'y' (a close or a reset, at once or 20 or 50 ms later): an
// application in the spool always has its "stored as" line, and a session that stored nothing
// is a hang-up. Whatever the moment, the log never hides a stored application.
struct DropAfterYes {
    const char* name;
    bool reset;
    int afterMs;
};

const DropAfterYes kDropsAfterYes[] = {
    {"close_at_once", false, 0}, {"reset_at_once", true, 0}, {"close_20ms", false, 20},
    {"reset_20ms", true, 20},    {"close_50ms", false, 50},  {"reset_50ms", true, 50},
};

void PrintTo(const DropAfterYes& d, std::ostream* os) {
    *os << d.name;
}

class DoorDropAfterYes : public ::testing::TestWithParam<DropAfterYes> {};

TEST_P(DoorDropAfterYes, AStoredApplicationIsAlwaysLoggedAsStored) {
    const DropAfterYes& d = GetParam();
    const Place p(std::string("yes-") + d.name);
    Board board;
    RawCaller caller(board.port(), 80, 50);
    const auto door = putThrough(p, board, [&] { caller.pump(0); });
    ASSERT_TRUE(door);
    ASSERT_TRUE(caller.waitFor([&] { return menuShown(caller.term); }, kMenuMs)) << door->errors;
    caller.type("a" + kEnter);
    ASSERT_TRUE(caller.waitFor([&] { return formShown(caller.term, 'a'); }, kStepMs));
    const std::string keys = form('y', true);
    caller.type(keys.substr(0, keys.size() - 1));  // all but the last answer's Enter
    caller.pump(300);
    caller.type(keys.substr(keys.size() - 1) + "y");
    if (d.afterMs > 0) usleep(static_cast<useconds_t>(d.afterMs) * 1000);
    caller.hangUp(d.reset);
    auto e = door->wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    const std::vector<std::string> files = p.stored();
    ASSERT_LE(files.size(), 1u);
    if (files.empty()) {
        expectLogged(p, " role artist hang-up");
    } else {
        EXPECT_EQ(apptest::slurp(p.spool / files[0]), fixture("artist"));
        expectLogged(p, " role artist stored as " + files[0]);
    }
    EXPECT_TRUE(apptest::temporaries(p.spool).empty());
}

INSTANTIATE_TEST_SUITE_P(Moments, DoorDropAfterYes, ::testing::ValuesIn(kDropsAfterYes),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller who keeps the connection open but never reads, and floods the door meanwhile: window
// sizes (each a whole picture drawn again) or offers of an option (each refused with an answer).
// The door's output waits with a deadline and its input is still taken: the door is gone within
// the bound (the stall bound - a minute, or --idle's or --time-limit's time where shorter - after
// the line last took a byte; the time limit when that comes first), logged, nothing stored.
struct Flood {
    const char* name;
    std::string burst;  // sent again and again, every 10 ms
    const char* minutesLeft;
    std::vector<std::string> more;
    int boundS;      // the door ends this long after its output stopped / it started
    bool fromStart;  // the bound counts from the start (a time limit), not from the stall
    const char* logged;
    int status;  // exit status, or 0 for a death by SIGHUP
};
std::string sizes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += bytes({IAC, SB, kNaws, 0, 80, 0, i % 2 ? 25 : 50, IAC, SE});
    return s;
}
// Offers of an option the door refuses (NEW-ENVIRON), each answered with a DONT.
std::string offers(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += bytes({IAC, WILL, kNewEnviron});
    return s;
}
const Flood kFloods[] = {
    {"window_sizes_until_the_time_limit",
     sizes(100),
     "60",
     {"--time-limit", "6s"},  // shorter than the caller's minutes left
     6,
     true,
     " role - time limit",
     124},
    {"offers_until_the_line_is_given_up",
     offers(1000),
     "60",
     {"--idle", "3s"},  // the stall bound: no key is awaited while the line fills, so it is the
                        // stall that ends the session
     3,
     false,
     " role - hang-up",
     0},
};

void PrintTo(const Flood& f, std::ostream* os) {
    *os << f.name;
}

class DoorUnread : public ::testing::TestWithParam<Flood> {};

TEST_P(DoorUnread, TheCallerIsGoneWithinTheBound) {
    const Flood& f = GetParam();
    const Place p(std::string("unread-") + f.name);
    Board board;
    constexpr int kSmallBuffer = 4096;  // bytes: the line fills within the introduction
    RawCaller caller(board.port(), 80, 50, kSmallBuffer);
    const auto door =
        putThrough(p, board, [&] { caller.pump(0); },
                   {.left = f.minutesLeft, .more = f.more, .sendBuffer = kSmallBuffer});
    ASSERT_TRUE(door);
    const auto start = Clock::now();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        caller.sendRaw(bytes({IAC, WILL, kNaws}));
        while (!stop) {
            caller.sendRaw(f.burst);  // blocks while the door takes nothing: it is let to
            usleep(10 * 1000);
        }
    });
    LastOutput output(door->pid());
    std::optional<e2e::Exit> e;
    for (const auto until = Clock::now() + std::chrono::seconds(30); !e && Clock::now() < until;) {
        e = door->wait(10);
        output.look();
    }
    const auto took = Clock::now() - (f.fromStart ? start : output.at());
    stop = true;
    if (!e) door->kill(SIGKILL);  // the flood's sends then fail, and it ends
    flood.join();
    ASSERT_TRUE(e) << "still running after 30 s";
    expectEndedWithinBound(took, f.boundS);
    if (f.status == 0)
        EXPECT_EQ(e->signal, SIGHUP) << "status " << e->status;
    else
        EXPECT_EQ(e->status, f.status) << "signal " << e->signal;
    EXPECT_TRUE(p.stored().empty());
    EXPECT_TRUE(apptest::temporaries(p.spool).empty());
    expectLogged(p, f.logged);
}

INSTANTIATE_TEST_SUITE_P(Floods, DoorUnread, ::testing::ValuesIn(kFloods),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
