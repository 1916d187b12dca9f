// ulvo_web: the application form on a web page. One process serves the page's fixed files and
// every visitor's WebSocket on one port, and runs each visitor's ulvo_app on a pty it holds
// (web/README.md says how and why). It checks everything it is given before it listens, changes
// nothing outside its own temporary folder, and never runs anything but the program.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bridge.h"
#include "identity.h"
#include "page.h"
#include "rules.h"
#include "settings.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitUsage = 64;  // a bad option or a setting that cannot work, as the program's
constexpr int kExitFailed = 1;  // the port cannot be listened on, the run folder not made
constexpr rlim_t kFilesBeyondSessions = 600;  // the page's connections, the loop's own

[[noreturn]] void die(int status, const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", web::kBridgeName, line.c_str());
    std::exit(status);
}

std::string folderOfThisProgram() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ".";
    const std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

bool regularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Checks what the settings name on this machine and makes each path whole: the spool a folder
// we may write in, the program (ulvo_app beside us by default), its screen file (beside it, or
// its install's share/ulvo_app).
void checkSettings(web::Settings& s) {
    struct stat st {};
    if (stat(s.spool.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        die(kExitUsage, "the spool '" + s.spool + "' is no folder");
    if (access(s.spool.c_str(), W_OK | X_OK) != 0)
        die(kExitUsage, "the spool '" + s.spool + "' cannot be written to");
    std::error_code ec;
    s.spool = fs::canonical(s.spool, ec).string();
    if (s.app.empty()) s.app = folderOfThisProgram() + "/" + service::kProgramName;
    if (!regularFile(s.app) || access(s.app.c_str(), X_OK) != 0)
        die(kExitUsage, "--app '" + s.app + "' is no program (build it: ./run, or name it)");
    s.app = fs::canonical(s.app, ec).string();
    if (s.screenFile.empty()) {
        const fs::path folder = fs::path(s.app).parent_path();
        for (const fs::path& f :
             {folder / service::kScreenFileName,
              folder.parent_path() / "share" / "ulvo_app" / service::kScreenFileName}) {
            if (regularFile(f.string())) {
                s.screenFile = f.string();
                break;
            }
        }
        if (s.screenFile.empty())
            die(kExitUsage, std::string("no ") + service::kScreenFileName + " beside " + s.app +
                                " or in its install's share/ulvo_app: name it with --screen-file");
    }
    if (!regularFile(s.screenFile) || access(s.screenFile.c_str(), R_OK) != 0)
        die(kExitUsage, "--screen-file '" + s.screenFile + "' cannot be read");
    s.screenFile = fs::canonical(s.screenFile, ec).string();
}

// Room for every session's two descriptors (its socket and its pty) and the page's
// connections: the soft limit raised as far as the hard one allows.
void raiseFileLimit(int sessions) {
    const rlim_t need = 2 * static_cast<rlim_t>(sessions) + kFilesBeyondSessions;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur >= need) return;
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? need : std::min(need, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < need)
        die(kExitUsage, "--sessions " + std::to_string(sessions) + " needs " +
                            std::to_string(need) + " open files, and the limit is " +
                            std::to_string(lim.rlim_cur) + " (LimitNOFILE=, ulimit -n)");
}

// The programs' working folder, ours alone: short names for the program, its screen file and the
// spool, so that no path of ours is on a program's command line.
std::string makeRunFolder(const web::Settings& s) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ulvo_web.XXXXXX";
    if (!mkdtemp(pattern.data()))
        die(kExitFailed, "no run folder in " + pattern.substr(0, pattern.rfind('/')) + ": " +
                             std::strerror(errno));
    std::error_code ec;
    fs::create_symlink(s.app, pattern + "/" + service::kProgramName, ec);
    if (!ec) fs::create_symlink(s.screenFile, pattern + "/" + service::kScreenFileName, ec);
    if (!ec) fs::create_directory_symlink(s.spool, pattern + "/spool", ec);
    if (ec) {
        fs::remove_all(pattern);
        die(kExitFailed, "the run folder " + pattern + " cannot be made: " + ec.message());
    }
    return pattern;
}

}  // namespace

int main(int argc, char** argv) {
    const web::Parsed p = web::parseCommandLine(argc, argv);
    switch (p.action) {
        case web::Parsed::Action::Run:
            break;
        case web::Parsed::Action::Help:
        case web::Parsed::Action::Version:
            std::fputs(p.text.c_str(), stdout);
            return 0;
        case web::Parsed::Action::Error:
            std::fprintf(stderr, "%s\n", p.text.c_str());
            return kExitUsage;
    }
    web::Served served;
    served.settings = p.settings;
    web::Settings& s = served.settings;
    checkSettings(s);
    std::string error;
    const std::string pageFolder = web::pageFolder();
    if (pageFolder.empty())
        die(kExitUsage,
            "the page is neither installed beside ulvo_web (share/ulvo_app/web) nor "
            "in this build's checkout (web/page)");
    const std::optional<web::Page> page = web::Page::load(pageFolder, &error);
    if (!page) die(kExitUsage, error);
    raiseFileLimit(s.sessions);
    served.origins = s.origins.empty() ? web::ownOrigins(s.bind, s.port) : s.origins;
    served.programArgv = {std::string("./") + service::kProgramName,
                          "--spool",
                          "spool",
                          "--screen-file",
                          service::kScreenFileName,
                          "--idle",
                          s.idle,
                          "--output",
                          s.output};
    if (!s.timeLimit.empty())
        served.programArgv.insert(served.programArgv.end(), {"--time-limit", s.timeLimit});
    signal(SIGPIPE, SIG_IGN);  // a page gone is an error of its write, not our end
    // A stop from here on waits for the loop, which removes the run folder.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    served.runFolder = makeRunFolder(s);
    const std::string host = s.bind.find(':') == std::string::npos ? s.bind : "[" + s.bind + "]";
    const int status = web::serve(
        served, *page,
        [&] {
            std::fprintf(stderr,
                         "%s: the application form on http://%s:%d/ (%d sessions at most, idle "
                         "%s), applications in %s; Ctrl-C stops it\n",
                         web::kBridgeName, host.c_str(), s.port, s.sessions, s.idle.c_str(),
                         s.spool.c_str());
        },
        &error);
    std::error_code ec;
    fs::remove_all(served.runFolder, ec);
    if (status != 0) die(status, error);
    std::fprintf(stderr, "%s: stopped; every session was hung up\n", web::kBridgeName);
    return 0;
}
