// End-to-end harness: a program on a pseudo-terminal, its output read through libvterm or a small
// ANSI-BBS reader of its own, and the checker of host streams. Test code only: it must never be
// linked into the program it drives.
#include "pty_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "child.h"
#include "console_stream.h"
#include "cp437.h"
#include "hoststream.h"

namespace e2e {

namespace {

// The VGA palette and the PC's colour order against ANSI's: the host-stream checker's own tables
// (fuzz/hoststream.h), written apart from the renderer's so that the oracle does not share them.
using hoststream::kAnsiToPc;
using hoststream::kBright;  // the second eight colours are the bright ones
using hoststream::kPalette;

int paletteIndex(int r, int g, int b) {
    for (int i = 0; i < 16; ++i)
        if (kPalette[i][0] == r && kPalette[i][1] == g && kPalette[i][2] == b) return i;
    return -1;
}

// How far an entry of xterm's 256-colour table may lie from the VGA colour it stands for, in each
// of red, green and blue: the cube's levels (0, 95, 135, 175, 215, 255) and the grey ramp come
// within 10 of the VGA's 0, 85, 170 and 255; VGA colours differ by 85 or more.
constexpr int kXtermNear = 10;

// The red, green and blue of an entry 16-255 of xterm's 256-colour table: the 6x6x6 cube of levels
// 0, 95, 135, 175, 215, 255, then the grey ramp 8, 18, ... 238.
void xtermRgb(int n, int rgb[3]) {
    constexpr int kCube = 16, kGreys = 232;
    if (n >= kGreys) {
        rgb[0] = rgb[1] = rgb[2] = 8 + 10 * (n - kGreys);
        return;
    }
    const int c = n - kCube;
    const int levels[3] = {c / 36, c / 6 % 6, c % 6};
    for (int k = 0; k < 3; ++k)
        rgb[k] = levels[k] == 0 ? 0 : 55 + 40 * levels[k];
}

int nearPaletteIndex(int r, int g, int b) {
    for (int i = 0; i < 16; ++i)
        if (std::abs(kPalette[i][0] - r) <= kXtermNear &&
            std::abs(kPalette[i][1] - g) <= kXtermNear &&
            std::abs(kPalette[i][2] - b) <= kXtermNear)
            return i;
    return -1;
}

// Unicode -> CP437 over the whole table, the control-byte glyphs included.
const std::map<char32_t, int>& reverseGlyphs() {
    static const std::map<char32_t, int> m = [] {
        std::map<char32_t, int> r;
        for (int b = 255; b >= 0; --b)
            r[pc::glyphFor(static_cast<uint8_t>(b))] = b;
        r[U' '] = ' ';
        r[0] = ' ';
        return r;
    }();
    return m;
}

// The child's environment: ours, with the terminal variables of a terminal like libvterm
// (whatever the tests were started from), then the run's own settings.
std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& extra) {
    std::vector<std::pair<std::string, std::optional<std::string>>> set = {
        {"TERM", "xterm-256color"},
        {"COLORTERM", "truecolor"},
        {"ULVO_OUTPUT", std::nullopt},
        // A session started by a test came by no ssh and no web bridge, whatever ran the tests.
        {"SSH_CONNECTION", std::nullopt},
        {"ULVO_WEB_VISITOR", std::nullopt},
        {"ULVO_SMALL_VIEW", std::nullopt}};
    set.insert(set.end(), extra.begin(), extra.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view var = *e;
        const std::string_view name = var.substr(0, var.find('='));
        bool replaced = false;
        for (const auto& [n, v] : set)
            replaced = replaced || n == name;
        if (!replaced) env.emplace_back(var);
    }
    for (const auto& var : set) {
        const std::string prefix = var.first + "=";
        std::erase_if(env, [&prefix](const std::string& e) { return e.rfind(prefix, 0) == 0; });
        if (var.second) env.push_back(prefix + *var.second);
    }
    return env;
}

void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// A BBS client's screen as CTerm's documentation describes it (SyncTERM's terminal): raw CP437
// bytes, one a cell; writing the last column wraps at once (unless CSI ? 7 l); LF scrolls at the
// bottom; CSI 2 J clears and homes; SGR 0 is light grey on black, 1 bright, 5 blink. Written for
// the tests from that description, not from the program's own ANSI driver.
class BbsScreen {
  public:
    struct Cell {
        uint8_t ch = ' ';
        int fg = 7, bg = 0;
        bool blink = false;
    };

    BbsScreen(int cols, int rows) { resize(cols, rows); }

    void resize(int cols, int rows) {  // what fits stays, as a client keeps it
        std::vector<Cell> cells(static_cast<size_t>(cols * rows));
        for (int r = 0; r < std::min(rows, rows_); ++r)
            for (int c = 0; c < std::min(cols, cols_); ++c)
                cells[static_cast<size_t>(r * cols + c)] = at(c, r);
        cells_ = std::move(cells);
        cols_ = cols;
        rows_ = rows;
        col_ = std::min(col_, cols_ - 1);
        row_ = std::min(row_, rows_ - 1);
        top_ = 0;
        bottom_ = rows_ - 1;
    }

    void feed(std::string_view bytes) {
        for (char c : bytes)
            byte(static_cast<uint8_t>(c));
    }

    const Cell& at(int col, int row) const {
        return cells_[static_cast<size_t>(row * cols_ + col)];
    }
    int col() const { return col_; }
    int row() const { return row_; }
    bool cursorVisible() const { return cursorVisible_; }
    int cursorShape() const { return shape_; }
    int bells() const { return bells_; }
    int scrolledOff() const { return scrolledOff_; }

    // A cursor position past the screen's last row or column (CUP) is clamped to it, as CTerm
    // does; false: the move is ignored, as some BBS clients do.
    bool clampsMoves = true;

  private:
    enum class State { Ground, Escape, Csi };

    void byte(uint8_t b) {
        switch (state_) {
            case State::Ground:
                return ground(b);
            case State::Escape:
                // ESC [ opens a control sequence; CTerm drops an ESC before anything else.
                if (b == '[') {
                    state_ = State::Csi;
                    seq_.clear();
                    return;
                }
                state_ = State::Ground;
                return ground(b);
            case State::Csi:
                if (b >= 0x20 && b <= 0x3F) {
                    seq_ += static_cast<char>(b);
                } else if (b >= 0x40 && b <= 0x7E) {
                    state_ = State::Ground;
                    sequence(static_cast<char>(b));
                } else {
                    state_ = State::Ground;  // not a sequence: shown as it came
                    ground(b);
                }
                return;
        }
    }

    void ground(uint8_t b) {
        switch (b) {
            case 0x00:  // NUL: nothing outside doorway mode
                return;
            case 0x07:
                ++bells_;
                return;
            case 0x08:
                if (col_ > 0) --col_;
                return;
            case 0x09:
                col_ = std::min((col_ / 8 + 1) * 8, cols_ - 1);
                return;
            case 0x0A:
                lineFeed();
                return;
            case 0x0D:
                col_ = 0;
                return;
            case 0x1B:
                state_ = State::Escape;
                return;
            default:
                break;
        }
        Cell& c = cells_[static_cast<size_t>(row_ * cols_ + col_)];
        c = Cell{b, colour_ + (bold_ ? kBright : 0), bg_, blink_};
        if (col_ < cols_ - 1) {
            ++col_;
        } else if (autowrap_) {  // at once, not on the next character
            col_ = 0;
            lineFeed();
        }
    }

    void lineFeed() {
        if (row_ != bottom_) {
            row_ = std::min(row_ + 1, rows_ - 1);
            return;
        }
        if (top_ == 0) ++scrolledOff_;
        for (int r = top_; r < bottom_; ++r)
            for (int c = 0; c < cols_; ++c)
                cells_[static_cast<size_t>(r * cols_ + c)] =
                    cells_[static_cast<size_t>((r + 1) * cols_ + c)];
        erase(bottom_, 0, cols_);
    }

    void erase(int row, int from, int to) {
        for (int c = from; c < to; ++c)
            cells_[static_cast<size_t>(row * cols_ + c)] = Cell{' ', 7, bg_, false};
    }

    std::vector<int> params(std::string_view body) const {
        std::vector<int> p;
        int v = 0;
        bool any = false;
        for (char c : body) {
            if (c >= '0' && c <= '9') {
                v = v * 10 + (c - '0');
                any = true;
            } else if (c == ';') {
                p.push_back(any ? v : 0);
                v = 0;
                any = false;
            }
        }
        p.push_back(any ? v : 0);
        return p;
    }

    void sequence(char final) {
        const bool priv = !seq_.empty() && seq_[0] == '?';
        const std::string body = priv ? seq_.substr(1) : seq_;
        const bool spaced = !body.empty() && body.back() == ' ';
        const std::vector<int> p = params(body);
        const int n = p[0] == 0 ? 1 : p[0];
        if (spaced) {
            if (final == 'q') shape_ = p[0] <= 2 ? 1 : 2;  // blinking/steady block, underline
            return;
        }
        switch (final) {
            case 'H':
            case 'f':
                if (!clampsMoves && (p[0] > rows_ || (p.size() > 1 && p[1] > cols_)))
                    break;  // a place off the screen: the cursor stays where it was
                row_ = std::clamp((p[0] == 0 ? 1 : p[0]) - 1, 0, rows_ - 1);
                col_ = std::clamp((p.size() > 1 && p[1] != 0 ? p[1] : 1) - 1, 0, cols_ - 1);
                break;
            case 'A':
                row_ = std::max(row_ - n, 0);
                break;
            case 'B':
                row_ = std::min(row_ + n, rows_ - 1);
                break;
            case 'C':
                col_ = std::min(col_ + n, cols_ - 1);
                break;
            case 'D':
                col_ = std::max(col_ - n, 0);
                break;
            case 'J':
                if (p[0] == 2) {
                    for (int r = 0; r < rows_; ++r)
                        erase(r, 0, cols_);
                    row_ = col_ = 0;  // CTerm homes the cursor, as BBS programs expect
                } else if (p[0] == 0) {
                    erase(row_, col_, cols_);
                    for (int r = row_ + 1; r < rows_; ++r)
                        erase(r, 0, cols_);
                }
                break;
            case 'K':
                if (p[0] == 0) erase(row_, col_, cols_);
                if (p[0] == 1) erase(row_, 0, col_ + 1);
                if (p[0] == 2) erase(row_, 0, cols_);
                break;
            case 'm':
                for (int v : p)
                    sgr(v);
                break;
            case 'h':
            case 'l':
                if (priv && p[0] == 7) autowrap_ = final == 'h';
                if (priv && p[0] == 25) cursorVisible_ = final == 'h';
                break;
            case 'r':
                top_ = std::clamp((p[0] == 0 ? 1 : p[0]) - 1, 0, rows_ - 1);
                bottom_ =
                    std::clamp((p.size() > 1 && p[1] != 0 ? p[1] : rows_) - 1, top_, rows_ - 1);
                row_ = col_ = 0;
                break;
            case 's':
                savedCol_ = col_, savedRow_ = row_;
                break;
            case 'u':
                col_ = savedCol_, row_ = savedRow_;
                break;
            default:  // CTerm drops what it does not handle
                break;
        }
    }

    void sgr(int v) {
        if (v == 0) colour_ = 7, bg_ = 0, bold_ = false, blink_ = false;
        if (v == 1) bold_ = true;
        if (v == 2 || v == 22) bold_ = false;
        if (v == 5 || v == 6) blink_ = true;
        if (v == 25) blink_ = false;
        if (v >= 30 && v <= 37) colour_ = kAnsiToPc[v - 30];
        if (v == 39) colour_ = 7;
        if (v >= 40 && v <= 47) bg_ = kAnsiToPc[v - 40];
        if (v == 49) bg_ = 0;
        if (v >= 90 && v <= 97) colour_ = kAnsiToPc[v - 90], bold_ = true;
    }

    int cols_ = 0, rows_ = 0;
    std::vector<Cell> cells_;
    int col_ = 0, row_ = 0, savedCol_ = 0, savedRow_ = 0;
    int top_ = 0, bottom_ = 0;
    int colour_ = 7, bg_ = 0;
    bool bold_ = false, blink_ = false, autowrap_ = true, cursorVisible_ = true;
    int shape_ = 2;  // the PC's underline until told otherwise
    int bells_ = 0, scrolledOff_ = 0;
    State state_ = State::Ground;
    std::string seq_;
};

struct TerminalCallbacks {
    static int settermprop(VTermProp prop, VTermValue* val, void* user) {
        auto* t = static_cast<Terminal*>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) t->cursorVisible_ = val->boolean != 0;
        if (prop == VTERM_PROP_CURSORSHAPE) t->cursorShape_ = val->number;
        if (prop == VTERM_PROP_TITLE && val->string) t->title_ = val->string;
        return 1;
    }
    static int bell(void* user) {
        ++static_cast<Terminal*>(user)->bells_;
        return 1;
    }
    static int pushline(int, const VTermScreenCell*, void* user) {
        ++static_cast<Terminal*>(user)->scrolledOff_;
        return 1;
    }
    static void output(const char* s, size_t len, void* user) {
        static_cast<Terminal*>(user)->answers_.append(s, len);
    }
};

namespace {
const VTermScreenCallbacks kScreenCallbacks = {
    nullptr,  // damage
    nullptr,  // moverect
    nullptr,  // movecursor
    TerminalCallbacks::settermprop,
    TerminalCallbacks::bell,
    nullptr,  // resize
    TerminalCallbacks::pushline,
    nullptr,  // popline
};
}  // namespace

Terminal::Terminal(int cols, int rows, Reading reading) : cols_(cols), rows_(rows) {
    if (reading == Reading::Cp437) bbs_ = std::make_unique<BbsScreen>(cols, rows);
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_set_callbacks(screen_, &kScreenCallbacks, this);
    vterm_output_set_callback(vt_, TerminalCallbacks::output, this);
    vterm_screen_reset(screen_, 1);
}

Terminal::~Terminal() {
    vterm_free(vt_);
}

void Terminal::feed(std::string_view bytes) {
    if (bbs_) return bbs_->feed(bytes);
    // libvterm (0.1) decodes a UTF-8 character that comes in two writes wrongly, and where a pty
    // read ends is chance: it is handed whole characters, the start of the last one held back
    // until its rest comes.
    std::string whole = partial_ + std::string(bytes);
    partial_.clear();
    size_t lead = whole.size();
    for (size_t back = 1; back <= 3 && back <= whole.size(); ++back) {
        const auto b = static_cast<uint8_t>(whole[whole.size() - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
        const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (len > back) lead = whole.size() - back;
        break;
    }
    partial_ = whole.substr(lead);
    vterm_input_write(vt_, whole.data(), lead);
    vterm_screen_flush_damage(screen_);
}

void Terminal::ignoreMovesOffTheScreen() {
    if (bbs_) bbs_->clampsMoves = false;
}

void Terminal::resize(int cols, int rows) {
    cols_ = cols;
    rows_ = rows;
    if (bbs_) bbs_->resize(cols, rows);
    vterm_set_size(vt_, rows, cols);
}

namespace {
VTermScreenCell cellAt(VTermScreen* s, int col, int row) {
    VTermScreenCell cell{};
    VTermPos pos{row, col};
    vterm_screen_get_cell(s, pos, &cell);
    return cell;
}

int colourIndex(VTermScreen* s, VTermColor c, bool isFg) {
    if (isFg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        const int idx = c.indexed.idx;
        if (idx < 2 * kBright) return kAnsiToPc[idx % kBright] + (idx >= kBright ? kBright : 0);
        // xterm's table, worked out here: libvterm 0.1 holds an older cube (steps of 51).
        int rgb[3];
        xtermRgb(idx, rgb);
        return nearPaletteIndex(rgb[0], rgb[1], rgb[2]);
    }
    vterm_screen_convert_color_to_rgb(s, &c);
    return paletteIndex(c.rgb.red, c.rgb.green, c.rgb.blue);
}
}  // namespace

int Terminal::glyph(int col, int row) const {
    if (bbs_) return bbs_->at(col, row).ch;
    VTermScreenCell cell = cellAt(screen_, col, row);
    if (cell.chars[1] != 0) return -1;  // combining characters: not ours
    auto it = reverseGlyphs().find(cell.chars[0]);
    return it == reverseGlyphs().end() ? -1 : it->second;
}

int Terminal::fg(int col, int row) const {
    if (bbs_) return bbs_->at(col, row).fg;
    return colourIndex(screen_, cellAt(screen_, col, row).fg, true);
}

int Terminal::bg(int col, int row) const {
    if (bbs_) return bbs_->at(col, row).bg;
    return colourIndex(screen_, cellAt(screen_, col, row).bg, false);
}

bool Terminal::blink(int col, int row) const {
    if (bbs_) return bbs_->at(col, row).blink;
    return cellAt(screen_, col, row).attrs.blink != 0;
}

std::string Terminal::rowText(int row) const {
    std::string s;
    for (int c = 0; c < cols_; ++c) {
        int g = glyph(c, row);
        s += g < 0 ? '?' : static_cast<char>(g);
    }
    return s;
}

bool Terminal::contains(std::string_view cp437) const {
    for (int r = 0; r < rows_; ++r)
        if (rowText(r).find(cp437) != std::string::npos) return true;
    return false;
}

bool Terminal::cursorVisible() const {
    return bbs_ ? bbs_->cursorVisible() : cursorVisible_;
}

int Terminal::cursorShape() const {
    return bbs_ ? bbs_->cursorShape() : cursorShape_;
}

int Terminal::bells() const {
    return bbs_ ? bbs_->bells() : bells_;
}

int Terminal::linesScrolledOff() const {
    return bbs_ ? bbs_->scrolledOff() : scrolledOff_;
}

int Terminal::cursorCol() const {
    if (bbs_) return bbs_->col();
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col;
}

int Terminal::cursorRow() const {
    if (bbs_) return bbs_->row();
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row;
}

PtyRun::PtyRun(const RunOptions& o) : term(o.cols, o.rows, o.reading) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) fail("grantpt");
    const std::string slaveName = ptsname(master_);
    slave_ = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) fail("open slave");
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(o.cols);
    ws.ws_row = static_cast<unsigned short>(o.rows);
    ioctl(master_, TIOCSWINSZ, &ws);

    // A shell's usual cooked mode, so that what the program leaves behind can be compared.
    termios t{};
    tcgetattr(slave_, &t);
    t.c_iflag = ICRNL | IXON | BRKINT | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ECHO | ECHOE | ECHOK | ICANON | ISIG | IEXTEN | ECHOCTL | ECHOKE;
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS8 | CREAD;
    tcsetattr(slave_, TCSANOW, &t);
    tcgetattr(slave_, &before_);

    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) fail("pipe");
    errPipe_ = err[0];
    fcntl(errPipe_, F_SETFL, O_NONBLOCK);

    int report[2];  // the program's pid, from the job-control parent
    if (pipe2(report, O_CLOEXEC) != 0) fail("pipe");

    child::Options c;
    c.argv = o.argv;
    c.cwd = o.cwd;
    c.environment = childEnvironment(o.env);
    if (o.noTty) {
        c.newSession = true;
        c.in = c.out = child::Stream::null();
    } else {
        c.terminal = slaveName;  // the session's controlling terminal
    }
    c.err = child::Stream::descriptor(err[1]);
    const bool jobControl = o.jobControl;
    c.beforeExec = [&report, jobControl] {
        close(report[0]);
        if (jobControl) runAsJob(report);
    };
    pid_ = child::start(c);
    if (pid_ < 0) fail("fork");
    close(err[1]);
    close(report[1]);
    program_ = pid_;
    if (o.jobControl) {
        pid_t job = -1;
        ssize_t n;
        while ((n = read(report[0], &job, sizeof job)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof job) && job > 0) program_ = job;
    }
    close(report[0]);
}

void PtyRun::runAsJob(const int report[2]) {
    // As a shell with job control starts a command: a child in a group of its own, made the
    // terminal's foreground group before it runs the program (a pipe holds it back till then).
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) _exit(126);
    const pid_t job = fork();
    if (job < 0) _exit(126);
    if (job == 0) {
        close(go[1]);
        setpgid(0, 0);
        char b;
        while (read(go[0], &b, 1) < 0 && errno == EINTR) {
        }
        close(go[0]);
        close(report[1]);
        return;  // on to exec the program
    }
    close(go[0]);
    setpgid(job, job);
    signal(SIGTTOU, SIG_IGN);  // the shell hands the terminal over from the foreground
    tcsetpgrp(STDIN_FILENO, job);
    ssize_t n = write(report[1], &job, sizeof job);
    (void)n;
    close(report[1]);
    n = write(go[1], "g", 1);
    close(go[1]);
    // The shell waits for its job (not for its stops) and ends as it ended.
    int status = 0;
    while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

PtyRun::~PtyRun() {
    if (pid_ > 0 && !exit_) {
        if (program_ != pid_) ::kill(program_, SIGKILL);
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    if (errPipe_ >= 0) close(errPipe_);
}

void PtyRun::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(master_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void PtyRun::drainErrors() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(errPipe_, buf, sizeof buf);
        if (n <= 0) return;
        errors.append(buf, static_cast<size_t>(n));
    }
}

void PtyRun::pump(int ms) {
    drainErrors();
    if (master_ < 0) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        return;
    }
    pollfd p{master_, POLLIN, 0};
    int wait = ms;
    char buf[65536];
    while (poll(&p, 1, wait) > 0) {
        if (!(p.revents & POLLIN)) break;
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
        term.feed(std::string_view(buf, static_cast<size_t>(n)));
        wait = 0;  // take what is there, then let the caller look
    }
    drainErrors();
}

bool PtyRun::waitUnread(int timeoutMs) {
    if (master_ < 0) return false;
    pollfd p{master_, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return r > 0 && (p.revents & POLLIN);
}

void PtyRun::resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    term.resize(cols, rows);
    ioctl(master_, TIOCSWINSZ, &ws);
}

void PtyRun::kill(int sig) {
    ::kill(program_, sig);
}

void PtyRun::closeMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

std::optional<Exit> PtyRun::wait(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!exit_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            Exit e;
            e.exited = WIFEXITED(status);
            e.status = e.exited ? WEXITSTATUS(status) : 0;
            e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            exit_ = e;
            break;
        }
        if (Clock::now() >= until) return std::nullopt;
        pump(kPumpSliceMs);
    }
    pump(kPumpSliceMs);  // what it wrote last
    return exit_;
}

termios PtyRun::modes() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

bool sameModes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

namespace {}  // namespace

std::vector<std::string> hostStreamProblems(std::string_view s, terminal::Profile profile, int cols,
                                            int rows) {
    return hoststream::problems(s, hoststream::streamProfile(profile), cols, rows,
                                hoststream::isCp437Glyph);
}

std::string builtProgram(const std::string& name) {
    return std::string(E2E_BINARY_DIR) + "/" + name;
}

}  // namespace e2e
