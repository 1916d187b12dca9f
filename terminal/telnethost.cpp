// A door's telnet socket as the host: the line core (host_line.cpp: signals, the hand-over,
// a hang-up) on the descriptor the board passed, with the telnet protocol (telnet.h) between it
// and the console: the options negotiated at the start, the caller's bytes decoded, ours escaped,
// the window size from NAWS. It never opens a terminal nor reads or writes standard input/output.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "line.h"
#include "telnet.h"

namespace console {

namespace {

// The longest wait at the start for the client's answers (ended early by the timing mark's
// answer), so that the first picture is drawn for the window and modes the client has.
constexpr int kSettleMs = 1000;
// Keys typed during that wait are kept for the first read; this many end the wait.
constexpr size_t kEarlyInputMax = 4096;
// A client that reports no window size is taken to have a BBS terminal's 80x25 screen.
constexpr int kUnreportedCols = 80;
constexpr int kUnreportedRows = 25;
// The answer to AYT (are you there): evident to the caller, and no change to the picture.
constexpr char kBell = '\a';
// How long a refusal may wait for a line that takes nothing.
constexpr int kRefusalMs = 2000;

class TelnetHost : public LineHost {
  public:
    explicit TelnetHost(int fd) : LineHost(fd, false) {}

    bool read(std::string& out, int timeoutMs, size_t maxBytes) override;
    void write(std::string_view bytes) override;
    WindowSize size() override {
        settle();
        return WindowSize{naws_.cols > 0 ? naws_.cols : kUnreportedCols,
                          naws_.rows > 0 ? naws_.rows : kUnreportedRows};
    }
    bool takeRepaint() override {
        settle();
        return LineHost::takeRepaint();
    }
    // Standard input is never the caller's (Host's lineInputFd: none).

  protected:
    void received(const char* bytes, size_t n, std::string& out) override;
    std::string_view encoded(std::string_view bytes, std::string& scratch) override {
        scratch = telnet::escape(bytes, options_.binaryOut());
        return scratch;
    }

  private:
    void settle();

    telnet::Decoder decoder_;
    telnet::Options options_;
    telnet::Naws naws_{};
    std::string early_;  // keys that came while the options settled
    bool opened_ = false;
};

// Sends the opening requests and waits (bounded) for the answers. Run when the console first
// asks anything of the line (before its first picture is made for the window), once the console
// is there to hand the line back should a signal come meanwhile.
void TelnetHost::settle() {
    if (opened_) return;
    opened_ = true;
    send(options_.open());
    const uint64_t until = nowMs() + kSettleMs;
    while (!gone_ && !options_.settled() && early_.size() < kEarlyInputMax) {
        const uint64_t now = nowMs();
        if (now >= until) break;
        if (!LineHost::read(early_, static_cast<int>(until - now), kEarlyInputMax - early_.size()))
            break;
    }
}

bool TelnetHost::read(std::string& out, int timeoutMs, size_t maxBytes) {
    settle();
    if (!early_.empty() && maxBytes > 0) {
        const size_t n = std::min(maxBytes, early_.size());
        out.append(early_, 0, n);
        early_.erase(0, n);
        return true;
    }
    if (gone_) return false;
    return LineHost::read(out, timeoutMs, maxBytes);
}

void TelnetHost::write(std::string_view bytes) {
    settle();
    LineHost::write(bytes);
}

void TelnetHost::received(const char* bytes, size_t n, std::string& out) {
    telnet::Decoded d;
    decoder_.feed(std::string_view(bytes, n), d);
    out += d.data;
    if (d.naws) {
        naws_ = *d.naws;
        options_.sizeReported();
        requestRepaint();  // as a SIGWINCH does, even for the same size
    }
    std::string reply;
    for (const telnet::Negotiation& neg : d.negotiations)
        reply += options_.receive(neg);
    if (std::find(d.commands.begin(), d.commands.end(), telnet::kAyt) != d.commands.end())
        reply += kBell;
    if (!reply.empty()) send(reply);
}

// Writes all of bytes to fd within kRefusalMs, or gives up. (Before the line core is set up:
// SIGPIPE is not ignored yet, so a socket is written with MSG_NOSIGNAL.)
void sendBounded(int fd, std::string_view bytes, bool socket) {
    WriteWait w;
    w.untilMs = monotonicMs() + kRefusalMs;
    w.socket = socket;
    writeAll(fd, bytes, w);
}

}  // namespace

std::unique_ptr<Host> openTelnet(int fd) {
    return std::make_unique<TelnetHost>(fd);
}

void refuseCaller(int telnetFd, std::string_view line, int status) {
    const std::string text = "\r\n" + std::string(line) + "\r\n";  // a row of its own
    if (telnetFd >= 0) {
        sendBounded(telnetFd, telnet::escape(text, false), true);
    } else if (const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC); tty >= 0) {
        sendBounded(tty, text, false);
        close(tty);
    } else {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
    std::exit(status);
}

}  // namespace console
