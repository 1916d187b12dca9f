// The one checker of a stream sent to the host terminal, against the lists of what each output
// profile may send (docs/output-profiles.md): its sequences, its glyphs (UTF-8, or raw CP437
// bytes), CR, LF and BEL; and plays it on a small model of the terminal, so what it shows can be
// compared. Header only and independent of console/: the tests and the fuzz targets both use it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hoststream {

// The output profiles, as docs/output-profiles.md lists them.
enum class Profile { Truecolor, Xterm256, Ansi16, Cp437 };

// The VGA's 16 text colours as the renderer sends them in SGR 38;2 / 48;2 (the PC's order).
constexpr uint8_t kPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};
constexpr int kBackgrounds = 8;  // a background is one of the first eight colours
constexpr int kBright = 8;       // the bright foregrounds are the second eight
// The xterm 256-colour entries the 256 profile sends for the VGA colours, in the PC's order.
constexpr int kXterm256[16] = {16,  19, 34, 37, 124, 127, 130, 248,
                               240, 63, 83, 87, 203, 207, 227, 231};
// The PC colour of each ANSI colour number n (SGR 30 + n, 40 + n): ANSI red is PC 4.
constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int kMaxBellsPerUpdate = 3;
constexpr size_t kMaxSequence = 64;  // longer than anything on the list
constexpr size_t kMaxProblems = 20;  // kept of one stream; the first is error()

class Checker {
  public:
    // The terminal's size bounds the cursor positions and the scroll region.
    explicit Checker(int cols = 80, int rows = 50, Profile profile = Profile::Truecolor)
        : cols_(cols),
          rows_(rows),
          bottom_(rows - 1),
          grid_(static_cast<size_t>(cols * rows)),
          profile_(profile) {}

    // One cell as the model terminal shows it: a code point (the CP437 byte itself in the cp437
    // profile) and the pen it was drawn with (colours as the PC's numbers, -1 for the terminal's
    // default).
    struct Cell {
        char32_t cp = ' ';
        int fg = -1, bg = -1;
        bool blink = false;
    };
    const Cell& cell(int col, int row) const {
        return grid_[static_cast<size_t>(row * cols_ + col)];
    }
    int cursorCol() const { return col_; }
    int cursorRow() const { return row_; }
    bool cursorVisible() const { return cursorVisible_; }
    int cursorShape() const { return shape_; }  // the last DECSCUSR parameter, 0 before any

    // When set, every UTF-8 glyph's code point must pass it (e.g. "is one of the CP437 glyphs").
    std::function<bool(char32_t)> isGlyph;

    // Feeds bytes as the host received them. False from the first byte that breaks the rules on;
    // error() says what and where, problems() the first few (after each the checker reads on
    // from the next byte as plain data).
    bool feed(std::string_view bytes) {
        for (char ch : bytes) {
            byte(static_cast<uint8_t>(ch));
            ++offset_;
        }
        return ok();
    }

    // The end of one update (one write): nothing may be left half sent, and a burst of bells is
    // cut to a few.
    bool endUpdate() {
        if (!ok()) return false;
        if (state_ != State::Ground) fail("update ends inside a sequence or a character");
        if (bells_ > kMaxBellsPerUpdate) fail("more bells in one update than allowed");
        bells_ = 0;
        return ok();
    }

    // The end of a whole stream, however many writes it came in: nothing left half sent.
    bool finish() {
        if (state_ != State::Ground) fail("the stream ends inside a sequence or a character");
        return ok();
    }

    bool ok() const { return problems_.empty(); }
    const std::string& error() const {
        static const std::string none;
        return problems_.empty() ? none : problems_.front();
    }
    const std::vector<std::string>& problems() const { return problems_; }

  private:
    enum class State { Ground, Escape, Csi, Utf8 };

    void fail(const std::string& what) {
        if (problems_.size() < kMaxProblems)
            problems_.push_back(what + " at byte " + std::to_string(offset_));
        state_ = State::Ground;
    }

    void byte(uint8_t b) {
        switch (state_) {
            case State::Ground:
                ground(b);
                break;
            case State::Escape:
                if (b != '[') return fail("ESC not followed by [");
                state_ = State::Csi;
                seq_.clear();
                break;
            case State::Csi:
                if (b >= 0x20 && b <= 0x3F) {
                    seq_ += static_cast<char>(b);
                    if (seq_.size() > kMaxSequence) fail("endless control sequence");
                } else if (b >= 0x40 && b <= 0x7E) {
                    seq_ += static_cast<char>(b);
                    state_ = State::Ground;
                    if (!known(seq_)) return fail("sequence not on the list: CSI " + seq_);
                    apply(seq_);
                } else {
                    fail("byte " + std::to_string(b) + " inside a control sequence");
                }
                break;
            case State::Utf8:
                if (b < contFirst_ || b > contLast_) return fail("malformed UTF-8");
                cp_ = (cp_ << 6) | (b & 0x3F);
                contFirst_ = 0x80;
                contLast_ = 0xBF;
                if (--need_ == 0) {
                    state_ = State::Ground;
                    glyph(cp_);
                }
                break;
        }
    }

    void ground(uint8_t b) {
        if (b == 0x1B) {
            state_ = State::Escape;
        } else if (b == '\a') {
            ++bells_;
        } else if (b == '\r') {
            col_ = 0;
        } else if (b == '\n') {
            lineFeed();
        } else if (profile_ == Profile::Cp437) {
            // Raw CP437: every byte a glyph but those a BBS client acts on.
            if (b == 0x00 || b == 0x08 || b == 0x09 || b == 0x0C || b == 0x7F || b == 0xFF)
                return fail("byte " + std::to_string(b) + " that a BBS client acts on");
            glyph(b);
        } else if (b < 0x20 || b == 0x7F) {
            fail("control byte " + std::to_string(b));
        } else if (b < 0x80) {
            glyph(b);
        } else if (b >= 0xC2 && b <= 0xF4) {
            // The lead of a multi-byte character, and the range its next byte must be in.
            state_ = State::Utf8;
            contFirst_ = 0x80;
            contLast_ = 0xBF;
            if (b < 0xE0) {
                need_ = 1;
                cp_ = b & 0x1F;
            } else if (b < 0xF0) {
                need_ = 2;
                cp_ = b & 0x0F;
                if (b == 0xE0) contFirst_ = 0xA0;  // no overlong forms
                if (b == 0xED) contLast_ = 0x9F;   // no surrogates
            } else {
                need_ = 3;
                cp_ = b & 0x07;
                if (b == 0xF0) contFirst_ = 0x90;
                if (b == 0xF4) contLast_ = 0x8F;  // nothing past U+10FFFF
            }
        } else {
            fail("raw byte " + std::to_string(b) + " (C1, stray continuation or invalid lead)");
        }
    }

    void glyph(char32_t cp) {
        if (profile_ != Profile::Cp437) {
            if (cp >= 0x80 && cp <= 0x9F) return fail("C1 control as a code point");
            if (isGlyph && !isGlyph(cp))
                return fail("code point " + std::to_string(cp) + " is no glyph");
        }
        if (autowrap_) return fail("a glyph drawn with autowrap on");
        if (profile_ == Profile::Ansi16 && fg_ >= 0 && fg_ != linuxFg())
            return fail(
                "the Linux console shows another foreground (a dark colour after a bright "
                "one without SGR 22)");
        const int fg = profile_ == Profile::Cp437 ? bbsColour_ + (bold_ ? kBright : 0) : fg_;
        grid_[static_cast<size_t>(row_ * cols_ + col_)] = Cell{cp, fg, bg_, blink_};
        if (col_ < cols_ - 1) ++col_;  // without autowrap the last column is overwritten
    }

    // The terminal's side of the moves and sequences (xterm: erases and scrolls fill with the
    // pen's background).
    void lineFeed() {
        if (row_ == bottom_) {
            std::copy(grid_.begin() + (top_ + 1) * cols_, grid_.begin() + (bottom_ + 1) * cols_,
                      grid_.begin() + top_ * cols_);
            erase(bottom_, 0, cols_);
        } else if (row_ < rows_ - 1) {
            ++row_;
        }
    }

    void erase(int row, int from, int to) {
        for (int c = from; c < to; ++c)
            grid_[static_cast<size_t>(row * cols_ + c)] = Cell{' ', -1, bg_, false};
    }

    static int value(std::string_view s) {
        int v = 0;
        for (char c : s)
            v = v * 10 + (c - '0');
        return v;
    }

    // A sequence already found on the list.
    void apply(std::string_view s) {
        const char final = s.back();
        const std::string_view body = s.substr(0, s.size() - 1);
        const std::vector<std::string_view> p = split(body);
        switch (final) {
            case 'H':
                row_ = body.empty() ? 0 : value(p[0]) - 1;
                col_ = p.size() > 1 ? value(p[1]) - 1 : 0;
                break;
            case 'C':
                col_ = std::min(col_ + (body.empty() ? 1 : value(body)), cols_ - 1);
                break;
            case 'J':  // (CTerm, the cp437 profile's reference, homes the cursor too)
                for (int r = 0; r < rows_; ++r)
                    erase(r, 0, cols_);
                if (profile_ == Profile::Cp437) row_ = col_ = 0;
                break;
            case 'K':
                erase(row_, body.empty() ? col_ : 0, cols_);
                break;
            case 'm':
                for (size_t i = 0; i < p.size();)
                    i += applySgr(p, i);
                break;
            case 'r':  // and the cursor goes home
                top_ = 0;
                bottom_ = body.empty() ? rows_ - 1 : value(p[1]) - 1;
                row_ = col_ = 0;
                break;
            case 'h':
            case 'l':
                if (body == "?7") autowrap_ = final == 'h';
                if (body == "?25") cursorVisible_ = final == 'h';
                break;
            case 'q':
                shape_ = body[0] - '0';
                break;
            default:
                break;
        }
    }

    // One SGR parameter (with what belongs to it) of a sequence already found on the list; returns
    // how many parameters it took. The 16 profile is played twice over: as xterm reads it (fg_)
    // and as the Linux console does (90-97 set bold and colour, bold stays for 30-37 until 22 or
    // 0), and a glyph drawn where the two differ is a fault.
    size_t applySgr(const std::vector<std::string_view>& p, size_t i) {
        const int v = value(p[i]);
        if (profile_ == Profile::Cp437) {
            if (v == 0) bbsColour_ = 7, bold_ = false, blink_ = false, bg_ = 0, fg_ = 7;
            if (v == 1) bold_ = true;
            if (v == 5) blink_ = true;
            if (v >= 30 && v <= 37) bbsColour_ = kAnsiToPc[v - 30];
            if (v >= 40 && v <= 47) bg_ = kAnsiToPc[v - 40];
            fg_ = bbsColour_ + (bold_ ? kBright : 0);
            return 1;
        }
        if (v == 0) fg_ = bg_ = -1, blink_ = false, linuxColour_ = 7, linuxBold_ = false;
        if (v == 5) blink_ = true;
        if (v == 25) blink_ = false;
        if (v == 22) linuxBold_ = false;
        if (v >= 30 && v <= 37) fg_ = linuxColour_ = kAnsiToPc[v - 30];
        if (v >= 90 && v <= 97) {
            fg_ = kAnsiToPc[v - 90] + kBright;
            linuxColour_ = kAnsiToPc[v - 90];
            linuxBold_ = true;
        }
        if (v >= 40 && v <= 47) bg_ = kAnsiToPc[v - 40];
        if (v != 38 && v != 48) return 1;
        int& pen = v == 38 ? fg_ : bg_;
        if (p[i + 1] == "5") {
            for (int c = 0; c < 16; ++c)
                if (value(p[i + 2]) == kXterm256[c]) pen = c;
            return 3;
        }
        for (int c = 0; c < 16; ++c)
            if (value(p[i + 2]) == kPalette[c][0] && value(p[i + 3]) == kPalette[c][1] &&
                value(p[i + 4]) == kPalette[c][2])
                pen = c;
        return 5;
    }

    int linuxFg() const { return linuxColour_ + (linuxBold_ ? kBright : 0); }

    // A decimal number without leading zeros in [lo, hi].
    static bool number(std::string_view s, int lo, int hi) {
        if (s.empty() || s.size() > 6 || (s.size() > 1 && s[0] == '0')) return false;
        int v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        return v >= lo && v <= hi;
    }

    static std::vector<std::string_view> split(std::string_view s) {
        std::vector<std::string_view> parts;
        size_t start = 0;
        for (size_t i = 0; i <= s.size(); ++i) {
            if (i == s.size() || s[i] == ';') {
                parts.push_back(s.substr(start, i - start));
                start = i + 1;
            }
        }
        return parts;
    }

    // SGR, as each profile may send it: truecolor 0, 5, 25, 38;2;r;g;b with a palette colour,
    // 48;2;r;g;b with a background colour; 256 the same with 38;5;n / 48;5;n; 16 0, 5, 22, 25,
    // 30-37, 90-97, 40-47; cp437 0, 1, 5, 30-37, 40-47.
    bool sgr(std::string_view body) const {
        const std::vector<std::string_view> p = split(body);
        for (size_t i = 0; i < p.size();) {
            if (profile_ == Profile::Ansi16 || profile_ == Profile::Cp437) {
                const bool bbs = profile_ == Profile::Cp437;
                const bool ok =
                    p[i] == "0" || p[i] == "5" || number(p[i], 30, 37) || number(p[i], 40, 47) ||
                    (bbs ? p[i] == "1" : p[i] == "22" || p[i] == "25" || number(p[i], 90, 97));
                if (!ok) return false;
                ++i;
                continue;
            }
            if (p[i] == "0" || p[i] == "5" || p[i] == "25") {
                ++i;
                continue;
            }
            if (profile_ == Profile::Xterm256) {
                if ((p[i] != "38" && p[i] != "48") || i + 2 >= p.size() || p[i + 1] != "5")
                    return false;
                const int colours = p[i] == "38" ? 16 : kBackgrounds;
                bool found = false;
                for (int c = 0; c < colours && !found; ++c)
                    found = p[i + 2] == std::to_string(kXterm256[c]);
                if (!found) return false;
                i += 3;
                continue;
            }
            if ((p[i] != "38" && p[i] != "48") || i + 4 >= p.size() || p[i + 1] != "2")
                return false;
            const int colours = p[i] == "38" ? 16 : kBackgrounds;
            bool found = false;
            for (int c = 0; c < colours && !found; ++c) {
                found = p[i + 2] == std::to_string(kPalette[c][0]) &&
                        p[i + 3] == std::to_string(kPalette[c][1]) &&
                        p[i + 4] == std::to_string(kPalette[c][2]);
            }
            if (!found) return false;
            i += 5;
        }
        return true;
    }

    // One sequence after its CSI, final byte included, against the renderer's list.
    bool known(std::string_view s) const {
        const char final = s.back();
        const std::string_view body = s.substr(0, s.size() - 1);
        const std::vector<std::string_view> p = split(body);
        switch (final) {
            case 'H':  // CUP: CSI H, CSI r H, CSI r ; c H
                if (body.empty()) return true;
                if (p.size() == 1) return number(p[0], 1, rows_);
                return p.size() == 2 && number(p[0], 1, rows_) && number(p[1], 1, cols_);
            case 'C':  // CUF
                return body.empty() || number(body, 1, cols_);
            case 'J':  // ED 2
                return body == "2";
            case 'K':  // EL, EL 2
                return body.empty() || body == "2";
            case 'm':  // SGR
                return !body.empty() && sgr(body);
            case 'r':  // DECSTBM: the whole terminal, or rows 1..n (not in cp437)
                if (profile_ == Profile::Cp437) return false;
                if (body.empty()) return true;
                return p.size() == 2 && p[0] == "1" && number(p[1], 2, rows_);
            case 'h':  // DECSET / DECRST: autowrap, cursor visibility
            case 'l':
                return body == "?7" || body == "?25";
            case 'q':  // DECSCUSR: default, block, underline (none in 16; cp437 no default)
                if (profile_ == Profile::Ansi16) return false;
                return (body == "0 " && profile_ != Profile::Cp437) || body == "1 " || body == "3 ";
            case 't':  // XTWINOPS: the request to grow to 80x50
                return body == "8;50;80";
            default:
                return false;
        }
    }

    int cols_;
    int rows_;
    int top_ = 0;  // the scroll region
    int bottom_;
    std::vector<Cell> grid_;
    int col_ = 0;
    int row_ = 0;
    int fg_ = -1;
    int bg_ = -1;
    bool blink_ = false;
    bool autowrap_ = true;
    bool cursorVisible_ = true;
    int shape_ = 0;
    Profile profile_;
    int linuxColour_ = 7;  // the 16 profile as the Linux console reads it
    bool linuxBold_ = false;
    int bbsColour_ = 7;  // the cp437 profile: colour and bold
    bool bold_ = false;
    State state_ = State::Ground;
    std::string seq_;
    char32_t cp_ = 0;
    int need_ = 0;
    uint8_t contFirst_ = 0x80;
    uint8_t contLast_ = 0xBF;
    int bells_ = 0;
    size_t offset_ = 0;
    std::vector<std::string> problems_;
};

// Everything in a whole stream that is not on the profile's list, one line a problem (the first
// few); empty when the stream is clean. isGlyph, when given, says which code points are glyphs.
inline std::vector<std::string> problems(std::string_view stream, Profile profile, int cols = 80,
                                         int rows = 50,
                                         std::function<bool(char32_t)> isGlyph = nullptr) {
    Checker c(cols, rows, profile);
    c.isGlyph = std::move(isGlyph);
    c.feed(stream);
    c.finish();
    return c.problems();
}

}  // namespace hoststream
