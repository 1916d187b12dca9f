// ulvo_web as a sysop and its visitors meet it, hostile ones included: what it passes on to each
// visitor's program, which pages may start a session, who the visitor is, what it serves and
// refuses, and the bounds a visitor cannot pass (a huge message, a page that reads nothing, half
// requests, a page that vanishes), and its stop on each signal. Most cases run a stand-in program
// (a shell script that writes down what it was given and waits for its hang-up); the hang-ups,
// the stops and the phone's view run the real program. Everything runs on 127.0.0.1 and is
// stopped; nothing is written outside the test's own folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "pty_harness.h"
#include "web_bridge.h"

namespace {

namespace fs = std::filesystem;
using webbridge::Hello;
using webbridge::slurp;
using webbridge::Visitor;
using webbridge::within;

constexpr int kSessionMs = 10000;       // a visitor's program started, or its end seen
constexpr int kMenuMs = 60000;          // the real program's start-up and introduction
constexpr int kRequestBoundMs = 10000;  // the bridge's bound on a request or an opening
constexpr int kBoundSlackMs = 5000;     // the bound's own granularity (1 s) and a loaded machine

fs::path sourceDir() {
    const char* e = std::getenv("ULVO_SOURCE_DIR");
    return e ? e : ULVO_SOURCE_DIR_DEFAULT;
}

// A folder of the test's own with a spool and a program for the bridge to run: by default a
// stand-in that writes down its arguments, its environment and the pty's size (a file each,
// named by its pid), says "ready" and waits for its hang-up, which it writes down too.
class Place {
  public:
    explicit Place(const std::string& program = standIn()) {
        const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(t->test_suite_name()) + "-" + t->name();
        for (char& c : name)
            if (c == '/') c = '-';
        dir = fs::temp_directory_path() / ("ulvo-web-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(dir);
        fs::create_directories(dir / "spool");
        fs::create_directories(dir / "seen");
        app = dir / "ulvo_app";
        std::string script = "#!/bin/sh\nseen='" + (dir / "seen").string() + "'\n" + program;
        std::ofstream(app) << script;
        fs::permissions(app, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    ~Place() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static std::string standIn() {
        return "printf '%s\\n' \"$@\" > \"$seen/argv.$$\"\n"
               "printf '%s\\n' \"${ULVO_WEB_VISITOR-unset}\" > \"$seen/visitor.$$\"\n"
               "printf '%s\\n' \"${ULVO_SMALL_VIEW-unset}\" > \"$seen/view.$$\"\n"
               "env > \"$seen/env.$$\"\n"
               "stty size > \"$seen/size.$$\"\n"
               "pwd > \"$seen/cwd.$$\"\n"
               "trap 'echo hup > \"$seen/hup.$$\"; exit 0' HUP\n"
               "echo ready\n"
               "while :; do sleep 1 & wait $!; done\n";
    }

    // What the sessions wrote down of one kind ("argv", "visitor", ...): a text a session.
    std::vector<std::string> seen(const std::string& kind) const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir / "seen"))
            if (e.path().filename().string().rfind(kind + ".", 0) == 0)
                found.push_back(slurp(e.path()));
        return found;
    }
    size_t sessions() const { return seen("cwd").size(); }

    fs::path dir, app;
};

// ulvo_web with the place's program (or the real one) and its spool.
class Bridge : public webbridge::Bridge {
  public:
    Bridge(const Place& place, const std::vector<std::string>& options, bool realProgram = false)
        : webbridge::Bridge(arguments(place, options, realProgram), place.dir / "spool",
                            place.dir / "bridge.log") {}

  private:
    static std::vector<std::string> arguments(const Place& place,
                                              const std::vector<std::string>& options,
                                              bool realProgram) {
        const fs::path app = realProgram ? fs::path(ULVO_APP_PATH) : place.app;
        std::vector<std::string> args = {
            ULVO_WEB_PATH, "--app", app.string(), "--screen-file",
            (fs::path(ULVO_APP_PATH).parent_path() / "ulvo_app.ovr").string()};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// The value after an option in a session's arguments ("" when it has none).
std::string optionOf(const std::string& argv, const std::string& name) {
    const std::vector<std::string> a = lines(argv);
    for (size_t i = 0; i + 1 < a.size(); ++i)
        if (a[i] == name) return a[i + 1];
    return {};
}

// Whether the bridge's resident memory tells what it keeps: not under AddressSanitizer, whose
// quarantine holds on to everything freed for a while.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kResidentTells = false;
#else
constexpr bool kResidentTells = true;
#endif

// The resident memory of a process, KiB (VmRSS).
long residentKiB(pid_t pid) {
    const std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 6);
}

// One HTTP request on a new connection and the answer to it: its status, its head and body
// (Content-Length long), and whether the bridge closed the connection after it.
struct Answer {
    int status = 0;
    std::string head, body;
    bool closed = false;
};
Answer ask(int port, const std::string& request, int fd = -1) {
    const bool own = fd < 0;
    if (own) fd = loopback::connectTo(port);
    Answer a;
    if (fd < 0) return a;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    const bool head = request.rfind("HEAD ", 0) == 0;
    within(kSessionMs, [&] {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            char buf[65536];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                a.closed = true;
                return true;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        const size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const size_t cl = got.find("Content-Length: ");
        const size_t length =
            head || cl == std::string::npos ? 0 : std::strtoul(got.c_str() + cl + 16, nullptr, 10);
        return got.size() >= end + 4 + length;
    });
    const size_t end = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(got.c_str() + 9);
    if (end != std::string::npos) {
        a.head = got.substr(0, end + 4);
        a.body = got.substr(end + 4);
    }
    if (!a.closed) {  // closed right after its answer?
        pollfd p{fd, POLLIN, 0};
        char c;
        a.closed = poll(&p, 1, 200) == 1 && recv(fd, &c, 1, MSG_PEEK) == 0;
    }
    if (own) close(fd);
    return a;
}

// ---- what each program is given ----------------------------------------------------------

// Every session's program runs in the bridge's folder with short names only, the options the
// bridge was given, a clean environment naming the visitor, and its pty sized as the page asks:
// 80x50, or 80x25 with ULVO_SMALL_VIEW=1 for the phone's page.
TEST(WebBridgeSessions, EachProgramIsGivenItsOptionsEnvironmentAndSize) {
    const struct {
        std::vector<std::string> options;
        const char* target;
        const char* output;
        const char* idle;
        const char* limit;
        const char* view;
        const char* size;
    } cases[] = {
        {{}, "/session", "truecolor", "10", "", "unset", "50 80"},
        {{"--output", "16", "--idle", "3"}, "/session", "16", "3", "", "unset", "50 80"},
        {{"--output", "256", "--time-limit", "20"},
         "/session?rows=25",
         "256",
         "10",
         "20",
         "1",
         "25 80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + std::string(" ") + c.output);
        const Place place;
        const Bridge bridge(place, c.options);
        ASSERT_TRUE(bridge.ready()) << bridge.log();
        Hello hello;
        hello.target = c.target;
        Visitor v(bridge.port(), hello);
        ASSERT_TRUE(v.accepted()) << v.answer() << bridge.log();
        ASSERT_TRUE(
            v.waitFor([&] { return v.received.find("ready") != std::string::npos; }, kSessionMs))
            << bridge.log();
        ASSERT_EQ(place.sessions(), 1u);
        const std::string argv = place.seen("argv")[0];
        EXPECT_EQ(lines(argv)[0], "--spool");
        EXPECT_EQ(optionOf(argv, "--spool"), "spool");
        EXPECT_EQ(optionOf(argv, "--screen-file"), "ulvo_app.ovr");
        EXPECT_EQ(optionOf(argv, "--output"), c.output);
        EXPECT_EQ(optionOf(argv, "--idle"), c.idle);
        EXPECT_EQ(optionOf(argv, "--time-limit"), c.limit);
        EXPECT_EQ(place.seen("visitor")[0], "127.0.0.1\n");
        EXPECT_EQ(place.seen("view")[0], c.view + std::string("\n"));
        EXPECT_EQ(place.seen("size")[0], c.size + std::string("\n"));
        std::set<std::string> names;
        for (const std::string& e : lines(place.seen("env")[0]))
            names.insert(e.substr(0, e.find('=')));
        names.erase("PWD");  // the shell's own
        std::set<std::string> want = {"PATH", "LANG", "TERM", "ULVO_WEB_VISITOR"};
        if (std::string(c.view) == "1") want.insert("ULVO_SMALL_VIEW");
        EXPECT_EQ(names, want);
        const fs::path cwd = lines(place.seen("cwd")[0])[0];
        EXPECT_TRUE(fs::is_symlink(cwd / "ulvo_app") && fs::is_symlink(cwd / "spool") &&
                    fs::is_symlink(cwd / "ulvo_app.ovr"))
            << cwd;
        EXPECT_EQ(fs::canonical(cwd / "spool"), fs::canonical(place.dir / "spool"));
    }
}

// The Unix sockets the processes listen on (paths; an abstract name begins with '@').
std::set<std::string> listeningSockets(const std::vector<pid_t>& pids) {
    std::set<std::string> inodes;
    for (pid_t p : pids) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
            const std::string target = fs::read_symlink(e.path(), ec).string();
            if (target.rfind("socket:[", 0) == 0)
                inodes.insert(target.substr(8, target.size() - 9));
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
        if (!path.empty() && inodes.count(inode) &&
            (std::stoul(flags, nullptr, 16) & kAcceptConnections))
            paths.insert(path);
    }
    return paths;
}

// Nothing of the bridge's but its page's port can be connected to, by another local user or
// anyone: it listens on no other socket, and its programs hold none (no visitor's, no listener).
TEST(WebBridgeSessions, NothingButThePagesPortToConnectTo) {
    const Place place;
    const Bridge bridge(place, {});
    ASSERT_TRUE(bridge.ready()) << bridge.log();
    Visitor v(bridge.port());
    ASSERT_TRUE(v.accepted()) << v.answer();
    ASSERT_TRUE(within(kSessionMs, [&] { return place.sessions() == 1; })) << bridge.log();
    const std::vector<pid_t> programs = webbridge::descendants(bridge.pid());
    std::vector<pid_t> all = programs;
    all.push_back(bridge.pid());
    EXPECT_EQ(listeningSockets(all), std::set<std::string>{});
    ASSERT_FALSE(programs.empty());
    for (pid_t p : programs) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
            const std::string target = fs::read_symlink(e.path(), ec).string();
            EXPECT_EQ(target.find("socket:"), std::string::npos)
                << "program " << p << " holds " << target << " as " << e.path().filename();
        }
    }
}

// ---- which pages may start a session -------------------------------------------------------

// Exactly the page's own origin, or one named with --origin, compared whole (scheme, host, port;
// case and a trailing '/' as browsers would never send them but normalised); the Host header
// plays no part (a page of a name that points at us, DNS rebinding, sends both as its own).
// Refused: 403, and no program started.
TEST(WebBridgeOrigins, OnlyThePagesOwnOriginStartsASession) {
    const Place place;
    const Bridge own(place, {});
    const Bridge named(place, {"--origin", "https://example.org", "--origin", "http://b.example"});
    ASSERT_TRUE(own.ready() && named.ready()) << own.log() << named.log();
    const std::string p = std::to_string(own.port());
    const struct {
        const Bridge& bridge;
        std::string origin, host;
        int status;
    } cases[] = {
        {own, "http://127.0.0.1:" + p, "", 101},
        {own, "http://localhost:" + p, "localhost:" + p, 101},
        {own, "HTTP://127.0.0.1:" + p + "/", "", 101},
        {own, "https://127.0.0.1:" + p, "", 403},
        {own, "http://127.0.0.1:" + std::to_string(named.port()), "", 403},
        {own, "http://127.0.0.1", "", 403},
        {own, "http://evil.example:" + p, "evil.example:" + p, 403},
        {own, "http://127.0.0.1:" + p + ".evil.example", "", 403},
        {own, "http://127.0.0.1:" + p + "/apply", "", 403},
        {own, "null", "", 403},
        {own, "-", "", 403},
        {named, "https://example.org", "example.org", 101},
        {named, "https://EXAMPLE.org:443/", "", 101},
        {named, "http://b.example", "", 101},
        {named, "https://example.org:8443", "", 403},
        {named, "http://example.org", "", 403},
        {named, "https://example.org.example.net", "", 403},
        {named, "http://127.0.0.1:" + std::to_string(named.port()), "", 403},
    };
    size_t opened = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + " (host " + c.host + ")");
        Hello hello;
        hello.origin = c.origin;
        hello.host = c.host;
        Visitor v(c.bridge.port(), hello);
        EXPECT_EQ(v.status(), c.status) << v.answer();
        if (v.accepted()) {
            ++opened;
            EXPECT_TRUE(v.waitFor([&] { return !v.received.empty(); }, kSessionMs));
        }
    }
    EXPECT_TRUE(within(kSessionMs, [&] { return place.sessions() >= opened; }));
    EXPECT_EQ(place.sessions(), opened) << "a program started for a refused page";
}

// ---- who the visitor is --------------------------------------------------------------------

// The visitor's address for the log: the connection's peer, whatever the visitor wrote in
// X-Forwarded-For; with --behind-proxy (the peer loopback: the site's proxy), the entry the proxy
// put last, and nothing when that is no address.
TEST(WebBridgeVisitors, TheAddressIsThePeerOrWhatTheProxyAddedLast) {
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> headers;
        const char* from;
        const char* visitor;
    } cases[] = {
        {{}, {"X-Forwarded-For: 203.0.113.66"}, nullptr, "127.0.0.1"},
        {{}, {"X-Forwarded-For: 203.0.113.66"}, "127.0.0.2", "127.0.0.2"},
        {{"--behind-proxy"},
         {"X-Forwarded-For: 203.0.113.66, 198.51.100.7"},
         nullptr,
         "198.51.100.7"},
        {{"--behind-proxy"},
         {"X-Forwarded-For: 203.0.113.66", "X-Forwarded-For: 198.51.100.7"},
         "127.0.0.2",
         "198.51.100.7"},
        {{"--behind-proxy"}, {"X-Forwarded-For: 198.51.100.7 role artist"}, nullptr, ""},
        {{"--behind-proxy"}, {}, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.visitor);
        const Place place;
        const Bridge bridge(place, c.options);
        ASSERT_TRUE(bridge.ready()) << bridge.log();
        Hello hello;
        hello.headers = c.headers;
        hello.from = c.from;
        Visitor v(bridge.port(), hello);
        ASSERT_TRUE(v.accepted()) << v.answer();
        ASSERT_TRUE(within(kSessionMs, [&] { return place.seen("visitor").size() == 1; }));
        EXPECT_EQ(place.seen("visitor")[0], c.visitor + std::string("\n"));
    }
}

// ---- what it serves ------------------------------------------------------------------------

// The page's fixed files, GET and HEAD, on a kept-alive connection; nothing else of the file
// system whatever the path; other methods, a body or a head too long: refused or closed.
TEST(WebBridgePage, TheFixedFilesAndNothingElse) {
    const Place place;
    const Bridge bridge(place, {});
    ASSERT_TRUE(bridge.ready()) << bridge.log();
    const int port = bridge.port();
    const fs::path web = sourceDir() / "web";
    const struct {
        const char* path;
        fs::path file;
        const char* type;
    } files[] = {
        {"/", web / "page/index.html", "text/html"},
        {"/index.html", web / "page/index.html", "text/html"},
        {"/ulvo.js", web / "page/ulvo.js", "text/javascript"},
        {"/ulvo.css", web / "page/ulvo.css", "text/css"},
        {"/xterm.js", web / "node_modules/@xterm/xterm/lib/xterm.js", "text/javascript"},
        {"/xterm.css", web / "node_modules/@xterm/xterm/css/xterm.css", "text/css"},
        {"/addon-webgl.js", web / "node_modules/@xterm/addon-webgl/lib/addon-webgl.js",
         "text/javascript"},
    };
    const int kept = loopback::connectTo(port);  // every file on one connection
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        const std::string get = std::string("GET ") + f.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        const Answer a = ask(port, get, kept);
        EXPECT_EQ(a.status, 200);
        EXPECT_FALSE(a.closed);
        EXPECT_NE(a.head.find(std::string("Content-Type: ") + f.type), std::string::npos);
        EXPECT_EQ(a.body, slurp(f.file));
        const Answer h = ask(port, std::string("HEAD ") + f.path + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(h.status, 200);
        EXPECT_NE(h.head.find("Content-Length: " + std::to_string(fs::file_size(f.file))),
                  std::string::npos);
        EXPECT_EQ(h.body, "");
    }
    close(kept);
    for (const char* path :
         {"/page/index.html", "/../web/page/index.html", "/%2e%2e/%2e%2e/etc/passwd", "/ulvo.js/",
          "//etc/passwd", "/package.json", "/node_modules/@xterm/xterm/package.json", "/session.js",
          "/favicon.ico"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ask(port, std::string("GET ") + path + " HTTP/1.1\r\n\r\n").status, 404);
    }
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        SCOPED_TRACE(method);
        const Answer a = ask(port, std::string(method) + " / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(a.status, 405);
        EXPECT_TRUE(a.closed);
    }
    EXPECT_EQ(ask(port, "GET /session HTTP/1.1\r\n\r\n").status, 400) << "no WebSocket";
    const struct {
        const char* what;
        std::string request;
    } closes[] = {
        {"a body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
        {"a head too long", "GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'x') + "\r\n\r\n"},
        {"not HTTP", "HELLO\r\n\r\n"},
    };
    for (const auto& c : closes) {
        SCOPED_TRACE(c.what);
        const Answer a = ask(port, c.request);
        EXPECT_NE(a.status, 200);
        EXPECT_TRUE(a.closed);
    }
    EXPECT_EQ(place.sessions(), 0u);
}

// ---- the bounds of a visitor ---------------------------------------------------------------

// A message larger than the bridge takes (64 KiB) is refused by its header, not read: the
// WebSocket is closed with 1009 while most of a 64 MiB frame is still unsent, the bridge's memory
// is what it was, and the session's program is hung up.
TEST(WebBridgeBounds, AHugeMessageClosesTheWebSocketUnread) {
    const Place place;
    const Bridge bridge(place, {"--sessions", "1"});
    ASSERT_TRUE(bridge.ready()) << bridge.log();
    Visitor v(bridge.port());
    ASSERT_TRUE(v.accepted()) << v.answer();
    ASSERT_TRUE(
        v.waitFor([&] { return v.received.find("ready") != std::string::npos; }, kSessionMs));
    const long before = residentKiB(bridge.pid());
    constexpr uint64_t kHuge = 64ull << 20;
    const std::string chunk(1 << 20, 'x');
    bool taken = v.sendRaw(Visitor::frame(0x2, chunk.substr(0, 1024), kHuge));
    size_t sent = 1024;
    while (taken && sent < kHuge && !v.closed) {  // as much as the connection takes
        pollfd p{v.fd(), POLLOUT, 0};
        if (poll(&p, 1, 1000) != 1) break;
        taken = ::send(v.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
        if (taken) sent += chunk.size();
        v.waitFor([] { return false; }, 0);
    }
    EXPECT_TRUE(v.waitClosed(kSessionMs));
    EXPECT_EQ(v.closeCode, 1009);
    EXPECT_LT(sent, kHuge / 2) << "the bridge read on";
    if (kResidentTells) {
        EXPECT_LT(residentKiB(bridge.pid()), before + 1024) << "KiB resident, from " << before;
    }
    EXPECT_TRUE(within(kSessionMs, [&] { return place.seen("hup").size() == 1; }));
    EXPECT_TRUE(within(kSessionMs, [&] { return Visitor(bridge.port()).accepted(); }))
        << "the line free again";
}

// Visitors who never read, as many as there are lines, while their programs write without end:
// the bridge stops reading each pty once its page takes nothing more (its memory stays put), and
// when the programs end (here after 3 s, as the real program's own stall bound would end it) the
// lines are free at once and the bridge closes the pages' connections itself.
TEST(WebBridgeBounds, VisitorsWhoNeverReadGiveTheLinesBack) {
    const Place place("exec timeout 3 yes 'the program writes on and on'\n");
    const Bridge bridge(place, {"--sessions", "4"});
    ASSERT_TRUE(bridge.ready()) << bridge.log();
    const long before = residentKiB(bridge.pid());
    std::vector<std::unique_ptr<Visitor>> stuck;
    for (int i = 0; i < 4; ++i) {
        stuck.push_back(std::make_unique<Visitor>(bridge.port()));
        ASSERT_TRUE(stuck.back()->accepted()) << stuck.back()->answer();
    }
    EXPECT_EQ(Visitor(bridge.port()).status(), 429) << "every line taken";
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the programs write meanwhile
    if (kResidentTells) {
        EXPECT_LT(residentKiB(bridge.pid()), before + 2048) << "KiB resident, from " << before;
    }
    // The programs end by themselves; then a new visitor gets a line.
    bool served = within(kSessionMs, [&] { return Visitor(bridge.port()).accepted(); });
    EXPECT_TRUE(served) << bridge.log();
    for (auto& v : stuck) {  // closed by the bridge: its socket reads to the end
        const int fd = v->fd();
        EXPECT_TRUE(within(kSessionMs + kBoundSlackMs, [&] {
            char buf[65536];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            }
            return n == 0 || (n < 0 && errno != EAGAIN);
        })) << "a page that read nothing is still held";
    }
}

// Requests and WebSocket openings left unfinished: each connection is closed within the bound
// (10 s) whatever it holds, those past the per-address limit at once, and meanwhile a visitor
// from elsewhere is served.
TEST(WebBridgeBounds, HalfRequestsAreClosedInTime) {
    const Place place;
    const Bridge bridge(place, {});
    ASSERT_TRUE(bridge.ready()) << bridge.log();
    constexpr int kHalf = 50;
    std::vector<int> fds;
    for (int i = 0; i < kHalf; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(bridge.port()));
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const std::string half =
            i % 2 ? "GET /session HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  : "GET / HTTP/1.1\r\nHo";
        ::send(s, half.data(), half.size(), MSG_NOSIGNAL);
        fds.push_back(s);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto closedNow = [](int fd) {
        char c;
        const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };
    Visitor v(bridge.port());
    EXPECT_TRUE(v.accepted()) << "a visitor from elsewhere: " << v.answer();
    EXPECT_EQ(ask(bridge.port(), "GET / HTTP/1.1\r\n\r\n").status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int open = 0;
    for (int fd : fds)
        open += !closedNow(fd);
    EXPECT_GE(open, 16) << "held until the bound";
    EXPECT_TRUE(within(kRequestBoundMs + kBoundSlackMs, [&] {
        for (int fd : fds)
            if (!closedNow(fd)) return false;
        return true;
    })) << "a half request still held";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    EXPECT_GE(took, kRequestBoundMs - 1000);
    for (int fd : fds)
        close(fd);
    EXPECT_EQ(place.sessions(), 1u);
}

// An idle kept-alive connection is closed too, after the same bound.
TEST(WebBridgeBounds, AnIdleKeptAliveConnectionIsClosed) {
    const Place place;
    const Bridge bridge(place, {});
    ASSERT_TRUE(bridge.ready()) << bridge.log();
    const int fd = loopback::connectTo(bridge.port());
    EXPECT_EQ(ask(bridge.port(), "GET / HTTP/1.1\r\n\r\n", fd).status, 200);
    EXPECT_TRUE(within(kRequestBoundMs + kBoundSlackMs, [&] {
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }));
    close(fd);
}

// With every line taken, a visitor is refused with the answer the page knows (it then finds the
// page itself still there, says every line is taken and tries again), and no program starts; a
// line is free again the moment its page goes.
TEST(WebBridgeBounds, EveryLineTakenAndOneFreeAgain) {
    const Place place;
    const Bridge bridge(place, {"--sessions", "1"});
    ASSERT_TRUE(bridge.ready()) << bridge.log();
    auto first = std::make_unique<Visitor>(bridge.port());
    ASSERT_TRUE(first->accepted());
    const Visitor second(bridge.port());
    EXPECT_EQ(second.status(), 429) << second.answer();
    EXPECT_NE(second.answer().find("Retry-After: "), std::string::npos);
    EXPECT_EQ(ask(bridge.port(), "HEAD / HTTP/1.1\r\n\r\n").status, 200);
    first.reset();  // the page closed: the program is hung up and ends
    // The visitor let in then is kept open: its own program's hang-up is not the first's.
    std::optional<Visitor> again;
    EXPECT_TRUE(within(kSessionMs, [&] { return again.emplace(bridge.port()).accepted(); }));
    EXPECT_EQ(place.seen("hup").size(), 1u);
}

// A page quiet for --ping's time (30 s unless given) is pinged; one that answers stays, one that
// does not is taken for gone as long later: closed and its program hung up.
TEST(WebBridgeBounds, AQuietPageIsPingedAndAGoneOneHungUp) {
    const Place place;
    const Bridge bridge(place, {"--ping", "3s"});
    ASSERT_TRUE(bridge.ready()) << bridge.log();
    Visitor alive(bridge.port()), gone(bridge.port());
    gone.answerPings = false;
    ASSERT_TRUE(alive.accepted() && gone.accepted());
    constexpr int kQuietMs = 3000, kPongMs = 3000;  // --ping 3s (30s unless given)
    EXPECT_TRUE(gone.waitFor([&] { return gone.pinged; }, kQuietMs + kBoundSlackMs));
    EXPECT_TRUE(alive.waitFor([&] { return alive.pinged; }, kBoundSlackMs));
    EXPECT_TRUE(gone.waitClosed(kPongMs + kBoundSlackMs));
    EXPECT_TRUE(within(kSessionMs, [&] { return place.seen("hup").size() == 1; }));
    alive.waitFor([] { return false; }, 1000);
    EXPECT_FALSE(alive.closed);
}

// ---- the real program: hang-ups, stops, the phone's view ------------------------------------

// The log's lines of the real program's sessions.
std::vector<std::string> logLines(const Place& place) {
    return lines(slurp(place.dir / "spool" / "ulvo_app.log"));
}

// A visitor of the real program, its output read into a terminal of the page's size.
struct Page {
    explicit Page(int port, const Hello& hello = {}, int rows = 50)
        : v(port, hello), term(80, rows) {
        term.feed(v.received);
        v.onData = [this](std::string_view bytes) { term.feed(bytes); };
    }
    bool waitForText(const std::string& text, int ms) {
        return v.waitFor([&] { return term.contains(text); }, ms);
    }
    Visitor v;
    e2e::Terminal term;
};

// A page closed in the middle of a session: the program gets its hang-up (the log says so), and
// the line is free as soon as it has ended, not at --idle.
TEST(WebBridgeProgram, APageClosedMidSessionIsAHangUpAndFreesTheLine) {
    const Place place;
    const Bridge bridge(place, {"--sessions", "1"}, true);
    ASSERT_TRUE(bridge.ready()) << bridge.log();
    auto page = std::make_unique<Page>(bridge.port());
    ASSERT_TRUE(page->v.accepted()) << page->v.answer();
    ASSERT_TRUE(page->waitForText("initializing", kMenuMs));
    EXPECT_EQ(Visitor(bridge.port()).status(), 429);
    page.reset();
    EXPECT_TRUE(within(kSessionMs, [&] { return logLines(place).size() == 1; }));
    ASSERT_EQ(logLines(place).size(), 1u);
    EXPECT_NE(logLines(place)[0].find(" hang-up via web 127.0.0.1"), std::string::npos)
        << logLines(place)[0];
    EXPECT_TRUE(within(kSessionMs, [&] { return Visitor(bridge.port()).accepted(); }));
}

// Ctrl-C, SIGTERM and SIGHUP with sessions running: every one hung up (the log says so for
// each), every program reaped, the run folder gone, status 0, nothing said but the bridge's own
// two lines.
TEST(WebBridgeProgram, EachStopSignalHangsEverySessionUp) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const Place place;
        Bridge bridge(place, {}, true);
        ASSERT_TRUE(bridge.ready()) << bridge.log();
        Page a(bridge.port()), b(bridge.port());
        ASSERT_TRUE(a.v.accepted() && b.v.accepted());
        ASSERT_TRUE(a.waitForText("initializing", kMenuMs));
        ASSERT_TRUE(b.waitForText("initializing", kMenuMs));
        const std::vector<pid_t> programs = webbridge::descendants(bridge.pid());
        ASSERT_EQ(programs.size(), 2u);
        const fs::path runFolder =
            fs::read_symlink("/proc/" + std::to_string(programs[0]) + "/cwd");
        EXPECT_EQ(bridge.stop(sig), 0) << bridge.log();
        EXPECT_FALSE(fs::exists(runFolder)) << runFolder;
        const std::vector<std::string> log = logLines(place);
        ASSERT_EQ(log.size(), 2u);
        for (const std::string& l : log)
            EXPECT_NE(l.find(" hang-up via web 127.0.0.1"), std::string::npos) << l;
        const std::vector<std::string> said = lines(bridge.log());
        ASSERT_EQ(said.size(), 2u) << bridge.log();
        EXPECT_EQ(said[0].rfind("ulvo_web: the application form on http://127.0.0.1:", 0), 0u);
        EXPECT_EQ(said[1], "ulvo_web: stopped; every session was hung up");
        EXPECT_TRUE(a.v.waitClosed(kSessionMs));
        EXPECT_TRUE(b.v.waitClosed(kSessionMs));
    }
}

// The phone's page (?rows=25): the real program shows its 80x25 view at the menu with no notice
// asking for 80x50 (the page chose that size itself), its hint in the view, and no request to
// grow.
TEST(WebBridgeProgram, ThePhonesSmallViewHasNoNotice) {
    const Place place;
    const Bridge bridge(place, {}, true);
    ASSERT_TRUE(bridge.ready()) << bridge.log();
    Hello phone;
    phone.target = "/session?rows=25";
    Page page(bridge.port(), phone, 25);
    ASSERT_TRUE(page.v.accepted()) << page.v.answer();
    const e2e::Terminal& term = page.term;
    std::string screen;
    const auto atMenu = [&] {
        return term.rowText(term.cursorRow()).find("your choice:") != std::string::npos;
    };
    ASSERT_TRUE(page.v.waitFor(atMenu, kMenuMs)) << term.rowText(term.cursorRow());
    page.v.waitFor([] { return false; }, 500);  // the rest of the menu's drawing
    for (int r = 0; r < 25; ++r)
        screen += term.rowText(r) + "\n";
    EXPECT_EQ(screen.find("Please make this window"), std::string::npos) << screen;
    EXPECT_NE(screen.find("if you make a wrong choice"), std::string::npos) << screen;
    EXPECT_EQ(page.v.received.find("\x1b[8;50;80t"), std::string::npos);
}

}  // namespace
