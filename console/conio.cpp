// The console the program runs on: the PC's conio operations, standard output through the ANSI
// driver at the pace of a PC, standard input through the line editor. It owns the one Console
// and brings the host terminal up to date before every wait, every sleep and at exit.
#include "conio.h"

#include <signal.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pcdata.h"
#include "textfile.h"

namespace console {

namespace {

constexpr int kSmallFontMode = 64;  // textmode(64): 80x50 with the 8x8 font
constexpr uint8_t kNoBlink = static_cast<uint8_t>(~pc::kAttrBlink);  // the attribute without blink
constexpr uint8_t kBackgroundBits = pc::kAttrBackground;             // textcolor keeps these
constexpr uint8_t kForegroundBlinkBits = pc::kAttrForeground | pc::kAttrBlink;  // ... takes these
constexpr size_t kPaceSlice = 256;       // bytes of output between looks at the clock
constexpr uint64_t kPaceSlackUs = 4000;  // output time owed before the console sleeps
constexpr uint64_t kMsPerSecond = 1000;
constexpr long kSecondsPerMinute = 60;
constexpr uint8_t kLimitNoticeAttr = 0x4F;  // the notice that ends a session: white on red

// The process's console. Never destroyed: it must outlive every exit handler, whoever
// registered it and whenever.
Console* g_console = nullptr;

// What the start handed the console (the defaults until it does).
Setup& setup() {
    static Setup* s = new Setup;  // never destroyed, as the console
    return *s;
}

void finishAtExit();

void registerExit() {
    static bool registered = false;
    if (!registered) std::atexit(finishAtExit);
    registered = true;
}

void finishAtExit() {
    if (!g_console) return;
    Console& c = *g_console;
    // The program's own end: the line may take its last bytes as slowly as any (an end by a limit
    // or a stalled line has set its shorter hand-over already).
    if (c.closingUntil == 0) c.closingUntil = c.host->nowMs() + c.stallMs();
    c.sync();
    c.send(c.renderer.leave(c.screen));
    c.host->restore();
}

// printf formatting into a string; the arguments' own per cent signs are never looked at.
std::string vformat(const char* fmt, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

// Direct output of one byte: only CR, LF, BEL and BS act; every other byte is its glyph.
void direct(pc::Screen& s, uint8_t b) {
    switch (b) {
        case '\r':
            s.carriageReturn();
            break;
        case '\n':
            s.lineFeed(s.textAttr);  // down one row, same column
            break;
        case '\a':
            s.bell();
            break;
        case '\b':
            s.backspace();
            break;
        default:
            s.put(b, s.textAttr);
            break;
    }
}

}  // namespace

// The renderer speaks the output profile of the set-up, and knows whether a small view is meant.
Console::Console(std::unique_ptr<terminal::Host> h)
    : host(std::move(h)), renderer(setup().profile, setup().smallViewMeant) {
    host->farewell = [this] {
        // Handed back already (the program's own end, a stop): nothing more is drawn after it.
        if (renderer.handedBack()) return std::string();
        std::string bytes = renderer.update(screen, host->size());
        bytes += renderer.leave(screen);
        return bytes;
    };
    host->ending = [](int sig) {
        if (setup().ended)
            setup().ended(sig == SIGHUP ? SessionEnd::HangUp : SessionEnd::Signal, sig);
    };
    host->typedMeanwhile = [this](std::string_view bytes) {
        const size_t room = kHeldKeysMax - std::min(kHeldKeysMax, held.size());
        held.append(bytes.substr(0, room));
        if (bytes.size() > room) screen.bell();  // no room: dropped, with the PC's beep
    };
    startMs = idleFrom = host->nowMs();
    keys.setCp437(setup().cp437Keys);
    keys.setEscThenKey(setup().escThenKey);
    input.setCtrlZEndsInput(setup().ctrlZEndsInput);
}

// The moments the session's limits are reached (0: no such limit, or not now).
uint64_t Console::timeUpAt() const {
    const long seconds = setup().timeLimitSeconds;
    return seconds > 0 ? startMs + static_cast<uint64_t>(seconds) * kMsPerSecond : 0;
}

uint64_t Console::idleAt() const {
    const long seconds = setup().idleSeconds;
    return seconds > 0 && awaitingKey ? idleFrom + static_cast<uint64_t>(seconds) * kMsPerSecond
                                      : 0;
}

int Console::untilLimit(uint64_t now) const {
    int64_t left = -1;
    for (const uint64_t at : {timeUpAt(), idleAt()}) {
        if (at == 0) continue;
        const int64_t ms = at > now ? static_cast<int64_t>(at - now) : 0;
        if (left < 0 || ms < left) left = ms;
    }
    return static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
}

void Console::checkLimits(uint64_t now) {
    if (untilLimit(now) != 0) return;
    const uint64_t timeUp = timeUpAt();
    endSession(timeUp == 0 || now < timeUp);  // the idle limit, unless the time is up
}

uint64_t Console::stallMs() const {
    uint64_t ms = kStallMs;
    for (const long seconds : {setup().idleSeconds, setup().timeLimitSeconds})
        if (seconds > 0) ms = std::min(ms, static_cast<uint64_t>(seconds) * kMsPerSecond);
    return ms;
}

terminal::Host::Patience Console::patienceNow(uint64_t now) const {
    terminal::Host::Patience p;
    if (closingUntil != 0) {
        // The session is closing: what the line takes by then, and no more waiting.
        p.untilMs = std::max(closingUntil, now);
        return p;
    }
    p.stallMs = stallMs();
    const int limit = untilLimit(now);
    if (limit >= 0) p.untilMs = now + static_cast<uint64_t>(limit);
    return p;
}

void Console::noticeStall() {
    if (!host->takeStalled() || closingUntil != 0) return;
    // The line took nothing for too long: a limit ends the session as the limit does, else it
    // is a line nobody reads any more.
    const uint64_t at = host->nowMs();
    if (untilLimit(at) == 0) checkLimits(at);
    closingUntil = at + kHandOverMs;
    host->stalled();
}

void Console::send(const std::string& bytes) {
    host->patience = patienceNow(host->nowMs());
    host->write(bytes);
    noticeStall();
}

void Console::endSession(bool idle) {
    // Said on the last row, where the applicant looks last; then the terminal is handed back.
    if (closingUntil == 0) closingUntil = host->nowMs() + kHandOverMs;
    char text[pc::kCols + 1];
    // The idle time as it was given: in minutes when it is whole minutes, else in seconds.
    const long seconds = setup().idleSeconds;
    const bool minutes = seconds % kSecondsPerMinute == 0;
    const long count = minutes ? seconds / kSecondsPerMinute : seconds;
    const int len =
        idle ? std::snprintf(text, sizeof text,
                             " no key for %ld %s%s: the session ends here. come back any time.",
                             count, minutes ? "minute" : "second", count == 1 ? "" : "s")
             : std::snprintf(text, sizeof text,
                             " the session's time is up: it ends here. come back soon.");
    for (int c = 0; c < pc::kCols; ++c)
        screen.at(c, pc::kRows - 1) =
            pc::Cell{static_cast<uint8_t>(c < len ? text[c] : ' '), kLimitNoticeAttr};
    screen.moveTo(0, pc::kRows - 1);
    sync();
    if (setup().ended) setup().ended(idle ? SessionEnd::Idle : SessionEnd::TimeLimit, 0);
    std::exit(setup().limitStatus);
}

void Console::sync() {
    // What the host writes of its own while it is asked (a door's questions to its caller's
    // terminal) waits no longer than the console's own output would.
    host->patience = patienceNow(host->nowMs());
    if (host->takeRepaint()) renderer.invalidate();
    noticeStall();
    // Bells that follow a bell closer than kBellGapMs are merged into it (a flood of wrong keys
    // rings as one long bell, not as a million).
    bool ring = true;
    if (screen.bells() != bellsSeen) {
        bellsSeen = screen.bells();
        const uint64_t now = host->nowMs();
        ring = !rangOnce || now - lastBellMs >= kBellGapMs;
        if (ring) {
            lastBellMs = now;
            rangOnce = true;
        }
    }
    // While a key or an answer is awaited, a small window's view shows what the caller needs.
    const terminal::Renderer::Moment moment =
        awaitingKey ? terminal::Renderer::Moment::Waiting : terminal::Renderer::Moment::Drawing;
    std::string bytes = renderer.update(screen, host->size(), ring, moment);
    if (!bytes.empty()) send(bytes);
    // The line learnt while it took them that its terminal is not as they were made for (a door's
    // caller that grew when asked, a resize): made again at once, not only at the next update,
    // which may be a long wait away. Once: a flood of window sizes draws no more than that.
    if (host->takeRepaint()) {
        renderer.invalidate();
        bytes = renderer.update(screen, host->size(), ring, moment);
        if (!bytes.empty()) send(bytes);
    }
}

void Console::pump(int timeoutMs) {
    std::string in;
    // Take in no more bytes than the type-ahead queue has room for: the bytes read finish at most
    // as many keys more as a byte can finish beyond its own (those held before it: an Esc, an
    // ESC O), so room - (kMaxKeysPerByte - 1) bytes fit. With the queue full, the bytes wait in
    // the terminal's own buffer.
    constexpr size_t kHeldBefore = pc::KeyDecoder::kMaxKeysPerByte - 1;
    const size_t room = keys.keys().room();
    const size_t fits = room >= pc::KeyDecoder::kMaxKeysPerByte ? room - kHeldBefore : 0;
    // No wait runs past a limit of the session.
    const int limit = untilLimit(host->nowMs());
    if (limit >= 0 && (timeoutMs < 0 || limit < timeoutMs)) timeoutMs = limit;
    bool alive = true;
    if (!held.empty() && fits > 0) {
        // Keys taken in while output waited come first, as they came.
        in.assign(held, 0, std::min(fits, held.size()));
        held.erase(0, in.size());
    } else {
        alive = host->read(in, timeoutMs, held.empty() ? fits : 0);
    }
    uint64_t now = host->nowMs();
    for (char b : in)
        keys.feed(static_cast<uint8_t>(b), now);
    keys.tick(now);
    if (!alive) {
        sync();
        host->hangup();
    }
    if (!in.empty()) idleFrom = now;
    checkLimits(now);
}

void Console::sleep(int ms) {
    sync();
    const uint64_t until = host->nowMs() + static_cast<uint64_t>(std::max(ms, 0));
    for (uint64_t now = host->nowMs(); now < until; now = host->nowMs()) {
        pump(static_cast<int>(until - now));
    }
}

uint8_t Console::key() {
    if (keys.keys().empty()) {
        awaitingKey = true;
        idleFrom = host->nowMs();
    }
    while (keys.keys().empty()) {
        sync();
        int timeout = -1;
        if (keys.pending()) {
            uint64_t now = host->nowMs();
            timeout = keys.deadline() > now ? static_cast<int>(keys.deadline() - now) : 0;
        }
        pump(timeout);
    }
    awaitingKey = false;
    return keys.keys().take();
}

long Console::readRedirected(char* buf, size_t n) {
    awaitingKey = true;
    idleFrom = host->nowMs();
    for (;;) {
        sync();
        if (!held.empty()) {
            pump(0);  // keys taken in while output waited, as if typed now: Ctrl-C among them
            if (keys.keys().holdsInterrupt()) {
                sync();
                host->interrupt();
            }
        }
        const bool room = keys.keys().room() >= pc::KeyDecoder::kMaxKeysPerByte;
        const long got = host->readLineInput(buf, n, room, untilLimit(host->nowMs()));
        if (got != terminal::Host::kKeysWaiting) {
            awaitingKey = false;
            if (got > 0) idleFrom = host->nowMs();
            return got;
        }
        pump(0);
        if (keys.keys().holdsInterrupt()) {  // Ctrl-C typed while the input was awaited
            sync();
            host->interrupt();
        }
    }
}

void Console::out(const char* data, size_t n) {
    const bool paced = host->paced();
    size_t done = 0;
    while (done < n) {
        size_t len = std::min(kPaceSlice, n - done);
        size_t bytes = 0;
        for (size_t i = done; i < done + len; ++i) {
            if (data[i] == '\n') {  // standard output's text mode: "\n" goes out as CR LF
                ansi.feed('\r');
                if (tap) *tap += '\r';
                ++bytes;
            }
            ansi.feed(static_cast<uint8_t>(data[i]));
            if (tap) *tap += data[i];
            ++bytes;
        }
        done += len;
        if (paced) {
            // The PC drew standard output at a few tens of kilobytes a second: owe that time
            // and sleep it off (taking keys in) whenever enough is owed.
            paceDebtUs += bytes * 1000000 / kPaceBytesPerSecond;
            if (paceDebtUs >= kPaceSlackUs) {
                int ms = static_cast<int>(paceDebtUs / 1000);
                paceDebtUs -= static_cast<uint64_t>(ms) * 1000;
                sleep(ms);
            }
        }
        // Ctrl-C typed while output is written ends the program, as the system's break check
        // did.
        if (keys.keys().holdsInterrupt()) {
            sync();
            host->interrupt();
        }
    }
    sync();  // standard output is shown as it is written, a line at a time
}

Console& current() {
    if (!g_console) {
        // Without a host of the set-up's, the controlling terminal (tools and demos).
        std::unique_ptr<terminal::Host> host =
            setup().openHost ? setup().openHost() : terminal::openTerminal();
        if (!host) {
            std::fputs("no terminal to run on (needs a controlling terminal)\n", stderr);
            std::exit(EXIT_FAILURE);
        }
        g_console = new Console(std::move(host));
        registerExit();
    }
    return *g_console;
}

void configure(Setup s) {
    setup() = std::move(s);
    if (!g_console) return;
    // A host installed before the start (a test's): it draws and reads as the set-up says.
    g_console->renderer = terminal::Renderer(setup().profile, setup().smallViewMeant);
    g_console->keys.setCp437(setup().cp437Keys);
    g_console->keys.setEscThenKey(setup().escThenKey);
    g_console->input.setCtrlZEndsInput(setup().ctrlZEndsInput);
}

void useHost(std::unique_ptr<terminal::Host> host) {
    delete g_console;
    g_console = new Console(std::move(host));
    registerExit();
}

}  // namespace console

using console::current;

void textmode(int mode) {
    if (mode != console::kSmallFontMode) return;  // the only mode this console has
    pc::Screen& s = current().screen;
    // The current colour becomes the colour found at the cursor, without blink.
    uint8_t found = s.at(s.col(), s.row()).attr & console::kNoBlink;
    s.clear(pc::kDefaultAttr);
    s.textAttr = found;
}

void clrscr() {
    pc::Screen& s = current().screen;
    s.clear(s.textAttr);
}

void _setcursortype(int shape) {
    if (shape < 0 || shape > 2) return;
    current().screen.shape = static_cast<pc::CursorShape>(shape);
}

void textcolor(int color) {
    pc::Screen& s = current().screen;
    s.textAttr = static_cast<uint8_t>((s.textAttr & console::kBackgroundBits) |
                                      (color & console::kForegroundBlinkBits));
}

void gotoxy(int col, int row) {
    if (col < 1 || col > pc::kCols || row < 1 || row > pc::kRows) return;
    current().screen.moveTo(col - 1, row - 1);
}

int cprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = console::vformat(fmt, ap);
    va_end(ap);
    pc::Screen& s = current().screen;
    for (char b : text)
        console::direct(s, static_cast<uint8_t>(b));
    return static_cast<int>(text.size());
}

int putch(int c) {
    console::direct(current().screen, static_cast<uint8_t>(c));
    return static_cast<uint8_t>(c);
}

int getch() {
    return current().key();
}

void delay(unsigned ms) {
    current().sleep(static_cast<int>(ms));
}

int ansiprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = console::vformat(fmt, ap);
    va_end(ap);
    current().out(text.data(), text.size());
    return static_cast<int>(text.size());
}

char* linegets(char* buf, int n) {
    console::Console& c = current();
    if (c.host->lineInputFd() >= 0) {
        // Standard input is a file or a pipe: read as a text file, nothing echoed.
        if (!c.redirected)
            c.redirected.reset(pc::TextFile::reader(
                [&c](char* b, size_t len) { return c.readRedirected(b, len); }));
        return c.redirected->gets(buf, n) ? buf : nullptr;
    }
    while (!c.input.ready()) {
        if (c.input.feedKey(c.key()) == pc::LineInput::Result::Interrupted) {
            c.sync();
            c.host->interrupt();
        }
    }
    return c.input.take(buf, n) ? buf : nullptr;
}
