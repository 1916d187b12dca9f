// Replays a screen file on the console the way the program plays it and judges what it leaves:
// every read goes through pc::TextFile and every line through the console's standard output.
// It never writes to the screen file and never decides a position by counting bytes itself.
#include "ovrplay.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "conio.h"
#include "cp437.h"
#include "host.h"
#include "ovrfile.h"
#include "ovrlayout.h"
#include "textfile.h"

namespace ovr {

namespace {

// The glyph that stands for what the program and the applicant write on a picture between its
// showings (its hint and answer lines, typed answers, the questions): the redisplay must wipe it.
constexpr char kMark = 'x';

// How far past a showing's last read the check looks for more of its picture.
constexpr long kLookahead = 4000;

// The program's playback buffer is program-wide: a read that delivers nothing leaves the line
// before it, which is then written again. Its size, as the program declares it.
constexpr int kLineBuffer = 200;

// The screen file as a text-mode stream, once it has passed as an input of the tools (a regular
// file of bounded size, ovrfile.h). Throws Error when it cannot be opened.
class Stream {
  public:
    explicit Stream(const std::string& path) {
        ::close(openInput(path));
        f_ = pc::TextFile::open(path.c_str(), "r");
        if (!f_) throw Error(path + ": " + std::strerror(errno));
    }
    ~Stream() { pc::TextFile::close(f_); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    pc::TextFile* operator->() const { return f_; }

  private:
    pc::TextFile* f_ = nullptr;
};

// The screen file as the program holds it open: one stream, one line buffer.
class Reader {
  public:
    explicit Reader(const std::string& path) : f_(path) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // One showing as playScreen plays it, from where `s` says: the introduction and redisplays
    // seek from the start, first showings from where the stream stands (the artist's not at all).
    Played play(const Showing& s, long leadReads, bool draw) {
        if (!s.relative)
            f_->seek(s.from, SEEK_SET);
        else if (s.from != kIntroEnd)
            f_->seek(s.from - kIntroEnd, SEEK_CUR);
        Played p;
        p.what = s.what;
        p.start = f_->tell();
        const uint64_t scrolls = console::current().screen.scrolls();
        for (long i = 0; i < s.reads; ++i) {
            if (i == leadReads && leadReads > 0) p.leadEnd = f_->tell();
            if (!f_->gets(line_, kReadLimit)) ++p.empty;
            if (draw) ansiprintf("%s", line_);
        }
        p.reads = s.reads;
        p.end = f_->tell();
        p.scrolls = static_cast<long>(console::current().screen.scrolls() - scrolls);
        return p;
    }

  private:
    Stream f_;
    char line_[kLineBuffer] = "";
};

// Throwaway reads of a showing: those that come before its picture proper.
long leadOf(const SlotPlace& pl, const Showing& s) {
    return s.from == pl.leadFrom ? pl.leadReads : 0;
}

// What the program writes at the menu before the form's first showing: its hint and answer lines
// and the key's echo.
void menuWrites() {
    for (const Spot& sp : menuSpots()) {
        gotoxy(sp.col, sp.row);
        textcolor(7);
        cprintf("%s", std::string(static_cast<size_t>(sp.width), kMark).c_str());
    }
}

// What the form and the applicant write before a redisplay: an answer in every place, echoed in
// the standard-output colour, and the questions.
void formWrites(Slot slot) {
    for (const Spot& sp : formSpots(artistLayout(slot))) {
        gotoxy(sp.col, sp.row);
        for (int i = 0; i < sp.width; ++i)
            console::current().ansi.putGlyph(kMark);
    }
}

ScreenState stateOf(const pc::Screen& s, const pc::AnsiDriver& d) {
    return {s.cells(), s.ansiAttr, d.lineWrap(), d.inSequence()};
}

bool looksBlank(const pc::Cell& k) {
    return (k.ch == ' ' || k.ch == 0 || k.ch == 0xFF) && (k.attr & 0x70) == 0;
}

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02Xh", v & 0xFF);
    return b;
}

std::string at(int col, int row) {
    char b[32];
    std::snprintf(b, sizeof b, "(%d,%d)", col, row);
    return b;
}

// Where a position stands against where it must: "3 bytes after 115750".
std::string offBy(long is, long want) {
    return counted(is > want ? is - want : want - is, "byte") +
           (is > want ? " after " : " before ") + std::to_string(want);
}

// "the data runs out: 3 of its 477 reads deliver nothing"
std::string runsOut(const Played& p) {
    return "the data runs out: " + std::to_string(p.empty) + " of its " + counted(p.reads, "read") +
           (p.empty == 1 ? " delivers" : " deliver") + " nothing";
}

void checkSpots(const ScreenState& st, const std::vector<Spot>& spots,
                std::vector<std::string>& out) {
    for (const Spot& sp : spots) {
        int drawn = 0, first = 0;
        for (int c = sp.col; c < sp.col + sp.width; ++c) {
            const pc::Cell& k = st.cells[(sp.row - 1) * pc::kCols + (c - 1)];
            if (!looksBlank(k) && drawn++ == 0) first = c;
        }
        if (drawn > 0)
            out.push_back(std::string(sp.what) + " " + at(sp.col, sp.row) + ", " +
                          counted(sp.width, "cell") + ": " + counted(drawn, "cell") +
                          " drawn over, the first at column " + std::to_string(first));
    }
}

// Reads on from `pos` (up to `limit`, the next picture's room, or the end) on a scratch console
// that starts as the real one stands, and returns how many reads more the picture needs: the last
// of them that changes the screen or the driver's state. A line of nothing but spaces ends the
// look (the layout's gaps, which no showing plays).
long readsOver(const std::string& path, long pos, long limit) {
    console::Console scratch(std::make_unique<terminal::ScriptedHost>());
    scratch.screen = console::current().screen;
    if (!console::current().ansi.lineWrap()) scratch.ansi.write("\x1b[7l", 4);
    Stream g(path);
    g->seek(pos, SEEK_SET);
    char buf[kLineBuffer];
    long last = 0;
    for (long i = 1; i <= kLookahead; ++i) {
        if (limit >= 0 && g->tell() >= limit) break;
        if (!g->gets(buf, kReadLimit)) break;
        size_t n = std::strlen(buf);
        if (n > 0 && std::strspn(buf, " \n") == n && buf[0] == ' ') break;
        ScreenState before = stateOf(scratch.screen, scratch.ansi);
        scratch.out(buf, n);
        if (!(stateOf(scratch.screen, scratch.ansi) == before)) last = i;
    }
    return last;
}

// What is off in one played showing of a form, judged against the table.
void judgeShowing(const std::string& path, const SlotPlace& pl, const Played& p,
                  std::vector<std::string>& out) {
    const std::string who = std::string(p.what) + ": ";
    long reached = p.leadEnd >= 0 ? p.leadEnd : p.start;
    if (reached != pl.start) {
        if (p.leadEnd >= 0)
            out.push_back(who + "its throwaway reads from " + std::to_string(p.start) + " end at " +
                          std::to_string(p.leadEnd) + ", " + offBy(p.leadEnd, pl.start) +
                          " (where the picture must start)");
        else
            out.push_back(who + "starts at " + std::to_string(p.start) + ", " +
                          offBy(p.start, pl.start) + " (where the picture must start)");
    }
    if (p.empty > 0) out.push_back(who + runsOut(p) + " (the last line is written again)");
    if (pl.roomEnd >= 0 && p.end > pl.roomEnd)
        out.push_back(who + "its reads end at " + std::to_string(p.end) + ", " +
                      counted(p.end - pl.roomEnd, "byte") + " into the next picture's room (from " +
                      std::to_string(pl.roomEnd) + ")");
    else if (long over = readsOver(path, p.end, pl.roomEnd); over > 0)
        out.push_back(who + counted(over, "read") + " over: the picture goes on after its " +
                      counted(p.reads, "read"));
}

void judgeState(const ScreenState& st, const Played& p, std::vector<std::string>& out,
                bool forEcho) {
    const std::string who = std::string(p.what) + ": ";
    if (p.scrolls > 0)
        out.push_back(
            who + "scrolls the screen " +
            (p.scrolls == 1 ? std::string("once") : std::to_string(p.scrolls) + " times") +
            " (a line end on the last row, or its last cell written)");
    if (st.inSequence) out.push_back(who + "leaves the driver inside an escape sequence");
    if (forEcho && (st.ansiAttr & 0x70) != 0)
        out.push_back(who + "leaves standard output in " + hex2(st.ansiAttr) +
                      ": answers would echo on a coloured background");
    if (forEcho && (st.ansiAttr & 0x7F) == 0)
        out.push_back(who + "leaves standard output black on black: answers would not show");
}

void compareShowings(const ScreenState& a, const ScreenState& b, std::vector<std::string>& out) {
    int differ = 0, first = -1;
    for (size_t i = 0; i < a.cells.size(); ++i) {
        if (!(a.cells[i] == b.cells[i]) && differ++ == 0) first = static_cast<int>(i);
    }
    if (differ > 0)
        out.push_back("redisplay: " + counted(differ, "cell") +
                      " differ from the first showing, the first at " +
                      at(first % pc::kCols + 1, first / pc::kCols + 1));
    if (a.ansiAttr != b.ansiAttr)
        out.push_back("redisplay: leaves standard output in " + hex2(b.ansiAttr) +
                      ", the first showing in " + hex2(a.ansiAttr));
    if (a.wrap != b.wrap)
        out.push_back(std::string("redisplay: leaves the line wrap ") + (b.wrap ? "on" : "off") +
                      ", the first showing " + (a.wrap ? "on" : "off"));
}

void freshConsole() {
    console::useHost(std::make_unique<terminal::ScriptedHost>());
}

}  // namespace

const char* const kTargetNames =
    "intro, artist, coder, distro, courier, or artist-redisplay, coder-redisplay, ...";

bool parseTarget(std::string_view name, Target* out) {
    constexpr std::string_view kAgain = "-redisplay";
    Target t;
    if (name.size() > kAgain.size() && name.substr(name.size() - kAgain.size()) == kAgain) {
        t.redisplay = true;
        name.remove_suffix(kAgain.size());
    }
    if (!slotByName(name, &t.slot)) return false;
    if (t.redisplay && t.slot == Slot::Intro) return false;
    *out = t;
    return true;
}

std::string targetName(Target t) {
    return std::string(place(t.slot).name) + (t.redisplay ? "-redisplay" : "");
}

ScreenState consoleState() {
    return stateOf(console::current().screen, console::current().ansi);
}

std::vector<Played> replay(const std::string& path, Target t, Before before) {
    Reader r(path);
    const bool drawAll = before == Before::Draw;
    std::vector<Played> out;
    const SlotPlace& intro = place(Slot::Intro);
    _setcursortype(0);
    out.push_back(r.play(intro.showings[0], 0, drawAll || t.slot == Slot::Intro));
    if (t.slot == Slot::Intro) return out;
    const SlotPlace& pl = place(t.slot);
    if (drawAll) menuWrites();
    const Showing& first = pl.showings[0];
    out.push_back(r.play(first, leadOf(pl, first), drawAll || !t.redisplay));
    if (!t.redisplay) return out;
    if (drawAll) formWrites(t.slot);
    const Showing& again = pl.showings[1];
    out.push_back(r.play(again, leadOf(pl, again), true));
    return out;
}

std::string loadArt(std::string_view raw) {
    return loadSource(raw, "art", true);
}

void playArt(std::string_view art) {
    size_t at = 0;
    while (at < art.size()) {
        size_t nl = art.find('\n', at);
        size_t end = nl == std::string_view::npos ? art.size() : nl + 1;
        console::current().out(art.data() + at, end - at);
        at = end;
    }
}

bool CheckReport::ok() const {
    for (const CheckRow& r : rows)
        if (!r.problems.empty()) return false;
    return true;
}

CheckReport check(const std::string& path) {
    CheckReport rep;
    {
        // The introduction: it must end at its exact byte, in the menu with its places free.
        freshConsole();
        Reader r(path);
        const SlotPlace& pl = place(Slot::Intro);
        CheckRow row{Slot::Intro, {r.play(pl.showings[0], 0, true)}, {}};
        const Played& p = row.showings[0];
        if (p.end != kIntroEnd)
            row.problems.push_back(std::string(p.what) + ": ends at " + std::to_string(p.end) +
                                   ", " + offBy(p.end, kIntroEnd) +
                                   " (where the artist form must start)");
        if (p.empty > 0) row.problems.push_back(std::string(p.what) + ": " + runsOut(p));
        ScreenState st = consoleState();
        judgeState(st, p, row.problems, false);
        checkSpots(st, menuSpots(), row.problems);
        rep.rows.push_back(row);
    }
    for (Slot s : {Slot::Artist, Slot::Coder, Slot::Distro, Slot::Courier}) {
        freshConsole();
        Reader r(path);
        const SlotPlace& pl = place(s);
        CheckRow row{s, {}, {}};
        _setcursortype(0);
        r.play(place(Slot::Intro).showings[0], 0, true);
        menuWrites();
        const Showing& first = pl.showings[0];
        row.showings.push_back(r.play(first, leadOf(pl, first), true));
        ScreenState a = consoleState();
        judgeShowing(path, pl, row.showings.back(), row.problems);
        judgeState(a, row.showings.back(), row.problems, true);
        checkSpots(a, formSpots(artistLayout(s)), row.problems);
        formWrites(s);
        const Showing& again = pl.showings[1];
        row.showings.push_back(r.play(again, leadOf(pl, again), true));
        ScreenState b = consoleState();
        judgeShowing(path, pl, row.showings.back(), row.problems);
        judgeState(b, row.showings.back(), row.problems, true);
        compareShowings(a, b, row.problems);
        rep.rows.push_back(row);
    }
    return rep;
}

std::string formatReport(const CheckReport& r) {
    std::string s;
    char buf[200];
    std::snprintf(buf, sizeof buf, "%-8s %9s %8s %6s  %9s %8s %6s  %s\n", "picture", "start", "end",
                  "reads", "again at", "end", "reads", "result");
    s += buf;
    for (const CheckRow& row : r.rows) {
        const Played& a = row.showings[0];
        std::snprintf(buf, sizeof buf, "%-8s %9ld %8ld %6ld  ", place(row.slot).name, a.start,
                      a.end, a.reads);
        s += buf;
        if (row.showings.size() > 1) {
            const Played& b = row.showings[1];
            std::snprintf(buf, sizeof buf, "%9ld %8ld %6ld  ", b.start, b.end, b.reads);
        } else {
            std::snprintf(buf, sizeof buf, "%9s %8s %6s  ", "", "", "");
        }
        s += buf;
        s += row.problems.empty() ? "ok"
                                  : counted(static_cast<long>(row.problems.size()), "problem");
        s += "\n";
        for (const std::string& p : row.problems)
            s += "    " + p + "\n";
    }
    return s;
}

std::string vgaMemory(const ScreenState& s) {
    std::string out;
    out.reserve(s.cells.size() * 2);
    for (const pc::Cell& k : s.cells) {
        out += static_cast<char>(k.ch);
        out += static_cast<char>(k.attr);
    }
    return out;
}

std::string utf8Text(const ScreenState& s) {
    std::string out;
    for (int r = 0; r < pc::kRows; ++r) {
        for (int c = 0; c < pc::kCols; ++c) {
            char u[4];
            int n = pc::encodeUtf8(pc::glyphFor(s.cells[r * pc::kCols + c].ch), u);
            out.append(u, static_cast<size_t>(n));
        }
        out += '\n';
    }
    return out;
}

}  // namespace ovr
