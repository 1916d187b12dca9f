// The program served over ssh by the README's recipe: Debian's sshd on a free loopback port, keys
// made for the run, the README's Match block for the test's own user; the real ssh client on a pty
// of the harness. It stops all it starts and writes only in its temporary folder (and /run/sshd).
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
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

#include "app_pty.h"

namespace {

using namespace apppty;
using Clock = std::chrono::steady_clock;

constexpr const char* kSshd = "/usr/sbin/sshd";  // Debian's openssh-server
constexpr const char* kSsh = "/usr/bin/ssh";     // and openssh-client
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kAgent = "/usr/bin/ssh-agent";
constexpr const char* kHost = "ulvo-test";  // the client configuration's name for our server
constexpr int kListenMs = 10000;            // sshd up and listening
constexpr int kPortTries = 5;               // free ports tried, should another take ours first
constexpr int kGoneMs = 5000;               // the server's program ends this soon after its caller
constexpr int kStopMs = 3000;               // what we started ends this soon after SIGTERM
constexpr int kIdleRunMs = 120000;          // a session left at --idle 1, to its end
const std::string kNoTerminal = "ulvo_app: no terminal to run on (needs a controlling terminal)\n";

// The README's lines a test replaces by its own: the account, the installed paths, the idle time.
constexpr const char* kReadmeUser = "apply";
constexpr const char* kReadmeProgram = "/usr/local/bin/ulvo_app";
constexpr const char* kReadmeSpool = "/var/spool/ulvo_app";
constexpr const char* kReadmeScreens = "/usr/local/share/ulvo_app/ulvo_app.ovr";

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

std::vector<Proc> processes() {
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
bool alive(pid_t pid) {
    const std::string stat = apptest::slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The processes of the program the server runs for a spool: argv[0] the program, --spool dir.
std::vector<pid_t> programsServing(const fs::path& spool) {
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

// The README's Match block for the account callers log in to: its lines from "Match User apply"
// to the end of their code block, as a sysop copies them.
std::vector<std::string> readmeMatchBlock() {
    std::istringstream in(apptest::slurp(apptest::sourceDir() / "README.md"));
    std::vector<std::string> block;
    for (std::string line; std::getline(in, line);) {
        if (block.empty() && line != std::string("Match User ") + kReadmeUser) continue;
        if (line.rfind("```", 0) == 0) break;
        block.push_back(line);
    }
    return block;
}

// Replaces every from in s by to; false when there was none.
bool replaceAll(std::string& s, const std::string& from, const std::string& to) {
    bool found = false;
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
        s.replace(at, from.size(), to);
        found = true;
    }
    return found;
}

std::string userName() {
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// A port on 127.0.0.1 that nothing listens on just now.
int freePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// What a test serves: the README's Match block with the test's own user, program, spool and
// screen file, and its idle minutes (the README's own unless given).
struct Serving {
    int idleMinutes = 0;
    std::vector<std::string> moreMatchLines;  // added to the block (its other variants)
};

// Debian's sshd on a free loopback port, configured by the README's block, with a host key and a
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
        const std::string user = userName();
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
        for (const std::string& line : readmeMatchBlock())
            block += line + "\n";
        for (const std::string& line : serving.moreMatchLines)
            block += "    " + line + "\n";
        if (block.empty()) return fail("README.md has no block starting 'Match User apply'");
        for (const std::string& path : {std::string(ULVO_APP_PATH), dir().string()})
            if (path.find_first_of(" \t\"'\\$`") != std::string::npos)
                return fail(path + ": a path the forced command would have to quote");
        const std::pair<std::string, std::string> ours[] = {
            {std::string("Match User ") + kReadmeUser, "Match User " + user},
            {kReadmeProgram, ULVO_APP_PATH},
            {kReadmeScreens, screens.string()},
            {kReadmeSpool, spool().string()},
        };
        for (const auto& [from, to] : ours)
            if (!replaceAll(block, from, to))
                return fail("the README's Match block no longer names " + from);
        if (serving.idleMinutes > 0) {
            const std::regex idle("--idle [0-9]+");
            if (!std::regex_search(block, idle)) return fail("the README's block has no --idle");
            block =
                std::regex_replace(block, idle, "--idle " + std::to_string(serving.idleMinutes));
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
                                            << "    User " << userName() << "\n"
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
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            setpgid(0, 0);
            const int null = open("/dev/null", O_RDONLY);
            const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 0);
            dup2(log, 1);
            dup2(log, 2);
            execl(kSshd, kSshd, "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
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
    std::string error_ = "no temporary folder";
    int port_ = -1;
    pid_t pid_ = -1;
};

#define ASSERT_SERVING(sshd) ASSERT_EQ((sshd).error(), "") << (sshd).log()

// Why sshd cannot give this user's sessions a terminal here, or empty. Not run as root, sshd needs
// a new pty to be in group tty already (devpts mounted with gid=5, as Debian systems do) or in
// reach of a chown to it; some containers mount devpts without, and sshd drops such sessions.
std::string ptySessionProblem() {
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
std::string screenText(const e2e::Terminal& t) {
    std::string s;
    for (int r = 0; r < t.rows(); ++r)
        if (t.rowText(r).find_first_not_of(' ') != std::string::npos)
            s += std::to_string(r + 1) + ": " + t.rowText(r) + "\n";
    return s;
}

// A spool name as the program makes them: UTC time, the role, eight hex digits.
bool spoolName(const std::string& name, const std::string& role) {
    return std::regex_match(name, std::regex("[0-9]{8}T[0-9]{6}Z-" + role + "-[0-9a-f]{8}\\.asc"));
}

// How a session of the test's client came, as the log says it.
const std::string kViaSsh = " via ssh 127.0.0.1";

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A whole application through ssh, as a caller makes it with `ssh -t`: the screen read back
// through libvterm, the spool's file byte for byte, the log's line, the caller's terminal.
TEST(Ssh, AWholeApplicationLandsInTheSpool) {
    SKIP_WITHOUT_PTY_SESSIONS();
    Sshd sshd;
    ASSERT_SERVING(sshd);
    // The caller's terminal says it draws 24-bit colour; the README's AcceptEnv lets that in.
    PtyRun run(sshd.client({"-tt", "-o", "SendEnv=COLORTERM", kHost}));
    ASSERT_TRUE(waitBanner(run)) << run.errors << sshd.log();
    const std::string keys = "a" + kEnter + form('y', true) + "y";
    run.send(keys);
    ASSERT_TRUE(run.waitForText("no need to upload it.", kMenuMs + kStepMs)) << sshd.log();
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "ssh still runs";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");

    const std::vector<std::string> files = sshd.stored();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(spoolName(files[0], "artist")) << files[0];
    EXPECT_EQ(apptest::slurp(sshd.spool() / files[0]), fixture("artist"));
    EXPECT_EQ(modeOf(sshd.spool() / files[0]), 0640u);
    ASSERT_EQ(sshd.logLines().size(), 1u);
    EXPECT_TRUE(endsWith(sshd.logLines()[0], " role artist stored as " + files[0] + kViaSsh))
        << sshd.logLines()[0];

    // The closing screen, cell for cell as the scripted console leaves it with a spool.
    const fs::path oracle = apptest::freshDir("ssh-oracle");
    apptest::Limits l;
    l.args = {"--spool", oracle.string()};
    EXPECT_EQ(differentCells(run.term, apptest::runIn(oracle, keys, l)), 0);
    EXPECT_NE(run.received.find("\x1b[38;2;"), std::string::npos) << "not drawn in 24-bit colour";
    for (const std::string& p : e2e::hostStreamProblems(run.received, console::Profile::Truecolor))
        ADD_FAILURE() << p;
    expectHandedBack(run, "after ssh");
}

// Eight callers at once, each with answers of their own: eight complete files under eight names,
// each byte for byte the applicant's, and eight lines in the log.
TEST(Ssh, EightApplicantsAtOnce) {
    SKIP_WITHOUT_PTY_SESSIONS();
    const Applicant applicants[] = {
        {'a', "artist", 'y', "ace", "boston", "reason one"},
        {'b', "coder", 'y', "bix", "chicago", "reason two"},
        {'c', "distro", 'y', "cyd", "denver", "reason three"},
        {'d', "courier", 'y', "dax", "el paso", "reason four"},
        {'a', "artist", 'n', "eno", "fresno", "reason five"},
        {'b', "coder", 'n', "fox", "gary", "reason six"},
        {'c', "distro", 'n', "gus", "houston", "reason seven"},
        {'d', "courier", 'n', "hal", "irvine", "reason eight"},
    };
    constexpr size_t kCount = std::size(applicants);
    Sshd sshd;
    ASSERT_SERVING(sshd);
    std::vector<std::unique_ptr<PtyRun>> runs;
    for (size_t i = 0; i < kCount; ++i)
        runs.push_back(std::make_unique<PtyRun>(sshd.client({"-tt", kHost})));
    // Every one is read from in turn, so that none waits on a full terminal.
    auto pumpAll = [&](auto done, int timeoutMs) {
        for (auto until = Clock::now() + std::chrono::milliseconds(timeoutMs); !done();) {
            if (Clock::now() >= until) return false;
            for (auto& r : runs)
                r->pump(1);
        }
        return true;
    };
    // All eight sessions are up at once before anyone types.
    std::vector<bool> banner(kCount);
    ASSERT_TRUE(pumpAll(
        [&] {
            bool all = true;
            for (size_t i = 0; i < kCount; ++i) {
                banner[i] = banner[i] || at(runs[i]->term, 0, 0, 21) == kBanner;
                all = all && banner[i];
            }
            return all;
        },
        kBannerMs * 2))
        << sshd.log();
    for (size_t i = 0; i < kCount; ++i)
        runs[i]->send(applicants[i].keys());
    std::vector<std::optional<e2e::Exit>> exits(kCount);
    ASSERT_TRUE(pumpAll(
        [&] {
            bool all = true;
            for (size_t i = 0; i < kCount; ++i) {
                if (!exits[i]) exits[i] = runs[i]->wait(0);
                all = all && exits[i];
            }
            return all;
        },
        2 * (kMenuMs + kStepMs)))
        << [&] {
               std::string still;
               for (size_t i = 0; i < kCount; ++i)
                   if (!exits[i])
                       still += applicants[i].handle + " still runs, showing:\n" +
                                screenText(runs[i]->term);
               return still;
           }();

    for (size_t i = 0; i < kCount; ++i) {
        EXPECT_TRUE(exits[i]->exited && exits[i]->status == 0) << applicants[i].handle;
        EXPECT_TRUE(runs[i]->term.contains("no need to upload it.")) << applicants[i].handle;
    }
    const std::vector<std::string> files = sshd.stored();
    ASSERT_EQ(files.size(), kCount) << "names shared, or files left over";
    std::set<std::string> found;
    for (const Applicant& a : applicants) {
        const std::string want = a.expected();
        std::string name;
        for (const std::string& f : files)
            if (apptest::slurp(sshd.spool() / f) == want) name = f;
        EXPECT_NE(name, "") << a.handle << "'s application is not in the spool, whole";
        if (name.empty()) continue;
        EXPECT_TRUE(spoolName(name, a.role)) << name;
        EXPECT_EQ(modeOf(sshd.spool() / name), 0640u) << name;
        found.insert(name);
    }
    EXPECT_EQ(found.size(), kCount);
    // One line a session, each naming a file of its own, from eight processes.
    std::set<std::string> named, pids;
    for (const std::string& line : sshd.logLines()) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m,
                                     std::regex("[0-9TZ:-]+ pid ([0-9]+) node - role [a-z]+ "
                                                "stored as (.+) via ssh 127\\.0\\.0\\.1")))
            << line;
        if (m.size() < 3) continue;
        pids.insert(m[1]);
        named.insert(m[2]);
    }
    EXPECT_EQ(named, found);
    EXPECT_EQ(pids.size(), kCount);
}

// A caller who goes, or a session ended under them: the server's program ends within seconds,
// nothing of the session is stored or left half-made, an earlier application and the log's
// earlier lines stay as they were, and the log says how it ended.
enum class Stage { InTheForm, AtTheQuestion };
enum class Ending { ClientKilled, ProgramTerminated };

struct Leaving {
    const char* name;
    char key;
    Stage stage;
    Ending ending;
    const char* logEnd;
};

const Leaving kLeavings[] = {
    {"client_killed_in_the_form", 'a', Stage::InTheForm, Ending::ClientKilled,
     " role artist hang-up"},
    {"client_killed_at_the_question", 'b', Stage::AtTheQuestion, Ending::ClientKilled,
     " role coder hang-up"},
    {"program_terminated_at_the_question", 'c', Stage::AtTheQuestion, Ending::ProgramTerminated,
     " role distro signal SIGTERM"},
};

void PrintTo(const Leaving& l, std::ostream* os) {
    *os << l.name;
}

class SshLeaving : public ::testing::TestWithParam<Leaving> {};

TEST_P(SshLeaving, LeavesTheSpoolAsItWas) {
    SKIP_WITHOUT_PTY_SESSIONS();
    const Leaving& c = GetParam();
    Sshd sshd;
    ASSERT_SERVING(sshd);
    // What earlier sessions left.
    const std::string earlier = "20240101T000000Z-coder-0badf00d.asc";
    const std::string earlierLine =
        "2024-01-01T00:00:00Z pid 1 node - role coder stored as " + earlier + "\n";
    std::ofstream(sshd.spool() / earlier, std::ios::binary) << fixture("coder");
    std::ofstream(sshd.spool() / "ulvo_app.log", std::ios::binary) << earlierLine;

    PtyRun run(sshd.client({"-tt", kHost}));
    ASSERT_TRUE(waitBanner(run)) << run.errors << sshd.log();
    run.send(std::string(1, c.key) + kEnter);
    ASSERT_TRUE(waitForm(run, c.key));
    if (c.stage == Stage::InTheForm) {
        run.send(lines({kFirst[0], kFirst[1], kFirst[2]}));
        ASSERT_TRUE(run.waitForText(kFirst[2], kStepMs));
    } else {
        run.send(form('y', true));
        ASSERT_TRUE(waitQuestion(run));
    }
    const std::vector<pid_t> served = programsServing(sshd.spool());
    ASSERT_EQ(served.size(), 1u) << "the server's program, by its command line";
    if (c.ending == Ending::ClientKilled)
        run.kill(SIGKILL);
    else
        kill(served[0], SIGTERM);
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "ssh still runs";
    if (c.ending == Ending::ClientKilled) {
        EXPECT_EQ(e->signal, SIGKILL);
    } else {
        EXPECT_TRUE(e->exited) << "ssh ends when the session does";
        expectHandedBack(run, "after the session was ended");
    }
    const auto until = Clock::now() + std::chrono::milliseconds(kGoneMs);
    while (alive(served[0]) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(served[0])) << "the server's program outlived its caller";

    EXPECT_EQ(sshd.stored(), std::vector<std::string>{earlier}) << "nothing stored, nothing left";
    EXPECT_EQ(apptest::slurp(sshd.spool() / earlier), fixture("coder"));
    const std::vector<std::string> log = sshd.logLines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0] + "\n", earlierLine);
    EXPECT_TRUE(endsWith(log[1], c.logEnd + kViaSsh)) << log[1];
}

INSTANTIATE_TEST_SUITE_P(Cases, SshLeaving, ::testing::ValuesIn(kLeavings),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller who types nothing: --idle 1 ends the session after a minute, said on the last row; ssh
// ends with the program's status. It takes that minute: ctest starts it first, beside the others.
TEST(SshIdle, ACallerWhoTypesNothingIsEndedAfterTheIdleMinutes) {
    SKIP_WITHOUT_PTY_SESSIONS();
    Serving serving;
    serving.idleMinutes = 1;
    Sshd sshd(serving);
    ASSERT_SERVING(sshd);
    const auto connected = Clock::now();
    PtyRun run(sshd.client({"-tt", kHost}));
    ASSERT_TRUE(waitMenu(run)) << run.errors << sshd.log();
    auto e = run.wait(kIdleRunMs);
    ASSERT_TRUE(e) << "not ended by --idle 1";
    EXPECT_GE(Clock::now() - connected, std::chrono::minutes(1)) << "ended before its minute";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 124);
    // The notice is the last text, the caller's prompt below it (the terminal scrolled a row).
    const int last = lastTextRow(run.term);
    ASSERT_GE(last, 0);
    EXPECT_NE(run.term.rowText(last).find(" no key for 1 minute: the session ends here."),
              std::string::npos)
        << screenText(run.term);
    EXPECT_TRUE(sshd.stored().empty());
    ASSERT_EQ(sshd.logLines().size(), 1u);
    EXPECT_TRUE(endsWith(sshd.logLines()[0], " role - idle" + kViaSsh)) << sshd.logLines()[0];
    expectHandedBack(run, "after the idle end");
}

// Whatever the caller asks for, the account runs the program: a command is ignored (with a
// terminal the program runs; without one it says so and ends with 71), and every kind of
// forwarding is refused (a forwarding to the server's own port would bring its greeting back).
struct Request {
    const char* name;
    std::vector<std::string> args;  // before and after the host name; "DIR", "PORT" filled in
    int status;
    std::string errors;  // ssh's standard error holds this
};

const Request kRequests[] = {
    {"no_terminal", {"-T", kHost, "touch DIR/ran"}, 71, kNoTerminal},
    {"stdio_forwarding", {"-W", "127.0.0.1:PORT", kHost}, 255, "stdio forwarding failed"},
    {"remote_port_forwarding",
     {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:PORT", kHost},
     255,
     "remote port forwarding failed"},
    {"remote_socket_forwarding",
     {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "DIR/ran:127.0.0.1:PORT", kHost},
     255,
     "remote port forwarding failed"},
};

void PrintTo(const Request& r, std::ostream* os) {
    *os << r.name;
}

class SshRequest : public ::testing::TestWithParam<Request> {};

TEST_P(SshRequest, GetsTheProgramOrNothing) {
    const Request& c = GetParam();
    Sshd sshd;
    ASSERT_SERVING(sshd);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
        replaceAll(a, "DIR", sshd.dir().string());
        replaceAll(a, "PORT", std::to_string(sshd.port()));
    }
    PtyRun run(sshd.client(args));
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "ssh still runs";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, c.status) << run.errors;
    EXPECT_NE(run.errors.find(c.errors), std::string::npos) << run.errors;
    if (c.status == 71) {
        EXPECT_EQ(run.errors, c.errors) << "one line, and nothing else";
    }
    EXPECT_EQ(run.received.find("SSH-2.0"), std::string::npos) << "a forwarding was let through";
    EXPECT_FALSE(has(sshd.dir(), "ran")) << "the caller's command ran";
    EXPECT_TRUE(sshd.stored().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SshRequest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

// With a terminal, a caller's command and agent forwarding get the program alone: it runs with
// the command only in SSH_ORIGINAL_COMMAND and no agent socket.
TEST(Ssh, ACommandWithATerminalGetsTheProgram) {
    SKIP_WITHOUT_PTY_SESSIONS();
    Sshd sshd;
    ASSERT_SERVING(sshd);
    const std::string command = "touch " + (sshd.dir() / "ran").string();
    // The caller's own agent (with no keys), offered for forwarding.
    const fs::path agentSocket = sshd.dir() / "agent.sock";
    Child agent({kAgent, "-D", "-a", agentSocket.string()}, sshd.dir() / "agent.log");
    const auto until = Clock::now() + std::chrono::milliseconds(kListenMs);
    while (!fs::exists(agentSocket) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(agentSocket)) << apptest::slurp(sshd.dir() / "agent.log");
    PtyRun run(
        sshd.client({"-tt", "-A", "-o", "IdentityAgent=" + agentSocket.string(), kHost, command}));
    ASSERT_TRUE(waitBanner(run)) << run.errors << sshd.log();
    const std::vector<pid_t> served = programsServing(sshd.spool());
    ASSERT_EQ(served.size(), 1u);
    std::istringstream env(apptest::slurp("/proc/" + std::to_string(served[0]) + "/environ"));
    std::vector<std::string> vars;
    for (std::string v; std::getline(env, v, '\0');)
        vars.push_back(v);
    EXPECT_NE(std::find(vars.begin(), vars.end(), "SSH_ORIGINAL_COMMAND=" + command), vars.end());
    for (const std::string& v : vars)
        EXPECT_NE(v.rfind("SSH_AUTH_SOCK=", 0), 0u) << "an agent was forwarded: " << v;
    run.send("qy");
    auto e = run.wait(kMenuMs + kStepMs);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 1);
    EXPECT_FALSE(has(sshd.dir(), "ran"));
    ASSERT_EQ(sshd.logLines().size(), 1u);
    EXPECT_TRUE(endsWith(sshd.logLines()[0], " role - quit" + kViaSsh)) << sshd.logLines()[0];
}

// The README's other lines for the block (the ways the account may authenticate) are ones sshd
// takes inside it.
TEST(Ssh, TheReadmesAuthenticationLinesAreValidInTheBlock) {
    const std::vector<std::vector<std::string>> variants = {
        {"AuthenticationMethods publickey"},
        {"PasswordAuthentication yes"},
        {"PasswordAuthentication yes", "PermitEmptyPasswords yes"},
    };
    const std::string readme = apptest::slurp(apptest::sourceDir() / "README.md");
    for (const auto& lines : variants) {
        for (const std::string& line : lines)
            EXPECT_NE(readme.find("`" + line + "`"), std::string::npos) << line;
        Serving serving;
        serving.moreMatchLines = lines;
        Sshd sshd(serving);
        EXPECT_EQ(sshd.error(), "") << lines.back() << "\n" << sshd.log();
    }
}

}  // namespace

namespace {

// A connection that opens no session (`ssh -N`) runs no program, so --idle never ends it: the
// README block's UnusedConnectionTimeout drops it. It waits the block's 30 seconds.
TEST(SshUnused, AConnectionWithoutASessionIsDropped) {
    constexpr int kTimeoutS = 30;  // the README's UnusedConnectionTimeout
    constexpr int kWaitS = 60;     // what the test waits at most for the drop
    const std::vector<std::string> block = readmeMatchBlock();
    EXPECT_NE(std::find(block.begin(), block.end(),
                        "    UnusedConnectionTimeout " + std::to_string(kTimeoutS) + "s"),
              block.end())
        << "the README's block has no UnusedConnectionTimeout 30s";
    Sshd sshd;
    ASSERT_SERVING(sshd);
    const fs::path log = sshd.dir() / "ssh-N.log";
    const auto connected = Clock::now();
    const pid_t ssh =
        spawnLogged({kSsh, "-F", (sshd.dir() / "ssh_config").string(), "-N", kHost}, log);
    ASSERT_GT(ssh, 0);
    int ws = 0;
    bool ended = false;
    for (auto until = connected + std::chrono::seconds(kWaitS); !ended && Clock::now() < until;) {
        ended = waitpid(ssh, &ws, WNOHANG) == ssh;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
        kill(ssh, SIGKILL);
        waitpid(ssh, &ws, 0);
    }
    ASSERT_TRUE(ended) << "ssh -N still connected after " << kWaitS << " s\n" << sshd.log();
    EXPECT_GE(Clock::now() - connected, std::chrono::seconds(kTimeoutS - 1))
        << "dropped before the timeout: not logged in?\n"
        << apptest::slurp(log) << sshd.log();
    EXPECT_NE(sshd.log().find("Accepted publickey"), std::string::npos) << sshd.log();
    EXPECT_TRUE(programsServing(sshd.spool()).empty());
    EXPECT_TRUE(sshd.stored().empty());
    EXPECT_TRUE(sshd.logLines().empty()) << "no session, no line";
}

}  // namespace
