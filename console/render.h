// The renderer: compares the emulated screen with what the host terminal shows and produces the
// bytes that bring the terminal up to date. Pure: it never writes anything itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "host.h"
#include "screen.h"

namespace console {

class Renderer {
  public:
    // The bytes that bring a terminal of the given size from what it shows to screen: only
    // changed cells, colours only on change, scrolls as scrolls, bells, the cursor and its shape.
    // The first call (and the first after invalidate) sets the terminal up and draws everything.
    std::string update(const Screen& screen, WindowSize size);

    // The terminal's picture is unknown (resize, resume): the next update draws everything.
    void invalidate();

    // The bytes that hand the terminal back at exit: default colours and cursor, autowrap on,
    // the cursor on the row after the last text. The picture stays on the terminal.
    std::string leave(const Screen& screen);

  private:
    // The implementation keeps its front buffer and terminal state here.
    std::array<Cell, kCols * kRows> shown_{};
    bool valid_ = false;
    uint64_t bellsSeen_ = 0;
    uint64_t scrollsSeen_ = 0;
};

}  // namespace console
