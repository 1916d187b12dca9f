// Delivering a finished file under its name only once it is whole and on disk: written unnamed in
// the folder it goes to (O_TMPFILE; a hidden temporary of our own where the file system has no
// such files), synced, then named (in the spool by a link, or where there are no hard links a
// rename that never replaces). Removes nothing but that temporary; writes into no file it did not
// create; in the spool it never takes a name another session has.
#include "deliver.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "identity.h"
#include "options.h"
#include "sessionlog.h"
#include "spoolformat.h"

namespace service {

namespace {

constexpr mode_t kFileMode = 0666;   // what a file made with "w" gets, before the umask
constexpr mode_t kSpoolMode = 0640;  // an application in the spool: the sysop's group reads it
constexpr int kNameTries = 16;       // random names tried before giving up (each a 1 in 2^32 clash)

// The one file under way: its descriptor, and the hidden temporary's name when it has one.
struct Pending {
    pc::TextFile* file = nullptr;
    int fd = -1;
    std::string temp;    // empty: the file has no name yet (O_TMPFILE)
    std::string folder;  // where it goes
    std::string name;    // its name there (the spool: chosen at delivery)
    bool spool = false;
};
Pending g_pending;

std::string folderOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

std::string baseOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string inFolder(const std::string& folder, const std::string& base) {
    return folder == "." ? base : folder + "/" + base;
}

mode_t currentUmask() {
    const mode_t m = umask(0);
    umask(m);
    return m;
}

// A number from the kernel's random source.
uint32_t randomNumber() {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint32_t>(getpid()) ^ time(nullptr);
    return r;
}

// Eight hex digits of it, for temporaries' names.
std::string randomPart() {
    return spoolformat::idText(randomNumber());
}

// The spool's name for an application: its time in UTC, the role, a random part.
std::string spoolName() {
    return spoolformat::makeName(time(nullptr), sessionRoleName(), randomNumber());
}

// Whether a link failed because the file system has no hard links (vfat, exFAT).
bool noHardLinks(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS;
}

// Moves from to to unless to stands (EEXIST then); never replaces anything.
int moveNoReplace(const std::string& from, const std::string& to) {
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// Gives the file a name in the folder without replacing anything there; EEXIST if one stands.
// Where the file system has no hard links, the hidden temporary itself is moved to the name, by
// a rename that never replaces (the temporary is gone then).
int link(Pending& p, const std::string& to) {
    if (p.temp.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(p.fd);
        return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (::link(p.temp.c_str(), to.c_str()) == 0) return 0;
    if (!noHardLinks(errno)) return -1;
    if (moveNoReplace(p.temp, to) != 0) return -1;
    p.temp.clear();
    return 0;
}

// Links the file under a fresh name made by makeName; the name taken, or empty (errno set).
template <class MakeName>
std::string linkFresh(Pending& p, MakeName makeName) {
    for (int i = 0; i < kNameTries; ++i) {
        const std::string to = inFolder(p.folder, makeName());
        if (link(p, to) == 0) return to;
        if (errno != EEXIST) return {};
    }
    return {};
}

// Makes a rename or link in folder last: the folder's entry is synced too. Failures change nothing
// about what was written.
void syncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Opens a new file in folder: unnamed where the file system allows it (nothing is left should
// the program be killed while writing), else under a hidden name of our own made exclusively.
int createIn(const std::string& folder, const std::string& base, std::string* temp) {
    const bool named = access("/proc/self/fd", X_OK) != 0;  // an unnamed file is named through it
    if (!named) {
        const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
    // ".NAME.XXXXXX": hidden, and plainly not the file itself should it ever be left behind.
    *temp = inFolder(folder, "." + base + ".XXXXXX");
    const int fd = mkostemp(temp->data(), O_CLOEXEC);
    if (fd < 0) temp->clear();
    return fd;
}

}  // namespace

pc::TextFile* tfcreate(const char* name) {
    if (name == nullptr || *name == '\0' || g_pending.file != nullptr) {
        errno = name == nullptr || *name == '\0' ? EINVAL : EBUSY;
        return nullptr;
    }
    Pending p;
    p.name = name;
    p.spool = !settings().spool.empty() && p.name == kApplicationFileName;
    p.folder = p.spool ? settings().spool : folderOf(p.name);
    p.fd = createIn(p.folder, p.spool ? kProgramName : baseOf(p.name), &p.temp);
    if (p.fd < 0) return nullptr;
    fchmod(p.fd, p.spool ? kSpoolMode : kFileMode & ~currentUmask());
    if (p.spool) {  // the spool's group reads it, whatever group this account has
        struct stat folder {};
        if (stat(p.folder.c_str(), &folder) == 0) fchown(p.fd, -1, folder.st_gid);
    }
    p.file = pc::TextFile::writer(p.fd);
    g_pending = p;
    return p.file;
}

int tfdeliver(pc::TextFile* f) {
    if (f == nullptr || f != g_pending.file) {
        errno = EBADF;
        return -1;
    }
    Pending p = g_pending;
    g_pending = Pending{};
    int failure = 0;
    if (!f->sync()) failure = errno;
    if (failure == 0 && p.spool) {
        // A name no other session can have taken: linked, never renamed over anything. Synced
        // whole before, it is sent once it has its name: the log says so at once, whatever
        // happens after (a caller who drops now, a close that complains).
        const std::string stored = linkFresh(p, spoolName);
        if (stored.empty()) failure = errno ? errno : EEXIST;
        pc::TextFile::close(f);
        if (!p.temp.empty()) unlink(p.temp.c_str());
        if (failure != 0) {
            errno = failure;
            return -1;
        }
        syncFolder(p.folder);
        sessionStored(baseOf(stored));
        sessionEnd(Ending::Exit, kExitStored);
        return 0;
    }
    if (failure == 0 && p.temp.empty()) {
        // Named first under a hidden name of our own, then renamed over the file's name.
        const std::string base = baseOf(p.name);
        p.temp = linkFresh(p, [&] { return "." + base + "." + randomPart(); });
        if (p.temp.empty()) failure = errno ? errno : EEXIST;
    }
    if (!pc::TextFile::close(f) && failure == 0) failure = errno;
    if (failure == 0 && rename(p.temp.c_str(), p.name.c_str()) != 0) failure = errno;
    if (failure != 0) {
        if (!p.temp.empty()) unlink(p.temp.c_str());
        errno = failure;
        return -1;
    }
    syncFolder(p.folder);
    return 0;
}

std::string deliveryFolder() {
    if (!settings().spool.empty()) return settings().spool;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".");
}

const char* tffolder() {
    static std::string* shown = new std::string;  // never destroyed: read until the exit
    *shown = deliveryFolder();
    return shown->c_str();
}

std::string checkDelivery() {
    const std::string folder = deliveryFolder();
    if (settings().spool.empty()) {
        // The PC's folder: asked, nothing written.
        if (faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) == 0) return {};
        return "no file can be created in the current folder " + folder + ": " +
               std::strerror(errno);
    }
    const std::string what = "--spool " + folder;
    std::string temp = inFolder(folder, std::string(".") + kProgramName + ".XXXXXX");
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return what + ": no file can be created in it: " + std::strerror(errno);
    close(fd);
    // The spool names an application by a link (or a move) that never replaces: try one.
    const std::string to = inFolder(folder, std::string(".") + kProgramName + "." + randomPart());
    std::string problem;
    if (::link(temp.c_str(), to.c_str()) == 0) {
        unlink(to.c_str());
    } else if (!noHardLinks(errno)) {
        problem = what + ": a file made in it cannot be named: " + std::strerror(errno);
    } else if (moveNoReplace(temp, to) == 0) {
        temp = to;
    } else {
        problem = what +
                  ": its file system has neither hard links nor a rename that never "
                  "replaces, so no application could be named there";
    }
    unlink(temp.c_str());
    return problem;
}

}  // namespace service
