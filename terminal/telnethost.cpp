// A door's telnet socket as the host: the line core (line.cpp: signals, the hand-over,
// a hang-up) on the descriptor the board passed, with the telnet protocol (telnet.h) between it
// and the console: the options negotiated at the start, the caller's bytes decoded, ours escaped,
// the window size from NAWS. It never opens a terminal nor reads or writes standard input/output.
#include <algorithm>
#include <optional>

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
    std::string reply;
    bool areYouThere = false;
    bool sized = false;
    for (const telnet::Event& e : d.events) {
        switch (e.kind) {
            case telnet::Event::Kind::Data:
                out += e.bytes;
                break;
            case telnet::Event::Kind::Negotiation:
                reply += options_.receive(telnet::Negotiation{e.code, e.option});
                break;
            case telnet::Event::Kind::Command:
                areYouThere = areYouThere || e.code == telnet::kAyt;
                break;
            case telnet::Event::Kind::Subnegotiation:
                if (const std::optional<telnet::Naws> size = telnet::nawsOf(e)) {
                    naws_ = *size;
                    sized = true;
                }
                break;
        }
    }
    if (sized) {
        options_.sizeReported();
        requestRepaint();  // as a SIGWINCH does, even for the same size
    }
    if (areYouThere) reply += kBell;
    if (!reply.empty()) send(reply);
}

}  // namespace

std::unique_ptr<Host> openTelnet(int fd) {
    return std::make_unique<TelnetHost>(fd);
}

}  // namespace console
