// The inbox's tests' spools, made by the real program: the scripted console stores applications
// with --spool as a session does; programs run as the test's own users (numeric ids no account
// has, made up for the run: nothing is added to the system) with the output they leave. Test
// code only; it never looks inside ulvo_inbox.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app_run.h"

namespace inboxtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Who runs a program: the test itself, or (as root only) a user of the test's own.
struct User {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};
using As = std::optional<User>;

// The test's users and the spool's group, as root: ids that no account and no group has.
struct Ids {
    gid_t spoolGroup;  // the spool's group (the service accounts and the staff)
    gid_t otherGroup;  // a group of nobody in the spool's
    User service;      // the account the program stores applications as (apply, the door's)
    User staff;        // a member of the group's staff: a second user of the spool's group
    User outsider;     // in neither
};
inline std::optional<Ids> testIds() {
    if (geteuid() != 0) return std::nullopt;
    std::vector<uid_t> uids;
    for (uid_t u = 64000; uids.size() < 3 && u < 65000; ++u)
        if (getpwuid(u) == nullptr) uids.push_back(u);
    std::vector<gid_t> gids;
    for (gid_t g = 64000; gids.size() < 2 && g < 65000; ++g)
        if (getgrgid(g) == nullptr) gids.push_back(g);
    if (uids.size() < 3 || gids.size() < 2) return std::nullopt;
    Ids ids{gids[0], gids[1], {}, {}, {}};
    ids.service = {uids[0], gids[0], {gids[0]}};
    ids.staff = {uids[1], gids[1], {gids[0]}};  // own primary group, the spool's as a member
    ids.outsider = {uids[2], gids[1], {gids[1]}};
    return ids;
}

struct Ran {
    int status = -1;  // exit status, or 128 + the signal
    std::string out, err;
};

// Becomes the user (in a child, before exec).
inline bool become(const As& as) {
    if (!as) return true;
    return setgroups(as->groups.size(), as->groups.data()) == 0 && setgid(as->gid) == 0 &&
           setuid(as->uid) == 0;
}

// Runs argv (argv[0] a path) to its end: standard input from `in`, the environment with `env`
// set on top (a value of "\x01" removes the variable).
inline Ran run(const std::vector<std::string>& argv, const As& as = {},
               const std::vector<std::pair<std::string, std::string>>& env = {},
               const std::string& in = "", const fs::path& cwd = {}) {
    int o[2], e[2], i[2];
    if (pipe2(o, O_CLOEXEC) || pipe2(e, O_CLOEXEC) || pipe2(i, O_CLOEXEC)) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(i[0], 0);
        dup2(o[1], 1);
        dup2(e[1], 2);
        for (const auto& [k, v] : env) {
            if (v == "\x01") {
                unsetenv(k.c_str());
            } else {
                setenv(k.c_str(), v.c_str(), 1);
            }
        }
        if ((!cwd.empty() && chdir(cwd.c_str()) != 0) || !become(as)) _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(o[1]);
    close(e[1]);
    close(i[0]);
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (in.empty()) {
        close(i[1]);
        i[1] = -1;
    }
    Ran r;
    for (bool openOut = true, openErr = true; openOut || openErr;) {
        pollfd p[3] = {
            {openOut ? o[0] : -1, POLLIN, 0}, {openErr ? e[0] : -1, POLLIN, 0}, {i[1], POLLOUT, 0}};
        if (poll(p, 3, 30000) <= 0) break;  // nothing for half a minute: give up on it
        char buf[65536];
        for (int k = 0; k < 2; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(p[k].fd, buf, sizeof buf);
            if (n > 0) {
                (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                (k == 0 ? openOut : openErr) = false;
            }
        }
        if (i[1] >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(i[1], in.data() + written, in.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n <= 0 || written == in.size()) {
                close(i[1]);
                i[1] = -1;
            }
        }
    }
    if (i[1] >= 0) close(i[1]);
    close(o[0]);
    close(e[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

// Runs argv on a new pseudo-terminal of cols x rows as its controlling terminal and standard
// output (standard error a pipe; standard input `in` when given, else the terminal), typing
// `typed` once it has shown something; what the terminal showed, its CR LF as LF. Bounded by
// timeoutMs.
inline Ran runOnPty(const std::vector<std::string>& argv, int cols, int rows,
                    const std::vector<std::pair<std::string, std::string>>& env = {},
                    const fs::path& in = {}, const std::string& typed = "", int timeoutMs = 30000) {
    Ran r;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    const std::string slave = ptsname(master);
    int e[2];
    if (pipe2(e, O_CLOEXEC) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int s = open(slave.c_str(), O_RDWR);
        winsize ws{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
        ioctl(s, TIOCSWINSZ, &ws);
        ioctl(s, TIOCSCTTY, 0);
        const int input = in.empty() ? s : open(in.c_str(), O_RDONLY);
        dup2(input, 0);
        dup2(s, 1);
        dup2(e[1], 2);
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(e[1]);
    std::string shown;
    bool typedYet = typed.empty();
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (bool openOut = true, openErr = true; (openOut || openErr) && Clock::now() < until;) {
        pollfd p[2] = {{openOut ? master : -1, POLLIN, 0}, {openErr ? e[0] : -1, POLLIN, 0}};
        if (poll(p, 2, 100) < 0) break;
        char buf[65536];
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                shown.append(buf, static_cast<size_t>(n));
                if (!typedYet && write(master, typed.data(), typed.size()) < 0) ADD_FAILURE();
                typedYet = true;
            } else {
                openOut = false;  // EIO: the program and everything it started closed the terminal
            }
        }
        if (p[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = read(e[0], buf, sizeof buf);
            if (n > 0) {
                r.err.append(buf, static_cast<size_t>(n));
            } else {
                openErr = false;
            }
        }
    }
    int ws = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &ws, WNOHANG)) == 0 && Clock::now() < until)
        usleep(10000);
    if (done == 0) {
        ADD_FAILURE() << argv[0] << " did not end in " << timeoutMs << " ms";
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
    }
    close(master);
    close(e[0]);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    for (size_t i = 0; i < shown.size(); ++i)
        if (!(shown[i] == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n')) r.out += shown[i];
    return r;
}

inline fs::path inboxProgram() {
    return apptest::binaryDir() / "app" / "ulvo_inbox";
}

// One form filled in: the role's menu key, the answers in the order the form asks, the board
// key ('n' skips the board's answers but for a distro site).
struct Form {
    char role = 'a';
    std::vector<std::string> first = apptest::kFirst;
    char board = 'y';
    std::vector<std::string> boardAnswers = apptest::kBoard;
    std::vector<std::string> last = apptest::kLast;

    std::string keys() const {
        const bool asked = board == 'y' || role == 'c';
        return std::string(1, role) + apptest::kEnter + apptest::lines(first) + board +
               (asked ? apptest::lines(boardAnswers) : "") + apptest::lines(last) + "y";
    }
};

inline Form withHandle(char role, const std::string& handle, char board = 'y') {
    Form f;
    f.role = role;
    f.first[0] = handle;
    f.board = board;
    return f;
}

// A spool for one case: DIR with the group's set-up (mode 2770, the spool's group), filled by the
// real program.
class Spool {
  public:
    explicit Spool(const std::string& name, std::optional<gid_t> group = std::nullopt,
                   As storer = {})
        : storer_(std::move(storer)) {
        root_ = testpaths::scratchDir() / "inbox-tests" / name;
        fs::remove_all(root_);
        fs::create_directories(root_ / "run");
        fs::copy_file(apptest::sourceDir() / "screens" / "ulvo_app.ovr",
                      root_ / "run" / "ulvo_app.ovr");
        dir_ = root_ / "spool";
        fs::create_directory(dir_);
        gid_ = group ? *group : getegid();
        // The folder as the group's set-up makes it. Others may pass through the case's
        // folders (the test's users run programs in them), never into the spool.
        chmod(root_.c_str(), 0755);
        chmod((root_ / "run").c_str(), 0777);
        if (chown(dir_.c_str(), storer_ ? storer_->uid : geteuid(), gid_) != 0 ||
            chmod(dir_.c_str(), 02770) != 0)
            ADD_FAILURE() << "cannot set the spool up: " << strerror(errno);
    }

    const fs::path& dir() const { return dir_; }
    const fs::path& root() const { return root_; }
    gid_t group() const { return gid_; }
    fs::path log() const { return dir_ / "ulvo_app.log"; }

    // Stores an application as a session does: the scripted console with --spool. The name
    // it was stored under (the log's line says), "" when none.
    std::string store(const Form& f) const { return storeKeys(f.keys()); }
    std::string storeKeys(const std::string& keys) const {
        const fs::path keysFile = root_ / "run" / "keys";
        std::ofstream(keysFile, std::ios::binary) << keys;
        chmod(keysFile.c_str(), 0644);
        const Ran r = run({(apptest::binaryDir() / "tests" / "ulvo_app_scripted").string(),
                           "--spool", dir_.string()},
                          storer_, {{"ULVO_KEYS", keysFile.string()}, {"ULVO_DUMP", "\x01"}}, "",
                          root_ / "run");
        EXPECT_EQ(r.status, 0) << r.err;
        // The program makes its log 0640; the group's set-up (and the program to come) 0660.
        chmod(log().c_str(), 0660);
        const std::vector<std::string> lines = logLines();
        static const std::regex stored(".* stored as ([^ ]+\\.asc)( via .*)?");
        std::smatch m;
        if (lines.empty() || !std::regex_match(lines.back(), m, stored)) return "";
        return m[1];
    }

    std::vector<std::string> logLines() const {
        std::istringstream in(apptest::slurp(log()));
        std::vector<std::string> v;
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
    void writeLog(const std::vector<std::string>& lines) const {
        std::string text;
        for (const std::string& l : lines)
            text += l + "\n";
        std::ofstream(log(), std::ios::binary | std::ios::trunc) << text;
    }

    // Says in the log how the session that stored name came ("door 192.0.2.1", "web",
    // "terminal"), as a session served that way writes it (last on the line), in place of the
    // scripted console's own ("terminal"). (An empty via: the line as an older program wrote it,
    // without the field.)
    void setVia(const std::string& name, const std::string& via) const {
        std::vector<std::string> lines = logLines();
        for (std::string& l : lines) {
            if (l.find(" stored as " + name) == std::string::npos) continue;
            const size_t at = l.rfind(" via ");
            if (at != std::string::npos && at > l.find(" stored as ")) l.erase(at);
            if (!via.empty()) l += " via " + via;
        }
        writeLog(lines);
    }

    // ulvo_inbox on this spool.
    Ran inbox(std::vector<std::string> args, const As& as = {},
              std::vector<std::pair<std::string, std::string>> env = {}) const {
        args.insert(args.begin(), {inboxProgram().string(), "--spool", dir_.string()});
        env.push_back({"ULVO_SPOOL", "\x01"});
        return run(args, as, env);
    }

    std::vector<std::string> files(const fs::path& in) const {
        std::vector<std::string> v;
        if (!fs::exists(in)) return v;
        for (const auto& e : fs::directory_iterator(in))
            v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }

  private:
    fs::path root_;
    fs::path dir_;
    gid_t gid_ = 0;
    As storer_;
};

// The random part of a spool name (9f3a2c1b of 20261224T134002Z-artist-9f3a2c1b.asc).
inline std::string idOf(const std::string& name) {
    return name.substr(name.size() - 12, 8);
}

// Lines of a text.
inline std::vector<std::string> linesOf(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Bytes below 20h other than LF, DEL and ESC in a text, each by its offset ("" when none).
inline std::string controlBytes(const std::string& s) {
    std::string bad;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F)
            bad.append(" ").append(std::to_string(c)).append("@").append(std::to_string(i));
    }
    return bad;
}

}  // namespace inboxtest
