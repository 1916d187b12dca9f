// Line input from the console as the PC's system line editor and its C runtime gave it: keys are
// edited into a line with its echo on the screen, entered lines wait in the stdin buffer for reads.
// It never waits for keys, never talks to the host and never ends the program itself.
#include "lineedit.h"
#include "pcdata.h"

#include <algorithm>
#include <cstring>

namespace pc {

namespace {

// Key codes the editor acts on; every other code below kSpace is a control character, stored
// as its byte and shown as '^' and a letter.
constexpr uint8_t kExtended = kKeyExtended;
constexpr uint8_t kCtrlC = kKeyCtrlC;          // interrupt
constexpr uint8_t kBackspace = kKeyBackspace;  // erase the last character
constexpr uint8_t kEnter = kKeyEnter;          // end the line
constexpr uint8_t kCtrlZ = kKeyCtrlZ;          // end of input, when the line is entered
constexpr uint8_t kEsc = kKeyEsc;              // abandon the line
constexpr uint8_t kSpace = 0x20;               // the first character shown as itself
constexpr uint8_t kF3Scan = kScanF3;           // F3: the rest of the previous line (the template)

constexpr uint8_t kCaret = '^';
constexpr uint8_t kControlToLetter = 0x40;  // Ctrl-A (1) is shown as ^A

constexpr char kNewline = '\n';

bool isControl(uint8_t ch) {
    return ch < kSpace;
}

}  // namespace

bool LineInput::ready() const {
    return !buffer_.empty() || ended_;
}

bool LineInput::take(char* buf, int n) {
    // Limits below 2 as the C library's fgets treats them: nothing fits, or only the zero.
    if (n <= 0) return false;
    if (n == 1) {
        buf[0] = '\0';
        return true;
    }
    if (buffer_.empty()) return false;  // standard input has ended
    size_t len = std::min(buffer_.size(), static_cast<size_t>(n - 1));
    size_t nl = buffer_.find(kNewline);
    if (nl != std::string::npos) len = std::min(len, nl + 1);
    std::memcpy(buf, buffer_.data(), len);
    buf[len] = '\0';
    buffer_.erase(0, len);
    return true;
}

LineInput::Result LineInput::feedKey(uint8_t code) {
    if (extended_) {
        // The scan code of an extended key: F3 copies the template, the rest are ignored.
        extended_ = false;
        if (code == kF3Scan) {
            for (size_t i = editing_.size(); i < previous_.size(); ++i)
                store(static_cast<uint8_t>(previous_[i]));
        }
        return Result::More;
    }
    switch (code) {
        case kExtended:
            extended_ = true;
            return Result::More;
        case kEnter:
            if (buffer_.size() + editing_.size() + 1 > kBufferSize) {  // no room for its newline
                screen_.bell();
                return Result::More;
            }
            enter();
            return Result::Entered;
        case kBackspace:
            eraseLast();
            return Result::More;
        case kEsc:
            eraseAll();
            return Result::More;
        case kCtrlZ:
            if (ctrlZEnds_) {
                store(code);
            } else {
                screen_.bell();  // a wrong key: nothing stored, nothing echoed
            }
            return Result::More;
        case kCtrlC:
            // ^C, then a new line the way standard output makes one.
            echo(kCaret);
            echo(static_cast<uint8_t>(code + kControlToLetter));
            screen_.carriageReturn();
            screen_.lineFeed(screen_.ansiAttr);
            editing_.clear();
            echo_.clear();
            return Result::Interrupted;
        default:
            store(code);
            return Result::More;
    }
}

void LineInput::store(uint8_t ch) {
    // The line editor takes kMaxLine characters, and the line with its newline must fit in the
    // stdin buffer beside what earlier lines left there.
    if (editing_.size() >= kMaxLine || buffer_.size() + editing_.size() + 2 > kBufferSize) {
        screen_.bell();
        return;
    }
    editing_ += static_cast<char>(ch);
    if (isControl(ch)) {
        echo(kCaret);
        echo(static_cast<uint8_t>(ch + kControlToLetter));
    } else {
        echo(ch);
    }
}

void LineInput::echo(uint8_t glyph) {
    echo_.push_back({screen_.col(), screen_.row(), screen_.scrolls()});
    ansi_.putGlyph(glyph);
}

void LineInput::eraseLast() {
    if (editing_.empty()) return;
    const size_t cells = isControl(static_cast<uint8_t>(editing_.back())) ? 2 : 1;
    editing_.pop_back();
    // Blank the character's cells where they are now, and put the cursor on its first.
    int col = 0;
    int row = 0;
    for (size_t i = 0; i < cells; ++i) {
        const EchoCell& c = echo_.back();
        col = c.col;
        row = c.row - static_cast<int>(screen_.scrolls() - c.scrolls);
        if (row >= 0) screen_.at(col, row) = Cell{' ', screen_.ansiAttr};
        echo_.pop_back();
    }
    screen_.moveTo(col, row);
}

void LineInput::eraseAll() {
    while (!editing_.empty())
        eraseLast();
}

void LineInput::enter() {
    // Enter echoes a carriage return only: the cursor goes to column 1 of the same row.
    screen_.carriageReturn();
    previous_ = editing_;
    size_t eof = editing_.find(static_cast<char>(kCtrlZ));
    if (eof != std::string::npos) {
        // The text before ^Z arrives without a newline, and standard input is over for good.
        buffer_ += editing_.substr(0, eof);
        ended_ = true;
    } else {
        buffer_ += editing_;
        buffer_ += kNewline;
    }
    editing_.clear();
    echo_.clear();
}

}  // namespace pc
