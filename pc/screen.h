// The emulated VGA text screen: 80x50 cells of a CP437 byte and a PC attribute, one cursor shared
// by direct output and standard output, the two colours, the cursor shape. No I/O, no parsing.
#pragma once

#include <array>
#include <cstdint>

namespace pc {

constexpr int kCols = 80;  // VGA text mode width
constexpr int kRows = 50;  // rows with the 8x8 font

constexpr uint8_t kDefaultAttr = 0x07;  // light grey on black, the power-on colour

struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = kDefaultAttr;
    bool operator==(const Cell&) const = default;
};

enum class CursorShape : uint8_t { Hidden = 0, Solid = 1, Normal = 2 };

class Screen {
  public:
    Screen() { reset(); }

    // Every cell a space in 07h, cursor home, both colours 07h, normal cursor.
    void reset();

    const Cell& at(int col, int row) const { return cells_[row * kCols + col]; }  // 0-based
    Cell& at(int col, int row) {  // the row counts as changed
        touch(row);
        return cells_[row * kCols + col];
    }
    const std::array<Cell, kCols * kRows>& cells() const { return cells_; }

    // Cursor, 0-based. Always on the screen.
    int col() const { return col_; }
    int row() const { return row_; }
    void moveTo(int col, int row);  // clamped to the screen

    // Draws a glyph at the cursor and advances. With wrap, the last column wraps at once to the
    // next row (scrolling below the last row, the new row filled in attr); without wrap the
    // cursor stays in the last column and later glyphs overwrite it.
    void put(uint8_t ch, uint8_t attr, bool wrap = true);

    // Control movements shared by both channels.
    void carriageReturn() { col_ = 0; }
    void lineFeed(uint8_t fillAttr);  // down one row, same column; scrolls at the bottom
    void backspace() {
        if (col_ > 0) --col_;
    }
    void scrollUp(uint8_t fillAttr);  // the whole screen up one row
    void bell() { ++bells_; }

    void clear(uint8_t attr);       // every cell a space in attr, cursor home
    void clearToEol(uint8_t attr);  // from the cursor to the end of its row; cursor stays

    // The current colour of direct output and the standard-output colour.
    uint8_t textAttr = kDefaultAttr;
    uint8_t ansiAttr = kDefaultAttr;
    CursorShape shape = CursorShape::Normal;

    // Events since the screen was made, for whoever shows it (renderer) or counts them (tests).
    uint64_t bells() const { return bells_; }
    uint64_t scrolls() const { return scrolls_; }
    uint64_t clears() const { return clears_; }           // whole-screen clears (clear())
    uint8_t lastClearAttr() const { return clearAttr_; }  // the attribute of the last of them

    // A stamp of a row's last change, unique among all screens of the process: while it stays
    // the same, so does the row (whoever shows it may skip comparing it).
    uint64_t rowStamp(int row) const { return stamps_[row]; }

  private:
    void touch(int row) { stamps_[row] = ++lastStamp_; }
    void touchAll();

    static inline uint64_t lastStamp_ = 0;  // the process's last stamp (never 0 for a row)
    std::array<uint64_t, kRows> stamps_{};
    std::array<Cell, kCols * kRows> cells_;
    int col_ = 0;
    int row_ = 0;
    uint64_t bells_ = 0;
    uint64_t scrolls_ = 0;
    uint64_t clears_ = 0;
    uint8_t clearAttr_ = kDefaultAttr;
};

}  // namespace pc
