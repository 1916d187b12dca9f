// The parts of the host boundary that every host shares, and the scripted host of the tests:
// input from a script on a virtual clock, output captured. Nothing here touches a terminal.
#include "host.h"

#include <cstdlib>

namespace console {

namespace {
constexpr int kInterruptStatus = 130;  // what a shell reports for a death by SIGINT
constexpr int kHangupStatus = 129;     // ... and by SIGHUP
}  // namespace

void Host::interrupt() {
    restore();
    std::_Exit(kInterruptStatus);
}

void Host::hangup() {
    restore();
    std::_Exit(kHangupStatus);
}

void ScriptedHost::type(std::string bytes, uint64_t delayMs) {
    uint64_t last = script_.empty() ? now_ : script_.back().atMs;
    if (last < now_) last = now_;
    script_.push_back(Input{last + delayMs, std::move(bytes)});
}

bool ScriptedHost::read(std::string& out, int timeoutMs) {
    if (next_ >= script_.size()) {
        if (timeoutMs < 0) return false;  // nothing more will ever come
        now_ += static_cast<uint64_t>(timeoutMs);
        slept += static_cast<uint64_t>(timeoutMs);
        return true;
    }
    const Input& in = script_[next_];
    if (timeoutMs >= 0 && in.atMs > now_ + static_cast<uint64_t>(timeoutMs)) {
        now_ += static_cast<uint64_t>(timeoutMs);
        slept += static_cast<uint64_t>(timeoutMs);
        return true;
    }
    if (in.atMs > now_) {
        slept += in.atMs - now_;
        now_ = in.atMs;
    }
    out += in.bytes;
    ++next_;
    return true;
}

bool ScriptedHost::takeRepaint() {
    bool r = repaint_;
    repaint_ = false;
    return r;
}

}  // namespace console
