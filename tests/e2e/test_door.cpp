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
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_pty.h"

namespace {

using namespace apppty;
using console::Profile;
using Clock = std::chrono::steady_clock;

constexpr int kNode = 3;  // the board's node in every drop file
const char kTelnetClient[] = "/usr/bin/telnet";
// What a caller whose terminal is plain ASCII is told (the door's own words).
const std::string kNeedsAnsi =
    "This door needs an ANSI terminal: set your terminal to ANSI and call again.";

// Telnet, written out again for the test from RFC 854 and its options' RFCs.
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, GA = 249,
                  EC = 247, AYT = 246, NOP = 241, SE = 240;
constexpr uint8_t kBinary = 0, kEcho = 1, kSga = 3, kTimingMark = 6, kTerminalType = 24, kNaws = 31,
                  kNewEnviron = 39;

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

// The board's side: a listening socket on 127.0.0.1, on a port the kernel picks.
class Board {
  public:
    Board() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no loopback port: " << strerror(errno);
        port_ = ntohs(a.sin_port);
    }
    ~Board() {
        if (listener_ >= 0) close(listener_);
    }
    int port() const { return port_; }

    // The caller's connection, as the descriptor the door inherits (not closed on exec); pump
    // runs while it is awaited. -1 when none came in ms.
    int accept(const std::function<void()>& pump, int ms) {
        for (const auto until = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < until;
             pump()) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) return ::accept4(listener_, nullptr, nullptr, 0);
        }
        return -1;
    }

  private:
    int listener_ = -1;
    int port_ = 0;
};

// A DOOR32.SYS (revision 1): comm type, handle, baud, software, user record, real name, handle,
// security level, minutes left, emulation, node.
std::string dropText(const std::string& comm, const std::string& handle,
                     const std::string& emulation = "1", const std::string& left = "60") {
    const std::string lines[] = {
        comm, handle, "38400",   "Test Board 1.0",     "7", "Zed Zedson", "zed",
        "20", left,   emulation, std::to_string(kNode)};
    std::string s;
    for (const std::string& l : lines)
        s += l + "\r\n";
    return s;
}

// A folder for one case: the screen file, the drop file's place, a spool beside it.
struct Place {
    fs::path dir, spool, drop;
    explicit Place(const std::string& name) {
        dir = folder("door-" + name);
        spool = dir.parent_path() / ("door-spool-" + name);
        fs::remove_all(spool);
        fs::create_directories(spool);
        drop = dir / "door32.sys";
    }
    void writeDrop(const std::string& text) const { std::ofstream(drop, std::ios::binary) << text; }
    // The applications in the spool (every file but the log).
    std::vector<std::string> stored() const {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(spool))
            if (e.path().filename() != "ulvo_app.log") v.push_back(e.path().filename().string());
        return v;
    }
    std::string log() const { return apptest::slurp(spool / "ulvo_app.log"); }
};

// The door: the real program with --door32 and --spool, no terminal, standard input and output
// /dev/null (PtyRun's noTty), the caller's socket inherited.
RunOptions doorRun(const Place& p, const std::vector<std::string>& more = {}) {
    RunOptions o = app(p.dir);
    o.argv.insert(o.argv.end(), {"--door32", p.drop.string(), "--spool", p.spool.string()});
    o.argv.insert(o.argv.end(), more.begin(), more.end());
    o.noTty = true;
    return o;
}

// A BBS client of the test's own on a socket: it agrees to what the door offers (binary both
// ways, the door's echo, no go-aheads), reports its window by kNaws and answers the timing mark;
// it refuses everything else. What the door sends, telnet taken out, goes to the ANSI-BBS reader;
// anything the door should never send is a problem.
class RawCaller {
  public:
    RawCaller(int port, int cols, int rows, int receiveBuffer = 0)
        : term(cols, rows, e2e::Reading::Cp437), cols_(cols), rows_(rows) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "connect: " << strerror(errno);
    }
    ~RawCaller() {
        if (fd_ >= 0) close(fd_);
    }

    // Keys as a client in binary mode sends them, Enter as CR NUL (telnet's bare CR).
    void type(std::string_view keys) {
        std::string wire;
        for (char c : keys)
            wire += c == '\r' ? std::string("\r\0", 2) : std::string(1, c);
        sendRaw(wire);
    }
    void sendRaw(std::string_view b) {
        while (!b.empty() && fd_ >= 0) {
            const ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            b.remove_prefix(static_cast<size_t>(n));
        }
    }
    void pump(int ms) {
        if (fd_ < 0 || eof) {
            usleep(static_cast<useconds_t>(ms) * 1000);
            return;
        }
        pollfd p{fd_, POLLIN, 0};
        char buf[65536];
        int wait = ms;
        while (poll(&p, 1, wait) > 0) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                eof = true;
                return;
            }
            wire.append(buf, static_cast<size_t>(n));
            for (ssize_t i = 0; i < n; ++i)
                byte(static_cast<uint8_t>(buf[i]));
            wait = 0;
        }
    }
    template <class Pred>
    bool waitFor(Pred pred, int ms) {
        for (int waited = 0; !pred(); waited += 10) {
            if (waited >= ms) return false;
            pump(10);
        }
        return true;
    }
    bool waitForText(std::string_view cp437, int ms = kStepMs) {
        return waitFor([&] { return term.contains(cp437); }, ms);
    }
    // Hangs up: a close (FIN), or with reset a connection reset (RST).
    void hangUp(bool reset) {
        if (reset) {
            linger l{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd_);
        fd_ = -1;
    }
    // Bytes the door sent that wait unread at the caller.
    int unread() const {
        int n = 0;
        return ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
    }
    // Whether the door offered and then kept an option: what was negotiated.
    bool doorWill(uint8_t option) const { return doorWill_[option]; }

    e2e::Terminal term;
    std::string data;                              // the door's bytes, telnet taken out
    std::string wire;                              // everything as it came
    std::vector<std::array<int, 2>> negotiations;  // the door's WILL/WONT/DO/DONT, in order
    std::vector<std::string> problems;             // telnet the door should never send
    bool eof = false;

  private:
    void reply(uint8_t verb, uint8_t option) { sendRaw(bytes({IAC, verb, option})); }

    void negotiation(uint8_t verb, uint8_t option) {
        negotiations.push_back({verb, option});
        const bool wanted = option == kBinary || option == kEcho || option == kSga;
        switch (verb) {
            case WILL:  // the door offers: taken once, or refused
                if (!wanted) return reply(DONT, option);
                if (!doorWill_[option]) reply(DO, option);
                doorWill_[option] = true;
                return;
            case WONT:
                if (doorWill_[option]) reply(DONT, option);
                doorWill_[option] = false;
                return;
            case DO:  // the door asks of us
                if (option == kTimingMark)
                    return reply(WILL, kTimingMark);  // every time: it marks a point
                if (option != kBinary && option != kNaws) return reply(WONT, option);
                if (weWill_[option]) return;
                weWill_[option] = true;
                reply(WILL, option);
                if (option == kNaws) reportSize();
                return;
            case DONT:
                if (weWill_[option]) reply(WONT, option);
                weWill_[option] = false;
                return;
        }
    }

  public:
    void reportSize() {
        sendRaw(
            bytes({IAC, SB, kNaws, cols_ >> 8, cols_ & 0xFF, rows_ >> 8, rows_ & 0xFF, IAC, SE}));
    }

  private:
    void byte(uint8_t b) {
        switch (state_) {
            case 0:  // data
                if (b == IAC) {
                    state_ = 1;
                    return;
                }
                data += static_cast<char>(b);
                term.feed(std::string_view(reinterpret_cast<const char*>(&b), 1));
                return;
            case 1:  // after IAC
                state_ = 0;
                if (b == IAC) {
                    data += '\xff';
                    term.feed("\xff");
                } else if (b >= WILL) {
                    verb_ = b;
                    state_ = 2;
                } else {
                    problems.push_back("IAC " + std::to_string(b) + " from the door");
                }
                return;
            case 2:  // the option of a negotiation
                state_ = 0;
                negotiation(verb_, b);
                return;
        }
    }

    int fd_ = -1;
    int cols_, rows_;
    int state_ = 0;
    uint8_t verb_ = 0;
    std::array<bool, 256> doorWill_{};
    std::array<bool, 256> weWill_{};
};

// Debian's telnet client on a pty of the harness, calling the board (.ci/run installs it).
#define NEEDS_TELNET_CLIENT() \
    if (access(kTelnetClient, X_OK) != 0) GTEST_SKIP() << kTelnetClient << " is not installed"

RunOptions telnetClient(int port, int cols = 80, int rows = 50) {
    RunOptions o;
    o.argv = {kTelnetClient, "127.0.0.1", std::to_string(port)};
    o.cols = cols;
    o.rows = rows;
    return o;
}

// Waits for the door to end while the caller's side keeps reading.
template <class Caller>
std::optional<e2e::Exit> waitDoor(PtyRun& door, Caller& caller, int ms) {
    for (const auto until = Clock::now() + std::chrono::milliseconds(ms);;) {
        if (auto e = door.wait(0)) return e;
        if (Clock::now() >= until) return std::nullopt;
        caller.pump(10);
    }
}

// The places of the run, on any terminal: the banner, the menu waiting, a form waiting.
bool bannerShown(const e2e::Terminal& t) {
    return at(t, 0, 0, 21) == kBanner;
}
bool menuShown(const e2e::Terminal& t) {
    return at(t, kHintCol, kHintRow, kHintLen) == kHint && t.contains("your choice") &&
           t.cursorCol() == kMenuKeyCol && t.cursorRow() == kMenuKeyRow && t.cursorVisible();
}
bool formShown(const e2e::Terminal& t, char role) {
    return t.contains("application") && t.contains("handle") && t.cursorCol() == 6 &&
           t.cursorRow() == formTop(role) && t.cursorVisible();
}

// A scripted run of the same keys with a spool (its closing screen says the application came).
apptest::Result scriptedSpooled(const std::string& keys) {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->test_suite_name()) + "-" + t->name();
    for (char& c : name)
        if (c == '/') c = '-';
    const fs::path dir = apptest::freshDir("door-oracle-" + name);
    const fs::path spool = dir / "spool";
    fs::create_directories(spool);
    apptest::Limits l;
    l.args = {"--spool", spool.string()};
    return apptest::runIn(dir, keys, l);
}

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The session's line in the spool's log: one, for the drop file's node, ending as said, and how
// the caller came (the socket's peer: the test's client on loopback).
void expectLogged(const Place& p, const std::string& ending,
                  const std::string& via = " via door 127.0.0.1") {
    const std::string log = p.log();
    ASSERT_FALSE(log.empty()) << "no log line";
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    EXPECT_NE(log.find(" node " + std::to_string(kNode) + " "), std::string::npos) << log;
    EXPECT_TRUE(endsWith(log, ending + via + "\n")) << log;
}

// The one stored application, byte for byte the fixture, and nothing half-made beside it.
void expectStored(const Place& p, const std::string& fixtureName,
                  const std::string& via = " via door 127.0.0.1") {
    const std::vector<std::string> files = p.stored();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(apptest::slurp(p.spool / files[0]), fixture(fixtureName));
    EXPECT_TRUE(apptest::temporaries(p.spool).empty());
    expectLogged(p, " role artist stored as " + files[0], via);
}

void expectCleanData(const std::string& data, Profile p) {
    for (const std::string& problem : e2e::hostStreamProblems(data, p))
        ADD_FAILURE() << problem;
}

// The artist's answers with telnet's commands typed into them: none may reach an answer (an
// erase character erases, as Backspace does). Enter as the caller's type() sends it.
std::string answersWithCommands() {
    std::vector<std::string> first = apptest::kFirst;
    first[0] = std::string("z") + bytes({IAC, NOP}) + "ed";
    first[1] = std::string("zed") + bytes({IAC, SB, kNaws, 0, 80, 0, 50, IAC, SE}) + " zedson";
    first[2] = std::string("z") + bytes({IAC, WILL, kTerminalType}) + "z";
    // IAC IAC: the data byte FFh, a character of code page 437 typed, then rubbed out again.
    first[3] = std::string("ak") + bytes({IAC, IAC}) + "\x7f" + "ron";
    first[4] = std::string("u") + bytes({IAC, DO, kNewEnviron}) + "sa";
    first[5] =
        std::string("1") + bytes({IAC, SB, kTerminalType, 0}) + "ANSI" + bytes({IAC, SE}) + "7";
    first[6] = std::string("03/") + bytes({IAC, GA, IAC, AYT}) + "04/77";
    first[7] = std::string("216-555-0100x") + bytes({IAC, EC});
    return lines(first) + "y" + lines(apptest::kBoard) + lines(apptest::kLast);
}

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
    expectCleanData(client.received, Profile::Ansi16);
    EXPECT_EQ(client.received.find("\x1b[8;50;80t"), std::string::npos) << "an 80x50 asked to grow";
}

// The window size from kNaws: an 80x25 client gets the view of a small window that follows the
// cursor, with the notice; grown to 80x50 (the client reports it on the resize), the whole
// screen is drawn again.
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

    constexpr int kShown = 24;  // the last row holds the notice
    const int top = kMenuKeyRow - kShown + 1;
    ASSERT_TRUE(client.waitFor(
        [&] {
            return client.term.cursorRow() == kMenuKeyRow - top &&
                   client.term.cursorCol() == kMenuKeyCol && client.term.contains("your choice");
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
    const int fd = board.accept([&] { caller.pump(0); }, kStepMs);
    ASSERT_GE(fd, 0);
    if (s.stuck) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
    p.writeDrop(dropText("2", std::to_string(fd)));
    PtyRun door(doorRun(p));
    close(fd);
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
            const long call = blockedIn(door.pid());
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

// A caller who keeps the connection open but never reads, and floods the door meanwhile: window
// sizes (each a whole picture drawn again) or offers of an option (each refused with an answer).
// The door's output waits with a deadline and its input is still taken: the door is gone within
// the bound (a minute at most, the time limit when that comes first), logged, nothing stored.
struct Flood {
    const char* name;
    std::string burst;  // sent again and again, every 10 ms
    const char* minutesLeft;
    std::vector<std::string> more;
    const char* logged;
    int status;  // exit status, or 0 for a death by SIGHUP
};
std::string sizes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += bytes({IAC, SB, kNaws, 0, 80, 0, i % 2 ? 25 : 50, IAC, SE});
    return s;
}
std::string offers(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += bytes({IAC, WILL, kTerminalType});
    return s;
}
const Flood kFloods[] = {
    {"window_sizes_until_the_time_limit", sizes(100), "1", {}, " role - time limit", 124},
    {"offers_until_the_line_is_given_up",
     offers(1000),
     "60",
     {"--idle", "1"},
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
    const int fd = board.accept([&] { caller.pump(0); }, kStepMs);
    ASSERT_GE(fd, 0);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
    p.writeDrop(dropText("2", std::to_string(fd), "1", f.minutesLeft));
    PtyRun door(doorRun(p, f.more));
    close(fd);
    const auto start = Clock::now();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        caller.sendRaw(bytes({IAC, WILL, kNaws}));
        while (!stop) {
            caller.sendRaw(f.burst);  // blocks while the door takes nothing: it is let to
            usleep(10 * 1000);
        }
    });
    auto e = door.wait(90000);
    const auto took = Clock::now() - start;
    stop = true;
    if (!e) door.kill(SIGKILL);  // the flood's sends then fail, and it ends
    flood.join();
    ASSERT_TRUE(e) << "still running after 90 s";
    EXPECT_GT(took, std::chrono::seconds(50)) << "ended before its bound";
    EXPECT_LT(took, std::chrono::seconds(70)) << "a minute and the hand-over at most";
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
