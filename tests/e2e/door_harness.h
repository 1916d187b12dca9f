// The door's test harness: the test plays the board (a listening socket on loopback, the drop
// file naming the caller's socket, the real program started on it), its callers (a BBS client of
// its own on a raw socket, Debian's telnet client on a pty) and the checks of what a session
// leaves. Test code only: it never looks inside the program.
#pragma once

#include <fcntl.h>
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
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_pty.h"

namespace doorharness {

using namespace apppty;
using terminal::Profile;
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

inline std::string bytes(std::initializer_list<int> v) {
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
inline std::string dropText(const std::string& comm, const std::string& handle,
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
inline RunOptions doorRun(const Place& p, const std::vector<std::string>& more = {}) {
    RunOptions o = app(p.dir);
    o.argv.insert(o.argv.end(), {"--door32", p.drop.string(), "--spool", p.spool.string()});
    o.argv.insert(o.argv.end(), more.begin(), more.end());
    o.noTty = true;
    return o;
}

// How the board hands its line over: the drop file's emulation and minutes left, the door's own
// options, and the socket's send buffer (0: the system's).
struct Handover {
    std::string emulation = "1";
    std::string left = "60";
    std::vector<std::string> more = {};
    int sendBuffer = 0;
};

// A call put through to the door as a board does it: the caller answered on the board's socket
// (pump keeps the caller going meanwhile), the drop file naming the socket (comm type 2), the
// door started on it, and the board's own copy of the line closed (the door holds it). Nothing
// when no call came.
inline std::unique_ptr<PtyRun> putThrough(const Place& p, Board& board,
                                          const std::function<void()>& pump,
                                          const Handover& h = {}) {
    const int fd = board.accept(pump, kStepMs);
    if (fd < 0) return nullptr;
    if (h.sendBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &h.sendBuffer, sizeof h.sendBuffer);
    p.writeDrop(dropText("2", std::to_string(fd), h.emulation, h.left));
    auto door = std::make_unique<PtyRun>(doorRun(p, h.more));
    close(fd);
    return door;
}

// A BBS client of the test's own on a socket: it agrees to what the door offers (binary both
// ways, the door's echo, no go-aheads), reports its window by kNaws and answers the timing mark;
// it refuses everything else. What the door sends, telnet taken out, goes to the ANSI-BBS reader;
// anything the door should never send is a problem.
class RawCaller {
  public:
    // With reportsSize false it refuses kNaws too, as a client that never tells its window.
    RawCaller(int port, int cols, int rows, int receiveBuffer = 0, bool reportsSize = true,
              e2e::Reading reading = e2e::Reading::Cp437)
        : term(cols, rows, reading), cols_(cols), rows_(rows), reportsSize_(reportsSize) {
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
    virtual ~RawCaller() {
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
    bool waitFor(Pred pred, int ms) {  // by the clock: a pump returns once something came
        for (const auto until = Clock::now() + std::chrono::milliseconds(ms); !pred(); pump(10))
            if (Clock::now() >= until) return false;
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

  protected:
    void reply(uint8_t verb, uint8_t option) { sendRaw(bytes({IAC, verb, option})); }

    virtual void negotiation(uint8_t verb, uint8_t option) {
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
                if (option != kBinary && !(option == kNaws && reportsSize_))
                    return reply(WONT, option);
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

  protected:
    virtual void byte(uint8_t b) {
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

  private:
    int fd_ = -1;
    int cols_, rows_;
    bool reportsSize_;
    int state_ = 0;
    uint8_t verb_ = 0;
    std::array<bool, 256> doorWill_{};
    std::array<bool, 256> weWill_{};
};

// Debian's telnet client on a pty of the harness, calling the board (.ci/run installs it).
#define NEEDS_TELNET_CLIENT() \
    if (access(kTelnetClient, X_OK) != 0) GTEST_SKIP() << kTelnetClient << " is not installed"

inline RunOptions telnetClient(int port, int cols = 80, int rows = 50) {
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
inline bool bannerShown(const e2e::Terminal& t) {
    return at(t, 0, 0, 21) == kBanner;
}
inline bool menuShown(const e2e::Terminal& t) {
    return at(t, kHintCol, kHintRow, kHintLen) == kHint && t.contains("your choice") &&
           t.cursorCol() == kMenuKeyCol && t.cursorRow() == kMenuKeyRow && t.cursorVisible();
}
inline bool formShown(const e2e::Terminal& t, char role) {
    return t.contains("application") && t.contains("handle") && t.cursorCol() == 6 &&
           t.cursorRow() == formTop(role) && t.cursorVisible();
}

// A scripted run of the same keys with a spool (its closing screen says the application came).
inline apptest::Result scriptedSpooled(const std::string& keys) {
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

inline bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The session's line in the spool's log: one, for the drop file's node, ending as said, and how
// the caller came (the socket's peer: the test's client on loopback).
inline void expectLogged(const Place& p, const std::string& ending,
                         const std::string& via = " via door 127.0.0.1") {
    const std::string log = p.log();
    ASSERT_FALSE(log.empty()) << "no log line";
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    EXPECT_NE(log.find(" node " + std::to_string(kNode) + " "), std::string::npos) << log;
    EXPECT_TRUE(endsWith(log, ending + via + "\n")) << log;
}

// The one stored application, byte for byte the fixture, and nothing half-made beside it.
inline void expectStored(const Place& p, const std::string& fixtureName,
                         const std::string& via = " via door 127.0.0.1") {
    const std::vector<std::string> files = p.stored();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(apptest::slurp(p.spool / files[0]), fixture(fixtureName));
    EXPECT_TRUE(apptest::temporaries(p.spool).empty());
    expectLogged(p, " role artist stored as " + files[0], via);
}

inline void expectCleanData(std::string data, Profile p) {
    // The door's own questions to the caller's terminal: where the far corner is, the cursor's
    // place (DSR 6), the screen's size (DSR 255).
    for (const std::string_view question : {"\x1b[999;999H\x1b[6n", "\x1b[6n", "\x1b[255n"})
        for (size_t at; (at = data.find(question)) != std::string::npos;)
            data.erase(at, question.size());
    for (const std::string& problem : e2e::hostStreamProblems(data, p))
        ADD_FAILURE() << problem;
}

// What a telnet client on a pty showed of the door's: everything from the door's first sequence
// on (before it, the client's own lines: "Trying 127.0.0.1...", "Connected to ...").
inline std::string fromTheDoor(const std::string& received) {
    const size_t first = received.find('\x1b');
    return first == std::string::npos ? std::string() : received.substr(first);
}

// The artist's answers with telnet's commands typed into them: none may reach an answer (an
// erase character erases, as Backspace does). Enter as the caller's type() sends it.
inline std::string answersWithCommands() {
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

}  // namespace doorharness
