// The spool folder as the program fills it: the names it gives applications, its log's lines,
// the applications new and read (DIR and DIR/read/), finding one by its ID, and moving one
// between the two. Never writes into a file, never overwrites a name, never follows a link
// planted in the spool.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
constexpr const char* kReadFolder = "read";

// A name the program gives an application (spoolformat.h): its time, role and random part.
struct SpoolName {
    time_t utc = 0;
    appfile::Role role = appfile::Role::Artist;
    std::string id;  // the random part
};
std::optional<SpoolName> parseName(std::string_view name);

// One session's line in the log (spoolformat.h).
using spoolformat::LogLine;
using spoolformat::parseLogLine;

// How the session came, for people: "door 192.0.2.1", "web", "terminal"; "-" when unknown (no
// line, or a line without the via field).
std::string cameBy(const LogLine* line);

// The log's lines that say an application was stored (all a reader of the spool needs of it).
struct Log {
    int error = 0;  // errno when the log could not be read (ENOENT: there is none yet)
    std::vector<LogLine> lines;
    std::vector<size_t> lineNumbers;                   // each line's number in the file, from 1
    size_t unreadLines = 0;                            // lines that are no session line
    std::unordered_map<std::string, size_t> storedAt;  // NAME.asc -> index in lines

    const LogLine* storing(const std::string& name) const;
};

// An application file in the spool: a name ending in ".asc" that is not hidden, of any kind (a
// link or a folder of that name is listed too, and read as nothing).
struct Entry {
    std::string name;
    bool read = false;  // in DIR/read/
    struct stat st {};  // as lstat sees it
    std::optional<SpoolName> spoolName;

    // When it arrived: the time in its name, else the file's modification time.
    time_t when() const { return spoolName ? spoolName->utc : st.st_mtime; }
};

// The role its name says, if it has a name of the program's.
inline std::optional<appfile::Role> likelyRole(const Entry& e) {
    return e.spoolName ? std::optional<appfile::Role>(e.spoolName->role) : std::nullopt;
}

class Spool {
  public:
    explicit Spool(std::string dir) : dir_(std::move(dir)) {}

    // Looks at the folder: 0, or errno when it is missing, no folder, or cannot be read.
    int open();
    const std::string& dir() const { return dir_; }
    const struct stat& folder() const { return folder_; }

    std::string pathOf(const Entry& e) const;
    std::string readPath() const { return dir_ + "/" + kReadFolder; }

    // Every application, new and read, oldest first (by arrival, then name). Folders that could
    // not be read are said in problems.
    std::vector<Entry> applications(std::vector<std::string>* problems) const;

    Log readLog() const;

    // Moves an application into DIR/read/ (made when missing, with the spool's group and mode)
    // or back. 0, or errno: EEXIST when the other folder holds that name already (nothing is
    // overwritten), EALREADY when it is where it would go.
    int markRead(const Entry& e) const;
    int markNew(const Entry& e) const;

  private:
    int move(const Entry& e, bool toRead) const;

    std::string dir_;
    struct stat folder_ {};
};

// What an ID names among the applications: the random part of a name, a unique prefix of it,
// the file name (with or without ".asc"), or a path to the file in the spool or in DIR/read/.
struct Found {
    const Entry* entry = nullptr;          // the one it names
    std::vector<const Entry*> candidates;  // everything it could name (more than one: ambiguous)
    std::string notInSpool;                // a path outside the spool: why
};
Found find(const Spool& spool, const std::vector<Entry>& all, std::string_view id);

// Reads a regular file of at most `most` bytes, never through a link nor blocking on a FIFO.
// 0, or errno (EFBIG when it is larger, EINVAL when it is no regular file).
int readFile(const std::string& path, size_t most, std::string* bytes);

}  // namespace inbox
