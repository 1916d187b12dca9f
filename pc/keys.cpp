// The key decoder: host terminal bytes -> PC key codes. The escape sequences of xterm, VTE, tmux,
// rxvt and the Linux console are looked up in one table; anything else is dropped whole, never
// passed on as stray characters. No clock and no I/O of its own: the caller says what time it is.
#include "keys.h"

#include <string_view>

#include "cp437.h"
#include "pcdata.h"

namespace pc {

namespace {

constexpr uint8_t kEsc = kKeyEsc;
constexpr uint8_t kBackspace = kKeyBackspace;
constexpr uint8_t kDel = 0x7F;  // what most terminals send for Backspace
constexpr uint8_t kExtended = kKeyExtended;
constexpr uint8_t kNul = 0x00;  // what terminals send for Ctrl-@, Ctrl-2 and Ctrl-Space
constexpr uint8_t kCtrlAtScan = kScanCtrlAt;
constexpr uint8_t kCtrlC = kKeyCtrlC;
constexpr uint8_t kCr = kKeyEnter;  // Enter, as terminals send it
constexpr uint8_t kLf = '\n';       // ... which telnet and some clients follow with LF or NUL
constexpr uint8_t kCsi = '[';       // ESC [ starts a control sequence
constexpr uint8_t kSs3 = 'O';       // ESC O: a single shift 3 (F1-F4, cursor keys)
constexpr uint8_t kLinuxFn = '[';   // ESC [ [ A..E: the Linux console's F1-F5
constexpr uint8_t kX10Mouse = 'M';  // ESC [ M and three raw bytes: an old-style mouse report
constexpr int kX10MouseBytes = 3;   // button, column, row

// Byte classes of a control sequence (ECMA-48).
constexpr uint8_t kIntermediateFirst = 0x20;
constexpr uint8_t kParamLast = 0x3F;  // 0x30-0x3F: parameters and private markers
constexpr uint8_t kFinalFirst = 0x40;
constexpr uint8_t kFinalLast = 0x7E;
constexpr uint8_t kC0Last = 0x1F;

// rxvt ends its modified keys with a modifier sign instead of '~': ESC [ 3 $ is Shift+Del.
constexpr uint8_t kRxvtShift = '$';
constexpr uint8_t kRxvtCtrl = '^';
constexpr uint8_t kRxvtCtrlShift = '@';

// The modifier parameter of xterm-style keys is 1 + the sum of these.
constexpr unsigned kModShift = 1;
constexpr unsigned kModAlt = 2;
constexpr unsigned kModCtrl = 4;

constexpr unsigned kParamMax = 9999;  // a parameter saturates here; no key needs more
constexpr size_t kMaxParams = 2;      // key, modifier: a sequence with more is not a key

// Longest sequence decoded, ESC to final byte; a longer one is dropped up to its final byte
// without being kept. No key's sequence comes near it.
constexpr size_t kMaxSequence = 32;

// The first bytes of UTF-8 sequences of two, three and four bytes (C0, C1 and F5-FF never start
// a character), and the valid range of a continuation byte.
constexpr uint8_t kUtf8Lead2 = 0xC2;
constexpr uint8_t kUtf8Lead3 = 0xE0;
constexpr uint8_t kUtf8Lead4 = 0xF0;
constexpr uint8_t kUtf8LeadLast = 0xF4;
constexpr uint8_t kContFirst = 0x80;
constexpr uint8_t kContLast = 0xBF;
constexpr uint8_t kContBits = 0x3F;
constexpr int kContShift = 6;
// Second-byte limits that rule out overlong forms, surrogates and code points past U+10FFFF.
constexpr uint8_t kAfterE0First = 0xA0;  // E0 80-9F would be overlong
constexpr uint8_t kSurrogateLead = 0xED;
constexpr uint8_t kAfterEDLast = 0x9F;   // ED A0-BF would be a surrogate
constexpr uint8_t kAfterF0First = 0x90;  // F0 80-8F would be overlong
constexpr uint8_t kAfterF4Last = 0x8F;   // F4 90-BF would be past U+10FFFF
constexpr uint8_t kLead2Bits = 0x1F;
constexpr uint8_t kLead3Bits = 0x0F;
constexpr uint8_t kLead4Bits = 0x07;

// A key a terminal sends as an escape sequence, and its PC scan codes plain and with Shift,
// Ctrl and Alt (Alt wins over Ctrl, Ctrl over Shift, as in the keyboard BIOS).
struct SequenceKey {
    std::string_view form;
    uint8_t plain, shift, ctrl, alt;
};

// Sequences as xterm, VTE, tmux, rxvt, the Linux console and the ANSI-BBS clients send them
// (their terminfo entries, manuals and the ANSI-BBS key list), written without the ESC: "[A" is CSI
// A and CSI 1;<mod>A, "[3~" is CSI 3~ and CSI 3;<mod>~, "OP" is SS3 P, "[[A" the Linux console's
// F1. Scan codes are the PC enhanced keyboard BIOS's; Shift does not change a cursor key's code
// there.
constexpr SequenceKey kSequences[] = {
    {"[A", 72, 72, 141, 152},      // Up
    {"OA", 72, 72, 141, 152},      //   application cursor mode
    {"[B", 80, 80, 145, 160},      // Down
    {"OB", 80, 80, 145, 160},      //
    {"[C", 77, 77, 116, 157},      // Right
    {"OC", 77, 77, 116, 157},      //
    {"[D", 75, 75, 115, 155},      // Left
    {"OD", 75, 75, 115, 155},      //
    {"[H", 71, 71, 119, 151},      // Home: xterm, VTE, ANSI-BBS clients
    {"OH", 71, 71, 119, 151},      //
    {"[1~", 71, 71, 119, 151},     //   Linux console, tmux
    {"[7~", 71, 71, 119, 151},     //   rxvt
    {"[F", 79, 79, 117, 159},      // End: xterm, VTE
    {"OF", 79, 79, 117, 159},      //
    {"[4~", 79, 79, 117, 159},     //   Linux console, tmux
    {"[8~", 79, 79, 117, 159},     //   rxvt
    {"[K", 79, 79, 117, 159},      //   ANSI-BBS clients
    {"[L", 119, 119, 119, 119},    // Ctrl+Home as ANSI-BBS clients send it
    {"[2~", 82, 82, 146, 162},     // Ins
    {"[@", 82, 82, 146, 162},      //   ANSI-BBS clients
    {"[3~", 83, 83, 147, 163},     // Del
    {"[5~", 73, 73, 132, 153},     // PgUp
    {"[V", 73, 73, 132, 153},      //   ANSI-BBS clients
    {"[6~", 81, 81, 118, 161},     // PgDn
    {"[U", 81, 81, 118, 161},      //   ANSI-BBS clients
    {"OP", 59, 84, 94, 104},       // F1: SS3 P plain, CSI 1;<mod>P modified
    {"[P", 59, 84, 94, 104},       //
    {"[11~", 59, 84, 94, 104},     //   rxvt, old xterm
    {"[[A", 59, 84, 94, 104},      //   Linux console
    {"OQ", 60, 85, 95, 105},       // F2
    {"[Q", 60, 85, 95, 105},       //
    {"[12~", 60, 85, 95, 105},     //
    {"[[B", 60, 85, 95, 105},      //
    {"OR", 61, 86, 96, 106},       // F3
    {"[R", 61, 86, 96, 106},       //
    {"[13~", 61, 86, 96, 106},     //
    {"[[C", 61, 86, 96, 106},      //
    {"Ow", 61, 86, 96, 106},       //   ANSI-BBS clients
    {"OS", 62, 87, 97, 107},       // F4
    {"[S", 62, 87, 97, 107},       //
    {"[14~", 62, 87, 97, 107},     //
    {"[[D", 62, 87, 97, 107},      //
    {"Ox", 62, 87, 97, 107},       //   ANSI-BBS clients
    {"[15~", 63, 88, 98, 108},     // F5
    {"Ot", 63, 88, 98, 108},       //   ANSI-BBS clients
    {"[[E", 63, 88, 98, 108},      //   Linux console
    {"[17~", 64, 89, 99, 109},     // F6
    {"[18~", 65, 90, 100, 110},    // F7
    {"[19~", 66, 91, 101, 111},    // F8
    {"[20~", 67, 92, 102, 112},    // F9
    {"[21~", 68, 93, 103, 113},    // F10
    {"[23~", 133, 135, 137, 139},  // F11 (also Shift+F1 on rxvt and the Linux console)
    {"[24~", 134, 136, 138, 140},  // F12 (also Shift+F2 there)
    {"[25~", 86, 86, 86, 86},      // Shift+F3 as rxvt and the Linux console send it (F13)
    {"[26~", 87, 87, 87, 87},      // Shift+F4 (F14)
    {"[28~", 88, 88, 88, 88},      // Shift+F5 (F15)
    {"[29~", 89, 89, 89, 89},      // Shift+F6 (F16)
    {"[31~", 90, 90, 90, 90},      // Shift+F7 (F17)
    {"[32~", 91, 91, 91, 91},      // Shift+F8 (F18)
    {"[33~", 92, 92, 92, 92},      // Shift+F9 (F19)
    {"[34~", 93, 93, 93, 93},      // Shift+F10 (F20)
};

// Alt+letter: the PC's scan code of each letter key, a keyboard row at a time (Q-P from 16,
// A-L from 30, Z-M from 44).
struct LetterRow {
    std::string_view letters;
    uint8_t firstScan;
};
constexpr LetterRow kLetterRows[] = {{"QWERTYUIOP", 16}, {"ASDFGHJKL", 30}, {"ZXCVBNM", 44}};

int altLetterScan(uint8_t b) {
    if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
    for (const LetterRow& r : kLetterRows) {
        size_t i = r.letters.find(static_cast<char>(b));
        if (i != std::string_view::npos) return r.firstScan + static_cast<int>(i);
    }
    return -1;
}

bool isParam(uint8_t b) {
    return b >= '0' && b <= kParamLast;
}
bool isIntermediate(uint8_t b) {
    return b >= kIntermediateFirst && b < '0';
}
bool isFinal(uint8_t b) {
    return b >= kFinalFirst && b <= kFinalLast;
}
bool isControl(uint8_t b) {
    return b <= kC0Last || b == kDel;
}

// The scan code of a finished sequence: intro is "[", "O" or "[[", body the bytes between it
// and the final byte. -1 when it is not a key we know.
int lookup(std::string_view intro, std::string_view body, uint8_t final) {
    unsigned params[kMaxParams] = {};
    bool given[kMaxParams] = {};
    size_t n = body.empty() ? 0 : 1;
    for (uint8_t c : body) {
        if (c == ';') {
            if (++n > kMaxParams) return -1;
        } else if (c >= '0' && c <= '9') {
            unsigned& p = params[n - 1];
            p = p * 10 + (c - '0');
            if (p > kParamMax) p = kParamMax;
            given[n - 1] = true;
        } else {
            return -1;  // private markers and intermediates: a report, not a key
        }
    }

    unsigned mods = 0;
    auto modifier = [&](size_t i) {
        if (given[i] && params[i] > 1) mods = params[i] - 1;
    };
    std::string form(intro);
    const bool rxvtModified =
        given[0] && (final == kRxvtShift || final == kRxvtCtrl || final == kRxvtCtrlShift);
    if (final == '~' || rxvtModified) {
        if (!given[0]) return -1;
        form += std::to_string(params[0]);
        form += '~';
        if (final == '~') {
            if (n > 1) modifier(1);
        } else {
            if (n > 1) return -1;
            if (final == kRxvtShift) mods = kModShift;
            if (final == kRxvtCtrl) mods = kModCtrl;
            if (final == kRxvtCtrlShift) mods = kModCtrl | kModShift;
        }
    } else {
        // A letter: CSI <final>, CSI 1;<mod> <final>; SS3 also takes SS3 <mod> <final>.
        if (given[0] && params[0] != 1) {
            if (intro[0] != kSs3 || n > 1) return -1;
            modifier(0);
        }
        if (n > 1) modifier(1);
        if (final >= 'a' && final <= 'd' && intro.size() == 1) {
            // rxvt: CSI a-d are Shift+cursor keys, SS3 a-d Ctrl+cursor keys.
            mods |= intro[0] == kCsi ? kModShift : kModCtrl;
            final = static_cast<uint8_t>(final - 'a' + 'A');
        }
        form += static_cast<char>(final);
    }

    for (const SequenceKey& k : kSequences) {
        if (k.form != form) continue;
        if (mods & kModAlt) return k.alt;
        if (mods & kModCtrl) return k.ctrl;
        if (mods & kModShift) return k.shift;
        return k.plain;
    }
    return -1;
}

}  // namespace

bool TypeAhead::push(Key k) {
    if (size_ == kCapacity) return false;
    ring_[(head_ + size_) % kCapacity] = k;
    ++size_;
    if (k == kCtrlC) ++interrupts_;
    return true;
}

uint8_t TypeAhead::take() {
    if (halfTaken_) {
        halfTaken_ = false;
        return scan_;
    }
    if (size_ == 0) return 0;
    const Key k = ring_[head_];
    head_ = (head_ + 1) % kCapacity;
    --size_;
    if (k == kCtrlC) --interrupts_;
    if (k & kExtendedKey) {
        halfTaken_ = true;
        scan_ = static_cast<uint8_t>(k & ~kExtendedKey);
        return kExtended;
    }
    return static_cast<uint8_t>(k);
}

void TypeAhead::clear() {
    head_ = size_ = interrupts_ = 0;
    halfTaken_ = false;
}

std::vector<uint8_t> TypeAhead::codes() const {
    std::vector<uint8_t> out;
    if (halfTaken_) out.push_back(scan_);
    for (size_t i = 0; i < size_; ++i) {
        const Key k = ring_[(head_ + i) % kCapacity];
        if (k & kExtendedKey) out.push_back(kExtended);
        out.push_back(static_cast<uint8_t>(k));
    }
    return out;
}

void KeyDecoder::key(uint8_t code) {
    keys_.push(code);
}

void KeyDecoder::escAndO() {
    if (escThenKey_) {
        key(kEsc);
        key(kSs3);
    } else {
        extended(static_cast<uint8_t>(altLetterScan(kSs3)));
    }
}

void KeyDecoder::extended(uint8_t scan) {
    keys_.push(static_cast<Key>(kExtendedKey | scan));
}

void KeyDecoder::hold(State s, uint8_t b, uint64_t nowMs) {
    state_ = s;
    held_.assign(1, static_cast<char>(b));
    heldSince_ = nowMs;
}

void KeyDecoder::ground(uint8_t b, uint64_t nowMs) {
    state_ = State::Ground;
    held_.clear();
    const bool afterCr = afterCr_;
    afterCr_ = b == kCr;
    if (afterCr && (b == kNul || b == kLf)) {
        // CR NUL and CR LF are one Enter (telnet's line end, and what some clients send).
    } else if (b == kEsc) {
        hold(State::Escape, b, nowMs);
    } else if (b == kDel || b == kBackspace) {
        key(kBackspace);
    } else if (b == kNul) {
        extended(kCtrlAtScan);  // a lone 0 would be read as the start of an extended key
    } else if (b < kContFirst || cp437_) {
        key(b);
    } else if (b >= kUtf8Lead2 && b <= kUtf8LeadLast) {
        state_ = State::Utf8;
        contFirst_ = kContFirst;
        contLast_ = kContLast;
        if (b < kUtf8Lead3) {
            need_ = 1;
            codePoint_ = b & kLead2Bits;
        } else if (b < kUtf8Lead4) {
            need_ = 2;
            codePoint_ = b & kLead3Bits;
            if (b == kUtf8Lead3) contFirst_ = kAfterE0First;
            if (b == kSurrogateLead) contLast_ = kAfterEDLast;
        } else {
            need_ = 3;
            codePoint_ = b & kLead4Bits;
            if (b == kUtf8Lead4) contFirst_ = kAfterF0First;
            if (b == kUtf8LeadLast) contLast_ = kAfterF4Last;
        }
    }
    // Any other byte (a stray continuation byte, C0, C1, F5-FF) starts nothing: dropped.
}

void KeyDecoder::utf8(uint8_t b, uint64_t nowMs) {
    if (b < contFirst_ || b > contLast_) {
        // Malformed: what was held is dropped; the byte that broke it starts afresh.
        dropChar_ = false;
        ground(b, nowMs);
        return;
    }
    codePoint_ = (codePoint_ << kContShift) | (b & kContBits);
    contFirst_ = kContFirst;
    contLast_ = kContLast;
    if (--need_ > 0) return;
    state_ = State::Ground;
    if (!dropChar_) {
        int c = unicodeToCp437(codePoint_);
        if (c >= 0) key(static_cast<uint8_t>(c));  // no CP437 glyph: dropped
    }
    dropChar_ = false;
}

void KeyDecoder::escape(uint8_t b, uint64_t nowMs) {
    if (b == kCsi) {
        state_ = State::Csi;
        held_ += static_cast<char>(b);
    } else if (b == kSs3) {
        // ESC O is also Alt+Shift+O: decided by the next byte or the timeout.
        state_ = State::Ss3;
        held_ += static_cast<char>(b);
    } else if (escThenKey_ && !isControl(b)) {
        // A door's caller: Esc, then the key it came with (a letter, a digit, a character). On a
        // terminal of the program's own, Esc and a letter come together only when Alt was held
        // with the letter: the terminal sends Esc the moment it is pressed, and the next key
        // later (ssh too sends each key as it is typed), so there it stays Alt, the PC's own key.
        key(kEsc);
        ground(b, nowMs);
    } else if (int scan = altLetterScan(b); scan >= 0) {
        state_ = State::Ground;
        extended(static_cast<uint8_t>(scan));
    } else if (isControl(b)) {
        // ESC before a control byte (another ESC, Enter, Backspace, Ctrl-C): the Esc key, then
        // that key. Esc typed ahead of Enter stays two keys.
        key(kEsc);
        ground(b, nowMs);
    } else if (b >= kContFirst) {
        // Alt with a non-ASCII character: no PC key; the whole character is dropped.
        if (cp437_) {
            state_ = State::Ground;
            return;
        }
        ground(b, nowMs);
        dropChar_ = state_ == State::Utf8;
    } else {
        state_ = State::Ground;  // Alt with a digit or punctuation: no key we map
    }
}

void KeyDecoder::sequence(uint8_t b, uint64_t nowMs) {
    const bool csi = state_ == State::Csi;
    const size_t introLen = 2;  // ESC and '[' or 'O'
    const std::string_view body = std::string_view(held_).substr(introLen);
    if (csi && body.empty() && b == kLinuxFn) {
        state_ = State::LinuxFn;
    } else if (csi && body.empty() && b == kX10Mouse) {
        state_ = State::Mouse;
        mouseLeft_ = kX10MouseBytes;
    } else if (isFinal(b) || (csi && b == kRxvtShift && !body.empty() &&
                              body.find_first_not_of("0123456789") == std::string_view::npos)) {
        int scan = lookup(csi ? "[" : "O", body, b);
        state_ = State::Ground;
        if (scan >= 0) {
            extended(static_cast<uint8_t>(scan));
        } else if (escThenKey_ && !csi && body.empty()) {
            escAndO();  // Esc, then O and a letter typed ("Ohio")
            ground(b, nowMs);
        }
    } else if (isParam(b) || (csi && isIntermediate(b))) {
        if (held_.size() + 1 < kMaxSequence) {  // room for it and a final byte
            held_ += static_cast<char>(b);
        } else {
            state_ = State::Discard;  // too long for any key: dropped, without keeping it
            held_.clear();
        }
    } else if (!csi && body.empty()) {
        // ESC O and then something that cannot continue it: it was Alt+O (or Esc and O).
        escAndO();
        ground(b, nowMs);
    } else {
        ground(b, nowMs);  // a control or non-ASCII byte breaks the sequence: dropped
    }
}

void KeyDecoder::feed(uint8_t b, uint64_t nowMs) {
    tick(nowMs);  // a byte that came after the deadline does not belong to what was held
    switch (state_) {
        case State::Ground:
            ground(b, nowMs);
            break;
        case State::Utf8:
            utf8(b, nowMs);
            break;
        case State::Escape:
            escape(b, nowMs);
            break;
        case State::Csi:
        case State::Ss3:
            sequence(b, nowMs);
            break;
        case State::LinuxFn:
            if (isFinal(b)) {
                int scan = lookup("[[", "", b);
                state_ = State::Ground;
                if (scan >= 0) extended(static_cast<uint8_t>(scan));
            } else if (isParam(b) || isIntermediate(b)) {
                state_ = State::Ground;  // not a Linux console key: dropped
            } else {
                ground(b, nowMs);
            }
            break;
        case State::Discard:
            if (isFinal(b)) {
                state_ = State::Ground;
            } else if (!isParam(b) && !isIntermediate(b)) {
                ground(b, nowMs);
            }
            break;
        case State::Mouse:
            if (--mouseLeft_ == 0) state_ = State::Ground;
            break;
    }
    if (state_ == State::Ground) held_.clear();
}

void KeyDecoder::tick(uint64_t nowMs) {
    if (!pending() || nowMs < deadline()) return;
    if (state_ == State::Escape) {
        key(kEsc);
    } else if (state_ == State::Ss3 && held_.size() == 2) {
        escAndO();
    }
    // An unfinished sequence is dropped whole.
    state_ = State::Ground;
    held_.clear();
}

bool KeyDecoder::pending() const {
    return state_ != State::Ground && state_ != State::Utf8;
}

uint64_t KeyDecoder::deadline() const {
    return heldSince_ + kEscTimeoutMs;
}

}  // namespace pc
