// Whole-program figures, side by side in one run: the bytes sent to the terminal for each picture
// against the same played bytes as UTF-8 (what `cat` sends); the CPU time of a whole application
// with the pace off, on a pty, against `cat` of its played bytes on the same kind of pty; and the
// peak resident memory of the real program on a pty, with where it goes. Run by hand; never a test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "conio.h"
#include "cp437.h"
#include "textfile.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 7;  // runs of each timed command; the median is reported
constexpr int kNoSeek = -1;

// The answers of the hand-written fixtures (tests/fixtures/artist.asc) and the keys of a whole
// artist's application: menu, form, confirmation.
const char* const kAnswers[] = {
    "zed",           "zed zedson",   "zz",           "akron",   "usa",           "17",
    "03/04/77",      "216-555-0100", "216-555-0199", "4 years", "old group one", "old group two",
    "now group one", "now group two"};
const char* const kBoard[] = {"the dark side", "216-555-0123", "ulvo rulez"};
const char* const kLast[] = {"3 years", "ansi and ascii", "the best art", "the best people",
                             "the best whq"};

std::string applicationKeys(bool withConfirmation) {
    std::string k = "a\r";
    for (const char* a : kAnswers)
        k += std::string(a) + "\r";
    k += "y";
    for (const char* a : kBoard)
        k += std::string(a) + "\r";
    for (const char* a : kLast)
        k += std::string(a) + "\r";
    if (withConfirmation) k += "y";
    return k;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What `cat` sends for played bytes if the file were UTF-8: the driver's controls (CR, LF, BS,
// BEL, TAB) and escape sequences as they are, every other byte as its glyph's UTF-8.
std::string asUtf8(const std::string& played) {
    std::string out;
    for (size_t i = 0; i < played.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(played[i]);
        if (b == 0x1b && i + 1 < played.size() && played[i + 1] == '[') {
            size_t end = i + 2;
            while (end < played.size() && !(played[end] >= 0x40 && played[end] <= 0x7e))
                ++end;
            out.append(played, i, end + 1 - i);
            i = end;
        } else if (b == '\r' || b == '\n' || b == '\b' || b == '\a' || b == '\t' || b == 0x1b) {
            out += static_cast<char>(b);
        } else {
            char buf[4];
            out.append(buf, static_cast<size_t>(console::encodeUtf8(console::glyphFor(b), buf)));
        }
    }
    return out;
}

// ---- Bytes per picture: the program's playbacks on a console without a terminal ----

// The program's screen table: where each picture starts and how many lines it has.
struct Playback {
    const char* name;
    int whence;
    long where;
    int lines;
};
const Playback kIntro = {"introduction", SEEK_SET, 0, 1681};
const Playback kForms[] = {
    {"artist form", kNoSeek, 0, 477},        {"artist form again", SEEK_SET, 115750, 478},
    {"coder form", SEEK_CUR, 36800, 472},    {"coder form again", SEEK_SET, 152550, 474},
    {"distro form", SEEK_CUR, 73000, 436},   {"distro form again", SEEK_SET, 186354, 468},
    {"courier form", SEEK_CUR, 105000, 364}, {"courier form again", SEEK_SET, 221970, 348},
};

struct Sent {
    size_t sent = 0;
    size_t cat = 0;
};

// Replays a picture as the program does (a line read of limit 100, written through standard
// output), and counts what the console sent the terminal and what was played.
Sent replay(console::TextFile* ovr, const Playback& p) {
    auto* host = static_cast<console::ScriptedHost*>(console::the().host.get());
    std::string played;
    console::the().tap = &played;
    const size_t before = host->output.size();
    if (p.whence != kNoSeek) console::tfseek(ovr, p.where, p.whence);
    static char line[200];
    for (int i = 0; i < p.lines; ++i) {
        console::tfgets(line, 100, ovr);
        ansiprintf("%s", line);
    }
    console::the().tap = nullptr;
    return {host->output.size() - before, asUtf8(played).size()};
}

void bytesPerPicture(const fs::path& ovrPath) {
    std::printf("== bytes sent to the terminal per picture, against the played bytes as UTF-8\n");
    std::printf("%-20s %10s %10s %7s\n", "picture", "cat", "sent", "ratio");
    auto row = [](const char* name, Sent s) {
        std::printf("%-20s %10zu %10zu %6.2fx\n", name, s.cat, s.sent,
                    static_cast<double>(s.sent) / static_cast<double>(s.cat));
    };
    Sent total;
    // Each form after its own introduction, on a console of its own (the first showings seek
    // from where the introduction ended); its redisplay after it.
    for (size_t f = 0; f < std::size(kForms); f += 2) {
        console::useHost(std::make_unique<console::ScriptedHost>());
        textmode(64);
        clrscr();
        _setcursortype(0);
        console::TextFile* ovr = console::tfopen(ovrPath.c_str(), "r+");
        if (!ovr) {
            std::perror(ovrPath.c_str());
            std::exit(1);
        }
        const Sent intro = replay(ovr, kIntro);
        if (f == 0) row(kIntro.name, intro);
        for (size_t k = f; k < f + 2; ++k) {
            const Sent s = replay(ovr, kForms[k]);
            row(kForms[k].name, s);
            total.sent += s.sent;
            total.cat += s.cat;
        }
        if (f == 0) total.sent += intro.sent, total.cat += intro.cat;
        console::tfclose(ovr);
    }
    row("all of the above", total);
}

// ---- Children on a pseudo-terminal ----

struct Child {
    pid_t pid = -1;
    int master = -1;
};

// Starts argv on a new 80x50 pty in cwd, as a session with it as its terminal, with extra
// environment variables.
Child spawn(const std::vector<std::string>& argv, const fs::path& cwd,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
    Child c;
    c.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (c.master < 0 || grantpt(c.master) != 0 || unlockpt(c.master) != 0) std::exit(1);
    const std::string slave = ptsname(c.master);
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 50;
    ioctl(c.master, TIOCSWINSZ, &ws);
    c.pid = fork();
    if (c.pid == 0) {
        setsid();
        const int s = open(slave.c_str(), O_RDWR);
        ioctl(s, TIOCSCTTY, 0);
        dup2(s, 0);
        dup2(s, 1);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return c;
}

struct Finished {
    rusage usage{};
    double wallMs = 0;
    size_t bytes = 0;  // read from the master
    int status = 0;
};

// Reads everything the child sends until it ends; onOutput sees what came so far after each
// read. The reader's own time is not the child's.
Finished finish(Child c, const std::function<void(const std::string&)>& onOutput = {}) {
    const auto t0 = std::chrono::steady_clock::now();
    Finished f;
    std::string seen;
    char buf[65536];
    bool ended = false;
    for (;;) {
        pollfd p{c.master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            const ssize_t n = read(c.master, buf, sizeof buf);
            if (n > 0) {
                f.bytes += static_cast<size_t>(n);
                if (onOutput) {
                    seen.append(buf, static_cast<size_t>(n));
                    onOutput(seen);
                }
                continue;
            }
            if (ended) break;  // EIO: the child's side is closed and drained
        }
        if (!ended && wait4(c.pid, &f.status, WNOHANG, &f.usage) == c.pid) {
            ended = true;
            f.wallMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            continue;  // take what is left
        }
        if (ended) break;
    }
    close(c.master);
    return f;
}

double cpuMs(const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

fs::path freshFolder(const fs::path& ovr, const char* name) {
    fs::path d = fs::temp_directory_path() / (std::string("ulvo-bench-") + name);
    fs::remove_all(d);
    fs::create_directories(d);
    fs::copy_file(ovr, d / "ulvo_app.ovr");
    return d;
}

void cpuAgainstCat(const fs::path& ovr) {
    std::printf("\n== CPU time of a whole artist application, pace off, on a pty, against cat\n");
    const fs::path dir = freshFolder(ovr, "cpu");
    std::ofstream(dir / "keys.in", std::ios::binary) << applicationKeys(true);
    std::vector<double> app, cat;
    size_t appBytes = 0, catBytes = 0;
    for (int i = 0; i < kRuns; ++i) {
        Finished f = finish(spawn({BENCH_UNPACED_PATH}, dir,
                                  {{"ULVO_KEYS", "keys.in"}, {"ULVO_PLAYED", "played.out"}}));
        if (!WIFEXITED(f.status) || WEXITSTATUS(f.status) != 0) {
            std::fprintf(stderr, "the unpaced program ended with %d\n", f.status);
            std::exit(1);
        }
        app.push_back(cpuMs(f.usage));
        appBytes = f.bytes;
    }
    std::ofstream(dir / "played.utf8", std::ios::binary) << asUtf8(slurp(dir / "played.out"));
    for (int i = 0; i < kRuns; ++i) {
        Finished f = finish(spawn({"cat", "played.utf8"}, dir));
        cat.push_back(cpuMs(f.usage));
        catBytes = f.bytes;
    }
    std::printf("%-34s %9s %12s\n", "", "CPU (ms)", "pty bytes");
    std::printf("%-34s %9.2f %12zu\n", "program (banner to closing screen)", median(app), appBytes);
    std::printf("%-34s %9.2f %12zu\n", "cat of the played bytes as UTF-8", median(cat), catBytes);
    std::printf("ratio %.2fx (medians of %d runs)\n", median(app) / median(cat), kRuns);
}

// Resident memory of a running process by what is mapped: the Rss of /proc/<pid>/smaps summed
// per file (anonymous mappings by their kind).
void memoryMap(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> rss;
    std::string l, name;
    long total = 0;
    while (std::getline(in, l)) {
        if (l.empty()) continue;
        if (std::isxdigit(static_cast<unsigned char>(l[0])) && l.find('-') < 16 &&
            l.find(':') > 16) {
            std::istringstream h(l);
            std::string range, perms, off, dev, inode;
            h >> range >> perms >> off >> dev >> inode;
            std::getline(h >> std::ws, name);
            if (name.empty()) name = "[anonymous]";
            name = fs::path(name).filename().string();
        } else if (l.rfind("Rss:", 0) == 0) {
            const long kb = std::atol(l.c_str() + 4);
            rss[name] += kb;
            total += kb;
        }
    }
    std::vector<std::pair<long, std::string>> by;
    for (const auto& [n, kb] : rss)
        if (kb > 0) by.emplace_back(kb, n);
    std::sort(by.rbegin(), by.rend());
    std::printf("resident at the confirmation question: %ld KiB\n", total);
    for (const auto& [kb, n] : by)
        std::printf("  %6ld KiB  %s\n", kb, n.c_str());
}

void peakMemory(const fs::path& ovr) {
    std::printf("\n== peak resident memory of the real program on a pty (whole application)\n");
    const fs::path dir = freshFolder(ovr, "rss");
    const std::string keys = applicationKeys(false);
    Child c = spawn({ULVO_APP_PATH}, dir);
    bool typed = false, looked = false;
    Finished f = finish(c, [&](const std::string& seen) {
        if (!typed) {  // the first output: the terminal is in raw mode; type everything ahead
            typed = true;
            if (write(c.master, keys.data(), keys.size()) < 0) std::exit(1);
        }
        if (!looked && seen.find("info correc") != std::string::npos) {
            looked = true;
            usleep(100000);
            memoryMap(c.pid);
            if (write(c.master, "y", 1) != 1) std::exit(1);
        }
    });
    std::printf("exit status %d after %.1f s; peak resident (ru_maxrss): %ld KiB (target < 4096)\n",
                WIFEXITED(f.status) ? WEXITSTATUS(f.status) : -1, f.wallMs / 1000,
                f.usage.ru_maxrss);
    std::printf("the paced program sent the pty %zu bytes for the same application\n", f.bytes);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path ovr =
        argc > 1 ? fs::path(argv[1]) : fs::path(ULVO_SOURCE_DIR) / "screens" / "ulvo_app.ovr";
    bytesPerPicture(ovr);
    cpuAgainstCat(ovr);
    peakMemory(ovr);
    return 0;
}
