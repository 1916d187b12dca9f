// The watcher's loop: one poll on the folder's inotify descriptor and a signalfd (SIGTERM, SIGINT,
// SIGHUP, SIGCHLD), a queue of arrivals, at most one child at a time started with posix_spawn
// (no shell). It never reads an application; the only file it writes is its mark.
#include "watch.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "glyphs.h"

// Turns folder and signal events into runs of a program. The loop handles signals first, then
// folder events, which only add names to a queue; a child is started from that queue when none is
// running. Since the end of a child also arrives as a signal, one wait covers everything and no
// timeout is needed. The highest name seen is kept so that lost events can be made up from a
// listing. Each way out of the loop goes through the same ending, which waits for the running
// child and reports the names left over.
extern char** environ;

namespace inbox {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kPrefix = "ulvo_inbox: watch: ";
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr size_t kCookiesKept = 64;        // moves out of DIR/read/ whose arrival is still to come
constexpr auto kLogWait = seconds(5);      // the longest wait for a session's line in the log
constexpr size_t kLoggedKept = 1024;       // names the log said were stored, newest kept
constexpr off_t kLogLookBack = 64 * 1024;  // the log's newest bytes read at the most: at the start
                                           // (lines just written), and after a great growth
constexpr int kTempFailure = 75;           // EX_TEMPFAIL: PROGRAM is run again later
constexpr int kTries = 7;                  // runs of a PROGRAM that fails so, at the most
constexpr auto kFirstPause = seconds(1);   // then doubled after each, up to kLongestPause
constexpr auto kLongestPause = seconds(60);
constexpr mode_t kMarkMode = 0660;  // the spool's own: any account of the group may watch

void say(const std::string& what) {
    const std::string line = kPrefix + what + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // nowhere else to say it
    }
}

// Decodes waitpid's packed status: a child that called exit(3) gives "exit status 3", one ended by
// signal 9 gives "killed by SIGKILL".
std::string statusText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* abbrev = sigabbrev_np(WTERMSIG(status));
        return std::string("killed by ") +
               (abbrev ? std::string("SIG") + abbrev : std::to_string(WTERMSIG(status)));
    }
    return "status " + std::to_string(status);
}

bool executable(const std::string& path) {
    struct stat st {};
    // The regular-file test is needed because a directory can pass X_OK too. stat follows symbolic
    // links, so a link to a program counts.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// An application waiting for its run.
struct Item {
    std::string name;
    Clock::time_point logDeadline;  // runs then at the latest, its log line there or not
    Clock::time_point notBefore;    // a run again after a temporary failure: not before this
    int tries = 0;
};

class Watcher {
  public:
    Watcher(std::string dir, std::string program)
        : spool_(dir), dir_(std::move(dir)), program_(std::move(program)) {
        spool_.open();
    }

    int run() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
            sigaddset(&set, s);
        if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return fail("signals");
        signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (signals_ < 0 || notify_ < 0) return fail("inotify");
        folderWatch_ = inotify_add_watch(notify_, dir_.c_str(),
                                         IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE_SELF |
                                             IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK);
        if (folderWatch_ < 0) return fail(dir_);
        watchReadFolder();
        readLog();
        catchUp();  // after the watches: nothing arrives unseen between the two
        say("watching " + quoted(dir_) + " for new applications");
        int status = 0;
        while (!stopping_) {
            pollfd p[2] = {{notify_, POLLIN, 0}, {signals_, POLLIN, 0}};
            if (poll(p, 2, timeout()) < 0) {
                if (errno == EINTR) continue;
                status = fail("poll");
                break;
            }
            if (p[1].revents & POLLIN) takeSignals();
            if (p[0].revents & POLLIN) status = takeEvents();
            if (status != 0) break;
            if (child_ < 0 && !stopping_) startNext();
        }
        finish();
        return status;
    }

  private:
    int fail(const std::string& what) {
        say(quoted(what) + ": " + std::strerror(errno));
        return kIoError;
    }

    void watchReadFolder() {
        // Called at the start and again whenever the folder appears. A failure is not reported:
        // readWatch_ stays -1 and the next appearance tries again.
        if (readWatch_ >= 0) return;
        const std::string read = dir_ + "/" + kReadFolder;
        readWatch_ =
            inotify_add_watch(notify_, read.c_str(), IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW);
    }

    // ---- the mark, and catching up with it

    // Runs PROGRAM for every new application named after the mark; without a mark (the first
    // start), for none: the mark is set to the latest.
    void catchUp() {
        std::vector<std::string> none;
        const Listing all = spool_.applications(&none);
        const std::optional<std::string> mark = readMark(spool_);
        std::string latest;
        size_t behind = 0;
        for (const Entry& e : all.entries) {
            if (e.read || !e.ours()) continue;
            const std::string name = all.name(e);
            latest = std::max(latest, name);
            if (mark && name > *mark) {
                const time_t age = time(nullptr) - all.when(e);
                arrived(name, age > std::chrono::duration_cast<seconds>(kLogWait).count());
                ++behind;
            }
        }
        if (!mark) {
            mark_ = latest;
            writeMark();
            return;
        }
        mark_ = *mark;
        if (behind > 0)
            say("catching up: " + std::to_string(behind) + " new application" +
                (behind == 1 ? "" : "s") + " named after its mark " + quoted(*mark));
    }

    void writeMark() {
        if (mark_.empty() || markBroken_) return;
        // Written whole under a name of its own, then named: a reader never sees half a mark.
        std::string temp = dir_ + "/" + kMarkName + ".XXXXXX";
        const int fd = mkostemp(temp.data(), O_CLOEXEC);
        const std::string text = mark_ + "\n";
        const bool ok =
            fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fchmod(fd, kMarkMode) == 0 &&
            (fchown(fd, static_cast<uid_t>(-1), spool_.folder().st_gid) == 0 || errno == EPERM) &&
            rename(temp.c_str(), (dir_ + "/" + kMarkName).c_str()) == 0;
        const int err = errno;
        if (fd >= 0) close(fd);
        if (ok) return;
        if (fd >= 0) unlink(temp.c_str());
        errno = err;
        markBroken_ = true;
        say("its mark " + quoted(dir_ + "/" + kMarkName) + " cannot be written (" +
            std::strerror(err) + "): a watcher started again will not catch up");
    }

    void done(const std::string& name) {
        if (name > mark_) {
            mark_ = name;
            writeMark();
        }
    }

    // ---- arrivals and the log

    // caughtUp: it arrived while no watcher ran, long enough ago that its line is in the log if
    // it ever will be.
    void arrived(const std::string& name, bool caughtUp = false) {
        if (!spoolformat::parseName(name) || queued_.count(name))
            return;  // temporaries, the log, others
        Item it;
        it.name = name;
        const Clock::time_point now = Clock::now();
        it.logDeadline = caughtUp ? now : now + kLogWait;
        it.notBefore = now;
        queue_.push_back(it);
        queued_.insert(name);
        if (name > latest_) latest_ = name;
    }

    // The log's lines since the last read (at the start, its last ones, for sessions that ended
    // just before): the names they say were stored.
    void readLog() {
        const int fd =
            ::open(spool_.logPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return;
        }
        if (st.st_size < logOffset_) logOffset_ = 0;  // made anew
        // Its newest lines only, should it have grown by more than sessions write meanwhile.
        logOffset_ = std::max<off_t>(logOffset_, st.st_size - kLogLookBack);
        std::string text(static_cast<size_t>(st.st_size - logOffset_), '\0');
        const ssize_t n = pread(fd, text.data(), text.size(), logOffset_);
        close(fd);
        if (n <= 0) return;
        text.resize(static_cast<size_t>(n));
        const size_t end = text.rfind('\n');
        if (end == std::string::npos) return;  // half a line: the rest comes with its write
        logOffset_ += static_cast<off_t>(end + 1);
        for (size_t at = 0; at <= end;) {
            const size_t nl = text.find('\n', at);
            const std::optional<LogLine> l =
                parseLogLine(std::string_view(text).substr(at, nl - at));
            at = nl + 1;
            if (!l || l->stored.empty()) continue;
            logged_.insert(l->stored);
            loggedOrder_.push_back(l->stored);
            if (loggedOrder_.size() > kLoggedKept) {
                logged_.erase(loggedOrder_.front());
                loggedOrder_.pop_front();
            }
        }
    }

    void rescan() {
        std::vector<std::string> none;
        const Listing all = spool_.applications(&none, false, nullptr, Spool::Order::AsFound);
        for (const Entry& e : all.entries)
            if (!e.read && e.ours() && all.name(e) > latest_) arrived(all.name(e));
        say("events were lost: took every application named after the last one seen");
    }

    int takeEvents() {
        alignas(inotify_event) char buf[16 * 1024];
        bool logChanged = false;
        for (;;) {
            const ssize_t n = read(notify_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            if (n <= 0) return fail("inotify");
            for (ssize_t at = 0; at < n;) {
                const inotify_event* ev = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                const std::string name = ev->len ? ev->name : "";
                if (ev->mask & IN_Q_OVERFLOW) {
                    rescan();
                    logChanged = true;
                } else if (ev->wd == folderWatch_) {
                    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                        say("the spool " + quoted(dir_) + " is gone");
                        stopping_ = true;
                        return kNoInput;
                    }
                    if (name == kLogName) {
                        logChanged = true;
                    } else if (ev->mask & IN_ISDIR) {
                        if (name == kReadFolder) watchReadFolder();
                    } else if (ev->mask & IN_CREATE) {
                        arrived(name);
                    } else if (ev->mask & IN_MOVED_TO) {
                        // Put back from DIR/read/ (undone): not a new arrival.
                        if (fromRead_.erase(ev->cookie) == 0) arrived(name);
                    }
                } else if (ev->wd == readWatch_) {
                    if (ev->mask & IN_IGNORED) {
                        readWatch_ = -1;
                    } else if (ev->mask & IN_MOVED_FROM) {
                        fromRead_.insert(ev->cookie);
                        cookieOrder_.push_back(ev->cookie);
                        if (cookieOrder_.size() > kCookiesKept) {
                            fromRead_.erase(cookieOrder_.front());
                            cookieOrder_.pop_front();
                        }
                    }
                }
            }
        }
        if (logChanged) readLog();
        return 0;
    }

    void takeSignals() {
        signalfd_siginfo si;
        while (read(signals_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            if (si.ssi_signo == SIGCHLD) {
                reap(WNOHANG);
            } else {
                stopping_ = true;
            }
        }
    }

    // ---- the runs

    // When the first in the queue may run: its log line there (or the wait for it over), and
    // its pause after a temporary failure over.
    Clock::time_point readyAt(const Item& it) const {
        const Clock::time_point logged = logged_.count(it.name) ? it.notBefore : it.logDeadline;
        return std::max(logged, it.notBefore);
    }

    int timeout() const {
        if (child_ >= 0 || queue_.empty()) return -1;
        const auto wait = readyAt(queue_.front()) - Clock::now();
        return wait <= Clock::duration::zero()
                   ? 0
                   : static_cast<int>(std::chrono::ceil<milliseconds>(wait).count());
    }

    void reap(int flags) {
        if (child_ < 0) return;
        int status = 0;
        pid_t r;
        do {
            r = waitpid(child_, &status, flags);
        } while (r < 0 && errno == EINTR);
        if (r != child_) return;
        child_ = -1;
        Item it = running_;
        const std::string what =
            quoted(program_) + " failed for " + quoted(it.name) + ": " + statusText(status);
        if (WIFEXITED(status) && WEXITSTATUS(status) == kTempFailure && it.tries < kTries &&
            !stopping_) {
            auto pause = kFirstPause * (1 << std::min(it.tries - 1, 16));
            if (pause > kLongestPause) pause = kLongestPause;
            say(what + " (a temporary failure): run again in " +
                std::to_string(std::chrono::duration_cast<seconds>(pause).count()) + " s");
            it.notBefore = Clock::now() + pause;
            queue_.push_front(it);  // first again: the order stays the arrivals'
            return;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == kTempFailure && !stopping_) {
            say(what + " (a temporary failure), " + std::to_string(it.tries) + " times: given up");
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == kTempFailure) {
            queue_.push_front(it);  // stopping: run for it when started again
            return;
        } else if (status != 0) {
            say(what);
        }
        queued_.erase(it.name);
        done(it.name);
    }

    void startNext() {
        while (child_ < 0 && !queue_.empty()) {
            const Item& head = queue_.front();
            const std::string path = dir_ + "/" + head.name;
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0) {
                say(quoted(head.name) + " was moved away before " + quoted(program_) +
                    " could run for it");
            } else if (!S_ISREG(st.st_mode)) {
                say(quoted(head.name) + " is " + kindOf(st.st_mode) +
                    ", not an application: skipped");
            } else if (readyAt(head) > Clock::now()) {
                return;  // its log line or its pause still to come
            } else {
                Item it = head;
                queue_.pop_front();
                ++it.tries;
                spawn(it, path);
                continue;
            }
            queued_.erase(head.name);
            done(head.name);
            queue_.pop_front();
        }
    }

    void spawn(const Item& it, const std::string& path) {
        // The child gets the signals' defaults and an empty mask, /dev/null as standard input,
        // the spool in ULVO_SPOOL, and the file's path as its only argument.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
            sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

        const std::string spoolVar = "ULVO_SPOOL=" + dir_;
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "ULVO_SPOOL=", 11) != 0) env.push_back(*e);
        env.push_back(const_cast<char*>(spoolVar.c_str()));
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program_.c_str()), const_cast<char*>(path.c_str()),
                        nullptr};
        pid_t pid = -1;
        const int err = posix_spawn(&pid, program_.c_str(), &files, &attr, argv, env.data());
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
        if (err != 0) {
            say(quoted(program_) + " could not be started for " + quoted(it.name) + ": " +
                std::strerror(err));
            queued_.erase(it.name);
            return;
        }
        child_ = pid;
        running_ = it;
    }

    void finish() {
        if (child_ >= 0) reap(0);  // the one running is let finish
        for (const Item& it : queue_)
            say("stopped before running " + quoted(program_) + " for " + quoted(it.name));
        if (notify_ >= 0) close(notify_);
        if (signals_ >= 0) close(signals_);
    }

    Spool spool_;
    std::string dir_;
    std::string program_;
    int notify_ = -1;
    int signals_ = -1;
    int folderWatch_ = -1;
    int readWatch_ = -1;
    std::deque<Item> queue_;
    std::set<std::string> queued_;  // the names in queue_ and running_
    std::string latest_;
    std::string mark_;
    bool markBroken_ = false;
    off_t logOffset_ = 0;
    std::set<std::string> logged_;
    std::deque<std::string> loggedOrder_;
    std::set<uint32_t> fromRead_;
    std::deque<uint32_t> cookieOrder_;
    pid_t child_ = -1;
    Item running_;
    bool stopping_ = false;
};

}  // namespace

std::optional<std::string> readMark(const Spool& spool) {
    std::string text;
    if (readFile(spool.dir() + "/" + kMarkName, 256, &text) != 0) return std::nullopt;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!spoolformat::parseName(text)) return std::nullopt;
    return text;
}

std::string findProgram(const std::string& program) {
    if (program.empty()) return "";
    if (program.find('/') != std::string::npos) return executable(program) ? program : "";
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : kDefaultPath;
    // The <= lets an empty last entry count: for "/bin:" the second round starts at 5, the
    // string's size, and tries the current directory; then at is 6 and the loop ends.
    for (size_t at = 0; at <= dirs.size();) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        std::string candidate = colon > at ? dirs.substr(at, colon - at) : std::string(".");
        candidate.append(1, '/').append(program);
        if (executable(candidate)) return candidate;
        at = colon + 1;
    }
    return "";
}

int watch(const Spool& spool, const std::string& program) {
    char buf[PATH_MAX];
    // An absolute path stays valid for a program that changes its working directory. If realpath
    // fails, the path is used as given and run() reports it if it cannot be watched.
    const std::string dir = realpath(spool.dir().c_str(), buf) ? buf : spool.dir();
    return Watcher(dir, program).run();
}

}  // namespace inbox
