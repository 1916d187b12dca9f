// The watcher's loop: one poll on the folder's inotify descriptor and a signalfd (SIGTERM, SIGINT,
// SIGHUP, SIGCHLD), a queue of arrivals, at most one child at a time started with posix_spawn
// (no shell). It never reads an application and never changes the spool.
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

#include <cerrno>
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

constexpr const char* kPrefix = "ulvo_inbox: watch: ";
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr size_t kCookiesKept = 64;  // moves out of DIR/read/ whose arrival is still to come
constexpr int kStatusGone = 66;      // EX_NOINPUT: the spool folder went away
constexpr int kStatusIoError = 74;   // EX_IOERR: the folder cannot be watched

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

class Watcher {
  public:
    Watcher(std::string dir, std::string program)
        : dir_(std::move(dir)), program_(std::move(program)) {}

    int run() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
            sigaddset(&set, s);
        // Blocking comes before signalfd: a signal left unblocked would take its normal action,
        // such as ending the process, instead of waiting to be read from the descriptor.
        if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return fail("signals");
        signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (signals_ < 0 || notify_ < 0) return fail("inotify");
        folderWatch_ = inotify_add_watch(
            notify_, dir_.c_str(),
            IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK);
        if (folderWatch_ < 0) return fail(dir_);
        watchReadFolder();
        // Read after the watch is in place, so a file landing in between still has its event and
        // is queued. Files already there are only marked as seen, not run.
        latest_ = latestName();
        say("watching " + glyphs(dir_) + " for new applications");
        int status = 0;
        while (!stopping_) {
            pollfd p[2] = {{notify_, POLLIN, 0}, {signals_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                status = fail("poll");
                break;
            }
            // Signals go first so that a stop request seen in this round prevents a new start, and
            // an ended child is reaped in time for startNext to run the next name at once.
            if (p[1].revents & POLLIN) takeSignals();
            if (p[0].revents & POLLIN) status = takeEvents();
            if (status != 0) break;
            if (child_ < 0 && !stopping_) startNext();
        }
        finish();
        return status;
    }

  private:
    // Reports errno, so call it directly after the call that failed. The returned value becomes
    // the exit status.
    int fail(const std::string& what) {
        say(glyphs(what) + ": " + std::strerror(errno));
        return kStatusIoError;
    }

    void watchReadFolder() {
        // Called at the start and again whenever the folder appears. A failure is not reported:
        // readWatch_ stays -1 and the next appearance tries again.
        if (readWatch_ >= 0) return;
        const std::string read = dir_ + "/" + kReadFolder;
        readWatch_ =
            inotify_add_watch(notify_, read.c_str(), IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW);
    }

    // The latest application's name now in the folder: after a lost event (the kernel's queue
    // overflowed) everything named later is taken as new. Names start with their time.
    std::string latestName() const {
        std::string latest;
        std::vector<std::string> none;
        for (const Entry& e : Spool(dir_).applications(&none))
            if (!e.read && e.spoolName && e.name > latest) latest = e.name;
        return latest;
    }

    void arrived(const std::string& name) {
        if (!parseName(name)) return;  // hidden temporaries, the log, names not the program's
        queue_.push_back(name);
        // The mark only rises: a file arriving late under an earlier name is still queued but does
        // not lower it.
        if (name > latest_) latest_ = name;
    }

    void rescan() {
        std::set<std::string> queued(queue_.begin(), queue_.end());
        std::vector<std::string> none;
        for (const Entry& e : Spool(dir_).applications(&none))
            if (!e.read && e.spoolName && e.name > latest_ && queued.count(e.name) == 0)
                arrived(e.name);
        say("events were lost: took every application named after the last one seen");
    }

    int takeEvents() {
        alignas(inotify_event) char buf[16 * 1024];
        for (;;) {
            const ssize_t n = read(notify_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // The descriptor is non-blocking, so EAGAIN means the kernel's queue is drained. This
            // is the one normal way out of the loop.
            if (n < 0 && errno == EAGAIN) return 0;
            if (n <= 0) return fail("inotify");
            for (ssize_t at = 0; at < n;) {
                const inotify_event* ev = reinterpret_cast<const inotify_event*>(buf + at);
                // ev->len counts the NUL padding after the name: "read" takes 16 bytes, so with
                // the 16-byte header the step is 32. Reading the name as a C string drops the
                // padding.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                const std::string name = ev->len ? ev->name : "";
                // Must be tested before the descriptors are compared: an overflow event carries wd
                // -1, which would equal readWatch_ while DIR/read/ is not watched.
                if (ev->mask & IN_Q_OVERFLOW) {
                    rescan();
                } else if (ev->wd == folderWatch_) {
                    // A watch follows the folder itself, not its path, so after a move dir_ would
                    // no longer lead to the watched folder. IN_IGNORED covers a watch the kernel
                    // removed, as on an unmount.
                    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                        say("the spool " + glyphs(dir_) + " is gone");
                        stopping_ = true;
                        return kStatusGone;
                    }
                    if (ev->mask & IN_ISDIR) {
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
                        // Both halves of a rename carry the same cookie, with IN_MOVED_FROM first.
                        // A file put back finds its cookie here; one moved elsewhere leaves a
                        // cookie that nothing claims.
                        fromRead_.insert(ev->cookie);
                        cookieOrder_.push_back(ev->cookie);
                        // Bounds the unclaimed cookies: the 65th move pushes out the first.
                        // Claimed cookies stay in cookieOrder_, so erasing the front one may find
                        // nothing in the set.
                        if (cookieOrder_.size() > kCookiesKept) {
                            fromRead_.erase(cookieOrder_.front());
                            cookieOrder_.pop_front();
                        }
                    }
                }
            }
        }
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

    void reap(int flags) {
        // Without this, waitpid would be given -1, which means any child.
        if (child_ < 0) return;
        int status = 0;
        pid_t r;
        do {
            r = waitpid(child_, &status, flags);
        } while (r < 0 && errno == EINTR);
        // With WNOHANG the result is 0 when the child has not ended, for example when SIGCHLD only
        // told of a stop; it then still counts as running.
        if (r != child_) return;
        if (status != 0)
            say(glyphs(program_) + " failed for " + running_ + ": " + statusText(status));
        child_ = -1;
        running_.clear();
    }

    void startNext() {
        // A successful spawn sets child_ and ends the loop; a failed one leaves it at -1, so the
        // next name is tried. Names are popped first and therefore never retried.
        while (child_ < 0 && !queue_.empty()) {
            const std::string name = queue_.front();
            queue_.pop_front();
            const std::string path = dir_ + "/" + name;
            struct stat st {};
            // lstat does not follow links, so a symbolic link under an application's name is
            // skipped as well.
            if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                say(name + " was moved away before " + glyphs(program_) + " could run for it");
                continue;
            }
            spawn(name, path);
        }
    }

    void spawn(const std::string& name, const std::string& path) {
        // The child gets the signals' defaults and an empty mask, /dev/null as standard input,
        // the spool in ULVO_SPOOL, and the file's path as its only argument.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        // Blocked and ignored signals are inherited across exec: without the empty mask the
        // program would start with SIGTERM blocked.
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
            sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // The mask and the default set have no effect unless these flags are set.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

        const std::string spoolVar = "ULVO_SPOOL=" + dir_;
        std::vector<char*> env;
        // An inherited ULVO_SPOOL is left out, so the child does not get two entries with the old
        // one found first. The entries are borrowed pointers, and spoolVar must live until
        // posix_spawn returns.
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
        // posix_spawn returns the error number itself, so err is printed rather than errno.
        if (err != 0) {
            say(glyphs(program_) + " could not be started for " + name + ": " + std::strerror(err));
            return;
        }
        child_ = pid;
        running_ = name;
    }

    void finish() {
        // Waits without a time limit. The stop signals are still blocked, so a second SIGTERM does
        // not cut the wait short.
        if (child_ >= 0) reap(0);  // the one running is let finish
        for (const std::string& name : queue_)
            say("stopped before running " + glyphs(program_) + " for " + name);
        if (notify_ >= 0) close(notify_);
        if (signals_ >= 0) close(signals_);
    }

    std::string dir_;
    std::string program_;
    int notify_ = -1;
    int signals_ = -1;
    int folderWatch_ = -1;
    int readWatch_ = -1;
    std::deque<std::string> queue_;
    std::string latest_;
    std::set<uint32_t> fromRead_;
    std::deque<uint32_t> cookieOrder_;
    // At -1 no child is running; otherwise running_ holds the name it was started for.
    pid_t child_ = -1;
    std::string running_;
    bool stopping_ = false;
};

}  // namespace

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
