// Delivering a finished file under its name only once it is whole and on disk: a temporary of our
// own beside it (mkostemp: created exclusively, no link followed), synced, then renamed. Removes
// nothing but that temporary; writes into no file it did not create.
#include "deliver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace console {

namespace {

constexpr mode_t kFileMode = 0666;  // what a file made with "w" gets, before the umask
constexpr char kTempMarks[] = "XXXXXX";

// The one file under way: where it is written and what it becomes.
struct Pending {
    TextFile* file = nullptr;
    std::string temp;
    std::string name;
    std::string folder;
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

mode_t currentUmask() {
    const mode_t m = umask(0);
    umask(m);
    return m;
}

// Makes a rename in folder last: the folder's entry is synced too. Failures change nothing
// about what was written.
void syncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

TextFile* tfcreate(const char* name) {
    if (name == nullptr || *name == '\0' || g_pending.file != nullptr) {
        errno = name == nullptr || *name == '\0' ? EINVAL : EBUSY;
        return nullptr;
    }
    const std::string target(name);
    const std::string folder = folderOf(target);
    // ".NAME.XXXXXX": hidden, and plainly not the file itself should it ever be left behind.
    std::string temp =
        (folder == "." ? "" : folder + "/") + "." + baseOf(target) + "." + kTempMarks;
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    fchmod(fd, kFileMode & ~currentUmask());
    TextFile* f = TextFile::writer(fd);
    g_pending = Pending{f, temp, target, folder};
    return f;
}

int tfdeliver(TextFile* f) {
    if (f == nullptr || f != g_pending.file) {
        errno = EBADF;
        return -1;
    }
    Pending p = g_pending;
    g_pending = Pending{};
    int failure = 0;
    if (!f->sync()) failure = errno;
    if (!TextFile::close(f) && failure == 0) failure = errno;
    if (failure == 0 && rename(p.temp.c_str(), p.name.c_str()) != 0) failure = errno;
    if (failure != 0) {
        unlink(p.temp.c_str());
        errno = failure;
        return -1;
    }
    syncFolder(p.folder);
    return 0;
}

}  // namespace console
