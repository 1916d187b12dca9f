// Replays pictures on the process's console exactly as the program plays them (text-mode reads of
// limit 100 through pc::TextFile, each line handed to standard output and its ANSI driver),
// and judges a screen file by what the replays leave. It never writes to the screen file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ovrtable.h"
#include "screen.h"

namespace ovr {

// A picture to replay: a slot's first showing (for the introduction, its one showing) or its
// redisplay. Named "intro", "artist", ... and "artist-redisplay", ...
struct Target {
    Slot slot = Slot::Intro;
    bool redisplay = false;
};
bool parseTarget(std::string_view name, Target* out);
std::string targetName(Target t);
extern const char* const kTargetNames;  // for usage texts

// What is on the console after a replay: every cell, the standard-output colour, the line wrap
// and whether the driver is inside a sequence.
struct ScreenState {
    std::array<pc::Cell, pc::kCols * pc::kRows> cells;
    uint8_t ansiAttr;
    bool wrap;
    bool inSequence;
    bool operator==(const ScreenState&) const = default;
};
ScreenState consoleState();

// One showing as it was played: where its reads began and ended (stored positions), how many of
// them delivered nothing (the data had ended: the last line is written again), for a showing with
// throwaway reads where those ended, and whether the picture scrolled the screen.
struct Played {
    const char* what = "";
    long start = 0;
    long end = 0;
    long reads = 0;
    long empty = 0;
    long leadEnd = -1;
    long scrolls = 0;  // times the screen scrolled while it was played
};

// How the showings before the asked-for one are played: drawn, as the program draws them, or
// only read (their positions still count), the screen cleared before the picture.
enum class Before { Draw, Skip };

// Replays the program's way to `t` on console::current(): the introduction, the menu's key, the
// form's first showing, then (for a redisplay) the form's own writes and an answer typed into every
// place, and the redisplay. Returns the showings played. Throws Error when the file cannot be
// opened or is not a file the tools read (ovrfile.h).
std::vector<Played> replay(const std::string& path, Target t, Before before);

// Plays a whole ANSI art file on console::current() as standard output, line by line.
void playArt(std::string_view art);

// An ANSI art file as `show --ans` and `dump --ans` take it: a trailing SAUCE record and
// everything from a 1Ah byte on left out; bare LF line ends stay "\n" (standard output turns
// "\n" into CR LF).
std::string loadArt(std::string_view raw);

// The judgement of a screen file: a row a picture, each with its showings and what is off.
struct CheckRow {
    Slot slot;
    std::vector<Played> showings;
    std::vector<std::string> problems;
};
struct CheckReport {
    std::vector<CheckRow> rows;
    bool ok() const;
};
// Replays every showing on a console of its own (console::useHost with a scripted, unpaced host:
// the process's console is replaced). Throws Error as replay does.
CheckReport check(const std::string& path);
// The report as a short table, a row a picture, its problems indented under it.
std::string formatReport(const CheckReport& r);

// The 80x50 screen as the PC's text memory: for each cell its CP437 byte, then its attribute.
std::string vgaMemory(const ScreenState& s);
// The screen as UTF-8 text: 50 lines of 80 glyphs, each ended by "\n".
std::string utf8Text(const ScreenState& s);

}  // namespace ovr
