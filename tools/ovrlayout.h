// The screen-file maker's toolkit: source pictures, the read rule the program plays by, and the
// layout that pads pictures into the places of the screen table (ovrtable.h). Pure functions on
// bytes; only buildFile touches the file system (it reads, through ovrfile.h). It follows escape
// sequences with the console's own ANSI driver, and never draws anything to be seen.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ovrtable.h"

namespace ovr {

// Anything that stops a build: the message says which picture and by how much.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A source picture as the tool keeps it: CP437 bytes with "\n" line ends (no CRs), SAUCE and
// everything from the first 1Ah removed. A lone CR is refused (the screen file may hold no CR but
// those of its CR LF line ends), unless `keepLoneCr`, for art that is only looked at.
std::string loadSource(std::string_view raw, const std::string& name, bool keepLoneCr = false);

// The stored bytes one read takes from `pos` by the read rule (the same rule pc::TextFile
// reads by; the tests hold the two side by side): its characters, CRs dropped, go to `piece` when
// given. Stops at a 1Ah byte and at the end of the data.
long readOne(std::string_view file, long pos, std::string* piece = nullptr);

// The stored position after `reads` reads from `from`, by the read rule. Reads past the end of the
// data deliver nothing and leave the position at the end.
long playReads(std::string_view file, long from, long reads);

// What those reads deliver, one string per read (CRs dropped).
std::vector<std::string> readPieces(std::string_view file, long from, long reads);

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
    // Bytes between its end and where the next slot's room begins; none for the last slot
    // (the courier's), after which nothing follows.
    std::optional<long> roomLeft;
};
struct BuildResult {
    std::string bytes;  // the screen file, CR LF line ends
    std::vector<SlotReport> slots;
};

// Lays out the pictures. `readFile` gives the raw bytes of a source named in the manifest.
BuildResult build(const Manifest& m,
                  const std::function<std::string(const std::string&)>& readFile);

// "1 read", "2 reads": a count and its noun, for messages.
std::string counted(long n, const char* noun);

// Reads the manifest and its sources from disk (regular files of at most kInputLimit bytes each,
// ovrfile.h) and lays them out.
BuildResult buildFile(const std::string& manifestPath);

// No-op bytes for the driver in ground state: n (0 or at least 4) bytes of "ESC[7h" (wrap on) or
// "ESC[7l" (wrap off) sequences, padded with leading zeros in their parameter.
std::string noops(int n, bool wrapOn);

}  // namespace ovr
