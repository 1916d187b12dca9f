// The start of the programs built from ulvo_app.cpp: main reads the command line and the
// environment into the settings, refuses a bad one before anything touches the terminal, hands
// the console what it needs, and calls the program's own main, renamed ulvo_main by start.h. The
// program's exits and the start's own go through service::exitSession, so that each is the
// session's end in the log. Nothing here draws or reads keys.
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "conio.h"
#include "deliver.h"
#include "identity.h"
#include "openhost.h"
#include "options.h"
#include "sessionlog.h"
#include "textfile.h"

// The program's own main (ulvo_app.cpp, renamed by start.h, which this file does not include:
// here main and exit are the C library's).
int ulvo_main();

namespace {

console::Setup setupOf(const service::Settings& s);

// What a door's line learnt of the caller's terminal chooses the profile, unless --output or
// ULVO_OUTPUT did: the console is handed it before anything is drawn.
bool callerLearnt(const terminal::CallerTerminal& t) {
    const std::optional<terminal::Profile> p = service::profileForCaller(t);
    if (!p) return false;
    service::settings().output = *p;
    console::configure(setupOf(service::settings()));
    return true;
}

// The host of the settings, told to report what it learns of the caller's terminal.
std::unique_ptr<terminal::Host> openHost() {
    std::unique_ptr<terminal::Host> host = service::openSessionHost();
    if (!service::settings().outputGiven) host->learnt = callerLearnt;
    return host;
}

constexpr char kNoFile[] = "";  // a path that opens nothing

// What the console is handed: the output profile, a BBS client's keys, the limits, the host of
// the settings, and the log told how a session ended.
console::Setup setupOf(const service::Settings& s) {
    console::Setup c;
    c.profile = s.output;
    c.cp437Keys = s.output == terminal::Profile::Cp437;  // a BBS client types what it draws
    // A door's caller on the socket: its client may send an Esc held back with the next key;
    // on a terminal of the program's own, Esc and a letter together are Alt+letter (keys.cpp).
    c.escThenKey = !s.door32.empty() && s.door.comm == service::Door::Comm::Telnet;
    c.idleSeconds = s.idleSeconds;
    c.timeLimitSeconds = s.timeLimitSeconds;
    c.limitStatus = service::kExitSessionLimit;
    c.ctrlZEndsInput = s.spool.empty();  // an online caller's Ctrl-Z is an undo, not end of input
    c.smallViewMeant = s.smallViewMeant;
    c.openHost = openHost;
    c.ended = [](console::SessionEnd how, int detail) { service::sessionEnd(how, detail); };
    return c;
}

// The installed screen file beside an installed program: its path from the program's folder,
// fixed at build time from the install's folders (bin, share); none for a build not installed.
#ifdef ULVO_INSTALLED_SCREEN_FILE
constexpr char kInstalledScreenFile[] = ULVO_INSTALLED_SCREEN_FILE;
#else
constexpr char kInstalledScreenFile[] = "";
#endif

// The install's screen file, when this program is installed and its screen file is there.
std::string installedScreenFile() {
    if (kInstalledScreenFile[0] == '\0') return {};
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    std::string path(exe, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + kInstalledScreenFile;
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

// Whether path lies in one of the kernel's own file systems, whose files say size 0 and are
// regular but hold no screen file (/proc/self/mem, /sys/...).
bool inKernelFileSystem(const std::string& path) {
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0) return false;
    for (const auto magic : {PROC_SUPER_MAGIC, SYSFS_MAGIC, DEBUGFS_MAGIC, TRACEFS_MAGIC})
        if (fs.f_type == static_cast<decltype(fs.f_type)>(magic)) return true;
    return false;
}

// Where the program's screen file is read from: --screen-file; else the current folder's, as
// on the PC; else the install's (an installed program run anywhere). A kernel file in its place
// is no screen file: the program is told of none.
void placeScreenFile(const service::Settings& s) {
    std::string path = s.screenFile;
    struct stat st {};
    if (path.empty() && stat(service::kScreenFileName, &st) != 0 && errno == ENOENT)
        path = installedScreenFile();
    if (inKernelFileSystem(path.empty() ? service::kScreenFileName : path))
        pc::TextFile::place(service::kScreenFileName, kNoFile);
    else if (!path.empty())
        pc::TextFile::place(service::kScreenFileName, path);
}

}  // namespace

int main(int argc, char** argv) {
    const service::Parsed p =
        service::parseOptions(argc, argv, [](const char* name) { return std::getenv(name); });
    switch (p.action) {
        case service::Parsed::Action::Run:
            break;
        case service::Parsed::Action::Help:
        case service::Parsed::Action::Version:
            std::fputs(p.text.c_str(), stdout);
            std::fflush(stdout);
            return 0;
        case service::Parsed::Action::Error:
            std::fprintf(stderr, "%s\n", p.text.c_str());
            return service::kExitUsage;
    }
    service::Settings s = p.settings;
    if (const std::string err = service::checkSettings(s); !err.empty()) {
        std::fprintf(stderr, "%s: %s\n", service::kProgramName, err.c_str());
        return service::kExitUsage;
    }
    service::settings() = s;
    if (const std::string err = service::checkDelivery(); !err.empty()) {
        std::fprintf(stderr, "%s: %s\n", service::kProgramName, err.c_str());
        return service::kExitCantCreate;
    }
    placeScreenFile(s);
    console::configure(setupOf(s));
    service::exitSession(ulvo_main());
}
