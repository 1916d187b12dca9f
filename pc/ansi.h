// The ANSI driver of standard output: a byte-at-a-time state machine that keeps its state between
// writes and acts on a Screen. It never talks to the host; unknown sequences are consumed whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "screen.h"

namespace pc {

class AnsiDriver {
  public:
    explicit AnsiDriver(Screen& screen) : screen_(screen) {}

    // Feeds bytes exactly as they reach the driver (the "\n" -> CR LF step is the caller's).
    void write(const char* data, size_t n);
    void feed(uint8_t b);

    // Draws one glyph at the cursor in the standard-output colour, with the driver's line wrap.
    // Used for the echo of line input, which shares standard output's colour and wrap.
    void putGlyph(uint8_t ch) { screen_.put(ch, screen_.ansiAttr, lineWrap_); }

    bool lineWrap() const { return lineWrap_; }
    bool inSequence() const { return state_ != State::Ground; }

    // Largest value a parameter keeps; more digits saturate here (the clamps then apply).
    static constexpr uint32_t kParamMax = 9999;
    // Parameters kept per sequence; later ones are read and dropped. SGR alone applies every
    // parameter, however many, each as it completes.
    static constexpr int kMaxParams = 16;

  private:
    enum class State : uint8_t { Ground, Escape, Csi };

    void ordinary(uint8_t b);
    void dispatch(uint8_t final);
    uint32_t param(int i, uint32_t dflt) const;
    void endParam();  // a parameter is complete: kept (the first kMaxParams) and applied to sgr_

    Screen& screen_;
    State state_ = State::Ground;
    uint32_t params_[kMaxParams] = {};
    int nparams_ = 0;      // parameters begun so far (kept or not)
    uint32_t cur_ = 0;     // the parameter being read (saturating)
    uint8_t sgr_ = 0;      // the standard-output colour should the sequence turn out an SGR
    bool ignore_ = false;  // the sequence carries bytes we do not know: dropped at its end
    bool lineWrap_ = true;
    int savedCol_ = 0;  // ESC[s slot; before any save, restore homes
    int savedRow_ = 0;
};

}  // namespace pc
