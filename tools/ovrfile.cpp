// Opens and reads the tools' inputs: regular files only (a FIFO, a device or a folder is refused
// before a byte is read), never more than kInputLimit bytes. It reads; it never writes a file.
#include "ovrfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ovrlayout.h"

namespace ovr {

namespace {

// What a file is when it is not a regular file, for the message.
const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

[[noreturn]] void fail(const std::string& path, const std::string& why) {
    throw Error(path + ": " + why);
}

// Bytes read at a time.
constexpr size_t kChunk = 16384;

std::string tooLarge(const std::string& size) {
    return size + " bytes, more than any screen file or picture can be (at most " +
           std::to_string(kInputLimit) + " bytes)";
}

// The descriptor blocks again (a regular file never waits, but it leaves no surprise behind).
bool blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

int openInput(const std::string& path) {
    int fd;
    do {
        // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(path, std::strerror(errno));
    struct stat st;
    std::string why;
    if (::fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = std::strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        why = std::string("not a regular file (") + kindOf(st.st_mode) + ")";
    else if (st.st_size > kInputLimit)
        why = tooLarge(std::to_string(st.st_size));
    else if (!blocking(fd))
        why = std::strerror(errno);
    if (!why.empty()) {
        ::close(fd);
        fail(path, why);
    }
    return fd;
}

std::string readInput(const std::string& path) {
    const int fd = openInput(path);
    std::string out;
    char buf[kChunk];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            fail(path, std::strerror(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (static_cast<long>(out.size()) > kInputLimit) {
            ::close(fd);
            fail(path, tooLarge("over " + std::to_string(kInputLimit)));  // it grew
        }
    }
    ::close(fd);
    return out;
}

}  // namespace ovr
