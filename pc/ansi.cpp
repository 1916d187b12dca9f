// The ANSI driver of standard output, as the PC's console driver understood it, with the few
// documented choices of ours (saturating parameters, unknown sequences consumed whole). It acts
// only on the Screen; it never answers, reports or passes anything on to the host terminal.
#include "ansi.h"
#include "pcdata.h"

#include <algorithm>

namespace pc {

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t BEL = 0x07;
constexpr uint8_t BS = 0x08;
constexpr uint8_t TAB = 0x09;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CR = 0x0D;

constexpr int kTabWidth = 8;  // tab stops every eight columns
constexpr int kWrapMode = 7;  // ESC[7h / ESC[7l: line wrap on / off

// Attribute bits of the PC text mode (pcdata.h).
constexpr uint8_t kFgBits = kAttrForegroundBase;
constexpr uint8_t kBright = kAttrBright;
constexpr uint8_t kBgBits = kAttrBackground;
constexpr uint8_t kBlink = kAttrBlink;

}  // namespace

void AnsiDriver::write(const char* data, size_t n) {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i)
        feed(p[i]);
}

void AnsiDriver::feed(uint8_t b) {
    switch (state_) {
        case State::Ground:
            if (b == ESC) {
                state_ = State::Escape;
            } else {
                ordinary(b);
            }
            return;
        case State::Escape:
            if (b == '[') {
                state_ = State::Csi;
                nparams_ = 0;
                params_[0] = 0;
                cur_ = 0;
                sgr_ = screen_.ansiAttr;
                ignore_ = false;
            } else if (b != ESC) {
                // ESC not followed by '[' is dropped; the byte is ordinary output. A second ESC
                // starts a sequence of its own.
                state_ = State::Ground;
                ordinary(b);
            }
            return;
        case State::Csi:
            if (b >= '0' && b <= '9') {
                if (nparams_ == 0) nparams_ = 1;
                cur_ = std::min<uint32_t>(cur_ * 10 + (b - '0'), kParamMax);
            } else if (b == ';') {
                if (nparams_ == 0) nparams_ = 1;  // "ESC[;5H": the first one is missing
                endParam();
                if (nparams_ <= kMaxParams) ++nparams_;  // past the kept ones it stays one over
            } else if (b == '=' || b == '?') {
                // ignored, as the PC's driver ignored them: ESC[?7h is ESC[7h
            } else if ((b >= 0x20 && b <= 0x2F) || b == ':' || b == '<' || b == '>') {
                ignore_ = true;  // intermediates and private markers: not a sequence we know
            } else if (b >= 0x40 && b <= 0x7E) {
                state_ = State::Ground;
                endParam();  // "ESC[m" and "ESC[5;m" end in a missing parameter: 0
                if (!ignore_) dispatch(b);
            } else if (b == ESC) {
                state_ = State::Escape;  // an unfinished sequence gives way to a new one
            } else {
                // A control or high byte cannot be part of a sequence: the sequence is dropped
                // and the byte is ordinary output.
                state_ = State::Ground;
                ordinary(b);
            }
            return;
    }
}

void AnsiDriver::ordinary(uint8_t b) {
    switch (b) {
        case CR:
            screen_.carriageReturn();
            break;
        case LF:
            screen_.lineFeed(screen_.ansiAttr);
            break;
        case BS:
            screen_.backspace();
            break;
        case BEL:
            screen_.bell();
            break;
        case TAB: {
            int next = std::min((screen_.col() / kTabWidth + 1) * kTabWidth, kCols - 1);
            screen_.moveTo(next, screen_.row());
            break;
        }
        default:
            putGlyph(b);  // every other byte, 00h-1Fh and 7Fh included, is a glyph
            break;
    }
}

void AnsiDriver::endParam() {
    const uint32_t p = cur_;
    cur_ = 0;
    if (nparams_ >= 1 && nparams_ <= kMaxParams) params_[nparams_ - 1] = p;
    // SGR parameters applied to the attribute as masks, each in turn.
    uint8_t a = sgr_;
    if (p == 0) {
        a = kDefaultAttr;
    } else if (p == 1) {
        a |= kBright;
    } else if (p == 4) {
        a = static_cast<uint8_t>((a & ~kFgBits) | kPcBlue);
    } else if (p == 5) {
        a |= kBlink;
    } else if (p == 7) {
        a = static_cast<uint8_t>((a & 0xF8) | kBgBits);  // not a true swap, as on the PC
    } else if (p == 8) {
        a = static_cast<uint8_t>(a & (kBright | kBlink));
    } else if (p >= 30 && p <= 37) {
        a = static_cast<uint8_t>((a & ~kFgBits) | kAnsiToPc[p - 30]);
    } else if (p >= 40 && p <= 47) {
        a = static_cast<uint8_t>((a & ~kBgBits) | (kAnsiToPc[p - 40] << 4));
    }
    sgr_ = a;
}

uint32_t AnsiDriver::param(int i, uint32_t dflt) const {
    if (i >= std::min(nparams_, kMaxParams)) return dflt;
    return params_[i];
}

void AnsiDriver::dispatch(uint8_t final) {
    // A count of 0 or a missing count means 1 for the moves.
    auto count = [this] { return static_cast<int>(std::max<uint32_t>(param(0, 1), 1)); };
    const int col = screen_.col();
    const int row = screen_.row();
    switch (final) {
        case 'A':  // CUU - cursor up
            screen_.moveTo(col, row - count());
            break;
        case 'B':  // CUD - cursor down
            screen_.moveTo(col, row + count());
            break;
        case 'C':  // CUF - cursor forward
            screen_.moveTo(col + count(), row);
            break;
        case 'D':  // CUB - cursor back
            screen_.moveTo(col - count(), row);
            break;
        case 'H':    // CUP - cursor position
        case 'f': {  // HVP - horizontal and vertical position
            uint32_t r = std::max<uint32_t>(param(0, 1), 1);
            uint32_t c = std::max<uint32_t>(param(1, 1), 1);
            if (r > static_cast<uint32_t>(kRows)) break;  // past the last row: ignored whole
            c = std::min<uint32_t>(c, kCols);             // past the last column: clamped
            screen_.moveTo(static_cast<int>(c) - 1, static_cast<int>(r) - 1);
            break;
        }
        case 'J':  // ED - erase display: any parameter clears all and homes
            screen_.clear(screen_.ansiAttr);
            break;
        case 'K':  // EL - erase line: from the cursor to the end of the row
            screen_.clearToEol(screen_.ansiAttr);
            break;
        case 'm':  // SGR - select graphic rendition: every parameter was applied as it came
            screen_.ansiAttr = sgr_;
            break;
        case 's':  // SCP - save cursor position
            savedCol_ = col;
            savedRow_ = row;
            break;
        case 'u':  // RCP - restore cursor position
            screen_.moveTo(savedCol_, savedRow_);
            break;
        case 'h':  // SM - set mode: only line wrap is ours to honour
            if (param(0, 0) == kWrapMode) lineWrap_ = true;
            break;
        case 'l':  // RM - reset mode
            if (param(0, 0) == kWrapMode) lineWrap_ = false;
            break;
        case 'n':  // DSR - the PC typed the report into the keyboard; a screen file may not
        case 'p':  // key reassignment - likewise never honoured
        default:   // a sequence the PC did not know: consumed and ignored
            break;
    }
}

}  // namespace pc
