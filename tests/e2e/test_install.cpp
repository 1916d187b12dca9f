// `cmake --install` of this build into a temporary prefix: the programs in bin, the screen file
// read-only in share, the web bridge in bin and its page in share; the installed program run from
// there on a pty (its screen file named, or found), the installed ulvo_web serving the installed
// page on a free loopback port. It installs only into its own folder and leaves the build as it
// was.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_pty.h"
#include "loopback.h"

namespace {

using namespace apppty;

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// How the installed program is told of its screen file: named, or not at all (the install's own
// is found from the program's folder).
struct Named {
    const char* name;
    bool screenFileNamed;
};
const Named kNamed[] = {{"screen_file_named", true}, {"screen_file_found", false}};

void PrintTo(const Named& n, std::ostream* os) {
    *os << n.name;
}

class Install : public ::testing::TestWithParam<Named> {};

TEST_P(Install, TheProgramsAndAReadOnlyScreenFileRunFromThePrefix) {
    const fs::path runs = apptest::freshDir(std::string("install-") + GetParam().name, false);
    const fs::path prefix = runs / "prefix", work = runs / "work", log = runs / "install.log";
    fs::create_directories(work);
    ASSERT_EQ(runLogged({ULVO_CMAKE_COMMAND, "--install", apptest::binaryDir().string(), "--prefix",
                         prefix.string()},
                        log),
              0)
        << apptest::slurp(log);
    const fs::path bin = prefix / ULVO_INSTALL_BINDIR;
    const fs::path screens = prefix / ULVO_INSTALL_DATADIR / "ulvo_app" / "ulvo_app.ovr";
#ifdef ULVO_WEB_PATH
    for (const char* program : {"ulvo_app", "ovrtool", "ulvo_web"})
#else
    for (const char* program : {"ulvo_app", "ovrtool"})  // the web bridge is not built here
#endif
        EXPECT_EQ(access((bin / program).c_str(), X_OK), 0) << program;
    EXPECT_EQ(modeOf(screens), 0444u) << "the shared screen file is installed read-only";
    const std::string committed = apptest::slurp(apptest::sourceDir() / "screens" / "ulvo_app.ovr");
    EXPECT_EQ(apptest::slurp(screens), committed);
    EXPECT_EQ(runLogged({(bin / "ovrtool").string(), "check", screens.string()}, runs / "check"), 0)
        << apptest::slurp(runs / "check");

    // The installed program, from a folder with no screen file in it, to the menu and out.
    RunOptions o;
    o.argv = {(bin / "ulvo_app").string()};
    if (GetParam().screenFileNamed)
        o.argv.insert(o.argv.end(), {"--screen-file", screens.string()});
    o.cwd = work.string();
    PtyRun run(o);
    ASSERT_TRUE(waitMenu(run)) << run.errors;
    EXPECT_EQ(differentCells(run.term, scripted("")), 0);
    run.send("qy");
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 1);
    EXPECT_TRUE(fs::is_empty(work)) << "the program wrote into the current folder";
    EXPECT_EQ(apptest::slurp(screens), committed);
    EXPECT_EQ(modeOf(screens), 0444u);
    expectHandedBack(run);
}

INSTANTIATE_TEST_SUITE_P(Cases, Install, ::testing::ValuesIn(kNamed),
                         [](const auto& info) { return std::string(info.param.name); });

using loopback::freePort;

// GET path from 127.0.0.1:port, HTTP/1.0: the body, or empty when nothing answered in time.
std::string httpGet(int port, const std::string& path) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string got;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string ask = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(s, ask.data(), ask.size()) == static_cast<ssize_t>(ask.size())) {
            for (int i = 0; i < 200; ++i) {  // at most 200 reads of at most 50 ms each
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                char buf[8192];
                const ssize_t n = read(s, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
        }
    }
    close(s);
    const size_t body = got.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : got.substr(body + 4);
}

// The web bridge installed with its page: ulvo_web from the prefix, with no ulvo_app on PATH,
// finds the installed page (the one it serves has a mark only the installed copy has) and its
// program beside it (without one it would refuse to start); stopped, it ends with status 0.
TEST(InstallWeb, TheInstalledServerServesTheInstalledPage) {
#ifndef ULVO_WEB_PATH
    GTEST_SKIP() << "ulvo_web is not built (no Boost.Beast)";
#endif
    const fs::path runs = apptest::freshDir("install-web", false);
    const fs::path prefix = runs / "prefix", spool = runs / "spool", log = runs / "install.log";
    fs::create_directories(spool);
    ASSERT_EQ(runLogged({ULVO_CMAKE_COMMAND, "--install", apptest::binaryDir().string(), "--prefix",
                         prefix.string()},
                        log),
              0)
        << apptest::slurp(log);
    const fs::path web = prefix / ULVO_INSTALL_DATADIR / "ulvo_app" / "web";
    const fs::path modules = apptest::sourceDir() / "web" / "node_modules" / "@xterm";
    const fs::path bridge = prefix / ULVO_INSTALL_BINDIR / "ulvo_web";
    EXPECT_EQ(access(bridge.c_str(), X_OK), 0);
    for (const char* f : {"index.html", "ulvo.css", "ulvo.js"})
        EXPECT_EQ(apptest::slurp(web / "page" / f),
                  apptest::slurp(apptest::sourceDir() / "web" / "page" / f))
            << f;
    if (!fs::exists(modules / "xterm" / "lib" / "xterm.js")) {
        EXPECT_NE(apptest::slurp(log).find("npm ci --omit=dev"), std::string::npos)
            << "the install did not say how to add the page's scripts";
        GTEST_SKIP() << "web/node_modules holds no xterm.js: nothing to serve";
    }
    EXPECT_EQ(apptest::slurp(web / "node_modules" / "@xterm" / "xterm" / "lib" / "xterm.js"),
              apptest::slurp(modules / "xterm" / "lib" / "xterm.js"));
    const std::string mark = "<!-- installed -->\n";
    std::ofstream(web / "page" / "index.html", std::ios::app) << mark;

    const int port = freePort();
    ASSERT_GT(port, 0);
    const fs::path serveLog = runs / "bridge.log";
    const pid_t serve =
        spawnLogged({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + runs.string(),
                     bridge.string(), spool.string(), std::to_string(port)},
                    serveLog);
    ASSERT_GT(serve, 0);
    std::string page;
    for (int i = 0; i < 100 && page.empty(); ++i) {  // up to about 10 s to listen
        usleep(100 * 1000);
        page = httpGet(port, "/");
    }
    EXPECT_EQ(page, apptest::slurp(apptest::sourceDir() / "web" / "page" / "index.html") + mark)
        << apptest::slurp(serveLog);
    EXPECT_EQ(httpGet(port, "/xterm.js"), apptest::slurp(modules / "xterm" / "lib" / "xterm.js"));
    kill(serve, SIGTERM);
    int ws = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {  // up to about 10 s to stop
        ended = waitpid(serve, &ws, WNOHANG) == serve;
        if (!ended) usleep(100 * 1000);
    }
    if (!ended) {
        kill(serve, SIGKILL);
        waitpid(serve, &ws, 0);
    }
    EXPECT_TRUE(ended) << "ulvo_web did not stop on SIGTERM\n" << apptest::slurp(serveLog);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << apptest::slurp(serveLog);
}

}  // namespace
