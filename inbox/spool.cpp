// The spool's folders and log as the inbox reads them. Reads through descriptors opened without
// following links, the log a piece at a time (never whole); the only changes it makes are a
// rename that never replaces a name, and making DIR/read/.
#include "spool.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "glyphs.h"
#include "index.h"

namespace inbox {

namespace {

using spoolformat::kIdLength;
using spoolformat::kSuffix;

constexpr size_t kLogPiece = 16 * 1024;  // the log is read this much at a time
constexpr time_t kLogSlack = 60 * 60;    // a line comes this long after its store at the most,
                                         // or this long before a line of an earlier session

bool lowerHex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool endsWith(std::string_view s, std::string_view end) {
    // The length test must come first, or the unsigned subtraction would wrap round for a short s.
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Resolves links and dots so that two spellings of one folder compare equal. Failure gives an
// empty string, which callers must rule out before comparing, or two failed paths would match.
std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The lines of fd from `from` on, a piece at a time: f(line, number) for each (the last one also
// when it has no newline; a line longer than a piece is given cut at the piece's size), until f
// returns false. 0, or errno.
int scanLines(int fd, off_t from, const std::function<bool(std::string_view, size_t)>& f) {
    std::string buf(kLogPiece, '\0');
    size_t kept = 0;  // bytes of a line begun in the piece before
    size_t number = 0;
    bool skipping = false;  // the rest of a line too long for a piece
    for (off_t at = from;;) {
        const ssize_t n = pread(fd, buf.data() + kept, buf.size() - kept, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        at += n;
        const size_t end = kept + static_cast<size_t>(n);
        size_t start = 0;
        for (;;) {
            const void* nl = memchr(buf.data() + start, '\n', end - start);
            if (nl == nullptr) break;
            const size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
            if (!skipping && !f(std::string_view(buf.data() + start, stop - start), ++number))
                return 0;
            skipping = false;
            start = stop + 1;
        }
        if (n == 0) {  // the end: a last line without its newline
            if (start < end && !skipping)
                f(std::string_view(buf.data() + start, end - start), ++number);
            return 0;
        }
        if (start == 0 && end == buf.size()) {  // one line fills the piece: given cut, rest skipped
            if (!skipping && !f(std::string_view(buf.data(), end), ++number)) return 0;
            skipping = true;
            kept = 0;
            continue;
        }
        kept = end - start;
        std::memmove(buf.data(), buf.data() + start, kept);
    }
}

int openLog(const std::string& path, off_t* size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(fd);
        return -err;
    }
    *size = st.st_size;
    return fd;
}

// The name a "stored as" line names, if the line is one (a quick look before a whole read).
bool mentionsStored(std::string_view line) {
    return line.find(" stored as ") != std::string_view::npos;
}

// The time a log line starts with.
std::optional<time_t> timeOfLine(std::string_view line) {
    return spoolformat::parseLogTime(line.substr(0, line.find(' ')));
}

}  // namespace

std::string cameBy(const LogLine* line) {
    // Null is what Log::storing() gives for a file without a log line, so its result can be passed
    // straight in.
    if (line == nullptr || line->how.empty()) return "-";
    return line->address.empty() ? line->how : line->how + " " + line->address;
}

void Listing::setWhen(Entry& e, time_t t) {
    e.farTime = t < 0 || t > static_cast<time_t>(UINT32_MAX);
    if (e.farTime) {
        e.time = static_cast<uint32_t>(farTimes.size());
        farTimes.push_back(t);
    } else {
        e.time = static_cast<uint32_t>(t);
    }
}

std::string Listing::name(const Entry& e) const {
    return e.ours() ? spoolformat::makeName(when(e), spoolformat::kRoles[e.role], e.id)
                    : others[e.id];
}

std::string Listing::id(const Entry& e) const {
    if (e.ours()) return spoolformat::idText(e.id);
    const std::string& n = others[e.id];
    return n.substr(0, n.size() - kSuffix.size());
}

std::optional<appfile::Role> Listing::likelyRole(const Entry& e) const {
    return e.ours() ? std::optional<appfile::Role>(static_cast<appfile::Role>(e.role))
                    : std::nullopt;
}

int readFile(const std::string& path, size_t most, std::string* bytes, int at, bool regular) {
    const int fd = ::openat(at, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    int err = 0;
    // The size, where a stat tells it; else as much as is there, up to a byte past the most.
    size_t size = most + 1;
    if (!regular && fstat(fd, &st) != 0) {
        err = errno;
    } else if (!regular && !S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else if (!regular && static_cast<size_t>(st.st_size) > most) {
        err = EFBIG;
    } else {
        if (!regular) size = static_cast<size_t>(st.st_size);
        bytes->resize(size);
        size_t got = 0;
        while (got < bytes->size()) {
            const ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0) break;  // it shrank meanwhile, or the end: what there was
            got += static_cast<size_t>(n);
        }
        bytes->resize(got);
        if (err == 0 && got > most) err = EFBIG;
    }
    if (err != 0) bytes->clear();
    close(fd);
    return err;
}

const char* kindOf(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "a regular file";
        case S_IFDIR:
            return "a folder";
        case S_IFLNK:
            return "a symbolic link";
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
        case S_IFBLK:
            return "a device";
        default:
            return "no file of a known kind";
    }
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

std::string Spool::pathOf(const Listing& l, const Entry& e) const {
    return (e.read ? readPath() : dir_) + "/" + l.name(e);
}

Listing Spool::scan(std::vector<std::string>* problems,
                    const std::function<bool(std::string_view)>& wanted,
                    const EachName& every) const {
    Listing l;
    l.vias.emplace_back();
    int fds[2];
    size_t room = 0;
    for (const bool read : {false, true}) {
        const std::string folder = read ? readPath() : dir_;
        const int fd = fds[read] =
            ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (read ? O_NOFOLLOW : 0));
        struct stat st {};
        if (fd < 0 && !(read && errno == ENOENT) && problems)
            problems->push_back(quoted(folder) + ": " + std::strerror(errno));
        if (fd >= 0 && !wanted && fstat(fd, &st) == 0 && st.st_size > 0)
            room += static_cast<size_t>(st.st_size) / 16;
    }
    // Room for as many entries as both folders' sizes could hold, once: what is never filled is
    // never resident, and the entries are never copied as they grow.
    l.entries.reserve(room);
    for (const bool read : {false, true}) {
        const int fd = fds[read];
        if (fd < 0) continue;
        const std::string folder = read ? readPath() : dir_;
        DIR* d = fdopendir(fd);
        if (d == nullptr) {
            if (problems) problems->push_back(quoted(folder) + ": " + std::strerror(errno));
            close(fd);
            continue;
        }
        for (;;) {
            errno = 0;
            const dirent* de = readdir(d);
            if (de == nullptr) {
                if (errno != 0 && problems)
                    problems->push_back(quoted(folder) + ": " + std::strerror(errno));
                break;
            }
            const std::string_view name = de->d_name;
            if (name.empty() || name[0] == '.' || !endsWith(name, kSuffix)) continue;
            std::optional<spoolformat::Name> n;
            if (every && (n = spoolformat::parseName(name))) every(*n, read);
            if (wanted && !wanted(name)) continue;
            Entry e;
            e.read = read;
            e.regular = de->d_type == DT_REG;
            if (!every) n = spoolformat::parseName(name);
            if (n) {
                l.setWhen(e, n->utc);
                e.role = n->role;
                e.id = n->id;
            } else {
                struct stat st {};
                if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
                l.setWhen(e, st.st_mtime);
                e.regular = S_ISREG(st.st_mode);
                e.id = static_cast<uint32_t>(l.others.size());
                l.others.emplace_back(name);
            }
            l.entries.push_back(e);
        }
        closedir(d);
    }
    return l;
}

bool Listing::before(const Entry& a, const Entry& b) const {
    if (when(a) != when(b)) return when(a) < when(b);
    int c = 0;
    if (a.ours() && b.ours()) {  // names of one time: by role, then by ID
        c = a.role == b.role
                ? 0
                : std::strcmp(spoolformat::kRoles[a.role], spoolformat::kRoles[b.role]);
        if (c == 0 && a.id != b.id) c = a.id < b.id ? -1 : 1;
    } else {
        c = name(a).compare(name(b));
    }
    return c != 0 ? c < 0 : a.read < b.read;
}

Listing Spool::applications(std::vector<std::string>* problems, bool withVia, int* logError,
                            Order order, const EachName& every) const {
    Listing l = scan(problems, nullptr, every);
    auto before = [&l](const Entry& a, const Entry& b) { return l.before(a, b); };
    if (order == Order::Sorted || withVia) std::sort(l.entries.begin(), l.entries.end(), before);
    if (!withVia) return l;

    // How each came: the log's "stored as" lines, matched to the entries by name.
    std::vector<std::pair<std::string_view, size_t>> othersAt;  // names not ours, sorted
    for (size_t i = 0; i < l.entries.size(); ++i)
        if (!l.entries[i].ours()) othersAt.emplace_back(l.others[l.entries[i].id], i);
    std::sort(othersAt.begin(), othersAt.end());
    std::unordered_map<std::string, uint32_t> viaIndex;
    auto setVia = [&](Entry& e, const LogLine& line) {
        const std::string via = cameBy(&line);
        if (via == "-") {
            e.via = 0;
            return;
        }
        auto it = viaIndex.find(via);
        if (it == viaIndex.end()) {
            if (l.vias.size() > Listing::kMostVias) {  // no room to say it: unknown
                l.tooManyVias = true;
                e.via = 0;
                return;
            }
            it = viaIndex.emplace(via, static_cast<uint32_t>(l.vias.size())).first;
            l.vias.push_back(via);
        }
        e.via = it->second;
    };
    const int err = eachLogLine([&](std::string_view text, size_t) {
        if (!mentionsStored(text)) return;
        const std::optional<LogLine> line = parseLogLine(text);
        if (!line || line->stored.empty()) return;
        if (const std::optional<spoolformat::Name> n = spoolformat::parseName(line->stored)) {
            Entry probe;
            l.setWhen(probe, n->utc);
            probe.role = n->role;
            probe.id = n->id;
            for (auto it = std::lower_bound(l.entries.begin(), l.entries.end(), probe, before);
                 it != l.entries.end() && l.when(*it) == n->utc && it->role == probe.role &&
                 it->id == probe.id;
                 ++it)
                setVia(*it, *line);
            if (probe.farTime) l.farTimes.pop_back();
            return;
        }
        const std::string_view stored = line->stored;
        for (auto it = std::lower_bound(othersAt.begin(), othersAt.end(),
                                        std::make_pair(stored, size_t(0)));
             it != othersAt.end() && it->first == stored; ++it)
            setVia(l.entries[it->second], *line);
    });
    if (logError) *logError = err;
    return l;
}

int Spool::eachLogLine(const std::function<void(std::string_view, size_t)>& f) const {
    off_t size = 0;
    const int fd = openLog(logPath(), &size);
    if (fd < 0) return -fd;
    const int err = scanLines(fd, 0, [&f](std::string_view line, size_t number) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) f(line, number);
        return true;
    });
    close(fd);
    return err;
}

bool Spool::storedLine(const std::string& name, time_t when, LogLine* found) const {
    off_t size = 0;
    const int fd = openLog(logPath(), &size);
    if (fd < 0) return false;
    auto says = [&name, found](std::string_view text) {
        if (!mentionsStored(text) || text.find(name) == std::string_view::npos) return false;
        std::optional<LogLine> line = parseLogLine(text);
        if (!line || line->stored != name) return false;
        *found = std::move(*line);
        return true;
    };
    // The lines come in the order sessions end, each soon after its store: halve the log until
    // what is left starts within the slack before `when`.
    off_t lo = 0, hi = size;
    char probe[256];
    while (hi - lo > static_cast<off_t>(kLogPiece)) {
        const off_t mid = lo + (hi - lo) / 2;
        const ssize_t n = pread(fd, probe, sizeof probe, mid);
        if (n <= 0) break;
        const std::string_view p(probe, static_cast<size_t>(n));
        const size_t nl = p.find('\n');
        const std::optional<time_t> t =
            nl == std::string_view::npos ? std::nullopt : timeOfLine(p.substr(nl + 1));
        if (!t) break;  // a line of another shape there: the rest is read as it is
        if (*t < when - kLogSlack) {
            lo = mid + static_cast<off_t>(nl) + 1;
        } else {
            hi = mid;
        }
    }
    bool got = false;
    scanLines(fd, lo, [&](std::string_view line, size_t) {
        const std::optional<time_t> t = timeOfLine(line);
        if (t && *t > when + kLogSlack) return false;  // past where its line would be
        got = says(line);
        return !got;
    });
    if (!got) {  // not where it belongs: anywhere (the last line that says it)
        scanLines(fd, 0, [&](std::string_view line, size_t) {
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            got = says(line) || got;
            return true;
        });
    }
    close(fd);
    return got;
}

int openSpoolFolder(int top, const char* name, bool make, const struct stat& spool) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(top, name, flags);
    if (fd >= 0 || errno != ENOENT || !make) return fd;
    // Made beside the applications with the spool's own group and mode.
    if (mkdirat(top, name, 0700) == 0) {
        fd = openat(top, name, flags);
        if (fd >= 0 && (fchown(fd, static_cast<uid_t>(-1), spool.st_gid) != 0 ||
                        fchmod(fd, spool.st_mode & 07777) != 0)) {
            const int err = errno;
            close(fd);
            unlinkat(top, name, AT_REMOVEDIR);
            errno = err;
            return -1;
        }
    } else if (errno == EEXIST) {  // another member of the staff made it just now
        fd = openat(top, name, flags);
    }
    return fd;
}

int Spool::move(const std::string& name, bool toRead) const {
    const int top = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return errno;
    const int read = openSpoolFolder(top, kReadFolder, toRead, folder_);
    if (read < 0) {
        const int err = errno;
        close(top);
        return err == ENOENT && !toRead ? EALREADY : err;  // no read/: nothing is marked read
    }
    const int from = toRead ? top : read;
    const int to = toRead ? read : top;
    const char* n = name.c_str();
    int err = 0;
    if (renameat2(from, n, to, n, RENAME_NOREPLACE) != 0) {
        err = errno;
        // A file system without RENAME_NOREPLACE: a link, which never replaces a name either.
        if (err == EINVAL || err == ENOSYS) {
            err = linkat(from, n, to, n, 0) == 0 && unlinkat(from, n, 0) == 0 ? 0 : errno;
        }
    }
    if (err == 0) {
        fsync(to);
        fsync(from);
    } else if (err == ENOENT || err == EEXIST) {
        // Where it is now: moved already (by another member of the staff just now, or before),
        // gone from both, or another file of that name where it would go.
        struct stat there {
        }, here{};
        const bool moved = fstatat(to, n, &there, AT_SYMLINK_NOFOLLOW) == 0;
        const bool stays = fstatat(from, n, &here, AT_SYMLINK_NOFOLLOW) == 0;
        if (moved && (!stays || (here.st_ino == there.st_ino && here.st_dev == there.st_dev)))
            err = EALREADY;
        else if (!moved && !stays)
            err = ENOENT;
    }
    close(read);
    close(top);
    return err;
}

Found find(const Spool& spool, const Listing& all, std::string_view id) {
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
            f.notInSpool = quoted(id) + " is not in the spool " + quoted(spool.dir());
            return f;
        }
    }
    const std::string withSuffix = endsWith(name, kSuffix) ? name : name + std::string(kSuffix);
    const std::optional<spoolformat::Name> ours = spoolformat::parseName(withSuffix);
    for (const Entry& e : all.entries) {
        if (place >= 0 && place != static_cast<int>(e.read)) continue;
        const bool same =
            ours ? e.ours() && all.when(e) == ours->utc && e.role == ours->role && e.id == ours->id
                 : !e.ours() && all.others[e.id] == withSuffix;
        if (same) f.candidates.push_back(e);
    }
    if (f.candidates.empty() && place < 0 && !name.empty() && name.size() <= kIdLength) {
        std::string prefix = name;
        for (char& c : prefix)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (lowerHex(prefix)) {
            const unsigned shift = static_cast<unsigned>(4 * (kIdLength - prefix.size()));
            const uint32_t want = static_cast<uint32_t>(std::stoul(prefix, nullptr, 16));
            for (const Entry& e : all.entries)
                if (e.ours() && (shift == 32 ? 0 : e.id >> shift) == want)
                    f.candidates.push_back(e);
        }
    }
    return f;
}

Listing Spool::mayName(std::string_view id, const EachName& every,
                       std::vector<std::string>* problems) const {
    const std::string exact = endsWith(id, kSuffix) ? std::string(id) : std::string(id) + ".asc";
    std::string prefix;
    if (id.size() <= kIdLength)
        for (char c : id)
            prefix += c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    const bool hex = !prefix.empty() && lowerHex(prefix);
    return scan(
        problems,
        [&](std::string_view name) {
            if (name == exact) return true;
            // 20261224T134002Z-artist-9f3a2c1b.asc: the random part before the suffix
            const size_t at = name.size() - kSuffix.size() - kIdLength;
            return hex && name.size() >= spoolformat::kNameLength && name[at - 1] == '-' &&
                   name.compare(at, prefix.size(), prefix) == 0;
        },
        every);
}

std::optional<Found> findByName(const Spool& spool, Listing* names, std::string_view id,
                                bool indexed) {
    std::string name(id);
    const size_t slash = name.rfind('/');
    const bool path = slash != std::string::npos;
    if (path) name = name.substr(slash + 1);
    // A short ID of hex digits may be a prefix of a random part: for the listing or the index.
    const bool ownName = endsWith(name, kSuffix) || spoolformat::parseName(name + ".asc");
    if (!path && !ownName && !indexed) return std::nullopt;
    Found f;
    if (path) {
        const std::string folder = slash == 0 ? "/" : std::string(id.substr(0, slash));
        const std::string at = real(folder);
        if (at.empty() || (at != real(spool.dir()) && at != real(spool.readPath()))) {
            f.notInSpool = quoted(id) + " is not in the spool " + quoted(spool.dir());
            return f;
        }
    }
    const std::string withSuffix = endsWith(name, kSuffix) ? name : name + std::string(kSuffix);
    if (withSuffix.find('/') != std::string::npos || withSuffix[0] == '.') return f;
    for (const bool read : {false, true}) {
        if (path &&
            real(std::string(id.substr(0, slash))) != real(read ? spool.readPath() : spool.dir()))
            continue;
        const std::string p = (read ? spool.readPath() : spool.dir()) + "/" + withSuffix;
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) continue;
        Entry e;
        e.read = read;
        e.regular = S_ISREG(st.st_mode);
        if (const std::optional<spoolformat::Name> n = spoolformat::parseName(withSuffix)) {
            names->setWhen(e, n->utc);
            e.role = n->role;
            e.id = n->id;
        } else {
            names->setWhen(e, st.st_mtime);
            e.id = static_cast<uint32_t>(names->others.size());
            names->others.push_back(withSuffix);
        }
        f.candidates.push_back(e);
    }
    if (names->vias.empty()) names->vias.emplace_back();
    if (path || ownName || !f.candidates.empty()) return f;
    // No file of that name: the random parts it begins, if it is a prefix of one.
    std::string prefix = name;
    for (char& c : prefix)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (prefix.size() > kIdLength || !lowerHex(prefix)) return f;  // names nothing
    std::optional<std::vector<Entry>> entries = inbox::indexed(spool, prefix, names);
    if (!entries) return std::nullopt;
    f.candidates = std::move(*entries);
    return f;
}

}  // namespace inbox
