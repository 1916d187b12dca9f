// A door's telnet socket as the host: the line core (line.cpp: signals, the hand-over, a hang-up)
// on the descriptor the board passed, with the telnet protocol (telnet.h) between it and the
// console: the options negotiated at the start, the caller's terminal and size learnt before the
// first picture, the caller's bytes decoded, ours escaped. It never opens a terminal nor reads or
// writes standard input/output, and it chooses no output profile (the start does).
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line.h"
#include "telnet.h"

namespace terminal {

namespace {

// The longest wait at the start for the client's answers (ended early by the timing mark's
// answer), so that the first picture is drawn for the window and modes the client has.
constexpr int kSettleMs = 1000;
// Keys typed during that wait are kept for the first read; this many end the wait.
constexpr size_t kEarlyInputMax = 4096;
// A client that reports no window size and does not say where its far corner is, is taken to
// have a BBS terminal's 80x25 screen.
constexpr int kUnreportedCols = 80;
constexpr int kUnreportedRows = 25;
// The answer to AYT (are you there): evident to the caller, and no change to the picture.
constexpr char kBell = '\a';

// The questions asked of the caller's terminal before the first picture, each answered within
// kAnswerMs or taken as unanswered (an answer later than that is taken out of the keys for
// kLateMs more). At most kMaxTypes terminal types are asked for (RFC 1091's list, cycled).
constexpr int kAnswerMs = 1000;
constexpr int kLateMs = 5000;
constexpr size_t kMaxTypes = 8;
constexpr int kAwaitSliceMs = 10;
// The probe: autowrap off (as the renderer keeps it), home, one glyph of three UTF-8 bytes
// (U+2591, light shade: one column wide in every UTF-8 terminal, three glyphs where each byte is
// one), and the cursor position request (DSR 6); then the row is erased again. A UTF-8 terminal
// answers row 1, column 2.
constexpr std::string_view kProbe = "\x1b[?7l\x1b[H\xe2\x96\x91\x1b[6n";
constexpr std::string_view kProbeErased = "\x1b[H\x1b[K";
constexpr int kProbeColumnUtf8 = 2;
// Where the far corner is, asked in one write: home, the screen-size report many BBS clients
// answer (DSR 255, answered as a cursor position report of the far corner), the cursor's place
// (DSR 6: 1;1, which tells the answers apart), a move to a far place and the cursor's place
// again. A client that ignores a move past its screen, rather than stopping the cursor at its
// edge, is still at 1;1 then: its answer says nothing, and no size is taken from it.
constexpr std::string_view kCornerQuestion = "\x1b[H\x1b[255n\x1b[6n";
constexpr std::string_view kPlaceQuestion = "\x1b[6n";
// The far places: past any screen (a terminal stops the cursor at its last row and column); and
// after the request to grow, the corner of 80x50, where the cursor can be only if the screen grew.
constexpr std::string_view kPastTheCorner = "\x1b[999;999H";
constexpr std::string_view kGrownCorner = "\x1b[50;80H";
constexpr WindowSize kGrown{80, 50};
// The renderer's request to a small window to grow (XTWINOPS 8, render.cpp): a client that obeys
// it may say nothing of its new size, so where NAWS says nothing the corner is asked again.
constexpr std::string_view kGrowRequest = "\x1b[8;50;80t";
constexpr int kMaxReportDigits = 4;

// A cursor position report (CPR, ESC [ row ; col R) in data from `from` on: taken out of it, and
// its column and row; nothing when there is none.
std::optional<WindowSize> takeReport(std::string& data, size_t from) {
    for (size_t at = data.find("\x1b[", from); at != std::string::npos;
         at = data.find("\x1b[", at + 1)) {
        size_t i = at + 2;
        int n[2] = {0, 0};
        bool ok = true;
        for (int k = 0; k < 2 && ok; ++k) {
            const size_t start = i;
            while (i < data.size() && data[i] >= '0' && data[i] <= '9' &&
                   i - start < kMaxReportDigits)
                n[k] = n[k] * 10 + (data[i++] - '0');
            ok = i > start && i < data.size() && data[i] == (k == 0 ? ';' : 'R');
            ++i;
        }
        if (!ok) continue;
        data.erase(at, i - at);
        return WindowSize{n[1], n[0]};
    }
    return std::nullopt;
}

class TelnetHost : public LineHost {
  public:
    explicit TelnetHost(int fd) : LineHost(fd, false) {}

    bool read(std::string& out, int timeoutMs, size_t maxBytes) override;
    void write(std::string_view bytes) override;
    WindowSize size() override {
        settle();
        const WindowSize known = corner_.value_or(WindowSize{kUnreportedCols, kUnreportedRows});
        return WindowSize{naws_.cols > 0 ? naws_.cols : known.cols,
                          naws_.rows > 0 ? naws_.rows : known.rows};
    }
    bool takeRepaint() override {
        settle();
        return LineHost::takeRepaint();
    }
    // Standard input is never the caller's (Host's lineInputFd: none).

  protected:
    void received(const char* bytes, size_t n, std::string& out) override;
    std::string_view encoded(std::string_view bytes, std::string& scratch) override {
        scratch = telnet::escape(bytes, options_.binaryOut());
        return scratch;
    }

  private:
    void settle();
    void learnTerminal();
    CallerTerminal::Glyph probe();
    // Where the far corner is (kCornerQuestion, the move to far): the size the caller's answers
    // confirm, or nothing. exact: the move confirms only where the cursor is there.
    std::optional<WindowSize> askCorner(std::string_view far, bool exact);
    bool nawsSaysNothing() const { return naws_.cols <= 0 && naws_.rows <= 0; }
    // Reads the caller's bytes into early_ until ready() holds or ms pass; ready() at the end.
    template <class Ready>
    bool await(int ms, Ready ready);
    // The answer to the last cursor position request in data (late answers to earlier ones
    // skipped), taken out of it.
    std::optional<WindowSize> report(std::string& data, size_t from);
    void unanswered(int requests = 1);

    telnet::Decoder decoder_;
    telnet::Options options_;
    telnet::Naws naws_{};
    std::optional<WindowSize> corner_;  // the far corner's place, where the caller said it
    std::string early_;                 // keys that came while the line was set up
    bool opened_ = false;
    bool askingType_ = false;  // a TERMINAL-TYPE SEND waits for its answer
    std::optional<std::string> typeAnswer_;
    bool askedAfterGrow_ = false;
    int lateReports_ = 0;  // cursor position requests that went unanswered in time
    uint64_t lateUntil_ = 0;
};

// The line core's read returns for input only (an answer in the line's own bytes, a negotiation
// or a sub-negotiation, is none), so the wait is read in slices of kAwaitSliceMs.
template <class Ready>
bool TelnetHost::await(int ms, Ready ready) {
    const uint64_t until = nowMs() + static_cast<uint64_t>(ms);
    while (!gone_ && !ready() && early_.size() < kEarlyInputMax) {
        const uint64_t now = nowMs();
        if (now >= until) break;
        const int slice = static_cast<int>(std::min<uint64_t>(until - now, kAwaitSliceMs));
        if (!LineHost::read(early_, slice, kEarlyInputMax - early_.size())) break;
    }
    return ready();
}

std::optional<WindowSize> TelnetHost::report(std::string& data, size_t from) {
    if (lateReports_ > 0 && nowMs() >= lateUntil_) lateReports_ = 0;
    for (;;) {
        const std::optional<WindowSize> r = takeReport(data, from);
        if (!r || lateReports_ == 0) return r;
        --lateReports_;  // the answer to an earlier request
    }
}

void TelnetHost::unanswered(int requests) {
    lateReports_ += requests;
    lateUntil_ = nowMs() + kLateMs;
}

// Sends the opening requests and waits (bounded) for the answers; then learns the caller's
// terminal for the start, and where NAWS says nothing, the caller's size. Run when the console
// first asks anything of the line (before its first picture is made for the window), once the
// console is there to hand the line back should a signal come meanwhile.
void TelnetHost::settle() {
    if (opened_) return;
    opened_ = true;
    send(options_.open());
    await(kSettleMs, [&] { return options_.settled(); });
    if (learnt && !gone_) learnTerminal();
    if (nawsSaysNothing() && !gone_) corner_ = askCorner(kPastTheCorner, false);
}

// The caller's terminal types (RFC 1091: each request gives the next of its list; the list has
// ended when a name comes again), told to the start; where they say nothing, the probe's answer.
void TelnetHost::learnTerminal() {
    CallerTerminal t;
    for (size_t i = 0; i < kMaxTypes && options_.terminalType() && !gone_; ++i) {
        typeAnswer_.reset();
        askingType_ = true;
        send(telnet::askTerminalType());
        await(kAnswerMs, [&] { return typeAnswer_.has_value(); });
        askingType_ = false;
        if (!typeAnswer_ ||
            (!t.types.empty() && (*typeAnswer_ == t.types.back() || *typeAnswer_ == t.types[0])))
            break;
        t.types.push_back(*typeAnswer_);
    }
    if (learnt(t) || gone_) return;
    t.glyph = probe();
    learnt(t);
}

// How far the probe's glyph moved the cursor; the glyph rubbed out again.
CallerTerminal::Glyph TelnetHost::probe() {
    LineHost::write(kProbe);
    std::optional<WindowSize> at;
    await(kAnswerMs, [&] {
        if (!at) at = report(early_, 0);
        return at.has_value();
    });
    LineHost::write(kProbeErased);
    if (!at) {
        unanswered();
        return CallerTerminal::Glyph::NoAnswer;
    }
    return at->cols == kProbeColumnUtf8 && at->rows == 1 ? CallerTerminal::Glyph::OneColumn
                                                         : CallerTerminal::Glyph::Otherwise;
}

// The answers come in the order of the questions: the size report (from a client that gives
// one), 1;1 (the place after home), then the place after the move. The cursor is left there.
std::optional<WindowSize> TelnetHost::askCorner(std::string_view far, bool exact) {
    LineHost::write(std::string(kCornerQuestion) + std::string(far) + std::string(kPlaceQuestion));
    std::vector<WindowSize> answers;
    std::optional<size_t> home;  // which answer was 1;1
    await(kAnswerMs, [&] {
        while (const std::optional<WindowSize> r = report(early_, 0)) {
            if (!home && r->cols == 1 && r->rows == 1) home = answers.size();
            answers.push_back(*r);
        }
        return home && answers.size() > *home + 1;
    });
    const bool placed = home && answers.size() > *home + 1;
    if (!placed) unanswered(home ? 1 : 2);
    if (home == size_t{1} && answers[0].cols >= 1 && answers[0].rows >= 1) return answers[0];
    if (!placed) return std::nullopt;
    const WindowSize at = answers[*home + 1];
    if (exact) {
        if (at.cols == kGrown.cols && at.rows == kGrown.rows) return at;
    } else if (at.cols >= 1 && at.rows >= 1 && (at.cols != 1 || at.rows != 1)) {
        return at;  // stopped at the edge (a cursor still at home was not moved at all)
    }
    return std::nullopt;
}

bool TelnetHost::read(std::string& out, int timeoutMs, size_t maxBytes) {
    settle();
    if (lateReports_ > 0 && nowMs() < lateUntil_ && takeReport(early_, 0)) --lateReports_;
    if (!early_.empty() && maxBytes > 0) {
        const size_t n = std::min(maxBytes, early_.size());
        out.append(early_, 0, n);
        early_.erase(0, n);
        return true;
    }
    if (gone_) return false;
    const size_t from = out.size();
    const bool alive = LineHost::read(out, timeoutMs, maxBytes);
    // A late answer is no key (when it came whole in one read).
    if (lateReports_ > 0 && nowMs() < lateUntil_ && takeReport(out, from)) --lateReports_;
    return alive;
}

// Our bytes, escaped. Right after the renderer's request to grow, where NAWS says nothing, the
// corner is asked again, at 80x50's corner (the request opens a picture, before its first move;
// the picture puts the cursor where it wants it): a new size draws the picture again.
void TelnetHost::write(std::string_view bytes) {
    settle();
    const size_t grow =
        askedAfterGrow_ || !nawsSaysNothing() ? std::string_view::npos : bytes.find(kGrowRequest);
    if (grow == std::string_view::npos) {
        LineHost::write(bytes);
        return;
    }
    askedAfterGrow_ = true;
    const size_t end = grow + kGrowRequest.size();
    LineHost::write(bytes.substr(0, end));
    const WindowSize before = size();
    if (const std::optional<WindowSize> grown = askCorner(kGrownCorner, true)) corner_ = grown;
    LineHost::write(bytes.substr(end));
    // The picture was made for the size before: the console makes it again at once.
    const WindowSize after = size();
    if (after.cols != before.cols || after.rows != before.rows) requestRepaint();
}

void TelnetHost::received(const char* bytes, size_t n, std::string& out) {
    telnet::Decoded d;
    decoder_.feed(std::string_view(bytes, n), d);
    std::string reply;
    bool areYouThere = false;
    bool sized = false;
    for (const telnet::Event& e : d.events) {
        switch (e.kind) {
            case telnet::Event::Kind::Data:
                out += e.bytes;
                break;
            case telnet::Event::Kind::Negotiation:
                reply += options_.receive(telnet::Negotiation{e.code, e.option});
                break;
            case telnet::Event::Kind::Command:
                areYouThere = areYouThere || e.code == telnet::kAyt;
                break;
            case telnet::Event::Kind::Subnegotiation:
                if (const std::optional<telnet::Naws> size = telnet::nawsOf(e)) {
                    naws_ = *size;
                    sized = true;
                } else if (askingType_ && !typeAnswer_) {
                    typeAnswer_ = telnet::terminalTypeOf(e);  // none read: a name that is none
                }
                break;
        }
    }
    if (sized) {
        options_.sizeReported();
        requestRepaint();  // as a SIGWINCH does, even for the same size
    }
    if (areYouThere) reply += kBell;
    if (!reply.empty()) send(reply);
}

}  // namespace

std::unique_ptr<Host> openTelnet(int fd) {
    return std::make_unique<TelnetHost>(fd);
}

}  // namespace terminal
