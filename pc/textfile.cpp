// Text-mode file streams over a POSIX descriptor: CRs dropped and a 1Ah stop on read, "\n" written
// as CR LF, positions as stored byte offsets. Must not hold more than two fixed buffers, nor look
// at a byte more than once.
#include "textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string_view>
#include <vector>

namespace pc {

namespace {

constexpr char kCr = '\r';            // dropped on read, put before every "\n" on write
constexpr char kLf = '\n';            // ends a line
constexpr char kEndOfData = '\x1a';   // Ctrl-Z: the readable data ends here until the next seek
constexpr mode_t kCreateMode = 0666;  // permissions of a created file, before the umask
constexpr size_t kPrintfStack = 256;  // printf output up to this size needs no allocation

int openRetrying(const char* name, int flags) {
    for (;;) {
        int fd = ::open(name, flags | O_CLOEXEC, kCreateMode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Keeps fd if it is a regular file (then back in blocking mode); otherwise closes it, errno
// EINVAL (EISDIR for a folder).
bool regularFile(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = why;
        return false;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return true;
}

}  // namespace

TextFile::TextFile(int fd, bool readable, bool writable)
    : fd_(fd), readable_(readable), writable_(writable) {}

TextFile::~TextFile() {
    if (fd_ >= 0) {
        flush();
        ::close(fd_);
    }
}

TextFile* TextFile::writer(int fd) {
    return new TextFile(fd, false, true);
}

bool TextFile::sync() {
    flush();
    if (writeErrno_ == 0 && fsync(fd_) != 0) {
        error_ = true;
        writeErrno_ = errno;
    }
    if (writeErrno_ != 0) {
        errno = writeErrno_;
        return false;
    }
    return true;
}

TextFile* TextFile::reader(Source source) {
    auto* f = new TextFile(-1, true, false);
    f->source_ = std::move(source);
    return f;
}

namespace {
// The name a program opens and the path it stands for (TextFile::place).
struct Placed {
    std::string name;
    std::string path;
};
Placed& placed() {
    static Placed p;
    return p;
}
}  // namespace

void TextFile::place(const char* name, const std::string& path) {
    placed() = Placed{name, path};
}

TextFile* TextFile::open(const char* name, const char* mode) {
    if (name == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (!placed().name.empty() && placed().name == name) name = placed().path.c_str();
    // The runtime's explicit text flag "t" may follow; binary mode is not offered.
    std::string_view m(mode);
    if (m.size() > 1 && m.back() == 't') m.remove_suffix(1);
    int flags;
    bool readable = false, writable = false;
    if (m == "r") {
        flags = O_RDONLY;
        readable = true;
    } else if (m == "r+") {
        flags = O_RDWR;
        readable = writable = true;
    } else if (m == "w") {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        writable = true;
    } else {
        errno = EINVAL;
        return nullptr;
    }
    // Opened without blocking and kept only if it is a regular file: a FIFO or a device in its
    // place could hang the program (no writer, no data) and is no file of ours.
    int fd = openRetrying(name, flags | O_NONBLOCK);
    if (fd < 0) return nullptr;
    if (!regularFile(fd)) return nullptr;
    return new TextFile(fd, readable, writable);
}

bool TextFile::fill() {
    bufStart_ += static_cast<long>(bufLen_);
    bufLen_ = bufPos_ = 0;
    for (;;) {
        ssize_t n = source_ ? source_(buf_, kBufferSize) : ::read(fd_, buf_, kBufferSize);
        if (n > 0) {
            bufLen_ = static_cast<size_t>(n);
            return true;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        if (errno != EINTR) {
            error_ = true;
            return false;
        }
    }
}

bool TextFile::gets(char* buf, int n) {
    if (!readable_) {
        errno = EBADF;
        error_ = true;
        return false;
    }
    if (n < 2 || eof_) return false;  // room for no byte, or the data has ended
    if (outLen_ > 0) flush();         // r+: what was written goes out before reading on
    const size_t limit = static_cast<size_t>(n) - 1;
    size_t got = 0;
    bool lineDone = false;
    while (got < limit && !lineDone && !stopped_) {
        if (bufPos_ == bufLen_ && !fill()) break;
        size_t p = bufPos_;
        while (p < bufLen_ && got < limit) {
            const char c = buf_[p];
            if (c == kCr) {
                ++p;
                continue;
            }
            if (c == kEndOfData) {
                stopped_ = eof_ = true;  // left unconsumed: tell() stays on it
                break;
            }
            buf[got++] = c;
            ++p;
            if (c == kLf) {
                lineDone = true;
                break;
            }
        }
        bufPos_ = p;
    }
    if (got == 0) return false;
    buf[got] = '\0';
    return true;
}

long TextFile::tell() const {
    return bufStart_ + static_cast<long>(bufPos_) + static_cast<long>(outLen_);
}

int TextFile::seek(long offset, int whence) {
    long target = 0;
    if (whence == SEEK_SET) {
        target = offset;
    } else if (whence == SEEK_CUR) {
        if (__builtin_add_overflow(tell(), offset, &target)) target = -1;
    } else if (whence != SEEK_END) {
        errno = EINVAL;
        return -1;
    }
    if (whence != SEEK_END && target < 0) {
        errno = EINVAL;
        return -1;
    }
    if (outLen_ > 0) flush();  // a failure is kept for close(); the seek still happens
    // After a flush the read buffer is empty, so a failed lseek leaves everything consistent.
    off_t at = whence == SEEK_END ? ::lseek(fd_, offset, SEEK_END) : ::lseek(fd_, target, SEEK_SET);
    if (at < 0) return -1;
    bufStart_ = static_cast<long>(at);
    bufLen_ = bufPos_ = 0;
    eof_ = stopped_ = false;
    return 0;
}

bool TextFile::startWriting() {
    if (!writable_) {
        errno = EBADF;
        error_ = true;
        return false;
    }
    if (bufLen_ == 0) return true;
    // Bytes read ahead but not delivered: the write goes where reading stands.
    long at = bufStart_ + static_cast<long>(bufPos_);
    if (bufPos_ < bufLen_ && ::lseek(fd_, at, SEEK_SET) < 0) {
        error_ = true;
        if (writeErrno_ == 0) writeErrno_ = errno;
        return false;
    }
    bufStart_ = at;
    bufLen_ = bufPos_ = 0;
    return true;
}

bool TextFile::flush() {
    size_t done = 0;
    bool ok = true;
    while (done < outLen_) {
        ssize_t n = ::write(fd_, out_ + done, outLen_ - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) errno = EIO;  // no progress and no reason given
            error_ = true;
            if (writeErrno_ == 0) writeErrno_ = errno;
            ok = false;
            break;  // what could not be written is dropped
        }
    }
    bufStart_ += static_cast<long>(done);
    outLen_ = 0;
    return ok;
}

bool TextFile::write(const char* data, size_t n) {
    if (!startWriting()) return false;
    bool ok = true;
    for (size_t i = 0; i < n; ++i) {
        // Room for a CR LF pair is kept, so a full buffer is always flushed before a byte.
        if (outLen_ + 2 > kBufferSize && !flush()) ok = false;
        if (data[i] == kLf) out_[outLen_++] = kCr;
        out_[outLen_++] = data[i];
    }
    return ok;
}

bool TextFile::puts(const char* s) {
    return write(s, std::strlen(s));
}

bool TextFile::printf(const char* fmt, ...) {
    char small[kPrintfStack];
    va_list ap;
    va_start(ap, fmt);
    int len = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (len < 0) {
        error_ = true;
        return false;
    }
    if (static_cast<size_t>(len) < sizeof small) return write(small, static_cast<size_t>(len));
    std::vector<char> big(static_cast<size_t>(len) + 1);
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    return write(big.data(), static_cast<size_t>(len));
}

bool TextFile::close(TextFile* f) {
    if (f == nullptr) {
        errno = EBADF;
        return false;
    }
    f->flush();
    // Not retried on EINTR: Linux has released the descriptor by then.
    bool closed = ::close(f->fd_) == 0 || errno == EINTR;
    int closeErrno = errno;
    f->fd_ = -1;
    int failure = f->writeErrno_ != 0 ? f->writeErrno_ : (closed ? 0 : closeErrno);
    delete f;
    if (failure != 0) {
        errno = failure;
        return false;
    }
    return true;
}

}  // namespace pc
