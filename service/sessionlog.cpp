// The session's role, its stored name and its line in the spool's log (DIR/ulvo_app.log): one
// line a session, appended in a single write so that sessions side by side never mix their
// lines. Writes nothing without a spool; never follows a link planted in the log's place; a line
// it cannot write is told on standard error, never lost without a word.
#include "sessionlog.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "identity.h"
#include "options.h"
#include "spoolformat.h"

namespace service {

namespace {

constexpr mode_t kLogMode = 0660;  // every account of the spool's group appends to it

// The session's state. Never destroyed: the log line is written from exit handlers, whatever
// order they and the destructors of statics run in.
struct State {
    std::string role;
    std::string stored;
    bool ended = false;
};
State& state() {
    static State* s = new State;
    return *s;
}

std::string exitWords(int status) {
    if (status == kExitStored && !state().stored.empty())
        return spoolformat::storedAs(state().stored);
    const ExitStatusWords* w = exitStatusWords(status);
    return w && w->log ? w->log : "exit " + std::to_string(status);
}

std::string signalWords(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return std::string("signal ") + (abbrev ? std::string("SIG") + abbrev : std::to_string(sig));
}

}  // namespace

void sessionReset() {
    state() = State{};
}

void sessionrole(const char* role) {
    state().role = role ? role : "";
}

const char* sessionRoleName() {
    return state().role.empty() ? "-" : state().role.c_str();
}

void sessionStored(const std::string& name) {
    state().stored = name;
}

bool spooled() {
    return !state().stored.empty();
}

std::string sessionLine(Ending how, int detail) {
    spoolformat::LogLine l;
    l.time = spoolformat::logTime(time(nullptr));
    l.pid = std::to_string(getpid());
    l.node = settings().node > 0 ? std::to_string(settings().node) : "-";
    l.role = sessionRoleName();
    switch (how) {
        case Ending::Exit:
            l.ending = exitWords(detail);
            break;
        case Ending::Idle:
            l.ending = "idle";
            break;
        case Ending::TimeLimit:
            l.ending = "time limit";
            break;
        case Ending::HangUp:
            l.ending = "hang-up";
            break;
        case Ending::Signal:
            l.ending = signalWords(detail);
            break;
    }
    // The via field: how the session came, then the caller's address where there is one.
    const std::string& via = settings().via;
    const size_t space = via.find(' ');
    l.how = via.substr(0, space);
    l.address = space == std::string::npos ? "" : via.substr(space + 1);
    return spoolformat::formatLogLine(l);
}

namespace {

// Why the log's file cannot take a line, in words, from the error of its open.
std::string openProblem(int err) {
    switch (err) {
        case ELOOP:
            return "it is a symbolic link";
        case EISDIR:
            return "it is a folder";
        case ENXIO:
            return "it is not a regular file";
        case EPERM:
            return "it may not be written (immutable or append-locked?)";
        default:
            return std::strerror(err);
    }
}

// Opens the log for appending, created by the first session 0660 in the folder's group (whatever
// the umask, so that every account of the group appends to it). Never follows a link, never waits
// on a FIFO. The descriptor, or -1 with the problem said.
int openLog(const std::string& path, std::string* problem) {
    // Read too where allowed: the last byte tells whether an earlier line was cut short.
    constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, kLogMode);
    if (fd >= 0) {
        fchmod(fd, kLogMode);
        struct stat folder {};
        if (stat(settings().spool.c_str(), &folder) == 0) fchown(fd, -1, folder.st_gid);
    } else if (errno == EEXIST) {
        fd = open(path.c_str(), kFlags);
        if (fd < 0 && errno == EACCES) fd = open(path.c_str(), (kFlags & ~O_RDWR) | O_WRONLY);
    }
    if (fd < 0) {
        *problem = openProblem(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a FIFO or device in its place: not ours
        close(fd);
        *problem = "it is not a regular file";
        return -1;
    }
    return fd;
}

// Appends line (with its newline) to the log: whole in one write, or not at all where the file
// size limit leaves no room for it; a line an earlier session left cut short (a full disk) is
// ended first, so that this one starts a line of its own. Empty, or what went wrong.
std::string appendLine(const std::string& path, std::string line) {
    std::string problem;
    const int fd = openLog(path, &problem);
    if (fd < 0) return problem;
    struct stat st {};
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    if (last != '\n') line = '\n' + line;
    rlimit lim{};
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(st.st_size) + line.size() > lim.rlim_cur) {
        close(fd);
        return "it has reached the file size limit";
    }
    // A write past a limit is told by its error, not by the signal that would end the program.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    ssize_t n;
    do {
        n = write(fd, line.data(), line.size());  // one write: O_APPEND keeps it whole
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    if (n >= 0 && static_cast<size_t>(n) < line.size()) {
        const ssize_t ended = write(fd, "\n", 1);  // end what was cut, where there is room
        static_cast<void>(ended);
    }
    sigaction(SIGXFSZ, &old, nullptr);
    close(fd);
    if (n < 0) return std::strerror(err);
    if (static_cast<size_t>(n) < line.size()) return "only part of the line was written";
    return {};
}

}  // namespace

void sessionEnd(Ending how, int detail) {
    if (state().ended || settings().spool.empty()) return;
    state().ended = true;
    const std::string line = sessionLine(how, detail);
    const std::string path = settings().spool + "/" + kLogFileName;
    const std::string problem = appendLine(path, line + "\n");
    if (problem.empty()) return;
    // Never lost without a word: standard error is kept by sshd, the board and the web bridge.
    std::fprintf(stderr, "%s: this session's line is not in %s (%s): %s\n", kProgramName,
                 path.c_str(), problem.c_str(), line.c_str());
}

void exitSession(int status) {
    sessionEnd(Ending::Exit, status);
    std::exit(status);
}

}  // namespace service
