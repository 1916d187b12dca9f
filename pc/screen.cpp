// The emulated VGA text screen: cells, cursor, immediate wrap and scroll. No I/O and no parsing:
// the channels that write on it (direct output, the ANSI driver, line input) decide what bytes
// mean.
#include "screen.h"

#include <algorithm>

namespace pc {

void Screen::touchAll() {
    for (int r = 0; r < kRows; ++r)
        touch(r);
}

void Screen::reset() {
    cells_.fill(Cell{});
    touchAll();
    col_ = 0;
    row_ = 0;
    textAttr = kDefaultAttr;
    ansiAttr = kDefaultAttr;
    shape = CursorShape::Normal;
}

void Screen::moveTo(int col, int row) {
    col_ = std::clamp(col, 0, kCols - 1);
    row_ = std::clamp(row, 0, kRows - 1);
}

void Screen::put(uint8_t ch, uint8_t attr, bool wrap) {
    cells_[row_ * kCols + col_] = Cell{ch, attr};
    touch(row_);
    if (col_ < kCols - 1) {
        ++col_;
    } else if (wrap) {
        // The PC wraps at once after the last column: no pending-wrap state as on a VT.
        col_ = 0;
        lineFeed(attr);
    }
}

void Screen::lineFeed(uint8_t fillAttr) {
    if (row_ < kRows - 1) {
        ++row_;
    } else {
        scrollUp(fillAttr);
    }
}

void Screen::scrollUp(uint8_t fillAttr) {
    std::copy(cells_.begin() + kCols, cells_.end(), cells_.begin());
    std::fill(cells_.end() - kCols, cells_.end(), Cell{' ', fillAttr});
    touchAll();
    ++scrolls_;
}

void Screen::clear(uint8_t attr) {
    cells_.fill(Cell{' ', attr});
    touchAll();
    ++clears_;
    clearAttr_ = attr;
    col_ = 0;
    row_ = 0;
}

void Screen::clearToEol(uint8_t attr) {
    std::fill(cells_.begin() + row_ * kCols + col_, cells_.begin() + (row_ + 1) * kCols,
              Cell{' ', attr});
    touch(row_);
}

}  // namespace pc
