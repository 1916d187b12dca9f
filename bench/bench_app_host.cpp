// The program's host for bench_app's unpaced runs: linked into a copy of the program, it writes
// what the renderer sends straight to standard output (a pty) with the PC's pace off, on a virtual
// clock, and types the keys of $ULVO_KEYS one at a time, each when the program waits for a key
// (as bench_app types them into the real program); $ULVO_PLAYED receives the bytes standard output
// played; it draws in the profile $ULVO_OUTPUT names (truecolor without it) at the pty's size.
// Benchmark code only: never linked into the program that users run.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "conio.h"

namespace {

std::string g_played;
std::string g_playedPath;

class UnpacedPtyHost : public terminal::Host {
  public:
    explicit UnpacedPtyHost(std::string keys) : keys_(std::move(keys)) {
        winsize ws{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) size_ = {ws.ws_col, ws.ws_row};
    }

    // A wait with a timeout passes at once on the virtual clock; a wait for a key without one
    // gets the next key, one at a time, so the type-ahead never holds more than the program asks.
    bool read(std::string& out, int timeoutMs, size_t maxBytes) override {
        if (timeoutMs >= 0) {
            nowMs_ += static_cast<uint64_t>(timeoutMs);
            return true;
        }
        if (maxBytes == 0) return true;           // no room: never the case with one key at a time
        if (next_ >= keys_.size()) return false;  // the keys ran out at a wait: a hang-up
        out += keys_[next_++];
        return true;
    }
    void write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) std::_Exit(129);  // the pty went away
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    uint64_t nowMs() override { return nowMs_; }
    terminal::WindowSize size() override { return size_; }  // the pty's, asked once
    [[noreturn]] void interrupt() override { std::_Exit(130); }
    [[noreturn]] void hangup() override { std::_Exit(129); }

  private:
    std::string keys_;
    size_t next_ = 0;
    uint64_t nowMs_ = 0;
    terminal::WindowSize size_{};
};

struct Install {
    Install() {
        std::string keys;
        if (const char* path = std::getenv("ULVO_KEYS")) {
            std::ifstream in(path, std::ios::binary);
            std::stringstream all;
            all << in.rdbuf();
            keys = all.str();
        }
        console::useHost(std::make_unique<UnpacedPtyHost>(std::move(keys)));
        if (const char* name = std::getenv("ULVO_OUTPUT")) {
            if (const std::optional<terminal::Profile> p = terminal::profileNamed(name)) {
                console::Setup s;
                s.profile = *p;
                console::configure(s);
            }
        }
        if (const char* p = std::getenv("ULVO_PLAYED")) {
            g_playedPath = p;
            console::current().tap = &g_played;
            std::atexit([] { std::ofstream(g_playedPath, std::ios::binary) << g_played; });
        }
    }
} g_install;

}  // namespace
