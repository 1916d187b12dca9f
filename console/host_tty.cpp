// The real terminal: /dev/tty in raw mode, restored on every way out (exit, signals, crashes,
// uncaught exceptions, stop and resume). The only code that touches termios, signals and the tty;
// signal handlers only set flags and wake read() through a pipe - nothing is drawn inside them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "host.h"

namespace console {

namespace {

// Restores the terminal without the renderer, for crashes (async-signal-safe: a fixed string):
// default colours, whole-terminal scrolling, autowrap on, the terminal's own cursor shown, and
// a fresh line for the shell.
constexpr char kCrashRestore[] = "\x1b[0m\x1b[r\x1b[?7h\x1b[0 q\x1b[?25h\r\n";

// Signals that end the program: noticed by read()/write(), which hand the terminal back and then
// die of the same signal, so the shell sees how the program ended. Every signal whose default
// would end the process is here (the real-time ones too, below), so none leaves the terminal raw.
constexpr int kEndSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
                               SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
// Signals of a crash: restored from inside the handler, then re-raised.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};
// Signals ignored while the program runs: a file grown past its limit (SIGXFSZ) or a pipe with
// no reader (SIGPIPE) then fails the write with EFBIG / EPIPE, which is told like any failure.
constexpr int kIgnoredSignals[] = {SIGXFSZ, SIGPIPE};

// How long the hand-over after a terminating signal may take (a terminal that reads nothing
// blocks the farewell): past it, the modes are put back from a handler and the signal is final.
constexpr unsigned kFarewellSeconds = 2;

constexpr size_t kReadChunk = 4096;  // bytes taken from the tty per read
constexpr long kNsPerMs = 1000000;
constexpr long kMsPerS = 1000;

// Everything a signal handler or an exit handler may look at: plain data, set up once.
struct TtyState {
    int fd = -1;
    int wake[2] = {-1, -1};  // self-pipe: handlers write a byte, read() polls the other end
    termios saved{};         // the modes the terminal had before us
    volatile sig_atomic_t haveSaved = 0;
    volatile sig_atomic_t raw = 0;        // our modes are in force
    volatile sig_atomic_t endSignal = 0;  // the first terminating signal: it decides the end
    volatile sig_atomic_t dyingOf = 0;    // the signal being died of, once the hand-over began
    volatile sig_atomic_t stopRequested = 0;
    volatile sig_atomic_t repaint = 0;
    volatile sig_atomic_t resumed = 0;
    volatile sig_atomic_t crashing = 0;
    struct sigaction previous[NSIG];  // dispositions before ours, put back at restore
    bool handlersInstalled = false;
};

TtyState g;

void wakeUp() {
    const int saved = errno;
    char b = 0;
    if (g.wake[1] >= 0) {
        ssize_t n = ::write(g.wake[1], &b, 1);  // a full pipe is awake already
        (void)n;
    }
    errno = saved;
}

// What a signal handler can do for the terminal: the fixed restore string (only if the terminal
// takes it at once: a handler must not block) and the saved modes, both async-signal-safe.
void restoreFromHandler() {
    if (g.fd >= 0) {
        pollfd p{g.fd, POLLOUT, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
            ssize_t n = ::write(g.fd, kCrashRestore, sizeof kCrashRestore - 1);
            (void)n;
        }
    }
    if (g.haveSaved) tcsetattr(g.fd, TCSANOW, &g.saved);
}

// Dies of sig from inside a handler, the terminal put back as far as a handler can.
void dieFromHandler(int sig) {
    restoreFromHandler();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void onEndSignal(int sig) {
    if (g.endSignal != 0) {
        // A second terminating signal before the first was acted on: the program is stuck away
        // from the terminal. The first one is final: die of it at once.
        dieFromHandler(g.endSignal);
        return;
    }
    g.endSignal = sig;
    wakeUp();
}

// The hand-over after a terminating signal took too long (kFarewellSeconds).
void onOverdue(int) {
    dieFromHandler(g.dyingOf);
}

void onCrash(int sig) {
    if (!g.crashing) {
        g.crashing = 1;
        restoreFromHandler();
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void onStop(int) {
    g.stopRequested = 1;
    wakeUp();
}

void onContinue(int) {
    g.resumed = 1;
    g.repaint = 1;
    wakeUp();
}

void onWinch(int) {
    g.repaint = 1;
    wakeUp();
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g.previous[sig]);
}

void putBack(int sig) {
    sigaction(sig, &g.previous[sig], nullptr);
}

void setRaw() {
    termios t = g.saved;
    // No echo, no line editing, no signals from keys (Ctrl-C and Ctrl-Z arrive as bytes), no
    // flow control, no CR translation; output processing stays as the user had it.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(g.fd, TCSANOW, &t) == 0) g.raw = 1;
}

// The undo list, run on every way out; each step is safe to run again.
void restoreModes() {
    if (g.haveSaved && g.raw) {
        tcsetattr(g.fd, TCSANOW, &g.saved);
        g.raw = 0;
    }
}

void restoreHandlers() {
    if (!g.handlersInstalled) return;
    g.handlersInstalled = false;
    for (int sig : kEndSignals)
        putBack(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        putBack(sig);
    for (int sig : kCrashSignals)
        putBack(sig);
    for (int sig : kIgnoredSignals)
        putBack(sig);
    putBack(SIGTSTP);
    putBack(SIGCONT);
    putBack(SIGWINCH);
}

void restoreAll() {
    restoreModes();
    restoreHandlers();
}

void atExit() {
    restoreAll();
}

std::terminate_handler g_previousTerminate = nullptr;

class TtyHost;
TtyHost* g_host = nullptr;  // the one real terminal host, while it lives

class TtyHost : public Host {
  public:
    TtyHost() { g_host = this; }
    ~TtyHost() override {
        restore();
        g_host = nullptr;
    }

    bool read(std::string& out, int timeoutMs, size_t maxBytes) override;
    long readLineInput(char* buf, size_t n, bool watchKeys, int timeoutMs) override;
    void write(std::string_view bytes) override;
    uint64_t nowMs() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * kMsPerS +
               static_cast<uint64_t>(ts.tv_nsec / kNsPerMs);
    }
    WindowSize size() override {
        winsize ws{};
        if (ioctl(g.fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {};
        return WindowSize{ws.ws_col, ws.ws_row};
    }
    bool takeRepaint() override {
        noticeSignals();
        if (!g.repaint) return false;
        g.repaint = 0;
        return true;
    }
    bool paced() const override { return true; }
    int lineInputFd() const override { return isatty(STDIN_FILENO) ? -1 : STDIN_FILENO; }
    void restore() override { restoreAll(); }
    [[noreturn]] void interrupt() override { die(SIGINT, true); }
    [[noreturn]] void hangup() override {
        gone_ = true;  // nothing more can be shown
        die(SIGHUP, false);
    }

    // Sends the farewell once, if there is a terminal to send it to.
    void sayFarewell() {
        if (saidFarewell_ || gone_ || !farewell) return;
        saidFarewell_ = true;
        try {
            const std::string bytes = farewell();
            write(bytes);
        } catch (...) {
        }
    }

  private:
    // Acts on what the signal handlers flagged: death, a stop, a resume.
    void noticeSignals();
    void drainWake();
    [[noreturn]] void die(int sig, bool farewellFirst);
    void stop();

    bool saidFarewell_ = false;
    bool gone_ = false;   // the terminal hung up
    bool dying_ = false;  // writes from here on may fail quietly
};

void TtyHost::drainWake() {
    char buf[64];
    while (::read(g.wake[0], buf, sizeof buf) > 0) {
    }
}

void TtyHost::noticeSignals() {
    if (g.endSignal && !dying_) die(g.endSignal, true);
    if (g.stopRequested) stop();
    if (g.resumed) {
        g.resumed = 0;
        setRaw();  // whoever had the terminal meanwhile may have changed its modes
    }
}

void TtyHost::die(int sig, bool farewellFirst) {
    if (!dying_ && ending) ending(sig);
    dying_ = true;
    // The hand-over is bounded: a terminal that takes nothing cannot keep the program alive.
    g.dyingOf = sig;
    struct sigaction overdue {};
    overdue.sa_handler = onOverdue;
    sigemptyset(&overdue.sa_mask);
    sigaction(SIGALRM, &overdue, nullptr);  // the disposition to put back stays saved
    alarm(kFarewellSeconds);
    if (farewellFirst) sayFarewell();
    alarm(0);
    restoreAll();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    std::_Exit(128 + sig);  // not reached: the default action of sig ends the process
}

void TtyHost::stop() {
    g.stopRequested = 0;
    // Hand the terminal over as at exit, stop, and take it back when continued.
    sayFarewell();
    saidFarewell_ = false;
    restoreModes();
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    // Continued.
    install(SIGTSTP, onStop, SA_RESTART);
    g.resumed = 0;
    setRaw();
    g.repaint = 1;
}

bool TtyHost::read(std::string& out, int timeoutMs, size_t maxBytes) {
    const uint64_t start = nowMs();
    for (bool looked = false;; looked = true) {
        noticeSignals();
        int wait = -1;
        if (timeoutMs >= 0) {
            // Looks at least once, so that a timeout of 0 takes what is there already.
            const uint64_t spent = nowMs() - start;
            if (spent >= static_cast<uint64_t>(timeoutMs) && looked) return true;
            wait = spent >= static_cast<uint64_t>(timeoutMs)
                       ? 0
                       : static_cast<int>(static_cast<uint64_t>(timeoutMs) - spent);
        }
        // With no room for input the terminal is watched only for a hang-up.
        const short want = maxBytes > 0 ? POLLIN : 0;
        pollfd p[2] = {{g.fd, want, 0}, {g.wake[0], POLLIN, 0}};
        const int n = poll(p, 2, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) continue;  // timed out: the loop's clock check returns
        if (p[1].revents & POLLIN) {
            drainWake();
            noticeSignals();
            if (g.repaint) return true;  // a resize or resume: the console repaints, then waits
        }
        if (p[0].revents & POLLIN) {
            char buf[kReadChunk];
            const ssize_t got = ::read(g.fd, buf, std::min(sizeof buf, maxBytes));
            if (got > 0) {
                out.append(buf, static_cast<size_t>(got));
                return true;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            gone_ = true;
            return false;  // end of file or EIO: the terminal hung up
        }
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            gone_ = true;
            return false;
        }
    }
}

long TtyHost::readLineInput(char* buf, size_t n, bool watchKeys, int timeoutMs) {
    const uint64_t until = timeoutMs >= 0 ? nowMs() + static_cast<uint64_t>(timeoutMs) : 0;
    for (;;) {
        noticeSignals();
        // Standard input, the signals' pipe and the terminal (keys typed meanwhile, a hang-up)
        // are waited for together: nothing here can block past a signal.
        pollfd p[3] = {{STDIN_FILENO, POLLIN, 0},
                       {g.wake[0], POLLIN, 0},
                       {g.fd, static_cast<short>(watchKeys ? POLLIN : 0), 0}};
        int wait = -1;
        if (timeoutMs >= 0) {
            const uint64_t now = nowMs();
            wait = now < until ? static_cast<int>(until - now) : 0;
        }
        const int ready = poll(p, 3, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (ready == 0) return kKeysWaiting;  // the time is up: the console looks at its limits
        if (p[1].revents & POLLIN) {
            drainWake();
            noticeSignals();
            if (g.repaint) return kKeysWaiting;  // the console repaints, then waits on
            continue;
        }
        if (p[2].revents & POLLIN) return kKeysWaiting;
        if (p[2].revents & (POLLHUP | POLLERR | POLLNVAL)) hangup();
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::read(STDIN_FILENO, buf, n);
            if (got >= 0) return got;
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (p[0].revents & POLLNVAL) return -1;
    }
}

void TtyHost::write(std::string_view bytes) {
    while (!bytes.empty() && !gone_) {
        const ssize_t n = ::write(g.fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (dying_) return;  // a signal during the hand-over: it is given up
            noticeSignals();
            continue;
        }
        if (n < 0 && errno == EAGAIN) {  // someone else made the tty non-blocking: wait
            pollfd p{g.fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        gone_ = true;  // EIO and the like: the terminal is gone
    }
    if (gone_ && !dying_) hangup();
    if (!dying_) noticeSignals();
}

void onTerminate() {
    // An exception nobody caught: hand the terminal back before the abort.
    if (g_host) {
        g_host->sayFarewell();
        g_host->restore();
    }
    restoreAll();
    g.crashing = 1;  // the abort below needs no second restore
    if (g_previousTerminate) g_previousTerminate();
    std::abort();
}

}  // namespace

std::unique_ptr<Host> openTerminal() {
    const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "ulvo_app: no terminal to run on (needs a controlling terminal)\n");
        std::exit(kNoTerminalStatus);
    }
    g.fd = fd;
    if (pipe2(g.wake, O_CLOEXEC | O_NONBLOCK) != 0) {  // our own pipe: non-blocking is ours
        g.wake[0] = g.wake[1] = -1;
    }
    if (tcgetattr(fd, &g.saved) == 0) g.haveSaved = 1;

    // Without SA_RESTART: a write blocked on a terminal that reads nothing returns EINTR, and the
    // signal is acted on.
    for (int sig : kEndSignals)
        install(sig, onEndSignal, 0);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        install(sig, onEndSignal, 0);
    for (int sig : kCrashSignals)
        install(sig, onCrash, SA_RESETHAND | SA_NODEFER);
    for (int sig : kIgnoredSignals)
        install(sig, SIG_IGN, 0);
    install(SIGTSTP, onStop, SA_RESTART);
    install(SIGCONT, onContinue, SA_RESTART);
    install(SIGWINCH, onWinch, SA_RESTART);
    g.handlersInstalled = true;
    std::atexit(atExit);
    g_previousTerminate = std::set_terminate(onTerminate);

    setRaw();
    return std::make_unique<TtyHost>();
}

}  // namespace console
