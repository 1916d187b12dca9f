// The boundary to the outside world: bytes in with a timeout, bytes out, the window size, the
// clock. Everything above this talks to a Host and never to a file descriptor or a signal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace terminal {

struct WindowSize {
    int cols = 80;
    int rows = 50;
};

// What a line learnt of the terminal at its far end (a door's caller) before the first picture,
// for the start to choose the output profile from: the terminal types the caller named, in the
// order it offered them, and, where they said nothing, how far one multi-byte UTF-8 glyph moved
// its cursor.
struct CallerTerminal {
    enum class Glyph : uint8_t {
        NotAsked,   // the types were enough (or the line asks no questions)
        OneColumn,  // one column: the terminal reads UTF-8
        Otherwise,  // the cursor moved by more (each byte a glyph) or not at all
        NoAnswer,   // no answer to the cursor position request in time
    };
    std::vector<std::string> types;
    Glyph glyph = Glyph::NotAsked;
};

class Host {
  public:
    virtual ~Host() = default;

    // Waits at most timeoutMs (negative: without limit) for input and appends what came to out,
    // at most maxBytes of it (0: takes nothing, only waits - for the time, a signal, a hang-up).
    // Returns false once input has ended for good (hang-up, end of a script).
    virtual bool read(std::string& out, int timeoutMs, size_t maxBytes) = 0;

    // Sends bytes to the terminal, completely, unless the line takes nothing for longer than
    // `patience` allows: then the rest is not sent and takeStalled() says so.
    virtual void write(std::string_view bytes) = 0;

    // How long write() waits for a line that takes nothing: never past untilMs (a limit of the
    // session), nor stallMs after the line last took a byte. Set by the console before its
    // writes; kForever: no bound.
    static constexpr uint64_t kForever = UINT64_MAX;
    struct Patience {
        uint64_t untilMs = kForever;
        uint64_t stallMs = kForever;
    };
    Patience patience;

    // True when the last write() gave up (its patience ran out before the line took it all).
    virtual bool takeStalled() { return false; }

    // Input that came while a write waited for the line: a host that watches its line meanwhile
    // hands it here (set by the console), so that a peer who types while it reads nothing never
    // holds both sides of the line for good.
    std::function<void(std::string_view)> typedMeanwhile;

    // Milliseconds on a clock that only moves forward.
    virtual uint64_t nowMs() = 0;

    virtual WindowSize size() = 0;

    // True once after something made the terminal's picture unknown (a resize, a resume after a
    // stop): the whole screen must be drawn again.
    virtual bool takeRepaint() { return false; }

    // Whether standard output is paced like a PC of the time (the real terminal) or not (tests).
    virtual bool paced() const { return false; }

    // The descriptor of standard input when it is a file or a pipe rather than the console: line
    // input then reads it as a text file, without echo. Negative when typing is read.
    virtual int lineInputFd() const { return -1; }

    // Reads at most n bytes of that standard input, waiting as read() waits (signals, a hang-up,
    // at most timeoutMs; negative: without limit) and, when watchKeys, also for keys: returns the
    // bytes read, 0 at its end, -1 on an error, or kKeysWaiting when keys came first (read() then
    // takes them in) or the time ran out.
    static constexpr long kKeysWaiting = -2;
    virtual long readLineInput(char* buf, size_t n, bool watchKeys, int timeoutMs);

    // Puts the terminal back as it was found; safe to call more than once.
    virtual void restore() {}

    // The bytes that hand the terminal back (the renderer's farewell), for the host to send when
    // the program ends from inside it: a signal, a hang-up, an interrupt. Set by the console.
    std::function<std::string()> farewell;

    // Told what the line learnt of the caller's terminal, before anything is drawn; returns
    // whether that was enough to go on (else the line probes and tells again, once). Set by the
    // start; a line that asks its terminal nothing never calls it.
    std::function<bool(const CallerTerminal&)> learnt;

    // Told once, when the program is about to die of a signal (a hang-up as SIGHUP), before the
    // terminal is handed back. Set by the console.
    std::function<void(int sig)> ending;

    // Ends the program as the system's Ctrl-C does. The default ends it with status 130.
    [[noreturn]] virtual void interrupt();

    // Ends the program because its terminal went away.
    [[noreturn]] virtual void hangup();

    // Ends the program because its line took nothing for too long: a hang-up, with the terminal
    // handed back as far as the line takes it. The default is hangup().
    [[noreturn]] virtual void stalled();
};

// A host for tests: input from a script on a virtual clock, output captured. Reads advance the
// clock to the next scripted input or by the whole timeout; nothing ever really waits.
class ScriptedHost : public Host {
  public:
    struct Input {
        uint64_t atMs;  // virtual time at which the bytes arrive
        std::string bytes;
    };

    // Thrown when the program would end (interrupt, hang-up, script exhausted at a wait), so a
    // test can catch it instead of the process ending.
    struct Ended {
        int status;
    };

    explicit ScriptedHost(std::vector<Input> script = {}) : script_(std::move(script)) {}

    void type(std::string bytes, uint64_t delayMs = 0);  // appends input delayMs after the last

    bool read(std::string& out, int timeoutMs, size_t maxBytes) override;
    void write(std::string_view bytes) override { output += bytes; }
    uint64_t nowMs() override { return now_; }
    WindowSize size() override { return windowSize; }
    bool takeRepaint() override;
    [[noreturn]] void interrupt() override { throw Ended{130}; }
    [[noreturn]] void hangup() override { throw Ended{129}; }

    void requestRepaint() { repaint_ = true; }

    std::string output;     // everything the console sent to the terminal
    WindowSize windowSize;  // what size() answers
    uint64_t slept = 0;     // total virtual time spent waiting

  private:
    std::vector<Input> script_;
    size_t next_ = 0;
    size_t taken_ = 0;  // bytes of script_[next_] already read
    uint64_t now_ = 0;
    bool repaint_ = false;
};

}  // namespace terminal

namespace terminal {

// The controlling terminal (/dev/tty), raw from the first call on and restored on every way out.
// Without one, nullptr (errno set): whoever asked says so. Standard
// input that is not the terminal gives the answers only when stdinAnswers (not in a door).
std::unique_ptr<Host> openTerminal(bool stdinAnswers = true);

// A door's telnet socket, inherited open as fd (a board's DOOR32.SYS, comm type 2): the telnet
// protocol spoken on it, the window size from the client's reports, the process's signals handled
// as on the terminal; a dropped connection is a hang-up. Needs no terminal at all.
std::unique_ptr<Host> openTelnet(int fd);

// Says line to a caller the program cannot serve, on a row of its own, and exits with status:
// on a door's telnet socket (telnetFd), or on the controlling terminal when telnetFd is negative
// (standard error without one). Waits at most a few seconds for a line that takes nothing.
[[noreturn]] void refuseCaller(int telnetFd, std::string_view line, int status);

}  // namespace terminal
