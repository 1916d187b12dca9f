// The screen-file maker's toolkit: source pictures, the read rule the program plays by, the table
// of where each picture must stand, and the layout that pads pictures into place. Pure functions on
// bytes; only buildFile touches the file system, and nothing here knows how a screen is drawn.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ovr {

// Anything that stops a build: the message says which picture and by how much.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The program reads the screen file with a read limit of 100: at most 99 characters a read,
// ending after the first "\n" within them. CRs are dropped on read but counted in positions.
constexpr int kReadLimit = 100;
constexpr int kReadChars = kReadLimit - 1;

// A source picture as the tool keeps it: CP437 bytes with "\n" line ends (no CRs), SAUCE and
// everything from the first 1Ah removed. A lone CR is refused (the screen file may hold no CR but
// those of its CR LF line ends).
std::string loadSource(std::string_view raw, const std::string& name);

// The stored position after `reads` reads from `from`, by the read rule. Reads past the end of the
// data deliver nothing and leave the position at the end.
long playReads(std::string_view file, long from, long reads);

// What those reads deliver, one string per read (CRs dropped).
std::vector<std::string> readPieces(std::string_view file, long from, long reads);

// The pictures of the screen file, in file order.
enum class Slot { Intro, Artist, Coder, Distro, Courier };
constexpr int kSlotCount = 5;

// One playback of a picture by the program: where it starts and how many reads it makes.
struct Showing {
    const char* what;
    long from;
    long reads;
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

// The manifest: which source files fill which slot, and where the padding of a slot goes.
struct Item {
    enum Kind { Ans, Pause } kind = Ans;
    std::string file;  // Ans: path relative to the manifest's folder
    int pace = 0;      // Ans: pause weight after each of its lines
    int weight = 0;    // Pause: pause weight at this point
    int line = 0;      // manifest line, for messages
};
struct Picture {
    Slot slot;
    std::vector<Item> items;
    int line = 0;
};
struct Manifest {
    std::vector<Picture> pictures;
};
Manifest parseManifest(std::string_view text, const std::string& name);

// What the build made of one picture (for the summary and for tests).
struct SlotReport {
    Slot slot;
    long leadFrom = -1;  // first byte of the throwaway lines, or -1
    long start = 0;      // first byte of the picture proper
    long end = 0;        // first byte after the reads of its longest showing
    long contentBytes = 0;
    long contentReads = 0;
    long padBytes = 0;
    long padReads = 0;
    long roomLeft = -1;  // bytes of gap after it (-1: last picture)
};
struct BuildResult {
    std::string bytes;  // the screen file, CR LF line ends
    std::vector<SlotReport> slots;
};

// Lays out the pictures. `readFile` gives the raw bytes of a source named in the manifest.
BuildResult build(const Manifest& m,
                  const std::function<std::string(const std::string&)>& readFile);

// Reads the manifest and its sources from disk and lays them out.
BuildResult buildFile(const std::string& manifestPath);

// No-op bytes for the driver in ground state: n (0 or at least 4) bytes of "ESC[7h" (wrap on) or
// "ESC[7l" (wrap off) sequences, padded with leading zeros in their parameter.
std::string noops(int n, bool wrapOn);

}  // namespace ovr
