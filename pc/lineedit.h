// Line input of standard input from the console: the line editor (keys in, echo on the screen in
// the standard-output colour) and the 512-byte line buffer that reads of limit n take from.
// It neither waits for keys nor ends the program: its caller feeds it keys and acts on results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ansi.h"
#include "screen.h"

namespace pc {

class LineInput {
  public:
    LineInput(Screen& screen, AnsiDriver& ansi) : screen_(screen), ansi_(ansi) {
        buffer_.reserve(kBufferSize);
    }

    static constexpr size_t kBufferSize = 512;  // the C runtime's stdin buffer
    static constexpr size_t kMaxLine = 127;     // characters the DOS line editor takes

    // What feedKey says about the line being edited.
    enum class Result { More, Entered, Interrupted };

    // True when a read can be answered without a new line from the keyboard: the buffer holds
    // the rest of an earlier line, or standard input has ended.
    bool ready() const;

    // Answers a read of limit n (fgets): copies at most n - 1 bytes up to and including "\n" into
    // buf with a terminating zero and returns true; returns false, leaving buf as it was, when
    // standard input has ended and nothing is left. Call only when ready().
    bool take(char* buf, int n);

    // One key code of the line being edited (an extended key arrives as 0, then its scan code).
    // Entered: the line is in the buffer and ready() holds. Interrupted: Ctrl-C was typed (^C
    // and a new line are already echoed).
    Result feedKey(uint8_t code);

    bool ended() const { return ended_; }

    // Whether Ctrl-Z in a line ends standard input when the line is entered (the PC's C runtime,
    // the default), or is a wrong key that rings the bell and is not stored (online callers,
    // whose terminals send it for an undo).
    void setCtrlZEndsInput(bool ends) { ctrlZEnds_ = ends; }

  private:
    // Where one cell of the echo was drawn, and the screen's scroll count then (a scroll since
    // has moved it up).
    struct EchoCell {
        int col;
        int row;
        uint64_t scrolls;
    };

    void store(uint8_t ch);  // a character into the line, echoed; the bell when full
    void eraseLast();        // the last character and its echo
    void eraseAll();         // the whole line and its echo; the cursor back to its start
    void echo(uint8_t glyph);
    void enter();

    Screen& screen_;
    AnsiDriver& ansi_;
    std::string buffer_;    // delivered-but-not-taken bytes of entered lines: kBufferSize at most
    std::string editing_;   // the line as typed so far (stored bytes, control chars as one byte)
    std::string previous_;  // the last entered line, for F3
    std::vector<EchoCell> echo_;  // every cell of the echo of editing_, in order
    bool extended_ = false;       // the previous key was the 0 of an extended key
    bool ended_ = false;          // Ctrl-Z was entered: standard input is over for good
    bool ctrlZEnds_ = true;       // Ctrl-Z is end of input (false: a wrong key)
};

}  // namespace pc
