// Where the program reads the screen file and where it writes on the pictures: its screen table
// (each picture's showings, their start and reads) and its form places. The one copy of these
// numbers among the tools and tests; data and lookups only, no file or screen access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovr {

// The program reads the screen file with a read limit of 100: at most 99 characters a read,
// ending after the first "\n" within them. CRs are dropped on read but counted in positions.
constexpr int kReadLimit = 100;
constexpr int kReadChars = kReadLimit - 1;

// The pictures of the screen file, in file order.
enum class Slot { Intro, Artist, Coder, Distro, Courier };
constexpr int kSlotCount = 5;

// One playback of a picture by the program: where it starts and how many reads it makes. A
// first showing of a form starts where the introduction ended plus `from - kIntroEnd` (a seek
// relative to the stream's position); every other showing seeks to `from` itself.
struct Showing {
    const char* what;
    long from;
    long reads;
    bool relative;  // seeks from where the introduction ended (or does not seek: the artist)
};

// Where a picture stands, derived from its showings: its picture proper starts at `start` (the
// later showing's start) and runs `reads` reads; `extra` more reads are made by one showing and
// must change nothing; a showing that starts earlier plays `leadReads` throwaway reads from
// `leadFrom` that end exactly at `start`. `roomEnd` is where the next picture's first byte must
// stand (-1: the last picture).
struct SlotPlace {
    Slot slot;
    const char* name;
    std::vector<Showing> showings;
    long start;
    long reads;
    long extra;
    long leadFrom;
    long leadReads;
    long roomEnd;
    bool exactEnd;  // the picture must end exactly at roomEnd (the introduction)
};

// Where the introduction must end: the artist form's first showing continues from there without a
// seek, and its redisplay seeks there.
constexpr long kIntroEnd = 115750;

const std::vector<SlotPlace>& slotTable();
const SlotPlace& place(Slot s);
bool slotByName(std::string_view name, Slot* out);

// A stretch of one row that the program writes on or reads into, so the picture must leave it
// blank (spaces on black). Columns and rows from 1, as the program counts them.
struct Spot {
    const char* what;
    int col, row, width;
};

// The menu's places (the key and the hint row), drawn by the introduction's last picture.
const std::vector<Spot>& menuSpots();

// A form's places: the answers (as wide as their read limit lets an answer be), the board key,
// the confirmation question and the form's own writes. The artist layout, or the other one.
const std::vector<Spot>& formSpots(bool artist);

// The two layouts: the artist's form (getInfo) and the others' (getInfo1, two rows higher).
inline bool artistLayout(Slot s) {
    return s == Slot::Artist;
}

}  // namespace ovr
