// What the benchmarks read of their child processes in /proc: a file read whole (kept open and
// read again from its start on every look), a number after a field's name, and whether the process
// waits for input with no time limit. Reads only: never signals, stops or traces the process.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

// A /proc file of a process, opened once and read from its start on every look (the kernel makes
// its text afresh each time), so that watching many processes often costs no path lookups.
class ProcFile {
  public:
    ProcFile() = default;
    ProcFile(pid_t pid, const char* name) {
        const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ProcFile(const ProcFile&) = delete;
    ProcFile& operator=(const ProcFile&) = delete;
    ProcFile(ProcFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ProcFile& operator=(ProcFile&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~ProcFile() {
        if (fd_ >= 0) close(fd_);
    }

    // The file's text now; empty when the process is gone (or the file could not be opened).
    std::string_view text() {
        if (fd_ < 0) return {};
        const ssize_t n = pread(fd_, buf_, sizeof buf_ - 1, 0);
        return n > 0 ? std::string_view(buf_, static_cast<size_t>(n)) : std::string_view();
    }

  private:
    int fd_ = -1;
    char buf_[4096];  // enough for status, io, syscall and schedstat
};

// The number after `name` on the line that starts with it ("rchar:", "VmHWM:"), 0 when none.
inline unsigned long long fieldOf(std::string_view text, std::string_view name) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.substr(0, name.size()) == name) {
            const std::string rest(line.substr(name.size()));
            return std::strtoull(rest.c_str(), nullptr, 10);
        }
        at = end + 1;
    }
    return 0;
}

// A number from a /proc file of the process: the value after "name" (see fieldOf).
inline unsigned long long procField(pid_t pid, const char* file, const char* name) {
    ProcFile f(pid, file);
    return fieldOf(f.text(), name);
}

// Whether /proc/<pid>/syscall says the process is blocked waiting for input with no time limit (a
// poll, select or epoll wait without a timeout): the system call it is in and its arguments. The
// program waits so only for a key with its type-ahead empty; its pace and its delays wait with a
// timeout, and a write to a full terminal blocks in write.
inline bool waitsWithoutLimit(std::string_view syscall) {
    const std::string s(syscall);
    char* at = nullptr;
    const long nr = std::strtol(s.c_str(), &at, 10);
    if (at == s.c_str()) return false;  // "running"
    unsigned long long a[6];
    for (unsigned long long& v : a) {
        char* next = nullptr;
        v = std::strtoull(at, &next, 16);
        if (next == at) return false;
        at = next;
    }
    // An int timeout in a 64-bit register: its low half, negative for no limit.
    auto noLimit = [](unsigned long long v) {
        return static_cast<int32_t>(static_cast<uint32_t>(v)) < 0;
    };
#ifdef SYS_poll
    if (nr == SYS_poll) return noLimit(a[2]);
#endif
#ifdef SYS_select
    if (nr == SYS_select) return a[4] == 0;
#endif
#ifdef SYS_epoll_wait
    if (nr == SYS_epoll_wait) return noLimit(a[3]);
#endif
    if (nr == SYS_ppoll) return a[2] == 0;
    if (nr == SYS_pselect6) return a[4] == 0;
    if (nr == SYS_epoll_pwait) return noLimit(a[3]);
    return false;
}

inline bool waitingForKey(pid_t pid) {
    ProcFile f(pid, "syscall");
    return waitsWithoutLimit(f.text());
}

}  // namespace bench
