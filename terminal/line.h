// The core of the real lines a session runs on (the controlling terminal, a door's telnet
// socket): the process's signal handlers and their self-pipe, the bounded hand-over after a
// terminating signal, the crash restore, stop and resume, a terminal's modes, and the loops that
// read and write the line. A line adds only what is its own. Internal to the hosts: nothing above
// the host boundary includes it, and nothing here draws.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "host.h"

namespace terminal {

// Moments on the monotonic clock, in milliseconds; kNever is no moment at all.
constexpr uint64_t kNever = Host::kForever;
uint64_t monotonicMs();

// What a wait for descriptors saw.
enum class Waited {
    Ready,     // one of the descriptors has its revents set
    Woken,     // a signal came (the self-pipe, drained here, or an interrupted poll)
    TimedOut,  // the deadline passed
    Failed,    // poll itself failed
};

// The one wait of the real lines: until one of fds is ready, a signal wakes the process (once a
// line is set up, its self-pipe is waited on too), or deadlineMs passes (kNever: no deadline).
// Looks at least once, so that a deadline already past takes what is there.
Waited waitFor(std::span<pollfd> fds, uint64_t deadlineMs);

// How writeAll waits for a line that takes nothing at the moment.
struct WriteWait {
    uint64_t untilMs = kNever;  // gives up at this moment
    uint64_t stallMs = kNever;  // ... or when the line took nothing more for this long
    bool socket = false;  // written with send(): no SIGPIPE, never blocks in the kernel (other
                          // descriptors block unless they are non-blocking: the tty's own is)
    short watch = 0;      // events of the line besides POLLOUT that end a wait (input)
    // Why a write stopped to look around; the callback returns false to give up.
    enum class Why { Partial, Interrupted, Woken, Watched };
    std::function<bool(Why, short revents)> look;
};

// What writeAll did.
enum class Wrote { All, TimedOut, Failed, GaveUp };

// The one write-everything of the real lines: writes bytes to fd (what went is removed from
// bytes), retried on EINTR, completed on partial writes, waiting as w says.
Wrote writeAll(int fd, std::string_view& bytes, const WriteWait& w);

class LineHost : public Host {
  public:
    ~LineHost() override;

    bool read(std::string& out, int timeoutMs, size_t maxBytes) override;
    void write(std::string_view bytes) override;
    bool takeStalled() override;
    uint64_t nowMs() override;
    bool takeRepaint() override;
    bool paced() const override { return true; }
    void restore() override;
    [[noreturn]] void interrupt() override { die(SIGINT, true); }
    [[noreturn]] void hangup() override;
    [[noreturn]] void stalled() override { die(SIGHUP, true); }

    // Sends the farewell once, if there is a line to send it to.
    void sayFarewell();

  protected:
    // Makes fd the process's line: the signal handlers, the self-pipe and the exit hooks; a
    // terminal's modes are saved (put back on every way out) and made raw. A terminal's fd is to
    // be non-blocking (an open file description of the host's own), else a socket.
    LineHost(int fd, bool terminal);

    // What the line does with the bytes read from it: appends the input they hold to out (a
    // terminal: the bytes as they are).
    virtual void received(const char* bytes, size_t n, std::string& out) { out.append(bytes, n); }
    // The bytes that go on the line for output (a terminal: as they are); scratch may hold them.
    virtual std::string_view encoded(std::string_view bytes, std::string& scratch) {
        (void)scratch;
        return bytes;
    }

    // Sends bytes of the line's own (a telnet answer) as they are: what the line takes at once,
    // the rest after whatever waits before it, at the next read or write. Never waits itself.
    void send(std::string_view bytes);
    // Acts on what the signal handlers flagged: death, a stop, a resume (inside a write, after it).
    void noticeSignals();
    void drainWake();
    int lineFd() const;
    int wakeFd() const;
    bool repaintWanted() const;  // a resize or a resume waits for the console to repaint
    void requestRepaint();
    // True once after each SIGWINCH (or a resume): the window's size is to be asked again.
    bool takeResized();

    bool gone_ = false;  // the line hung up: nothing more can be shown

  private:
    // The first look at a terminating signal: the session's end told, the hand-over's time begun.
    void beginHandOver(int sig);
    [[noreturn]] void die(int sig, bool farewellFirst);
    void stop();
    // Writes bytes and what waits before them (pending_) in order, as long as p allows.
    void put(std::string_view bytes, const Patience& p);
    // Writes bytes on the line, waiting as p allows; watchInput: input that comes meanwhile is
    // taken in (typedMeanwhile) while the answers waiting leave room.
    Wrote putNow(std::string_view& bytes, const Patience& p, bool watchInput);
    void flushPending();  // what the line takes of pending_ at once

    bool socket_;           // the line is a socket (a door's), else a terminal
    std::string pending_;   // bytes of the line's own not yet taken, sent before anything else
    bool sending_ = false;  // a write is under way (a write from inside its wait goes after it)
    bool stalled_ = false;  // the last write gave up

    bool saidFarewell_ = false;
    bool dying_ = false;               // writes from here on may fail quietly
    uint64_t handOverUntil_ = kNever;  // once a terminating signal was seen: the line's last moment
};

}  // namespace terminal
