// The parts of the host boundary that every host shares, and the scripted host of the tests:
// input from a script on a virtual clock, output captured. Nothing here touches a terminal.
#include "host.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace terminal {

namespace {
constexpr int kInterruptStatus = 130;  // what a shell reports for a death by SIGINT
constexpr int kHangupStatus = 129;     // ... and by SIGHUP
}  // namespace

long Host::readLineInput(char* buf, size_t n, bool, int) {
    for (;;) {
        const ssize_t got = ::read(lineInputFd(), buf, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

void Host::interrupt() {
    if (ending) ending(SIGINT);
    restore();
    std::_Exit(kInterruptStatus);
}

void Host::hangup() {
    if (ending) ending(SIGHUP);
    restore();
    std::_Exit(kHangupStatus);
}

void Host::stalled() {
    hangup();
    std::_Exit(kHangupStatus);  // not reached: a hang-up ends the program
}

void ScriptedHost::type(std::string bytes, uint64_t delayMs) {
    uint64_t last = script_.empty() ? now_ : script_.back().atMs;
    if (last < now_) last = now_;
    script_.push_back(Input{last + delayMs, std::move(bytes)});
}

bool ScriptedHost::read(std::string& out, int timeoutMs, size_t maxBytes) {
    auto wait = [&](uint64_t ms) {
        now_ += ms;
        slept += ms;
    };
    if (next_ >= script_.size()) {
        if (timeoutMs < 0) return false;  // nothing more will ever come
        wait(static_cast<uint64_t>(timeoutMs));
        return true;
    }
    const Input& in = script_[next_];
    if (maxBytes == 0 || (timeoutMs >= 0 && in.atMs > now_ + static_cast<uint64_t>(timeoutMs))) {
        if (timeoutMs < 0) return false;  // told to take nothing, for ever: it never ends
        wait(static_cast<uint64_t>(timeoutMs));
        return true;
    }
    if (in.atMs > now_) wait(in.atMs - now_);
    const size_t n = std::min(maxBytes, in.bytes.size() - taken_);
    out.append(in.bytes, taken_, n);
    taken_ += n;
    if (taken_ == in.bytes.size()) {
        ++next_;
        taken_ = 0;
    }
    return true;
}

bool ScriptedHost::takeRepaint() {
    bool r = repaint_;
    repaint_ = false;
    return r;
}

}  // namespace terminal
