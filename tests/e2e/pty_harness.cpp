// End-to-end harness: a program on a pseudo-terminal, its output read through libvterm, and the
// checker of host streams. Test code only: it must never be linked into the program it drives.
#include "pty_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "cp437.h"

namespace e2e {

namespace {

// The VGA text palette, written out again from the platform notes so that the oracle does not
// share the renderer's table.
constexpr uint8_t kPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

int paletteIndex(int r, int g, int b) {
    for (int i = 0; i < 16; ++i)
        if (kPalette[i][0] == r && kPalette[i][1] == g && kPalette[i][2] == b) return i;
    return -1;
}

// Unicode -> CP437 over the whole table, the control-byte glyphs included.
const std::map<char32_t, int>& reverseGlyphs() {
    static const std::map<char32_t, int> m = [] {
        std::map<char32_t, int> r;
        for (int b = 255; b >= 0; --b)
            r[console::glyphFor(static_cast<uint8_t>(b))] = b;
        r[U' '] = ' ';
        r[0] = ' ';
        return r;
    }();
    return m;
}

void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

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

Terminal::Terminal(int cols, int rows) : cols_(cols), rows_(rows) {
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
    vterm_input_write(vt_, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen_);
}

void Terminal::resize(int cols, int rows) {
    cols_ = cols;
    rows_ = rows;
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
    vterm_screen_convert_color_to_rgb(s, &c);
    return paletteIndex(c.rgb.red, c.rgb.green, c.rgb.blue);
}
}  // namespace

int Terminal::glyph(int col, int row) const {
    VTermScreenCell cell = cellAt(screen_, col, row);
    if (cell.chars[1] != 0) return -1;  // combining characters: not ours
    auto it = reverseGlyphs().find(cell.chars[0]);
    return it == reverseGlyphs().end() ? -1 : it->second;
}

int Terminal::fg(int col, int row) const {
    return colourIndex(screen_, cellAt(screen_, col, row).fg, true);
}

int Terminal::bg(int col, int row) const {
    return colourIndex(screen_, cellAt(screen_, col, row).bg, false);
}

bool Terminal::blink(int col, int row) const {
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

int Terminal::cursorCol() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col;
}

int Terminal::cursorRow() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row;
}

PtyRun::PtyRun(const RunOptions& o) : term(o.cols, o.rows) {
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

    std::vector<char*> argv;
    for (const std::string& a : o.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        setsid();
        if (o.noTty) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
        } else {
            int s = open(slaveName.c_str(), O_RDWR);  // the session's controlling terminal
            ioctl(s, TIOCSCTTY, 0);
            dup2(s, 0);
            dup2(s, 1);
        }
        dup2(err[1], 2);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(err[1]);
}

PtyRun::~PtyRun() {
    if (pid_ > 0 && !exit_) {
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

void PtyRun::resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    term.resize(cols, rows);
    ioctl(master_, TIOCSWINSZ, &ws);
}

void PtyRun::kill(int sig) {
    ::kill(pid_, sig);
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

namespace {

// One SGR parameter list against what the renderer may send: 0, 5, 25, and 24-bit colours from
// the VGA palette (backgrounds from its first eight).
bool allowedSgr(const std::vector<int>& p) {
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == 0 || p[i] == 5 || p[i] == 25) continue;
        if ((p[i] == 38 || p[i] == 48) && i + 4 < p.size() && p[i + 1] == 2) {
            int idx = paletteIndex(p[i + 2], p[i + 3], p[i + 4]);
            if (idx < 0 || (p[i] == 48 && idx >= 8)) return false;
            i += 4;
            continue;
        }
        return false;
    }
    return true;
}

std::vector<int> numbers(const std::string& params) {
    std::vector<int> v;
    if (params.empty()) return v;
    size_t start = 0;
    for (;;) {
        size_t semi = params.find(';', start);
        std::string one = params.substr(start, semi - start);
        v.push_back(one.empty() ? 0 : std::atoi(one.c_str()));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    return v;
}

bool allowedCsi(char priv, const std::string& params, char inter, char final) {
    const std::vector<int> p = numbers(params);
    if (priv == '?')
        return inter == 0 && (final == 'h' || final == 'l') && (params == "7" || params == "25");
    if (priv != 0) return false;
    if (inter == ' ') return final == 'q' && (params == "0" || params == "1" || params == "3");
    if (inter != 0) return false;
    switch (final) {
        case 'H':
            return p.size() <= 2;
        case 'C':
            return p.size() <= 1;
        case 'J':
            return params == "2";
        case 'K':
            return params.empty() || params == "2";
        case 'm':
            return allowedSgr(p);
        case 'r':
            return params.empty() || (p.size() == 2 && p[0] == 1 && p[1] >= 2);
        case 't':
            return params == "8;50;80";
        default:
            return false;
    }
}

}  // namespace

std::vector<std::string> hostStreamProblems(std::string_view s) {
    std::vector<std::string> problems;
    constexpr size_t kMaxProblems = 20;
    auto problem = [&](size_t at, const std::string& what) {
        if (problems.size() < kMaxProblems)
            problems.push_back("at byte " + std::to_string(at) + ": " + what);
    };
    std::map<char32_t, bool> glyphSet;
    for (int b = 0; b < 256; ++b)
        glyphSet[console::glyphFor(static_cast<uint8_t>(b))] = true;
    size_t i = 0;
    while (i < s.size()) {
        const size_t at = i;
        const uint8_t b = static_cast<uint8_t>(s[i]);
        if (b == 0x1b) {
            if (i + 1 >= s.size() || s[i + 1] != '[') {
                problem(at, "ESC not followed by [");
                ++i;
                continue;
            }
            i += 2;
            char priv = 0;
            if (i < s.size() && (s[i] == '?' || s[i] == '>' || s[i] == '=' || s[i] == '<'))
                priv = s[i++];
            std::string params;
            while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';' || s[i] == ':'))
                params += s[i++];
            char inter = 0;
            while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f)
                inter = s[i++];
            if (i >= s.size()) {
                problem(at, "unfinished CSI");
                break;
            }
            const char final = s[i++];
            if (!allowedCsi(priv, params, inter, final)) {
                std::string seq(s.substr(at + 1, i - at - 1));
                problem(at, "CSI not on the list: ESC" + seq);
            }
            continue;
        }
        if (b == '\r' || b == '\n' || b == '\a') {
            ++i;
            continue;
        }
        if (b < 0x20 || b == 0x7f) {
            problem(at, "control byte " + std::to_string(b));
            ++i;
            continue;
        }
        // UTF-8
        int len = b < 0x80             ? 1
                  : (b & 0xE0) == 0xC0 ? 2
                  : (b & 0xF0) == 0xE0 ? 3
                  : (b & 0xF8) == 0xF0 ? 4
                                       : 0;
        if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
            problem(at, "bad UTF-8 lead byte " + std::to_string(b));
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? b : b & (0x7F >> len);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            const uint8_t c = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        i += static_cast<size_t>(len);
        if (!ok) {
            problem(at, "bad UTF-8 sequence");
        } else if (cp >= 0x80 && cp < 0xA0) {
            problem(at, "C1 control");
        } else if (!glyphSet.count(cp)) {
            problem(at, "not a CP437 glyph: U+" + std::to_string(static_cast<unsigned>(cp)));
        }
    }
    return problems;
}

std::string builtProgram(const std::string& name) {
    return std::string(E2E_BINARY_DIR) + "/" + name;
}

}  // namespace e2e
