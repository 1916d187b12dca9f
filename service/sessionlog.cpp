// The session's role, its stored name and its line in the spool's log (DIR/ulvo_app.log): one
// line a session, appended in a single write so that sessions side by side never mix their
// lines. Writes nothing without a spool; never follows a link planted in the log's place.
#include "sessionlog.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "identity.h"
#include "options.h"

namespace console {

namespace {

constexpr mode_t kLogMode = 0640;  // the sysop's group reads it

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
    if (status == kExitStored && !state().stored.empty()) return "stored as " + state().stored;
    const ExitStatusWords* w = exitStatusWords(status);
    return w && w->log ? w->log : "exit " + std::to_string(status);
}

std::string signalWords(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return std::string("signal ") + (abbrev ? std::string("SIG") + abbrev : std::to_string(sig));
}

}  // namespace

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
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(when) + " pid " + std::to_string(getpid()) + " node " +
                       (settings().node > 0 ? std::to_string(settings().node) : "-") + " role " +
                       sessionRoleName() + " ";
    switch (how) {
        case Ending::Exit:
            line += exitWords(detail);
            break;
        case Ending::Idle:
            line += "idle";
            break;
        case Ending::TimeLimit:
            line += "time limit";
            break;
        case Ending::HangUp:
            line += "hang-up";
            break;
        case Ending::Signal:
            line += signalWords(detail);
            break;
    }
    // Last, so that every earlier field keeps its place for a reader splitting on spaces.
    return line + " via " + settings().via;
}

void sessionEnd(Ending how, int detail) {
    if (state().ended || settings().spool.empty()) return;
    state().ended = true;
    const std::string line = sessionLine(how, detail) + "\n";
    const std::string path = settings().spool + "/" + kLogFileName;
    const int fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
             kLogMode);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a FIFO or device in its place: not ours
        close(fd);
        return;
    }
    ssize_t n;
    do {
        n = write(fd, line.data(), line.size());  // one write: O_APPEND keeps it whole
    } while (n < 0 && errno == EINTR);
    close(fd);
}

}  // namespace console
