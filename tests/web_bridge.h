// ulvo_web as the tests run it: on a free port of 127.0.0.1 (another tried should something take
// it first), stopped by a signal as a sysop stops it, and whatever of it is left found, failed and
// killed; and a visitor as the page is one: a WebSocket (RFC 6455) opened on that port, its
// messages masked as a client's must be, the bridge's frames read back. It starts nothing but the
// command it is given, which runs ulvo_web.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "loopback.h"

namespace webbridge {

namespace fs = std::filesystem;

constexpr int kReadyMs = 15000;  // ulvo_web answering on its port
constexpr int kStopMs = 15000;   // its own stop, its sessions' hang-ups included
constexpr int kPortTries = 5;    // free ports tried, should another take ours first
constexpr int kGoneMs = 2000;    // a program's own children, ended by its hang-up

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class Pred>
bool within(int ms, Pred pred) {
    using Clock = std::chrono::steady_clock;
    for (const auto until = Clock::now() + std::chrono::milliseconds(ms); !pred();) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The processes below pid (its children, theirs, ...), as /proc shows them now.
inline std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = slurp(e.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        all.push_back({std::stoi(name), parent});
    }
    std::vector<pid_t> found = {root};
    for (size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, parent] : all)
            if (parent == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

// argv runs ulvo_web with its options, and the spool and the port are added to it (a command
// before ulvo_web, as setpriv, must exec it, so that its pid is ulvo_web's); standard output and
// error go to log, TMPDIR is /tmp (its run folder where any account may make one).
class Bridge {
  public:
    Bridge(std::vector<std::string> argv, const fs::path& spool, fs::path log)
        : argv_(std::move(argv)), spool_(spool), log_(std::move(log)) {
        for (int attempt = 0; attempt < kPortTries && !ready_; ++attempt) {
            port_ = loopback::freePort();
            if (port_ <= 0) continue;
            start();
            ready_ = within(kReadyMs,
                            [&] {
                                if (waitpid(pid_, &status_, WNOHANG) == pid_)
                                    return true;  // ended: tried again
                                const int s = loopback::connectTo(port_);
                                if (s >= 0) close(s);
                                return s >= 0;
                            }) &&
                     waitpid(pid_, &status_, WNOHANG) == 0;
            if (!ready_) stop();
        }
    }
    ~Bridge() { stop(); }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string log() const { return slurp(log_); }

    // Stopped by sig (Ctrl-C's by default); its exit status, or nothing when it did not exit by
    // itself. A failure when it does not stop or leaves a process behind.
    std::optional<int> stop(int sig = SIGINT) {
        if (pid_ <= 0) return stopped_;
        const std::vector<pid_t> below = descendants(pid_);
        kill(pid_, sig);
        const bool ended = within(kStopMs, [&] { return waitpid(pid_, &status_, WNOHANG) != 0; });
        if (!ended) {
            ADD_FAILURE() << "ulvo_web did not stop:\n" << log();
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
        // What the programs themselves started ends with them (its hang-up reaches it a moment
        // later): a failure only when something still runs after that moment.
        const auto running = [](pid_t p) {
            const std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
            const size_t close = stat.rfind(')');
            return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
        };
        within(kGoneMs, [&] {
            for (pid_t p : below)
                if (running(p)) return false;
            return true;
        });
        for (pid_t p : below)
            if (running(p)) {
                ADD_FAILURE() << "ulvo_web left process " << p << " running";
                kill(p, SIGKILL);
            }
        pid_ = -1;
        if (ended && WIFEXITED(status_)) stopped_ = WEXITSTATUS(status_);
        return stopped_;
    }

  private:
    void start() {
        child::Options o;
        o.argv = argv_;
        o.argv.push_back(spool_.string());
        o.argv.push_back(std::to_string(port_));
        o.in = child::Stream::null();
        o.out = child::Stream::append(log_.string());
        o.err = child::Stream::asOutput();
        o.set = {"TMPDIR=/tmp"};
        pid_ = child::start(o);
    }

    std::vector<std::string> argv_;
    fs::path spool_, log_;
    int port_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ready_ = false;
    std::optional<int> stopped_;
};

// How a visitor opens its WebSocket: the target, the Origin (empty: the page's own,
// http://127.0.0.1:PORT; "-": none), the Host (empty: 127.0.0.1:PORT), more header lines, and the
// loopback address it comes from.
struct Hello {
    std::string target = "/session";
    std::string origin;
    std::string host;
    std::vector<std::string> headers;
    const char* from = nullptr;  // e.g. "127.0.0.2"; nullptr: the system's choice
};

// A visitor: the opening handshake sent and its answer read, then frames both ways. Data frames
// are appended to received (and handed to onData), a close frame's code kept.
class Visitor {
  public:
    static constexpr int kAnswerMs = 10000;  // the handshake's answer

    Visitor(int port, const Hello& h = {}) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (h.from) {
            inet_pton(AF_INET, h.from, &a.sin_addr);
            if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        }
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        const std::string self = "127.0.0.1:" + std::to_string(port);
        std::string req =
            "GET " + h.target + " HTTP/1.1\r\nHost: " + (h.host.empty() ? self : h.host) + "\r\n";
        if (h.origin != "-")
            req += "Origin: " + (h.origin.empty() ? "http://" + self : h.origin) + "\r\n";
        req +=
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        for (const std::string& line : h.headers)
            req += line + "\r\n";
        sendRaw(req + "\r\n");
        within(kAnswerMs, [&] {
            if (!receive(0, answer_)) return true;
            return answer_.find("\r\n\r\n") != std::string::npos;
        });
        const size_t end = answer_.find("\r\n\r\n");
        if (end != std::string::npos) {
            pending_ = answer_.substr(end + 4);
            answer_.resize(end + 4);
            frames();
        }
    }
    ~Visitor() {
        if (fd_ >= 0) close(fd_);
    }
    Visitor(const Visitor&) = delete;
    Visitor& operator=(const Visitor&) = delete;

    bool accepted() const { return answer_.rfind("HTTP/1.1 101", 0) == 0; }
    // The answer's status (101 when the session opened), 0 when none came.
    int status() const {
        return answer_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer_.c_str() + 9) : 0;
    }
    const std::string& answer() const { return answer_; }

    // One message as the page sends what xterm.js hands it: a binary frame, masked.
    void type(std::string_view keys) { sendRaw(frame(0x2, keys)); }
    // A frame's bytes: FIN, the opcode, the mask bit and the length (of `length`, which a
    // hostile visitor may make larger than what follows), the mask, the masked payload.
    static std::string frame(int opcode, std::string_view payload, uint64_t length = ~0ull) {
        if (length == ~0ull) length = payload.size();
        std::string m(1, static_cast<char>(0x80 | opcode));
        if (length < 126) {
            m += static_cast<char>(0x80 | length);
        } else if (length < 65536) {
            m += '\xfe';
            m += static_cast<char>(length >> 8);
            m += static_cast<char>(length & 0xff);
        } else {
            m += '\xff';
            for (int i = 7; i >= 0; --i)
                m += static_cast<char>((length >> (8 * i)) & 0xff);
        }
        const char mask[4] = {'\x1f', '\x2e', '\x3d', '\x4c'};
        m.append(mask, 4);
        for (size_t i = 0; i < payload.size(); ++i)
            m += static_cast<char>(payload[i] ^ mask[i % 4]);
        return m;
    }
    // Bytes as they are; false once the connection no longer takes them.
    bool sendRaw(std::string_view b) {
        while (!b.empty() && fd_ >= 0) {
            const ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            b.remove_prefix(static_cast<size_t>(n));
        }
        return fd_ >= 0;
    }

    // Reads what arrives until pred() holds or ms pass (by the clock: a read returns as soon as
    // something came); the result of pred().
    template <class Pred>
    bool waitFor(Pred pred, int ms) {
        using Clock = std::chrono::steady_clock;
        for (const auto until = Clock::now() + std::chrono::milliseconds(ms); !pred();) {
            if (Clock::now() >= until || closed) return pred();
            if (!receive(10, pending_)) closed = true;
            frames();
        }
        return true;
    }
    // Waits for the bridge to end the connection (a close frame, or the connection's end).
    bool waitClosed(int ms) {
        return waitFor([&] { return closed; }, ms);
    }
    int fd() const { return fd_; }

    std::string received;  // the payload of every data frame, in order
    std::function<void(std::string_view)> onData;
    bool closed = false;  // the bridge closed the WebSocket or the connection
    int closeCode = 0;    // the close frame's code, 0 without one
    bool pinged = false;  // a ping came (and was answered)
    bool answerPings = true;

  private:
    // What arrived within ms, appended; false at the connection's end.
    bool receive(int ms, std::string& to) {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return true;
        char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        to.append(buf, static_cast<size_t>(n));
        return true;
    }
    // The whole frames in pending_ taken.
    void frames() {
        for (;;) {
            if (pending_.size() < 2) return;
            const auto b = [&](size_t i) { return static_cast<uint8_t>(pending_[i]); };
            size_t length = b(1) & 0x7F, head = 2;
            if (length == 126) {
                if (pending_.size() < 4) return;
                length = (size_t{b(2)} << 8) | b(3);
                head = 4;
            } else if (length == 127) {
                if (pending_.size() < 10) return;
                length = 0;
                for (size_t i = 2; i < 10; ++i)
                    length = (length << 8) | b(i);
                head = 10;
            }
            if (pending_.size() < head + length) return;
            const int opcode = b(0) & 0x0F;
            const std::string_view payload = std::string_view(pending_).substr(head, length);
            if (opcode <= 2) {
                received.append(payload);
                if (onData) onData(payload);
            } else if (opcode == 8) {
                closed = true;
                if (length >= 2) closeCode = (b(head) << 8) | b(head + 1);
            } else if (opcode == 9) {
                pinged = true;
                if (answerPings) sendRaw(frame(0xA, payload));
            }
            pending_.erase(0, head + length);
        }
    }

    int fd_ = -1;
    std::string answer_;   // the handshake's answer
    std::string pending_;  // what came after it, not yet taken
};

}  // namespace webbridge
