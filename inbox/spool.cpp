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

using spoolformat::kIdLength;
using spoolformat::kSuffix;
constexpr size_t kMaxLogSize = size_t(256) << 20;  // a log larger than this is not read whole

bool lowerHex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool endsWith(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

std::optional<SpoolName> parseName(std::string_view name) {
    const std::optional<spoolformat::Name> n = spoolformat::parseName(name);
    if (!n) return std::nullopt;
    return SpoolName{n->utc, static_cast<appfile::Role>(n->role), spoolformat::idText(n->id)};
}

std::string cameBy(const LogLine* line) {
    if (line == nullptr || line->how.empty()) return "-";
    return line->address.empty() ? line->how : line->how + " " + line->address;
}

const LogLine* Log::storing(const std::string& name) const {
    const auto it = storedAt.find(name);
    return it == storedAt.end() ? nullptr : &lines[it->second];
}

int readFile(const std::string& path, size_t most, std::string* bytes) {
    bytes->clear();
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
            if (!(read && errno == ENOENT) && problems)
                problems->push_back(folder + ": " + std::strerror(errno));
            continue;
        }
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
            e.spoolName = parseName(name);
            all.push_back(std::move(e));
        }
        closedir(d);
    }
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

int Spool::move(const Entry& e, bool toRead) const {
    const int top = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return errno;
    int read = openat(top, kReadFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (read < 0 && errno == ENOENT && toRead) {
        // Made beside the applications with the spool's own group and mode.
        if (mkdirat(top, kReadFolder, 0700) == 0) {
            read = openat(top, kReadFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (read >= 0 && (fchown(read, static_cast<uid_t>(-1), folder_.st_gid) != 0 ||
                              fchmod(read, folder_.st_mode & 07777) != 0)) {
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
    if (renameat2(from, e.name.c_str(), to, e.name.c_str(), RENAME_NOREPLACE) != 0) {
        err = errno;
        // A file system without RENAME_NOREPLACE: a link, which never replaces a name either.
        if (err == EINVAL || err == ENOSYS) {
            err = linkat(from, e.name.c_str(), to, e.name.c_str(), 0) == 0 &&
                          unlinkat(from, e.name.c_str(), 0) == 0
                      ? 0
                      : errno;
        }
    }
    if (err == 0) {
        fsync(to);
        fsync(from);
    }
    close(read);
    close(top);
    return err;
}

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
    for (const Entry& e : all)
        if (e.name == withSuffix && (place < 0 || place == static_cast<int>(e.read)))
            f.candidates.push_back(&e);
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
    if (f.candidates.size() == 1) f.entry = f.candidates[0];
    return f;
}

}  // namespace inbox
