// The core every real line shares (tty.cpp's terminal, telnethost.cpp's door socket): the one
// wait and the one write of a descriptor, and the line restored on every way out (exit, signals,
// crashes, uncaught exceptions, stop and resume). The only code that installs signal handlers or
// touches termios; the handlers only set flags and wake the waits through a pipe - nothing is
// drawn inside them.
#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <exception>

namespace terminal {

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
// The line's own answers (telnet's) that may wait for a line that takes nothing: past this,
// input is no longer taken in, so that a peer who only sends cannot grow them without end.
constexpr size_t kPendingMax = 64 * 1024;
// How long the hand-over after a terminating signal waits for the line in an orderly way, from
// the moment the signal is seen (the rest of a write under way, then the farewell; the alarm of
// kFarewellSeconds is the backstop).
constexpr uint64_t kFarewellWriteMs = kFarewellSeconds * 1000 - 200;
constexpr long kNsPerMs = 1000000;
constexpr long kMsPerS = 1000;

// The process's signal state: everything a signal handler or an exit handler may look at, plain
// data set up once, and what may be done with it from a handler. One object, `line`: a process
// has one real line.
struct SignalState {
    int fd = -1;
    int wake[2] = {-1, -1};  // self-pipe: handlers write a byte, the waits poll the other end
    termios saved{};         // a terminal's modes before us
    volatile sig_atomic_t haveSaved = 0;
    volatile sig_atomic_t raw = 0;        // our modes are in force
    volatile sig_atomic_t endSignal = 0;  // the first terminating signal: it decides the end
    volatile sig_atomic_t dyingOf = 0;    // the signal being died of, once the hand-over began
    volatile sig_atomic_t stopRequested = 0;
    volatile sig_atomic_t repaint = 0;
    volatile sig_atomic_t resized = 0;  // the window may have changed since it was last asked
    volatile sig_atomic_t resumed = 0;
    volatile sig_atomic_t crashing = 0;
    struct sigaction previous[NSIG];  // dispositions before ours, put back at restore
    bool handlersInstalled = false;

    // Wakes the waits (async-signal-safe; a full pipe is awake already).
    void wakeUp() {
        const int savedErrno = errno;
        char b = 0;
        if (wake[1] >= 0) {
            ssize_t n = ::write(wake[1], &b, 1);
            (void)n;
        }
        errno = savedErrno;
    }

    // What a signal handler can do for the line: the fixed restore string (only if the line
    // takes it at once: a handler must not block) and a terminal's saved modes, both
    // async-signal-safe.
    void restoreFromHandler() {
        if (fd >= 0) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
                ssize_t n = ::write(fd, kCrashRestore, sizeof kCrashRestore - 1);
                (void)n;
            }
        }
        if (haveSaved) tcsetattr(fd, TCSANOW, &saved);
    }

    void install(int sig, void (*handler)(int), int flags) {
        struct sigaction sa {};
        sa.sa_handler = handler;
        sa.sa_flags = flags;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, &previous[sig]);
    }

    void putBack(int sig) { sigaction(sig, &previous[sig], nullptr); }

    void installHandlers();
    void restoreHandlers();

    // A terminal's raw mode (a line without modes has none to set).
    void setRaw() {
        if (!haveSaved) return;
        termios t = saved;
        // No echo, no line editing, no signals from keys (Ctrl-C and Ctrl-Z arrive as bytes), no
        // flow control, no CR translation; output processing stays as the user had it.
        t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                            ICRNL | IXON | IXOFF);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(fd, TCSANOW, &t) == 0) raw = 1;
    }

    // The undo list, run on every way out; each step is safe to run again.
    void restoreModes() {
        if (haveSaved && raw) {
            tcsetattr(fd, TCSANOW, &saved);
            raw = 0;
        }
    }

    void restoreAll() {
        restoreModes();
        restoreHandlers();
    }

    // Empties the self-pipe.
    void drainWake() {
        char buf[64];
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
    }
};

SignalState line;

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
    line.restoreFromHandler();
    raiseDefault(sig);
}

void onEndSignal(int sig) {
    if (line.endSignal != 0) {
        // A second terminating signal before the first was acted on: the program is stuck away
        // from the line. The first one is final: die of it at once.
        dieFromHandler(line.endSignal);
        return;
    }
    line.endSignal = sig;
    line.wakeUp();
}

// The hand-over after a terminating signal took too long (kFarewellSeconds).
void onOverdue(int) {
    dieFromHandler(line.dyingOf);
}

void onCrash(int sig) {
    if (!line.crashing) {
        line.crashing = 1;
        line.restoreFromHandler();
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void onStop(int) {
    line.stopRequested = 1;
    line.wakeUp();
}

void onContinue(int) {
    line.resumed = 1;
    line.repaint = 1;
    line.resized = 1;  // the window may have changed while the program was stopped
    line.wakeUp();
}

void onWinch(int) {
    line.repaint = 1;
    line.resized = 1;
    line.wakeUp();
}

void SignalState::installHandlers() {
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
    handlersInstalled = true;
}

void SignalState::restoreHandlers() {
    if (!handlersInstalled) return;
    handlersInstalled = false;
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

void atExit() {
    line.restoreAll();
}

std::terminate_handler g_previousTerminate = nullptr;
LineHost* g_host = nullptr;  // the one real line's host, while it lives

void onTerminate() {
    // An exception nobody caught: hand the line back before the abort.
    if (g_host) {
        g_host->sayFarewell();
        g_host->restore();
    }
    line.restoreAll();
    line.crashing = 1;  // the abort below needs no second restore
    if (g_previousTerminate) g_previousTerminate();
    std::abort();
}

// Milliseconds from now until deadlineMs, as poll takes them (-1: no deadline).
int pollTimeout(uint64_t deadlineMs) {
    if (deadlineMs == kNever) return -1;
    const uint64_t now = monotonicMs();
    if (now >= deadlineMs) return 0;
    return static_cast<int>(std::min<uint64_t>(deadlineMs - now, INT_MAX));
}

}  // namespace

uint64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kMsPerS +
           static_cast<uint64_t>(ts.tv_nsec / kNsPerMs);
}

Waited waitFor(std::span<pollfd> fds, uint64_t deadlineMs) {
    constexpr size_t kMaxFds = 4;
    pollfd p[kMaxFds + 1];
    const size_t n = std::min(fds.size(), kMaxFds);
    std::copy_n(fds.begin(), n, p);
    size_t all = n;
    if (line.wake[0] >= 0) p[all++] = pollfd{line.wake[0], POLLIN, 0};
    const int ready = poll(p, all, pollTimeout(deadlineMs));
    std::copy_n(p, n, fds.begin());
    if (ready < 0) return errno == EINTR ? Waited::Woken : Waited::Failed;
    if (ready == 0) return Waited::TimedOut;
    if (all > n && (p[n].revents & POLLIN)) {
        line.drainWake();
        return Waited::Woken;
    }
    return Waited::Ready;
}

Wrote writeAll(int fd, std::string_view& bytes, const WriteWait& w) {
    using Why = WriteWait::Why;
    auto look = [&w](Why why, short revents) { return !w.look || w.look(why, revents); };
    uint64_t tookAt = w.stallMs == kNever ? 0 : monotonicMs();
    while (!bytes.empty()) {
        const ssize_t n = w.socket
                              ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                              : ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            if (w.stallMs != kNever) tookAt = monotonicMs();
            // A signal during a write returns what went so far: looked at before the rest, which
            // a line that takes nothing would block for ever.
            if (!bytes.empty() && !look(Why::Partial, 0)) return Wrote::GaveUp;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (!look(Why::Interrupted, 0)) return Wrote::GaveUp;
            continue;
        }
        if (n == 0 || errno != EAGAIN) return Wrote::Failed;  // EIO, EPIPE, ECONNRESET, ...
        // The line takes nothing at the moment: wait until it takes more, or a signal.
        uint64_t until = w.untilMs;
        if (w.stallMs != kNever) until = std::min(until, tookAt + w.stallMs);
        pollfd p{fd, static_cast<short>(POLLOUT | w.watch), 0};
        switch (waitFor({&p, 1}, until)) {
            case Waited::TimedOut:
                return Wrote::TimedOut;
            case Waited::Failed:
                return Wrote::Failed;
            case Waited::Woken:
                if (!look(Why::Woken, 0)) return Wrote::GaveUp;
                break;
            case Waited::Ready:
                if ((p.revents & ~POLLOUT) != 0 && !(p.revents & POLLOUT) &&
                    !look(Why::Watched, p.revents))
                    return Wrote::GaveUp;
                break;
        }
    }
    return Wrote::All;
}

LineHost::LineHost(int fd, bool terminal) : socket_(!terminal) {
    line.fd = fd;
    if (pipe2(line.wake, O_CLOEXEC | O_NONBLOCK) != 0) {  // our own pipe: non-blocking is ours
        line.wake[0] = line.wake[1] = -1;
    }
    if (terminal && tcgetattr(fd, &line.saved) == 0) line.haveSaved = 1;
    line.installHandlers();
    std::atexit(atExit);
    g_previousTerminate = std::set_terminate(onTerminate);

    line.setRaw();
    g_host = this;
}

LineHost::~LineHost() {
    restore();
    g_host = nullptr;
}

int LineHost::lineFd() const {
    return line.fd;
}

int LineHost::wakeFd() const {
    return line.wake[0];
}

bool LineHost::repaintWanted() const {
    return line.repaint != 0;
}

void LineHost::requestRepaint() {
    line.repaint = 1;
}

bool LineHost::takeResized() {
    if (!line.resized) return false;
    line.resized = 0;
    return true;
}

uint64_t LineHost::nowMs() {
    return monotonicMs();
}

bool LineHost::takeRepaint() {
    noticeSignals();
    if (!line.repaint) return false;
    line.repaint = 0;
    return true;
}

void LineHost::restore() {
    line.restoreAll();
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
    line.drainWake();
}

void LineHost::noticeSignals() {
    // Inside a write a terminating signal or a stop waits for the write's end (a terminating one
    // only as long as the hand-over allows), so that the line never has half of it before the
    // farewell nor the rest of it after.
    if (line.endSignal && !dying_) {
        if (sending_)
            beginHandOver(line.endSignal);
        else
            die(line.endSignal, true);
    }
    if (line.stopRequested && !sending_) stop();
    if (line.resumed) {
        line.resumed = 0;
        line.setRaw();  // whoever had the terminal meanwhile may have changed its modes
    }
}

void LineHost::beginHandOver(int sig) {
    if (handOverUntil_ != kNever) return;
    if (ending) ending(sig);
    // The hand-over is bounded: a line that takes nothing cannot keep the program alive.
    line.dyingOf = sig;
    struct sigaction overdue {};
    overdue.sa_handler = onOverdue;
    sigemptyset(&overdue.sa_mask);
    sigaction(SIGALRM, &overdue, nullptr);  // the disposition to put back stays saved
    alarm(kFarewellSeconds);
    handOverUntil_ = monotonicMs() + kFarewellWriteMs;
}

void LineHost::die(int sig, bool farewellFirst) {
    beginHandOver(sig);
    sig = line.dyingOf;  // the first terminating signal decides the end
    dying_ = true;
    if (farewellFirst) sayFarewell();
    alarm(0);
    line.restoreAll();
    raiseDefault(sig);
    std::_Exit(128 + sig);  // not reached: the default action of sig ends the process
}

void LineHost::stop() {
    line.stopRequested = 0;
    // Hand the line over as at exit, stop, and take it back when continued.
    sayFarewell();
    saidFarewell_ = false;
    line.restoreModes();
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    // Continued.
    line.install(SIGTSTP, onStop, SA_RESTART);
    line.resumed = 0;
    line.setRaw();
    line.repaint = 1;
}

bool LineHost::read(std::string& out, int timeoutMs, size_t maxBytes) {
    const uint64_t deadline = timeoutMs >= 0 ? nowMs() + static_cast<uint64_t>(timeoutMs) : kNever;
    const size_t had = out.size();
    for (;;) {
        noticeSignals();
        // With no room for input the line is watched only for a hang-up (a socket's peer
        // closing its side is one too).
        // Answers of the line's own that wait are sent as the line takes them.
        const bool room = maxBytes > 0 && pending_.size() < kPendingMax;
        const short want =
            static_cast<short>((room ? POLLIN : 0) | POLLRDHUP | (pending_.empty() ? 0 : POLLOUT));
        pollfd p{line.fd, want, 0};
        switch (waitFor({&p, 1}, deadline)) {
            case Waited::Failed:
                return false;
            case Waited::TimedOut:
                return true;
            case Waited::Woken:
                noticeSignals();
                if (line.repaint) return true;  // a resize or resume: the console repaints
                continue;
            case Waited::Ready:
                break;
        }
        if (p.revents & POLLOUT) {
            flushPending();
            if (gone_) return false;
        }
        if (p.revents & POLLIN) {
            char buf[kReadChunk];
            const ssize_t got = ::read(line.fd, buf, std::min(sizeof buf, maxBytes));
            if (got > 0) {
                received(buf, static_cast<size_t>(got), out);
                if (gone_) return false;
                // Bytes of the line's own (a telnet negotiation) are no input: wait on.
                if (out.size() > had || line.repaint) return true;
                continue;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            gone_ = true;
            return false;  // end of file, EIO, a reset connection: the line hung up
        }
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) {
            gone_ = true;
            return false;
        }
    }
}

Wrote LineHost::putNow(std::string_view& bytes, const Patience& p, bool watchInput) {
    using Why = WriteWait::Why;
    WriteWait w;
    w.untilMs = p.untilMs;
    w.stallMs = p.stallMs;
    w.socket = socket_;
    const bool watching = watchInput && typedMeanwhile && !dying_;
    auto watch = [this, watching] {
        return static_cast<short>(watching && pending_.size() < kPendingMax ? POLLIN | POLLRDHUP
                                                                            : 0);
    };
    w.watch = watch();
    w.look = [this, &w, &watch](Why why, short revents) {
        switch (why) {
            case Why::Interrupted:
                if (dying_) return false;  // a signal during the hand-over: it is given up
                [[fallthrough]];
            case Why::Partial:
            case Why::Woken:
                if (!dying_) noticeSignals();  // (the hand-over itself is bounded)
                // A terminating signal came: the rest of this write has the hand-over's time.
                w.untilMs = std::min(w.untilMs, handOverUntil_);
                return true;
            case Why::Watched:
                break;
        }
        // Input while the output waits: taken in, so that the peer is never blocked sending it
        // while we are blocked sending to the peer.
        if (revents & POLLIN) {
            char buf[kReadChunk];
            const ssize_t got = ::read(line.fd, buf, sizeof buf);
            if (got > 0) {
                std::string in;
                received(buf, static_cast<size_t>(got), in);
                if (gone_) return false;
                if (!in.empty()) typedMeanwhile(in);
                w.watch = watch();  // the answers it made may have filled their room
                return true;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        }
        gone_ = true;  // end of file, a reset, a hang-up: nothing more can be shown
        return false;
    };
    const Wrote r = writeAll(line.fd, bytes, w);
    if (r == Wrote::Failed) gone_ = true;  // EIO, EPIPE, ECONNRESET and the like
    return r;
}

void LineHost::put(std::string_view bytes, const Patience& p) {
    if (gone_) return;
    if (sending_) {
        // A write from inside a write's wait goes after it, never into it.
        pending_.append(bytes);
        return;
    }
    sending_ = true;
    std::string out = std::move(pending_);
    pending_.clear();
    out.append(bytes);
    for (;;) {
        std::string_view rest = out;
        const Wrote r = putNow(rest, p, true);
        if (r != Wrote::All) {
            stalled_ = r == Wrote::TimedOut;
            // The line is gone, or the session ends: what it did not take stays first, so that
            // whatever still goes (the farewell, as far as the line takes it) follows whole writes.
            pending_.insert(0, rest);
            break;
        }
        if (pending_.empty()) break;
        out = std::move(pending_);  // answers made while it waited
        pending_.clear();
    }
    sending_ = false;
}

void LineHost::flushPending() {
    if (pending_.empty() || gone_ || sending_) return;
    sending_ = true;
    std::string out = std::move(pending_);
    pending_.clear();
    std::string_view rest = out;
    Patience now;
    now.untilMs = 0;  // what the line takes at once
    putNow(rest, now, false);
    pending_.insert(0, rest);
    sending_ = false;
}

void LineHost::send(std::string_view bytes) {
    if (gone_) return;
    pending_.append(bytes);
    if (!sending_) flushPending();
}

void LineHost::write(std::string_view bytes) {
    std::string scratch;
    const std::string_view out = encoded(bytes, scratch);
    Patience p = patience;
    if (dying_) p.untilMs = std::min(p.untilMs, handOverUntil_);
    // Once a write gave up on the line, the next ones do not wait again until the console has
    // taken the news (takeStalled): a host's own questions come in a row.
    if (stalled_ && !dying_) return;
    put(out, p);
    // A terminating signal seen during the write is acted on now that it is done (the first one
    // decides the end, also where the line failed meanwhile).
    if (!dying_) noticeSignals();
    if (gone_ && !dying_) hangup();
}

bool LineHost::takeStalled() {
    const bool s = stalled_;
    stalled_ = false;
    return s;
}

}  // namespace terminal
