// The spool's health findings: modes and groups of the folders, the log and the applications,
// files the program did not write, writers' temporaries left behind, and the log against the
// files. Reads only (lstat, readdir, the files' bytes); changes nothing.
#include "check.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "index.h"
#include "watch.h"

namespace inbox {

namespace {

// The mask drops the file type bits and keeps setuid, setgid and sticky beside the permissions, so
// a regular file's 0100640 shows as "0640" and a setgid folder as "2770".
std::string modeText(mode_t m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
}

// Falls back to the bare number when the lookup gives no name for the group.
std::string groupText(gid_t g) {
    const group* gr = getgrgid(g);
    return gr ? gr->gr_name : std::to_string(g);
}

// Division rounds down, and the unit changes at two hours and at two days: 7199 seconds are "119
// minutes", 7200 are "2 hours", 2880 minutes are "2 days". Callers here pass only ages above
// kStaleSeconds, so the smallest text is "60 minutes" and no singular is needed.
std::string ageText(time_t seconds) {
    const long minutes = static_cast<long>(seconds / 60);
    if (minutes < 120) return std::to_string(minutes) + " minutes";
    if (minutes < 48 * 60) return std::to_string(minutes / 60) + " hours";
    return std::to_string(minutes / (24 * 60)) + " days";
}

struct Findings {
    std::vector<std::string> lines;
    void add(const std::string& where, const std::string& what) {
        lines.push_back(where + ": " + what);
    }
};

// A folder of the spool (the spool itself, or DIR/read/): mode 2770 and the spool's group.
void checkFolder(Findings& f, const std::string& path, const struct stat& st, gid_t group) {
    // All twelve mode bits are compared, so 0770 is a finding too: without setgid, new files would
    // not take the folder's group.
    if ((st.st_mode & 07777) != kFolderMode)
        f.add(path, "mode " + modeText(st.st_mode) + ", not " + modeText(kFolderMode) +
                        " (setgid and group-writable, nothing for others)");
    if (st.st_gid != group)
        f.add(path,
              "group " + groupText(st.st_gid) + ", not the spool's group " + groupText(group));
}

// The log's "stored as" lines: each name, with the number of the last line that says it.
struct Stored {
    int error = 0;  // errno of the log's read (ENOENT: there is none yet)
    std::map<std::string, size_t> lines;
};

void checkLog(Findings& f, const Spool& spool, const Stored& log) {
    const std::string path = spool.logPath();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;  // no session has ended yet
    const gid_t group = spool.folder().st_gid;
    if (!S_ISREG(st.st_mode)) {
        f.add(path, "not a regular file: no session can log to it");
        return;
    }
    if (!(st.st_mode & S_IWGRP) || st.st_gid != group) {
        f.add(path, "a service account of the spool's group could not append to it (mode " +
                        modeText(st.st_mode) + ", group " + groupText(st.st_gid) +
                        "; it needs mode " + modeText(kLogMode) + ", group " + groupText(group) +
                        ")");
    } else if ((st.st_mode & 07777) != kLogMode) {
        f.add(path, "mode " + modeText(st.st_mode) + ", not " + modeText(kLogMode));
    }
    if (log.error != 0) f.add(path, std::string("cannot be read: ") + std::strerror(log.error));
}

void checkApplication(Findings& f, const Spool& spool, const Listing& l, const Entry& e,
                      const Stored& log, time_t now) {
    const std::string path = spool.pathOf(l, e);
    const std::string name = l.name(e);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;  // gone meanwhile
    if (!S_ISREG(st.st_mode)) {
        f.add(path, std::string("not a regular file (") + kindOf(st.st_mode) + ")");
        return;
    }
    if ((st.st_mode & 07777) != kApplicationMode)
        f.add(path, "mode " + modeText(st.st_mode) + ", not " + modeText(kApplicationMode));
    if (st.st_gid != spool.folder().st_gid)
        f.add(path, "group " + groupText(st.st_gid) + ", not the spool's group " +
                        groupText(spool.folder().st_gid));
    if (!e.ours())
        f.add(path, "not a name the program gives (such as 20261224T134002Z-artist-9f3a2c1b.asc)");
    std::string bytes;
    if (const int err = readFile(path, appfile::kMaxFileSize, &bytes); err != 0) {
        f.add(path, err == EFBIG ? "too large for an application"
                                 : std::string("cannot be read: ") + std::strerror(err));
    } else if (const std::optional<appfile::Application> app =
                   appfile::parse(bytes, l.likelyRole(e));
               !app) {
        f.add(path, "not an application in the program's layout");
    } else if (e.ours() && static_cast<int>(app->role) != e.role) {
        const char* held = appfile::roleName(app->role);
        f.add(path, std::string("its name says ") + spoolformat::kRoles[e.role] +
                        ", but it holds " + (app->role == appfile::Role::Artist ? "an " : "a ") +
                        held + "'s application");
    }
    const bool logRead = log.error == 0 || log.error == ENOENT;
    if (e.ours() && logRead && log.lines.count(name) == 0 && now - st.st_mtime > kStaleSeconds)
        f.add(path, "stored " + ageText(now - st.st_mtime) +
                        " ago, and no line of the log says so (its session never ended?)");
}

// Writers' temporaries: hidden files in the spool, and files in the name index's folder but the
// index itself. One left for long is a writer that was killed.
void checkTemporaries(Findings& f, const Spool& spool, time_t now) {
    std::set<std::string> old;  // sorted, for a stable report
    for (const bool index : {false, true}) {
        const std::string folder = index ? spool.dir() + "/" + kIndexFolder : spool.dir();
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* d = fd < 0 ? nullptr : fdopendir(fd);
        if (d == nullptr) {
            if (fd >= 0) close(fd);
            continue;
        }
        while (const dirent* de = readdir(d)) {
            const std::string name = de->d_name;
            if (name == "." || name == ".." || name == (index ? kIndexName : kMarkName) ||
                (!index && name[0] != '.'))
                continue;
            struct stat st {};
            if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            if (now - st.st_mtime > kStaleSeconds)
                old.insert(folder + "/" + name + "\t" + ageText(now - st.st_mtime));
        }
        closedir(d);
    }
    for (const std::string& o : old) {
        const size_t tab = o.find('\t');
        f.add(o.substr(0, tab), "a writer's temporary, left " + o.substr(tab + 1) +
                                    " ago (its writer was killed): remove it");
    }
}

// The watcher's mark (where there is one: a watcher runs for the spool), against the new
// applications named after it: one stored over an hour ago and still not run for is a watcher
// that has stopped, or one far behind.
void checkWatcher(Findings& f, const Spool& spool, const Listing& all, time_t now) {
    const std::optional<std::string> mark = readMark(spool);
    if (!mark) return;
    size_t after = 0;
    time_t oldest = now;
    for (const Entry& e : all.entries) {
        if (e.read || !e.ours() || all.name(e) <= *mark) continue;
        ++after;
        oldest = std::min(oldest, all.when(e));
    }
    if (after == 0 || now - oldest <= kStaleSeconds) return;
    f.add(spool.dir() + "/" + kMarkName,
          "the watcher's mark is far behind: " + std::to_string(after) + " new application" +
              (after == 1 ? "" : "s") + " named after it, the oldest stored " +
              ageText(now - oldest) + " ago (is ulvo_inbox watch running?)");
}

}  // namespace

std::vector<std::string> check(const Spool& spool, time_t now) {
    Findings f;
    const gid_t group = spool.folder().st_gid;
    checkFolder(f, spool.dir(), spool.folder(), group);
    struct stat read {};
    if (lstat(spool.readPath().c_str(), &read) == 0) {
        if (S_ISDIR(read.st_mode)) {
            checkFolder(f, spool.readPath(), read, group);
        } else {
            f.add(spool.readPath(), "not a folder: applications cannot be marked read");
        }
    }
    Stored log;
    log.error = spool.eachLogLine([&log](std::string_view text, size_t number) {
        const std::optional<LogLine> l = parseLogLine(text);
        if (l && !l->stored.empty()) log.lines[l->stored] = number;
    });
    checkLog(f, spool, log);
    std::vector<std::string> problems;
    const Listing all = spool.applications(&problems);
    for (const std::string& p : problems)
        f.lines.push_back(p);
    std::set<std::string> names;
    for (const Entry& e : all.entries) {
        checkApplication(f, spool, all, e, log, now);
        names.insert(all.name(e));
    }
    checkTemporaries(f, spool, now);
    checkWatcher(f, spool, all, now);
    std::vector<std::pair<size_t, std::string>> gone;  // in the log's order
    for (const auto& [name, number] : log.lines)
        if (names.count(name) == 0) gone.emplace_back(number, name);
    std::sort(gone.begin(), gone.end());
    for (const auto& [number, name] : gone)
        f.add(spool.logPath() + ", line " + std::to_string(number),
              "stored as " + name + ", but that file is in neither the spool nor " + kReadFolder +
                  "/");
    return f.lines;
}

}  // namespace inbox
