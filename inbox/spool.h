// The spool folder as the inbox reads it: the applications new and read (DIR and DIR/read/),
// the log's lines, finding one by its ID, and moving one between the two folders. Never writes
// into a file, never overwrites a name, never follows a link planted in the spool. The names and
// the log line are the spool's format's (spoolformat.h).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appfile.h"
#include "spoolformat.h"

namespace inbox {

// The inbox's exit statuses (sysexits.h's where one fits), each said once.
constexpr int kOk = 0;
constexpr int kFailed = 1;    // check found problems; an ID that names no one application
constexpr int kUsage = 64;    // EX_USAGE: a bad option, value or argument
constexpr int kNoInput = 66;  // EX_NOINPUT: the spool is missing, cannot be read, or went away
constexpr int kIoError = 74;  // EX_IOERR: a file could not be read or moved, or the folder watched

using spoolformat::kLogName;
using spoolformat::LogLine;
using spoolformat::parseLogLine;
constexpr const char* kReadFolder = "read";

// How the session came, for people: "door 192.0.2.1", "web", "terminal"; "-" when unknown (no
// line, or a line without the via field).
std::string cameBy(const LogLine* line);

// An application file in the spool: a name ending in ".asc" that is not hidden, of any kind (a
// link or a folder of that name is listed too, and read as nothing). Small, 12 bytes, so that a
// listing of many holds little: the name itself is made again from its parts (Listing::name),
// and its time is the listing's to say (Listing::when).
struct Entry {
    uint32_t time = 0;     // see Listing::when
    uint32_t id = 0;       // its random part; for a name not the program's, its index in others
    uint32_t via : 24;     // how it came, where the listing read the log: an index in vias
    int32_t role : 3;      // the role its name says (in spoolformat::kRoles); -1: no name of ours
    uint32_t read : 1;     // in DIR/read/
    uint32_t regular : 1;  // a regular file, as the folder says (no stat needed to read it)
    uint32_t farTime : 1;  // time is an index in Listing::farTimes

    Entry() : via(0), role(-1), read(0), regular(0), farTime(0) {}
    bool ours() const { return role >= 0; }  // a name the program gives
};
static_assert(sizeof(Entry) == 12, "an entry of a listing stays small");

// The applications of the spool, oldest first (by arrival, then name, new before read).
struct Listing {
    static constexpr uint32_t kMostVias = (uint32_t(1) << 24) - 1;  // Entry::via's room

    std::vector<Entry> entries;
    std::vector<std::string> others;  // the names that are not the program's
    std::vector<std::string> vias;    // how each came ("door 192.0.2.1"); vias[0] = "" unknown
    std::vector<time_t> farTimes;     // the times of entries outside 1970-2106
    bool tooManyVias = false;         // more ways than kMostVias: the rest said as unknown

    // The time in its name, else the file's modification time.
    time_t when(const Entry& e) const { return e.farTime ? farTimes[e.time] : e.time; }
    void setWhen(Entry& e, time_t t);
    std::string name(const Entry& e) const;
    // Its ID as list shows it: the random part, else the file's name without ".asc".
    std::string id(const Entry& e) const;
    // The role its name says, if it has a name of the program's.
    std::optional<appfile::Role> likelyRole(const Entry& e) const;
    const std::string& via(const Entry& e) const { return vias[e.via]; }
    // The listing's order: oldest first, then by name, new before read.
    bool before(const Entry& a, const Entry& b) const;
    bool same(const Entry& a, const Entry& b) const { return !before(a, b) && !before(b, a); }
};

class Spool {
  public:
    explicit Spool(std::string dir) : dir_(std::move(dir)) {}

    // Looks at the folder: 0, or errno when it is missing, no folder, or cannot be read.
    int open();
    const std::string& dir() const { return dir_; }
    const struct stat& folder() const { return folder_; }

    std::string pathOf(const Listing& l, const Entry& e) const;
    std::string readPath() const { return dir_ + "/" + kReadFolder; }
    std::string logPath() const { return dir_ + "/" + kLogName; }

    // Every application, new and read, oldest first; stats only the names that are not the
    // program's (for their modification time). Folders that could not be read are said in
    // problems. withVia: how each came, from one pass over the log (errno of its read in
    // *logError: ENOENT when there is none yet). Unsorted for a lookup, which needs no order.
    // every: given each name of the program's the folders hold (and whether in DIR/read/), for
    // the name index; a folder that could not be read to its end is one of the problems.
    enum class Order { Sorted, AsFound };
    using EachName = std::function<void(const spoolformat::Name&, bool read)>;
    Listing applications(std::vector<std::string>* problems, bool withVia = false,
                         int* logError = nullptr, Order order = Order::Sorted,
                         const EachName& every = nullptr) const;

    // The applications whose names `wanted` takes (a look at the name alone), unsorted: for a
    // lookup, which needs no other entry. nullptr: every one.
    Listing scan(std::vector<std::string>* problems,
                 const std::function<bool(std::string_view)>& wanted,
                 const EachName& every = nullptr) const;

    // The applications an ID may name (by the look of their names): what find needs of the
    // folders for that one ID.
    Listing mayName(std::string_view id, const EachName& every = nullptr,
                    std::vector<std::string>* problems = nullptr) const;

    // Every line of the log in turn, with its number (from 1), read a piece at a time. 0, or
    // errno (ENOENT: there is none yet).
    int eachLogLine(const std::function<void(std::string_view line, size_t number)>& f) const;

    // The log's line that says name was stored (stored at `when`): looked for among the lines of
    // about that time first (the log's lines come in the order sessions end), then in the whole
    // log. False when no line says so.
    bool storedLine(const std::string& name, time_t when, LogLine* line) const;

    // Moves an application into DIR/read/ (made when missing, with the spool's group and mode)
    // or back. 0, or errno: EEXIST when the other folder holds another file of that name
    // (nothing is overwritten), EALREADY when it is where it would go (another member of the
    // staff may have moved it just now), ENOENT when it is in neither folder any more.
    int markRead(const std::string& name) const { return move(name, true); }
    int markNew(const std::string& name) const { return move(name, false); }

  private:
    int move(const std::string& name, bool toRead) const;

    std::string dir_;
    struct stat folder_ {};
};

// What an ID names among the applications: the random part of a name, a unique prefix of it,
// the file name (with or without ".asc"), or a path to the file in the spool or in DIR/read/.
struct Found {
    std::vector<Entry> candidates;  // everything it could name (more than one: ambiguous)
    std::string notInSpool;         // a path outside the spool: why
};
Found find(const Spool& spool, const Listing& all, std::string_view id);

// Whether an ID can be found without listing the folders (a file's name or path: it is looked
// up where it says), and the entries it names then. Nothing for an ID that needs the listing.
// indexed: any other ID too, as a file's name first (ID.asc, in either folder), else as a prefix
// of random parts in the name index where that is current (index.h); an ID that is neither
// names nothing.
std::optional<Found> findByName(const Spool& spool, Listing* names, std::string_view id,
                                bool indexed = false);

// Opens the folder name (DIR/read/, the index's) in the spool's folder top, never through a
// link; with make, makes it when missing, with the spool's own group and mode (of two making it
// at once, both open it). A descriptor, or -1 with errno.
int openSpoolFolder(int top, const char* name, bool make, const struct stat& spool);

// Reads a regular file of at most `most` bytes, never through a link nor blocking on a FIFO.
// 0, or errno (EFBIG when it is larger, EINVAL when it is no regular file). at: a folder's
// descriptor the path is relative to (AT_FDCWD: as it stands). regular: the folder said it is
// one (no stat is made: a FIFO put in its place meanwhile reads as empty).
int readFile(const std::string& path, size_t most, std::string* bytes, int at = AT_FDCWD,
             bool regular = false);

// The kind of file a folder's type or a stat's mode says, in words ("a FIFO", "a symbolic
// link", "a folder", ...), for messages.
const char* kindOf(mode_t mode);

}  // namespace inbox
