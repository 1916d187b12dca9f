// The real terminal: /dev/tty in raw mode on the line core (host_line.cpp: signals, the
// hand-over, restoring on every way out), its window size, and standard input read as a file
// when it is not the terminal. Only the terminal's own questions are asked here.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "line.h"

namespace terminal {

namespace {

class TtyHost : public LineHost {
  public:
    TtyHost(int fd, bool stdinAnswers) : LineHost(fd, true), stdinAnswers_(stdinAnswers) {}

    long readLineInput(char* buf, size_t n, bool watchKeys, int timeoutMs) override;
    // Asked of the terminal once, and again only after a SIGWINCH (or a resume): every update
    // of the screen wants it, and most wake-ups change nothing.
    WindowSize size() override {
        if (asked_ && !takeResized()) return size_;
        asked_ = true;
        winsize ws{};
        size_ = ioctl(lineFd(), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0
                    ? WindowSize{}
                    : WindowSize{ws.ws_col, ws.ws_row};
        return size_;
    }
    int lineInputFd() const override {
        return stdinAnswers_ && !isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
    }

  private:
    bool stdinAnswers_;
    bool asked_ = false;  // size_ holds the terminal's answer
    WindowSize size_;
};

long TtyHost::readLineInput(char* buf, size_t n, bool watchKeys, int timeoutMs) {
    const uint64_t until = timeoutMs >= 0 ? nowMs() + static_cast<uint64_t>(timeoutMs) : kNever;
    for (;;) {
        noticeSignals();
        // Standard input, the signals' pipe and the terminal (keys typed meanwhile, a hang-up)
        // are waited for together: nothing here can block past a signal.
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0},
                       {lineFd(), static_cast<short>(watchKeys ? POLLIN : 0), 0}};
        switch (waitFor(p, until)) {
            case Waited::Failed:
                return -1;
            case Waited::TimedOut:
                return kKeysWaiting;  // the time is up: the console looks at its limits
            case Waited::Woken:
                noticeSignals();
                if (repaintWanted()) return kKeysWaiting;  // the console repaints, then waits on
                continue;
            case Waited::Ready:
                break;
        }
        if (p[1].revents & POLLIN) return kKeysWaiting;
        if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) hangup();
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::read(STDIN_FILENO, buf, n);
            if (got >= 0) return got;
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (p[0].revents & POLLNVAL) return -1;
    }
}

}  // namespace

std::unique_ptr<Host> openTerminal(bool stdinAnswers) {
    // Non-blocking, so that no write waits past its deadline: the flag is on this open file
    // description of our own, never on the shell's.
    const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::make_unique<TtyHost>(fd, stdinAnswers);
}

}  // namespace terminal
