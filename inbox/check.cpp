// The spool's health findings: modes and groups of the folders, the log and the applications,
// files the program did not write, writers' temporaries left behind, and the log against the
// files. Reads only (lstat, readdir, the files' bytes); changes nothing.
#include "check.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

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

void checkLog(Findings& f, const Spool& spool, const Log& log) {
    const std::string path = spool.dir() + "/" + kLogName;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;  // no session has ended yet
    const gid_t group = spool.folder().st_gid;
    if (!S_ISREG(st.st_mode)) {
        f.add(path, "not a regular file: no session can log to it");
        return;
    }
    // A fault that stops appending is told first and with both values; the plain mode line below
    // is only for the rest. Mode 0640 ends here, while 0664 in the right group gets the shorter
    // line, so one log never yields both.
    if (!(st.st_mode & S_IWGRP) || st.st_gid != group) {
        f.add(path, "a service account of the spool's group could not append to it (mode " +
                        modeText(st.st_mode) + ", group " + groupText(st.st_gid) +
                        "; it needs mode " + modeText(kLogMode) + ", group " + groupText(group) +
                        ")");
    } else if ((st.st_mode & 07777) != kLogMode) {
        f.add(path, "mode " + modeText(st.st_mode) + ", not " + modeText(kLogMode));
    }
    // This is the error readLog() kept, so a log above its size limit shows up here even when mode
    // and group are right.
    if (log.error != 0) f.add(path, std::string("cannot be read: ") + std::strerror(log.error));
}

// The tests are independent and one file can yield several lines. Only a file that is not regular
// stops early, since its mode and bytes say nothing about an application.
void checkApplication(Findings& f, const Spool& spool, const Entry& e, const Log& log, time_t now) {
    const std::string path = spool.pathOf(e);
    if (!S_ISREG(e.st.st_mode)) {
        f.add(path, "not a regular file");
        return;
    }
    if ((e.st.st_mode & 07777) != kApplicationMode)
        f.add(path, "mode " + modeText(e.st.st_mode) + ", not " + modeText(kApplicationMode));
    if (e.st.st_gid != spool.folder().st_gid)
        f.add(path, "group " + groupText(e.st.st_gid) + ", not the spool's group " +
                        groupText(spool.folder().st_gid));
    if (!e.spoolName)
        f.add(path, "not a name the program gives (such as 20261224T134002Z-artist-9f3a2c1b.asc)");
    std::string bytes;
    // Each branch needs the one before it to have passed: bytes read, then parsed, then the roles
    // compared. app stays in scope for the later branch, which is reached only when it holds a
    // value.
    if (const int err = readFile(path, appfile::kMaxFileSize, &bytes); err != 0) {
        f.add(path, err == EFBIG ? "too large for an application"
                                 : std::string("cannot be read: ") + std::strerror(err));
    } else if (const std::optional<appfile::Application> app = appfile::parse(bytes, likelyRole(e));
               !app) {
        f.add(path, "not an application in the program's layout");
    } else if (e.spoolName && e.spoolName->role != app->role) {
        const char* held = appfile::roleName(app->role);
        f.add(path, std::string("its name says ") + appfile::roleName(e.spoolName->role) +
                        ", but it holds " + (app->role == appfile::Role::Artist ? "an " : "a ") +
                        held + "'s application");
    }
    // A log that does not exist counts as read and empty. After any other error nothing is known
    // about its lines, and every stored file would wrongly look unlogged.
    const bool logRead = log.error == 0 || log.error == ENOENT;
    // The hour's grace covers a session that has stored its file but not yet logged its ending.
    if (e.spoolName && logRead && log.storing(e.name) == nullptr &&
        now - e.st.st_mtime > kStaleSeconds)
        f.add(path, "stored " + ageText(now - e.st.st_mtime) +
                        " ago, and no line of the log says so (its session never ended?)");
}

// Hidden files in the spool: writers' temporaries. One left for long is a writer that was killed.
void checkTemporaries(Findings& f, const Spool& spool, time_t now) {
    DIR* d = opendir(spool.dir().c_str());
    if (d == nullptr) return;
    std::set<std::string> old;  // sorted, for a stable report
    while (const dirent* de = readdir(d)) {
        const std::string name = de->d_name;
        if (name[0] != '.' || name == "." || name == "..") continue;
        struct stat st {};
        // A name that vanished since readdir is skipped: its writer may just have finished with
        // it.
        if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (now - st.st_mtime > kStaleSeconds) old.insert(name + "\t" + ageText(now - st.st_mtime));
    }
    closedir(d);
    for (const std::string& o : old) {
        const size_t tab = o.find('\t');
        f.add(spool.dir() + "/" + o.substr(0, tab), "a writer's temporary, left " +
                                                        o.substr(tab + 1) +
                                                        " ago (its writer was killed): remove it");
    }
}

}  // namespace

std::vector<std::string> check(const Spool& spool, time_t now) {
    Findings f;
    // The spool folder's own group is the yardstick for everything below it, so the group test in
    // checkFolder can only find fault with DIR/read/.
    const gid_t group = spool.folder().st_gid;
    checkFolder(f, spool.dir(), spool.folder(), group);
    struct stat read {};
    // A missing DIR/read/ is no finding, because markRead() makes it when first needed.
    if (lstat(spool.readPath().c_str(), &read) == 0) {
        if (S_ISDIR(read.st_mode)) {
            checkFolder(f, spool.readPath(), read, group);
        } else {
            f.add(spool.readPath(), "not a folder: applications cannot be marked read");
        }
    }
    // The log is read before the folders are listed. A file stored and logged in between is then
    // absent from this copy of the log and cannot be reported as missing.
    const Log log = spool.readLog();
    checkLog(f, spool, log);
    std::vector<std::string> problems;
    const std::vector<Entry> all = spool.applications(&problems);
    for (const std::string& p : problems)
        f.lines.push_back(p);
    // Names from both folders go into one set, so marking an application read does not make its
    // log line look orphaned.
    std::set<std::string> names;
    for (const Entry& e : all) {
        checkApplication(f, spool, e, log, now);
        names.insert(e.name);
    }
    checkTemporaries(f, spool, now);
    // lines and lineNumbers run in parallel, and lines leaves out what readLog() skipped. If the
    // log's first line stored nothing and its second did, lines[0] goes with number 2.
    for (size_t i = 0; i < log.lines.size(); ++i) {
        const LogLine& l = log.lines[i];
        if (!l.stored.empty() && names.count(l.stored) == 0)
            f.add(spool.dir() + "/" + kLogName + ", line " + std::to_string(log.lineNumbers[i]),
                  "stored as " + l.stored + ", but that file is in neither the spool nor " +
                      kReadFolder + "/");
    }
    return f.lines;
}

}  // namespace inbox
