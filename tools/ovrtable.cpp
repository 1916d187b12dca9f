// The program's screen table and form places, as the program's own code reads and writes them.
// Data and the derivation of each picture's room from it; nothing here opens a file or draws.
#include "ovrtable.h"

#include <algorithm>

namespace ovr {

// The program's screen table: each picture's playbacks, first showing and redisplay. The first
// showings of the forms start where the introduction ended (plus a seek for three of them).
const std::vector<SlotPlace>& slotTable() {
    static const std::vector<SlotPlace> table = [] {
        struct Row {
            Slot slot;
            const char* name;
            std::vector<Showing> showings;
        };
        const std::vector<Row> rows = {
            {Slot::Intro, "intro", {{"introduction", 0, 1681, false}}},
            {Slot::Artist,
             "artist",
             {{"first showing", kIntroEnd + 0, 477, true}, {"redisplay", 115750, 478, false}}},
            {Slot::Coder,
             "coder",
             {{"first showing", kIntroEnd + 36800, 472, true}, {"redisplay", 152550, 474, false}}},
            {Slot::Distro,
             "distro",
             {{"first showing", kIntroEnd + 73000, 436, true}, {"redisplay", 186354, 468, false}}},
            {Slot::Courier,
             "courier",
             {{"first showing", kIntroEnd + 105000, 364, true}, {"redisplay", 221970, 348, false}}},
        };
        std::vector<SlotPlace> t;
        for (const Row& r : rows) {
            SlotPlace p{r.slot, r.name, r.showings, 0, 0, 0, -1, 0, -1, false};
            const Showing* late = &r.showings[0];
            const Showing* early = &r.showings[0];
            for (const Showing& s : r.showings) {
                if (s.from > late->from) late = &s;
                if (s.from < early->from) early = &s;
            }
            p.start = late->from;
            if (early->from < late->from) {
                // The earlier showing plays throwaway reads, then the same picture to the end.
                p.leadFrom = early->from;
                p.leadReads = early->reads - late->reads;
                p.reads = late->reads;
            } else {
                long lo = r.showings[0].reads, hi = lo;
                for (const Showing& s : r.showings) {
                    lo = std::min(lo, s.reads);
                    hi = std::max(hi, s.reads);
                }
                p.reads = lo;
                p.extra = hi - lo;
            }
            t.push_back(p);
        }
        for (size_t i = 0; i + 1 < t.size(); ++i)
            t[i].roomEnd = t[i + 1].leadFrom >= 0 ? t[i + 1].leadFrom : t[i + 1].start;
        t[0].roomEnd = kIntroEnd;
        t[0].exactEnd = true;
        return t;
    }();
    return table;
}

const SlotPlace& place(Slot s) {
    return slotTable()[static_cast<size_t>(s)];
}

bool slotByName(std::string_view name, Slot* out) {
    for (const SlotPlace& p : slotTable()) {
        if (name == p.name) {
            *out = p.slot;
            return true;
        }
    }
    return false;
}

// The menu loop's places: it reads the key at (40,39) and writes its 57-character hint and
// answer lines from (12,45).
const std::vector<Spot>& menuSpots() {
    static const std::vector<Spot> spots = {
        {"menu key place", 40, 39, 1},
        {"hint row", 12, 45, 57},
    };
    return spots;
}

// The artist form's places as getInfo moves to them; an answer place is as wide as the longest
// answer its read limit takes without the newline (limit - 1). getInfo1 uses the same columns two
// rows higher, and writes nine dots of its own on the city row.
const std::vector<Spot>& formSpots(bool artist) {
    static const std::vector<Spot> artistSpots = {
        {"handle", 7, 18, 29},
        {"realname", 7, 20, 29},
        {"acronym", 7, 22, 29},
        {"city", 7, 24, 29},
        {"countrie", 7, 26, 29},
        {"age", 7, 28, 8},  // the date of birth follows on the same row
        {"dob", 15, 28, 14},
        {"voice", 7, 30, 19},
        {"data", 7, 32, 29},
        {"bbsin", 7, 34, 29},
        {"affilzp1", 40, 18, 31},
        {"affilzp2", 40, 19, 31},
        {"affilzc1", 40, 21, 31},
        {"affilzc2", 40, 22, 31},
        {"board key", 40, 24, 1},
        {"bbsname", 40, 26, 31},
        {"bbsfone", 40, 28, 31},
        {"nup", 40, 30, 31},
        {"user1", 40, 32, 31},
        {"user2", 40, 34, 31},
        {"join1", 10, 36, 71},
        {"join2", 10, 37, 71},
        {"join3", 10, 38, 71},
        {"confirmation question", 20, 40, 34},  // 33 characters and the key after them
        {"the form's space", 46, 20, 1},
    };
    static const std::vector<Spot> otherSpots = [] {
        std::vector<Spot> s = artistSpots;
        for (Spot& p : s)
            p.row -= 2;
        s.push_back({"the form's dots", 14, 22, 9});
        return s;
    }();
    return artist ? artistSpots : otherSpots;
}

}  // namespace ovr
