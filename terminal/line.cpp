// The core every real line shares (host_tty.cpp's terminal, host_telnet.cpp's door socket): the
// line restored on every way out (exit, signals, crashes, uncaught exceptions, stop and resume).
// The only code that installs signal handlers or touches termios; the handlers only set flags
// and wake read() through a pipe - nothing is drawn inside them.
#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>

namespace console {

namespace {

// Restores the terminal without the renderer, for crashes (async-signal-safe: a fixed string):
// default colours, whole-terminal scrolling, autowrap on, the terminal's own cursor shown, and
// a fresh line for the shell. (Nothing in it is special to telnet: it goes on a socket as it is.)
constexpr char kCrashRestore[] = "\x1b[0m\x1b[r\x1b[?7h\x1b[0 q\x1b[?25h\r\n";

// Signals that end the program: noticed by read()/write(), which hand the line back and then
// die of the same signal, so the shell sees how the program ended. Every signal whose default
// would end the process is here (the real-time ones too, below), so none leaves the terminal raw.
constexpr int kEndSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
                               SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
// Signals of a crash: restored from inside the handler, then re-raised.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};
// Signals ignored while the program runs: a file grown past its limit (SIGXFSZ) or a pipe or
// socket with no reader (SIGPIPE) then fails the write with EFBIG / EPIPE, which is told like any
// failure (on the line itself: a hang-up).
constexpr int kIgnoredSignals[] = {SIGXFSZ, SIGPIPE};

// How long the hand-over after a terminating signal may take (a line that reads nothing blocks
// the farewell): past it, the modes are put back from a handler and the signal is final.
constexpr unsigned kFarewellSeconds = 2;

constexpr size_t kReadChunk = 4096;  // bytes taken from the line per read
constexpr long kNsPerMs = 1000000;
constexpr long kMsPerS = 1000;

// Everything a signal handler or an exit handler may look at: plain data, set up once.
struct LineState {
    int fd = -1;
    int wake[2] = {-1, -1};  // self-pipe: handlers write a byte, read() polls the other end
    termios saved{};         // a terminal's modes before us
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

LineState g;

void wakeUp() {
    const int saved = errno;
    char b = 0;
    if (g.wake[1] >= 0) {
        ssize_t n = ::write(g.wake[1], &b, 1);  // a full pipe is awake already
        (void)n;
    }
    errno = saved;
}

// What a signal handler can do for the line: the fixed restore string (only if the line takes
// it at once: a handler must not block) and a terminal's saved modes, both async-signal-safe.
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

// Raises sig with its default action and unblocked (a handler of it may be running): the
// process ends of it, as the shell is to see. Async-signal-safe.
void raiseDefault(int sig) {
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// Dies of sig from inside a handler, the line put back as far as a handler can.
void dieFromHandler(int sig) {
    restoreFromHandler();
    raiseDefault(sig);
}

void onEndSignal(int sig) {
    if (g.endSignal != 0) {
        // A second terminating signal before the first was acted on: the program is stuck away
        // from the line. The first one is final: die of it at once.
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

// A terminal's raw mode (a line without modes has none to set).
void setRaw() {
    if (!g.haveSaved) return;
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
LineHost* g_host = nullptr;  // the one real line's host, while it lives

void onTerminate() {
    // An exception nobody caught: hand the line back before the abort.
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

LineHost::LineHost(int fd, bool terminal) {
    g.fd = fd;
    if (pipe2(g.wake, O_CLOEXEC | O_NONBLOCK) != 0) {  // our own pipe: non-blocking is ours
        g.wake[0] = g.wake[1] = -1;
    }
    if (terminal && tcgetattr(fd, &g.saved) == 0) g.haveSaved = 1;

    // Without SA_RESTART: a write blocked on a line that reads nothing returns EINTR, and the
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
    g_host = this;
}

LineHost::~LineHost() {
    restore();
    g_host = nullptr;
}

int LineHost::lineFd() const {
    return g.fd;
}

int LineHost::wakeFd() const {
    return g.wake[0];
}

bool LineHost::repaintWanted() const {
    return g.repaint != 0;
}

void LineHost::requestRepaint() {
    g.repaint = 1;
}

uint64_t LineHost::nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kMsPerS +
           static_cast<uint64_t>(ts.tv_nsec / kNsPerMs);
}

bool LineHost::takeRepaint() {
    noticeSignals();
    if (!g.repaint) return false;
    g.repaint = 0;
    return true;
}

void LineHost::restore() {
    restoreAll();
}

void LineHost::hangup() {
    gone_ = true;  // nothing more can be shown
    die(SIGHUP, false);
}

void LineHost::sayFarewell() {
    if (saidFarewell_ || gone_ || !farewell) return;
    saidFarewell_ = true;
    try {
        const std::string bytes = farewell();
        write(bytes);
    } catch (...) {
    }
}

void LineHost::drainWake() {
    char buf[64];
    while (::read(g.wake[0], buf, sizeof buf) > 0) {
    }
}

void LineHost::noticeSignals() {
    if (g.endSignal && !dying_) die(g.endSignal, true);
    if (g.stopRequested) stop();
    if (g.resumed) {
        g.resumed = 0;
        setRaw();  // whoever had the terminal meanwhile may have changed its modes
    }
}

void LineHost::die(int sig, bool farewellFirst) {
    if (!dying_ && ending) ending(sig);
    dying_ = true;
    // The hand-over is bounded: a line that takes nothing cannot keep the program alive.
    g.dyingOf = sig;
    struct sigaction overdue {};
    overdue.sa_handler = onOverdue;
    sigemptyset(&overdue.sa_mask);
    sigaction(SIGALRM, &overdue, nullptr);  // the disposition to put back stays saved
    alarm(kFarewellSeconds);
    if (farewellFirst) sayFarewell();
    alarm(0);
    restoreAll();
    raiseDefault(sig);
    std::_Exit(128 + sig);  // not reached: the default action of sig ends the process
}

void LineHost::stop() {
    g.stopRequested = 0;
    // Hand the line over as at exit, stop, and take it back when continued.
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

bool LineHost::read(std::string& out, int timeoutMs, size_t maxBytes) {
    const uint64_t start = nowMs();
    const size_t had = out.size();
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
        // With no room for input the line is watched only for a hang-up (a socket's peer
        // closing its side is one too).
        const short want = static_cast<short>((maxBytes > 0 ? POLLIN : 0) | POLLRDHUP);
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
                received(buf, static_cast<size_t>(got), out);
                if (gone_) return false;
                // Bytes of the line's own (a telnet negotiation) are no input: wait on.
                if (out.size() > had || g.repaint) return true;
                continue;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            gone_ = true;
            return false;  // end of file, EIO, a reset connection: the line hung up
        }
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) {
            gone_ = true;
            return false;
        }
    }
}

void LineHost::send(std::string_view bytes) {
    while (!bytes.empty() && !gone_) {
        const ssize_t n = ::write(g.fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            // A signal during a write returns what went so far: acted on before the rest, which
            // a line that takes nothing would block for ever.
            if (!bytes.empty() && !dying_) noticeSignals();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (dying_) return;  // a signal during the hand-over: it is given up
            noticeSignals();
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // Someone else made the line non-blocking: wait until it takes more, or a signal.
            pollfd p[2] = {{g.fd, POLLOUT, 0}, {g.wake[0], POLLIN, 0}};
            if (poll(p, 2, -1) > 0 && (p[1].revents & POLLIN)) {
                drainWake();
                if (!dying_) noticeSignals();  // (the hand-over itself is bounded by its alarm)
            }
            continue;
        }
        gone_ = true;  // EIO, EPIPE, ECONNRESET and the like: the line is gone
    }
}

void LineHost::write(std::string_view bytes) {
    std::string scratch;
    send(encoded(bytes, scratch));
    if (gone_ && !dying_) hangup();
    if (!dying_) noticeSignals();
}

}  // namespace console
