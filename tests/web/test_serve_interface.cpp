// web/serve as a sysop and a visitor meet it, whatever bridge it runs inside: it passes its
// --output to every session's program, and no other local user can start a session except as a
// visitor of the page's port. The program is a stand-in that writes down its arguments; the
// visitor a WebSocket opened on 127.0.0.1. Everything started is stopped; nothing is written
// outside the test's own folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "loopback.h"
#include "web_serve.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSessionMs = 10000;  // a visitor's program started

fs::path sourceDir() {
    const char* e = std::getenv("ULVO_SOURCE_DIR");
    return e ? e : ULVO_SOURCE_DIR_DEFAULT;
}

using loopback::connectTo;
using webserve::descendants;
using webserve::slurp;
using webserve::within;

// A folder of the test's own, with the stand-in program that writes its arguments down (one a
// line, in `argv` beside it) and ends, and a spool.
class Place {
  public:
    Place() {
        const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(t->test_suite_name()) + "-" + t->name();
        for (char& c : name)
            if (c == '/') c = '-';
        dir = fs::temp_directory_path() / ("ulvo-serve-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(dir);
        fs::create_directories(dir / "spool");
        app = dir / "ulvo_app";
        std::ofstream(app) << "#!/bin/sh\n"
                           << "printf '%s\\n' \"$@\" > '" << (dir / "argv.new").string() << "'\n"
                           << "mv '" << (dir / "argv.new").string() << "' '"
                           << (dir / "argv").string() << "'\n";
        fs::permissions(app, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    ~Place() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The stand-in's arguments, once it ran.
    std::vector<std::string> argv() const {
        std::vector<std::string> v;
        std::istringstream in(slurp(dir / "argv"));
        for (std::string a; std::getline(in, a);)
            v.push_back(a);
        return v;
    }
    bool ran() const { return fs::exists(dir / "argv"); }

    fs::path dir, app;
};

// web/serve with the stand-in as its program.
class Serve : public webserve::Serve {
  public:
    Serve(const Place& place, const std::vector<std::string>& options)
        : webserve::Serve(arguments(place, options), place.dir / "spool", place.dir / "serve.log") {
    }

  private:
    static std::vector<std::string> arguments(const Place& place,
                                              const std::vector<std::string>& options) {
        std::vector<std::string> args = {(sourceDir() / "web" / "serve").string(), "--app",
                                         place.app.string(), "--screen-file",
                                         (sourceDir() / "screens" / "ulvo_app.ovr").string()};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
};

// A visitor: a WebSocket to the page's port, its opening handshake answered (RFC 6455), asking
// for no subprotocol and sent from the page's own origin, as the page does (a browser always
// names the origin, and web/serve refuses a handshake without it).
class Visitor {
  public:
    explicit Visitor(int port) : fd_(connectTo(port)) {
        if (fd_ < 0) return;
        const std::string hello = loopback::webSocketHello(port);
        if (send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(hello.size()))
            return;
        within(kSessionMs, [&] {
            pollfd p{fd_, POLLIN, 0};
            char buf[4096];
            if (poll(&p, 1, 0) != 1) return false;
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
            answer_.append(buf, static_cast<size_t>(n));
            return answer_.find("\r\n\r\n") != std::string::npos;
        });
    }
    ~Visitor() {
        if (fd_ >= 0) close(fd_);
    }
    bool accepted() const { return answer_.rfind("HTTP/1.1 101", 0) == 0; }
    const std::string& answer() const { return answer_; }

  private:
    int fd_;
    std::string answer_;
};

// Every option's value reaches the program: the last --output it is given is serve's.
TEST(ServeOutput, EverySessionsProgramIsGivenServesOutputProfile) {
    const struct {
        std::vector<std::string> options;
        const char* profile;
    } cases[] = {
        {{}, "truecolor"},
        {{"--output", "16"}, "16"},
        {{"--output", "256"}, "256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const Place place;
        const Serve serve(place, c.options);
        ASSERT_TRUE(serve.ready()) << serve.log();
        const Visitor visitor(serve.port());
        ASSERT_TRUE(visitor.accepted()) << visitor.answer() << serve.log();
        ASSERT_TRUE(within(kSessionMs, [&] { return place.ran(); })) << serve.log();
        const std::vector<std::string> argv = place.argv();
        std::string last;
        for (size_t i = 0; i + 1 < argv.size(); ++i)
            if (argv[i] == "--output") last = argv[i + 1];
        EXPECT_EQ(last, c.profile);
    }
}

// The Unix sockets the processes listen on (paths; an abstract name begins with '@'). A path
// bound relative to a process's folder is taken in that folder.
std::set<std::string> listeningSockets(const std::vector<pid_t>& pids) {
    std::map<std::string, fs::path> inodes;  // and the folder of the process that holds it
    for (pid_t p : pids) {
        std::error_code ec;
        const fs::path proc = "/proc/" + std::to_string(p);
        const fs::path cwd = fs::read_symlink(proc / "cwd", ec);
        for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
            const std::string target = fs::read_symlink(e.path(), ec).string();
            if (target.rfind("socket:[", 0) == 0) inodes[target.substr(8, target.size() - 9)] = cwd;
        }
    }
    std::set<std::string> paths;
    std::istringstream in(slurp("/proc/net/unix"));
    std::string line;
    std::getline(in, line);  // Num RefCount Protocol Flags Type St Inode Path
    constexpr unsigned long kAcceptConnections = 0x10000;  // __SO_ACCEPTCON: listening
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        f >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
        if (path.empty() || !inodes.count(inode) ||
            !(std::stoul(flags, nullptr, 16) & kAcceptConnections))
            continue;
        paths.insert(path[0] == '/' || path[0] == '@' ? path : (inodes[inode] / path).string());
    }
    return paths;
}

// Another local user (nobody) reaches none of the sockets web/serve's processes listen on but
// its page's port, so it cannot start a session behind the page's back. Run as root, which can
// act as that user; a user of its own could not.
TEST(ServeOtherUsers, CannotStartASessionButThroughThePage) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can try it as another user";
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "no user nobody";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const Place place;
    const Serve serve(place, {});
    ASSERT_TRUE(serve.ready()) << serve.log();
    const std::set<std::string> sockets = listeningSockets(descendants(serve.pid()));
    RecordProperty("sockets", static_cast<int>(sockets.size()));
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string reached;
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            reached = "could not become nobody";
        } else {
            for (const std::string& path : sockets) {
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                const bool abstract = path[0] == '@';
                if (path.size() >= sizeof a.sun_path) continue;
                std::memcpy(a.sun_path, path.data(), path.size());
                if (abstract) a.sun_path[0] = '\0';
                const socklen_t len =
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
                const int s = socket(AF_UNIX, SOCK_STREAM, 0);
                if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), len) == 0)
                    reached += path + "\n";
                if (s >= 0) close(s);
            }
        }
        if (write(report[1], reached.data(), reached.size()) < 0) _exit(2);
        _exit(0);
    }
    close(report[1]);
    std::string reached;
    char buf[4096];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
        reached.append(buf, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(reached, "") << "nobody reached these sockets of web/serve's";
    EXPECT_FALSE(place.ran()) << "nobody started a session";
    // ... while a visitor of the page does start one.
    const Visitor visitor(serve.port());
    EXPECT_TRUE(visitor.accepted()) << visitor.answer();
    EXPECT_TRUE(within(kSessionMs, [&] { return place.ran(); })) << serve.log();
}

}  // namespace
