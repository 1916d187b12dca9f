// The ssh tests' harness: Debian's sshd on a free loopback port configured by the example's Match
// block, keys made for the run, the client's configuration, the processes it started and their
// end, and the applicants' keys and files. Test code only: it stops all it starts and writes only
// in its temporary folder (and /run/sshd).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app_pty.h"
#include "loopback.h"

namespace sshharness {

using namespace apppty;
using Clock = std::chrono::steady_clock;

constexpr const char* kSshd = "/usr/sbin/sshd";  // Debian's openssh-server
constexpr const char* kSsh = "/usr/bin/ssh";     // and openssh-client
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kAgent = "/usr/bin/ssh-agent";
constexpr const char* kHost = "ulvo-test";  // the client configuration's name for our server
constexpr int kListenMs = 60000;            // sshd up and listening, however loaded the machine
constexpr int kPortTries = 5;               // free ports tried, should another take ours first
constexpr int kGoneMs = 5000;               // the server's program ends this soon after its caller
constexpr int kStopMs = 3000;               // what we started ends this soon after SIGTERM
constexpr int kIdleRunMs = 30000;           // a session left at the test's --idle, to its end
const std::string kNoTerminal = "ulvo_app: no terminal to run on (needs a controlling terminal)\n";

// The example's lines a test replaces by its own: the account, the installed paths, the idle time.
constexpr const char* kExampleUser = "apply";
constexpr const char* kExampleProgram = "/usr/bin/ulvo_app";
constexpr const char* kExampleSpool = "/var/spool/ulvo_app";
constexpr const char* kExampleScreens = "/usr/share/ulvo_app/ulvo_app.ovr";

// A temporary folder of our own (in /tmp: short paths, and any user may make one), removed with
// everything in it.
class TempDir {
  public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "ulvo-ssh-XXXXXX").string();
        if (mkdtemp(t.data())) path_ = t;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A helper process of the test's own (the caller's agent), ended and waited for when it goes.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const fs::path& log)
        : pid_(spawnLogged(argv, log)) {}
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

  private:
    pid_t pid_;
};

// A process as /proc shows it.
struct Proc {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
    std::vector<std::string> argv;
};

inline std::vector<Proc> processes() {
    std::vector<Proc> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        Proc p;
        p.pid = std::stoi(name);
        const std::string stat = apptest::slurp(e.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        rest >> p.state >> p.parent;
        std::istringstream cmd(apptest::slurp(e.path() / "cmdline"));
        for (std::string a; std::getline(cmd, a, '\0');)
            p.argv.push_back(a);
        v.push_back(p);
    }
    return v;
}

// Whether a process runs (a zombie has ended).
inline bool alive(pid_t pid) {
    const std::string stat = apptest::slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The processes of the program the server runs for a spool: argv[0] the program, --spool dir.
inline std::vector<pid_t> programsServing(const fs::path& spool) {
    std::vector<pid_t> v;
    for (const Proc& p : processes()) {
        bool serves = !p.argv.empty() && p.argv[0] == ULVO_APP_PATH;
        bool spooled = false;
        for (size_t i = 1; i + 1 < p.argv.size(); ++i)
            spooled = spooled || (p.argv[i] == "--spool" && p.argv[i + 1] == spool.string());
        if (serves && spooled) v.push_back(p.pid);
    }
    return v;
}

// The session's sshd of a program it runs: its nearest ancestor named "sshd: USER@pts/N", the
// process that holds the other side of the session's pty and passes its output on; 0 if none.
inline pid_t sessionSshd(pid_t program) {
    const std::vector<Proc> all = processes();
    for (pid_t p = program; p > 1;) {
        const auto it =
            std::find_if(all.begin(), all.end(), [p](const Proc& q) { return q.pid == p; });
        if (it == all.end()) return 0;
        if (p != program && !it->argv.empty() && it->argv[0].rfind("sshd: ", 0) == 0 &&
            it->argv[0].find("@pts/") != std::string::npos)
            return p;
        p = it->parent;
    }
    return 0;
}

// The Match block for the account callers log in to, as the package ships it and docs/ssh.md
// shows it (docs/examples/sshd-ulvo_app.conf): its lines from "Match User apply" on, as a sysop
// copies them.
inline std::vector<std::string> exampleMatchBlock() {
    std::istringstream in(
        apptest::slurp(apptest::sourceDir() / "docs" / "examples" / "sshd-ulvo_app.conf"));
    std::vector<std::string> block;
    for (std::string line; std::getline(in, line);) {
        if (block.empty() && line != std::string("Match User ") + kExampleUser) continue;
        block.push_back(line);
    }
    return block;
}

// Replaces every from in s by to; false when there was none.
inline bool replaceAll(std::string& s, const std::string& from, const std::string& to) {
    bool found = false;
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
        s.replace(at, from.size(), to);
        found = true;
    }
    return found;
}

inline std::string userName() {
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

using loopback::freePort;

// What a test serves: the example's Match block with the test's own user, program, spool and
// screen file, and its idle time and unused connections' timeout (the example's own unless given).
struct Serving {
    std::string idle;                         // the program's --idle (say "3s")
    std::string unusedConnectionTimeout;      // sshd's UnusedConnectionTimeout (say "3s")
    std::vector<std::string> moreMatchLines;  // added to the block (its other variants)
    std::string user;  // the account callers log in to (default: the test's own user)
};

// Debian's sshd on a free loopback port, configured by the example's block, with a host key and a
// client key made for the run; the spool and a read-only screen file in the temporary folder.
// Stops sshd and every process it started (and any that outlived their parent) when it goes.
class Sshd {
  public:
    explicit Sshd(const Serving& serving = {}) {
        if (!dir_.path().empty()) start(serving);
    }
    ~Sshd() { stop(); }
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    // Empty when sshd listens; else what went wrong.
    const std::string& error() const { return error_; }
    std::string log() const { return apptest::slurp(dir() / "sshd.log"); }
    const fs::path& dir() const { return dir_.path(); }
    fs::path spool() const { return dir() / "spool"; }
    int port() const { return port_; }

    // The ssh client for our server on a pty of the harness: its own configuration (-F), then args
    // (options, the host name kHost, a command).
    RunOptions client(const std::vector<std::string>& args) const {
        RunOptions o;
        o.argv = {kSsh, "-F", (dir() / "ssh_config").string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = dir().string();
        return o;
    }

    // The applications in the spool (every entry but the log), by name.
    std::vector<std::string> stored() const {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(spool()))
            if (e.path().filename() != "ulvo_app.log") v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }
    std::vector<std::string> logLines() const {
        std::istringstream in(apptest::slurp(spool() / "ulvo_app.log"));
        std::vector<std::string> v;
        for (std::string line; std::getline(in, line);)
            v.push_back(line);
        return v;
    }

  private:
    bool fail(const std::string& what) {
        error_ = what;
        return false;
    }

    bool start(const Serving& serving) {
        error_.clear();
        user_ = serving.user.empty() ? userName() : serving.user;
        const std::string& user = user_;
        const passwd* pw = getpwnam(user.c_str());
        if (!pw || std::string(pw->pw_shell).find("nologin") != std::string::npos)
            return fail("the test's user needs a login shell: sshd runs the forced command in it");
        if (geteuid() == 0 && mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
            return fail("/run/sshd (sshd's privilege separation folder) cannot be made");
        const fs::path keylog = dir() / "keygen.log";
        for (const char* key : {"host_key", "client_key"})
            if (runLogged({kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", key, "-f",
                           (dir() / key).string()},
                          keylog) != 0)
                return fail("ssh-keygen failed: " + apptest::slurp(keylog));
        fs::copy_file(dir() / "client_key.pub", dir() / "authorized_keys");
        fs::create_directory(spool());
        // The screen file as installed: read-only, shared.
        const fs::path screens = dir() / "ulvo_app.ovr";
        fs::copy_file(apptest::sourceDir() / "screens" / "ulvo_app.ovr", screens);
        fs::permissions(screens,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

        std::string block;
        for (const std::string& line : exampleMatchBlock())
            block += line + "\n";
        for (const std::string& line : serving.moreMatchLines)
            block += "    " + line + "\n";
        if (block.empty())
            return fail("docs/examples/sshd-ulvo_app.conf has no block 'Match User apply'");
        for (const std::string& path : {std::string(ULVO_APP_PATH), dir().string()})
            if (path.find_first_of(" \t\"'\\$`") != std::string::npos)
                return fail(path + ": a path the forced command would have to quote");
        const std::pair<std::string, std::string> ours[] = {
            {std::string("Match User ") + kExampleUser, "Match User " + user},
            {kExampleProgram, ULVO_APP_PATH},
            {kExampleScreens, screens.string()},
            {kExampleSpool, spool().string()},
        };
        for (const auto& [from, to] : ours)
            if (!replaceAll(block, from, to))
                return fail("the example's Match block no longer names " + from);
        const struct {
            const std::string& value;
            const char* setting;  // as the example's block spells it, then its value
        } given[] = {{serving.idle, "--idle "},
                     {serving.unusedConnectionTimeout, "UnusedConnectionTimeout "}};
        for (const auto& g : given) {
            if (g.value.empty()) continue;
            const std::regex setting(g.setting + std::string("[0-9]+[sm]?"));
            if (!std::regex_search(block, setting))
                return fail(std::string("the example's block has no ") + g.setting);
            block = std::regex_replace(block, setting, g.setting + g.value);
        }

        for (int attempt = 0; attempt < kPortTries; ++attempt) {
            port_ = freePort();
            if (port_ <= 0) return fail("no free port on 127.0.0.1");
            writeConfigs(block);
            if (listen()) return true;
            stop();
            if (log().find("Bind to port") == std::string::npos &&
                log().find("Cannot bind") == std::string::npos)
                return fail("sshd did not start:\n" + log());
        }
        return fail("no port sshd could listen on in " + std::to_string(kPortTries) + " tries");
    }

    void writeConfigs(const std::string& block) {
        const std::string d = dir().string();
        // The test's own server: on loopback only, its keys and files in the temporary folder; as
        // an ordinary user sshd serves that user alone. No PAM (it needs root); StrictModes off,
        // for the folder lies in world-writable /tmp.
        std::ofstream(dir() / "sshd_config") << "ListenAddress 127.0.0.1:" << port_ << "\n"
                                             << "HostKey " << d << "/host_key\n"
                                             << "PidFile " << d << "/sshd.pid\n"
                                             << "AuthorizedKeysFile " << d << "/authorized_keys\n"
                                             << "UsePAM no\n"
                                             << "StrictModes no\n"
                                             << "PermitRootLogin prohibit-password\n"
                                             << "PubkeyAuthentication yes\n"
                                             << "PasswordAuthentication no\n"
                                             << "KbdInteractiveAuthentication no\n"
                                             << "LogLevel VERBOSE\n"
                                             << block;
        std::ofstream(dir() / "known_hosts")
            << "[127.0.0.1]:" << port_ << " " << apptest::slurp(dir() / "host_key.pub");
        // The client knows our host key beforehand, offers our key alone, asks nothing, and has
        // no escape character (an answer may hold a '~').
        std::ofstream(dir() / "ssh_config") << "Host " << kHost << "\n"
                                            << "    HostName 127.0.0.1\n"
                                            << "    Port " << port_ << "\n"
                                            << "    User " << user_ << "\n"
                                            << "    IdentityFile " << d << "/client_key\n"
                                            << "    IdentitiesOnly yes\n"
                                            << "    IdentityAgent none\n"
                                            << "    UserKnownHostsFile " << d << "/known_hosts\n"
                                            << "    GlobalKnownHostsFile /dev/null\n"
                                            << "    StrictHostKeyChecking yes\n"
                                            << "    UpdateHostKeys no\n"
                                            << "    BatchMode yes\n"
                                            << "    EscapeChar none\n"
                                            << "    ConnectTimeout 10\n"
                                            << "    LogLevel ERROR\n";
    }

    // Starts sshd in the foreground (-D), logging to a file (-e), and waits until it listens.
    bool listen() {
        const fs::path logPath = dir() / "sshd.log";
        const std::string config = (dir() / "sshd_config").string();
        child::Options o;
        o.argv = {kSshd, "-D", "-e", "-f", config};
        o.newGroup = true;
        o.in = child::Stream::null();
        o.out = child::Stream::file(logPath.string());
        o.err = child::Stream::asOutput();
        pid_ = child::start(o);
        if (pid_ < 0) return false;
        const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(port_);
        for (auto until = Clock::now() + std::chrono::milliseconds(kListenMs);
             Clock::now() < until;) {
            if (log().find(ready) != std::string::npos) return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Ends sshd, everything under it, and whatever still runs with our folder in its command line
    // (a program whose parent went first): SIGTERM, then SIGKILL for what is left.
    void stop() {
        if (dir().empty()) return;
        std::vector<pid_t> ours;
        if (pid_ > 0) ours.push_back(pid_);
        const std::vector<Proc> all = processes();
        for (size_t i = 0; i < ours.size(); ++i)  // grows as children are found
            for (const Proc& p : all)
                if (p.parent == ours[i]) ours.push_back(p.pid);
        for (const Proc& p : all)
            for (const std::string& a : p.argv)
                if (a.find(dir().string()) != std::string::npos && p.pid != getpid()) {
                    ours.push_back(p.pid);
                    break;
                }
        for (pid_t p : ours)
            kill(p, SIGTERM);
        const auto until = Clock::now() + std::chrono::milliseconds(kStopMs);
        auto anyAlive = [&] {
            if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;  // reaped: gone
            for (pid_t p : ours)
                if (alive(p)) return true;
            return false;
        };
        while (anyAlive() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (pid_t p : ours)
            if (alive(p)) kill(p, SIGKILL);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    TempDir dir_;
    std::string user_;
    std::string error_ = "no temporary folder";
    int port_ = -1;
    pid_t pid_ = -1;
};

#define ASSERT_SERVING(sshd) ASSERT_EQ((sshd).error(), "") << (sshd).log()

// Why sshd cannot give this user's sessions a terminal here, or empty. Not run as root, sshd needs
// a new pty to be in group tty already (devpts mounted with gid=5, as Debian systems do) or in
// reach of a chown to it; some containers mount devpts without, and sshd drops such sessions.
inline std::string ptySessionProblem() {
    const group* tty = getgrnam("tty");
    if (geteuid() == 0 || !tty) return {};
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    const bool made = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
                      stat(ptsname(master), &st) == 0;
    if (master >= 0) close(master);
    if (!made || st.st_gid == tty->gr_gid) return {};
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    groups.resize(static_cast<size_t>(
        std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    if (std::find(groups.begin(), groups.end(), tty->gr_gid) != groups.end()) return {};
    return "new ptys here are in group " + std::to_string(st.st_gid) +
           ", not tty (devpts mounted without gid=5): sshd, not run as root, cannot take one for "
           "a session";
}

#define SKIP_WITHOUT_PTY_SESSIONS() \
    if (const std::string why = ptySessionProblem(); !why.empty()) GTEST_SKIP() << why

// One applicant: the role's key, the board question's answer, and answers of their own (the
// handle, the city, the first reason to join); what they type, and the file the spool must hold,
// made from the role's fixture. A distro site is asked for its board even after 'n'.
struct Applicant {
    char key;
    const char* role;
    char board;
    std::string handle, city, reason;

    bool boardAsked() const { return board == 'y' || key == 'c'; }
    std::string keys() const {
        std::vector<std::string> first = apptest::kFirst, last = apptest::kLast;
        first[0] = handle;
        first[3] = city;
        last[2] = reason;
        return std::string(1, key) + kEnter + lines(first) + board +
               (boardAsked() ? lines(kBoard) : "") + lines(last) + "y";
    }
    std::string expected() const {
        std::string f = fixture(role);
        if (!boardAsked()) f = withoutBoard(f);
        auto swap = [&f](const std::string& from, const std::string& to) {
            EXPECT_EQ(f.find(from), f.rfind(from)) << from;
            EXPECT_TRUE(replaceAll(f, from, to)) << from;
        };
        swap("\t\thandle: zed\r\n", "\t\thandle: " + handle + "\r\n");
        swap("\t\tcity: akron\r\n", "\t\tcity: " + city + "\r\n");
        swap("\t\tthe best art\r\n", "\t\t" + reason + "\r\n");
        return f;
    }
};

// The rows of a terminal with anything on them, for failure messages.
inline std::string screenText(const e2e::Terminal& t) {
    std::string s;
    for (int r = 0; r < t.rows(); ++r)
        if (t.rowText(r).find_first_not_of(' ') != std::string::npos)
            s += std::to_string(r + 1) + ": " + t.rowText(r) + "\n";
    return s;
}

// A spool name as the program makes them: UTC time, the role, eight hex digits.
inline bool spoolName(const std::string& name, const std::string& role) {
    return std::regex_match(name, std::regex("[0-9]{8}T[0-9]{6}Z-" + role + "-[0-9a-f]{8}\\.asc"));
}

// How a session of the test's client came, as the log says it.
const std::string kViaSsh = " via ssh 127.0.0.1";

inline bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

inline mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace sshharness
