// The spool's names, log and folders. Reads through descriptors opened without following links;
// the only changes it makes are a rename that never replaces a name, and making DIR/read/.
#include "spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace inbox {

namespace {

constexpr std::string_view kSuffix = ".asc";
constexpr size_t kIdLength = 8;
constexpr size_t kMaxLogSize = size_t(256) << 20;  // a log larger than this is not read whole

// True for an empty string as well; the callers pass slices of fixed length.
bool digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Also true for an empty string, so callers must test the length themselves, as parseName() and
// find() do.
bool lowerHex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Checks nothing: the caller must have passed s through digits() first. The longest slice given is
// a four-digit year, so the sum cannot overflow.
int number(std::string_view s) {
    int n = 0;
    for (char c : s)
        n = n * 10 + (c - '0');
    return n;
}

bool endsWith(std::string_view s, std::string_view end) {
    // The length test must come first, or the unsigned subtraction would wrap round for a short s.
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Splits off the first space-separated word of s.
std::string_view word(std::string_view* s) {
    // With "pid 12" the result is "pid" and s becomes "12"; without a space the whole of s is the
    // word and s becomes empty. Two spaces in a row give an empty word, which the log parser then
    // refuses.
    const size_t sp = s->find(' ');
    std::string_view w = s->substr(0, sp);
    *s = sp == std::string_view::npos ? std::string_view() : s->substr(sp + 1);
    return w;
}

// Resolves links and dots so that two spellings of one folder compare equal. Failure gives an
// empty string, which callers must rule out before comparing, or two failed paths would match.
std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

std::optional<SpoolName> parseName(std::string_view name) {
    // 20261224T134002Z-ROLE-9f3a2c1b.asc
    constexpr size_t kTime = 16;  // 20261224T134002Z
    // The least length is 16 + 1 + 1 + 8 + 4 = 30, which keeps every fixed-position slice below
    // within the name.
    if (name.size() < kTime + 1 + 1 + kIdLength + kSuffix.size() || !endsWith(name, kSuffix))
        return std::nullopt;
    const std::string_view t = name.substr(0, kTime);
    if (!digits(t.substr(0, 8)) || t[8] != 'T' || !digits(t.substr(9, 6)) || t[15] != 'Z' ||
        name[kTime] != '-')
        return std::nullopt;
    // What lies between the time's dash and the suffix: "artist-9f3a2c1b" in a 36-character name.
    // It is split at its last dash into role and id.
    std::string_view rest = name.substr(kTime + 1, name.size() - kTime - 1 - kSuffix.size());
    const size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::optional<appfile::Role> role = appfile::roleNamed(rest.substr(0, dash));
    const std::string_view id = rest.substr(dash + 1);
    if (!role || id.size() != kIdLength || !lowerHex(id)) return std::nullopt;
    tm utc{};
    utc.tm_year = number(t.substr(0, 4)) - 1900;
    utc.tm_mon = number(t.substr(4, 2)) - 1;
    utc.tm_mday = number(t.substr(6, 2));
    utc.tm_hour = number(t.substr(9, 2));
    utc.tm_min = number(t.substr(11, 2));
    utc.tm_sec = number(t.substr(13, 2));
    // timegm() would quietly carry an hour of 24 into the next day instead of failing, so such
    // values are refused beforehand. Second 60 is let through for a leap second.
    if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 ||
        utc.tm_min > 59 || utc.tm_sec > 60)
        return std::nullopt;
    SpoolName n;
    // timegm() takes the fields as UTC; mktime() would shift them by the machine's time zone.
    n.utc = timegm(&utc);
    n.role = *role;
    n.id = std::string(id);
    return n;
}

// Takes "TIME pid P node N role R ENDING", optionally followed by " via HOW ADDRESS". The words
// are consumed strictly in order, and a missing keyword, an empty value or an absent ending
// refuses the whole line.
std::optional<LogLine> parseLogLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    LogLine l;
    std::string_view rest = line;
    l.time = word(&rest);
    if (l.time.empty() || word(&rest) != "pid") return std::nullopt;
    l.pid = word(&rest);
    if (word(&rest) != "node") return std::nullopt;
    l.node = word(&rest);
    if (word(&rest) != "role") return std::nullopt;
    l.role = word(&rest);
    if (l.pid.empty() || l.node.empty() || l.role.empty() || rest.empty()) return std::nullopt;
    // The via field is the last one: split at the last " via " (no ending holds those words).
    constexpr std::string_view kVia = " via ";
    const size_t via = rest.rfind(kVia);
    if (via != std::string_view::npos) {
        // HOW is one word and the address is all that follows it, spaces included. Without a via
        // field both stay empty, and cameBy() answers "-".
        std::string_view how = rest.substr(via + kVia.size());
        rest = rest.substr(0, via);
        l.how = word(&how);
        l.address = how;
    }
    l.ending = rest;
    constexpr std::string_view kStored = "stored as ";
    // The ending was kept whole above; here only the first word after "stored as " is taken as the
    // file's name.
    if (rest.substr(0, kStored.size()) == kStored) {
        rest.remove_prefix(kStored.size());
        l.stored = word(&rest);
    }
    return l;
}

std::string cameBy(const LogLine* line) {
    // Null is what Log::storing() gives for a file without a log line, so its result can be passed
    // straight in.
    if (line == nullptr || line->how.empty()) return "-";
    return line->address.empty() ? line->how : line->how + " " + line->address;
}

// The map holds indexes because pointers would dangle as lines grows. The pointer returned is good
// only while this Log lives and its lines are unchanged.
const LogLine* Log::storing(const std::string& name) const {
    const auto it = storedAt.find(name);
    return it == storedAt.end() ? nullptr : &lines[it->second];
}

// Returns 0 or an errno value. After a read error bytes may hold the part already read, so look at
// the result first.
int readFile(const std::string& path, size_t most, std::string* bytes) {
    bytes->clear();
    // O_NONBLOCK keeps a FIFO without a writer from hanging the open, and O_NOFOLLOW makes a link
    // fail. Type and size are then taken from the descriptor, so they belong to the very file that
    // is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else if (static_cast<size_t>(st.st_size) > most) {
        err = EFBIG;
    } else {
        // The size is fixed at this moment: what a session appends to the log during the read is
        // left for the next one.
        bytes->resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < bytes->size()) {
            const ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0) break;  // it shrank meanwhile: what there was
            got += static_cast<size_t>(n);
        }
        bytes->resize(got);
    }
    close(fd);
    return err;
}

// Must succeed before folder() is relied on: move() copies its group and mode, and check()
// measures against them. stat() follows links, so the spool's path may itself be one. The
// opendir() only proves the folder can be listed.
int Spool::open() {
    if (stat(dir_.c_str(), &folder_) != 0) return errno;
    if (!S_ISDIR(folder_.st_mode)) return ENOTDIR;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return errno;
    closedir(d);
    return 0;
}

std::string Spool::pathOf(const Entry& e) const {
    return (e.read ? readPath() : dir_) + "/" + e.name;
}

std::vector<Entry> Spool::applications(std::vector<std::string>* problems) const {
    std::vector<Entry> all;
    for (const bool read : {false, true}) {
        const std::string folder = read ? readPath() : dir_;
        const int fd =
            ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (read ? O_NOFOLLOW : 0));
        if (fd < 0) {
            // No DIR/read/ yet is normal and goes unreported. Other failures are noted if the
            // caller gave a list, and the other folder is still read.
            if (!(read && errno == ENOENT) && problems)
                problems->push_back(folder + ": " + std::strerror(errno));
            continue;
        }
        // On success the stream owns fd and closedir() closes it; only on failure must it be
        // closed here.
        DIR* d = fdopendir(fd);
        if (d == nullptr) {
            close(fd);
            continue;
        }
        while (const dirent* de = readdir(d)) {
            const std::string_view name = de->d_name;
            if (name.empty() || name[0] == '.' || !endsWith(name, kSuffix)) continue;
            Entry e;
            e.name = std::string(name);
            e.read = read;
            if (fstatat(dirfd(d), de->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
            // A name that does not parse leaves spoolName empty but the entry stays in the list,
            // which lets check() report it.
            e.spoolName = parseName(name);
            all.push_back(std::move(e));
        }
        closedir(d);
    }
    // Name and folder break ties, so the order does not depend on readdir. A file moved between
    // the two passes can appear twice, the unread entry first.
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
        if (a.when() != b.when()) return a.when() < b.when();
        if (a.name != b.name) return a.name < b.name;
        return a.read < b.read;
    });
    return all;
}

Log Spool::readLog() const {
    Log log;
    std::string text;
    log.error = readFile(dir_ + "/" + kLogName, kMaxLogSize, &text);
    if (log.error != 0) return log;
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // Counted before any line is skipped, so the numbers match the file's own lines, blank and
        // unreadable ones included.
        ++number;
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        std::optional<LogLine> l = parseLogLine(line);
        if (!l) {
            ++log.unreadLines;
            continue;
        }
        if (l->stored.empty()) continue;  // a session that stored nothing: no file to say it of
        // The index is that of the element pushed next, and the name must be used before the line
        // is moved away. Should a name be logged twice, the later line wins.
        log.storedAt[l->stored] = log.lines.size();
        log.lines.push_back(std::move(*l));
        log.lineNumbers.push_back(number);
    }
    return log;
}

int Spool::markRead(const Entry& e) const {
    return e.read ? EALREADY : move(e, true);
}

int Spool::markNew(const Entry& e) const {
    return e.read ? move(e, false) : EALREADY;
}

// Returns 0 or an errno value. Both folders are held open as descriptors, so the rename acts on
// the folders opened here even if a path changes meanwhile.
int Spool::move(const Entry& e, bool toRead) const {
    const int top = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return errno;
    int read = openat(top, kReadFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Only a move into DIR/read/ makes the folder; on the way back its absence is simply an error.
    if (read < 0 && errno == ENOENT && toRead) {
        // Made beside the applications with the spool's own group and mode.
        if (mkdirat(top, kReadFolder, 0700) == 0) {
            read = openat(top, kReadFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The group is set before the mode, because chmod can drop setgid when the caller is
            // not in the folder's group. fchmod() also ignores the umask, which mkdirat() does
            // not, and until then 0700 keeps the group out.
            if (read >= 0 && (fchown(read, static_cast<uid_t>(-1), folder_.st_gid) != 0 ||
                              fchmod(read, folder_.st_mode & 07777) != 0)) {
                // errno is saved before the clean-up calls can overwrite it. The half-made folder
                // is removed so that the next attempt does not take it for a finished one.
                const int err = errno;
                close(read);
                unlinkat(top, kReadFolder, AT_REMOVEDIR);
                close(top);
                return err;
            }
        } else if (errno == EEXIST) {  // another member of the staff made it just now
            read = openat(top, kReadFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
    }
    if (read < 0) {
        const int err = errno;
        close(top);
        return err;
    }
    const int from = toRead ? top : read;
    const int to = toRead ? read : top;
    int err = 0;
    // A name already present in the target folder gives EEXIST and leaves both files as they were.
    if (renameat2(from, e.name.c_str(), to, e.name.c_str(), RENAME_NOREPLACE) != 0) {
        err = errno;
        // A file system without RENAME_NOREPLACE: a link, which never replaces a name either.
        if (err == EINVAL || err == ENOSYS) {
            // The link comes first so the file is never without a name. If the unlink then fails,
            // the file stands in both folders and the error is returned.
            err = linkat(from, e.name.c_str(), to, e.name.c_str(), 0) == 0 &&
                          unlinkat(from, e.name.c_str(), 0) == 0
                      ? 0
                      : errno;
        }
    }
    if (err == 0) {
        // Syncing both folders makes the move last through a crash. The results are ignored
        // because the move itself has already happened.
        fsync(to);
        fsync(from);
    }
    close(read);
    close(top);
    return err;
}

// Accepts a path, a file name with or without its suffix, or the first digits of an id, and tries
// them in that order.
Found find(const Spool& spool, const std::vector<Entry>& all, std::string_view id) {
    Found f;
    std::string name(id);
    int place = -1;  // a path: 0 the spool, 1 DIR/read/
    if (const size_t slash = name.rfind('/'); slash != std::string::npos) {
        const std::string folder = slash == 0 ? "/" : name.substr(0, slash);
        name = name.substr(slash + 1);
        const std::string at = real(folder);
        if (!at.empty() && at == real(spool.dir())) {
            place = 0;
        } else if (!at.empty() && at == real(spool.readPath())) {
            place = 1;
        } else {
            f.notInSpool = std::string(id) + " is not in the spool " + spool.dir();
            return f;
        }
    }
    const std::string withSuffix = endsWith(name, kSuffix) ? name : name + std::string(kSuffix);
    // A bare name found in both folders gives two candidates; a path narrows the search to its own
    // folder.
    for (const Entry& e : all)
        if (e.name == withSuffix && (place < 0 || place == static_cast<int>(e.read)))
            f.candidates.push_back(&e);
    // Tried only when no name matched and no path was given. "9F3" is lowered to "9f3" and finds
    // the id 9f3a2c1b; anything longer than eight characters cannot begin an id.
    if (f.candidates.empty() && place < 0 && !name.empty() && name.size() <= kIdLength) {
        std::string prefix = name;
        for (char& c : prefix)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (lowerHex(prefix)) {
            for (const Entry& e : all)
                if (e.spoolName && e.spoolName->id.compare(0, prefix.size(), prefix) == 0)
                    f.candidates.push_back(&e);
        }
    }
    // Set only for a single match; with several, the caller has candidates to show. The pointers
    // lead into all, which must outlive the result unchanged.
    if (f.candidates.size() == 1) f.entry = f.candidates[0];
    return f;
}

}  // namespace inbox
