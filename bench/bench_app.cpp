// Whole-program figures, each beside its reference in one run: the bytes sent to the terminal per
// picture in every output profile against the played bytes as `cat` sends them (UTF-8, or raw
// CP437 for the cp437 profile), with and without the screen file's padding; the CPU time of the
// shipped, paced program on a pty against a bare writer of the same bytes at the same pace; of an
// unpaced build against `cat`; and the shipped program's peak resident memory. Run by hand; never a
// test. It only reads the screen file it is given.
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
#include <cstdint>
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

#include "answers.h"
#include "child.h"
#include "conio.h"
#include "machine.h"
#include "options.h"
#include "ovrtable.h"
#include "played.h"
#include "proc.h"
#include "textfile.h"

namespace {

// The console's set-up for drawing in profile p (what the program's --output gives it).
console::Setup drawingIn(terminal::Profile p) {
    console::Setup s;
    s.profile = p;
    return s;
}

namespace fs = std::filesystem;

constexpr int kRuns = 7;         // runs of each side of the unpaced comparison; medians reported
constexpr int kPacedRuns = 7;    // ... of the paced one (some 12 s a pair)
constexpr int kPollMs = 1;       // how often the driver looks at the child while it runs
constexpr int kStallMs = 60000;  // a child that shows nothing and takes no key this long is stuck
constexpr int kReadLimit = 100;  // the program's line reads of the screen file (tfgets limit)

// The keys of a whole artist's application (the fixtures' answers): the menu's key and the one
// after it, the form, the confirmation.
std::string applicationKeys() {
    return answers::application('a');
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- Bytes per picture: the program's playbacks on a console without a terminal ----

// One playback of the program's screen table (tools/ovrtable.h): a first showing seeks from where
// the introduction ended (the artist's by nothing, which is no seek), a redisplay to its place.
struct Playback {
    std::string name;
    int whence;
    long where;
    long lines;
};

std::vector<Playback> formPlaybacks(const ovr::SlotPlace& p) {
    std::vector<Playback> v;
    for (const ovr::Showing& s : p.showings) {
        const bool first = s.relative;
        v.push_back({std::string(p.name) + (first ? " form" : " form again"),
                     first ? SEEK_CUR : SEEK_SET, first ? s.from - ovr::kIntroEnd : s.from,
                     s.reads});
    }
    return v;
}

struct Sent {
    size_t sent = 0;    // bytes the console sent the terminal
    size_t played = 0;  // bytes standard output played (CP437, CR LF)
    size_t art = 0;     // ... of them not padding
    size_t cat = 0;     // what `cat` sends for the played bytes in the profile's encoding
    size_t catArt = 0;  // ... without the padding lines
    Sent& operator+=(const Sent& o) {
        sent += o.sent, played += o.played, art += o.art, cat += o.cat, catArt += o.catArt;
        return *this;
    }
};

// What `cat` would send a terminal of the profile for played bytes: the raw CP437 bytes to a BBS
// client (cp437), else the bytes as UTF-8.
size_t catBytes(const std::string& played, terminal::Profile profile) {
    return profile == terminal::Profile::Cp437 ? played.size() : bench::asUtf8(played).size();
}

// Replays a picture as the program does (line reads of limit 100, each written through standard
// output, so the terminal is brought up to date after every line), and counts.
Sent replay(pc::TextFile* ovr, const Playback& p) {
    auto* host = static_cast<terminal::ScriptedHost*>(console::current().host.get());
    const terminal::Profile profile = console::current().renderer.profile();
    std::string played;
    console::current().tap = &played;
    const size_t before = host->output.size();
    if (p.where != 0 || p.whence == SEEK_SET) pc::tfseek(ovr, p.where, p.whence);
    static char line[kReadLimit + 1];
    for (long i = 0; i < p.lines; ++i) {
        pc::tfgets(line, kReadLimit, ovr);
        ansiprintf("%s", line);
    }
    console::current().tap = nullptr;
    const std::string art = bench::withoutPadding(played);
    return {host->output.size() - before, played.size(), art.size(), catBytes(played, profile),
            catBytes(art, profile)};
}

using PictureBytes = std::vector<std::pair<std::string, Sent>>;

// Every picture of the screen table replayed in one output profile (the console's renderer takes
// the profile of the settings when it is made): the table of its bytes, and the counts.
PictureBytes bytesPerPicture(const fs::path& ovrPath, terminal::Profile profile) {
    const bool raw = profile == terminal::Profile::Cp437;
    std::printf(
        "== bytes sent to the terminal per picture, profile %s (console on a scripted host)\n",
        terminal::profileName(profile));
    std::printf("   against what `cat` sends for the played bytes %s, with the\n",
                raw ? "raw (CP437, as a BBS client takes them)" : "as UTF-8");
    std::printf("   screen file's padding lines (ESC[A and ESC[7h/l no-ops that draw nothing)\n");
    std::printf("   and without them\n");
    std::printf("%-20s %8s %8s %8s %8s %7s %8s %8s\n", "picture", "played", "art", "cat", "cat-art",
                "sent", "/cat", "/cat-art");
    auto row = [](const std::string& name, const Sent& s) {
        std::printf("%-20s %8zu %8zu %8zu %8zu %7zu %7.2fx %7.2fx\n", name.c_str(), s.played, s.art,
                    s.cat, s.catArt, s.sent,
                    static_cast<double>(s.sent) / static_cast<double>(s.cat),
                    static_cast<double>(s.sent) / static_cast<double>(s.catArt));
    };
    console::configure(drawingIn(profile));
    PictureBytes counts;
    const ovr::SlotPlace& intro = ovr::place(ovr::Slot::Intro);
    const Playback introPlay{"introduction", SEEK_SET, 0, intro.showings[0].reads};
    Sent total;
    // Each form after its own introduction, on a console of its own (its first showing seeks from
    // where the introduction ended); its redisplay after it.
    for (const ovr::SlotPlace& p : ovr::slotTable()) {
        if (p.slot == ovr::Slot::Intro) continue;
        console::useHost(std::make_unique<terminal::ScriptedHost>());
        textmode(64);
        clrscr();
        _setcursortype(0);
        pc::TextFile* ovr = pc::tfopen(ovrPath.c_str(), "r");
        if (!ovr) {
            std::perror(ovrPath.c_str());
            std::exit(1);
        }
        const Sent introSent = replay(ovr, introPlay);
        if (p.slot == ovr::Slot::Artist) {
            row(introPlay.name, introSent);
            counts.emplace_back(introPlay.name, introSent);
            total += introSent;
        }
        for (const Playback& f : formPlaybacks(p)) {
            const Sent s = replay(ovr, f);
            row(f.name, s);
            counts.emplace_back(f.name, s);
            total += s;
        }
        pc::tfclose(ovr);
    }
    row("all of the above", total);
    counts.emplace_back("all of the above", total);
    console::configure(drawingIn(terminal::Profile::Truecolor));
    return counts;
}

// The profiles side by side: each picture's bytes sent and their ratio to `cat` of the art (the
// played bytes without padding) in the profile's own encoding.
void bytesPerProfile(const fs::path& ovrPath) {
    std::vector<PictureBytes> all;
    for (terminal::Profile p : terminal::kProfiles) {
        all.push_back(bytesPerPicture(ovrPath, p));
        std::printf("\n");
    }
    std::printf(
        "== every profile: bytes sent per picture, and sent / `cat` of the art (UTF-8 art\n");
    std::printf("   for truecolor, 256 and 16; the raw CP437 art for cp437)\n");
    std::printf("%-20s", "picture");
    for (terminal::Profile p : terminal::kProfiles)
        std::printf(" %15s", terminal::profileName(p));
    std::printf("\n");
    for (size_t i = 0; i < all[0].size(); ++i) {
        std::printf("%-20s", all[0][i].first.c_str());
        for (const PictureBytes& b : all) {
            const Sent& s = b[i].second;
            std::printf(" %7zu %6.2fx", s.sent,
                        static_cast<double>(s.sent) / static_cast<double>(s.catArt));
        }
        std::printf("\n");
    }
}

// ---- Children on a pseudo-terminal ----

struct Child {
    pid_t pid = -1;
    int master = -1;
};

// The terminal every child is told it runs on: a UTF-8 xterm with 24-bit colour, so that the
// program draws in the truecolor profile whatever the environment of the benchmark's own run.
const std::pair<const char*, const char*> kTerminalEnv[] = {{"TERM", "xterm-256color"},
                                                            {"COLORTERM", "truecolor"}};
constexpr const char* kProfileVariable = "ULVO_OUTPUT";  // would override them: never passed on

// Starts argv on a new 80x50 pty (or 80 x rows) in cwd, as a session with it as its terminal, with
// extra environment variables. A program that does not set the terminal up itself gets it raw, as
// the program sets it (no output processing, no echo), so both sides of a comparison write alike.
Child spawn(const std::vector<std::string>& argv, const fs::path& cwd, bool raw,
            const std::vector<std::pair<std::string, std::string>>& env = {}, int rows = 50) {
    Child c;
    c.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (c.master < 0 || grantpt(c.master) != 0 || unlockpt(c.master) != 0) std::exit(1);
    const std::string slave = ptsname(c.master);
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(c.master, TIOCSWINSZ, &ws);
    child::Options o;
    o.argv = argv;
    o.cwd = cwd.string();
    o.terminal = slave;
    o.rawTerminal = raw;
    o.unset = {kProfileVariable};
    for (const auto& [k, v] : kTerminalEnv)
        o.set.push_back(std::string(k) + "=" + v);
    for (const auto& [k, v] : env)
        o.set.push_back(k + "=" + v);
    c.pid = child::start(o);
    return c;
}

// Types keys into a child's terminal one at a time, each once the child has read the one before
// and waits for another: what a quick typist does, and what any bound on the type-ahead allows.
struct Typist {
    explicit Typist(std::string k) : keys(std::move(k)) {}
    std::string keys;
    std::function<void()> beforeLast;  // runs while the child waits for the last key
    size_t next = 0;
    bool unread = false;  // the last key typed has not been read yet
    unsigned long long rcharBefore = 0;

    // True when it typed or saw the child take a key.
    bool tick(const Child& c) {
        if (next >= keys.size()) return false;
        if (unread) {
            if (bench::procField(c.pid, "io", "rchar:") <= rcharBefore) return false;
            unread = false;
            return true;
        }
        if (!bench::waitingForKey(c.pid)) return false;
        if (next + 1 == keys.size() && beforeLast) beforeLast();
        rcharBefore = bench::procField(c.pid, "io", "rchar:");
        if (write(c.master, &keys[next], 1) != 1) std::exit(1);
        ++next;
        unread = true;
        return true;
    }
};

struct Finished {
    rusage usage{};
    double wallMs = 0;
    size_t bytes = 0;  // read from the master
    int status = 0;
};

// Reads everything the child sends until it ends, typing the typist's keys as it asks for them.
// The reader's own time is not the child's.
Finished finish(Child c, Typist* typist = nullptr) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    auto lastSign = t0;
    Finished f;
    char buf[65536];
    bool ended = false;
    for (;;) {
        pollfd p{c.master, POLLIN, 0};
        if (poll(&p, 1, kPollMs) > 0) {
            const ssize_t n = read(c.master, buf, sizeof buf);
            if (n > 0) {
                f.bytes += static_cast<size_t>(n);
                lastSign = clock::now();
                continue;
            }
            if (ended) break;  // EIO: the child's side is closed and drained
        }
        if (!ended && wait4(c.pid, &f.status, WNOHANG, &f.usage) == c.pid) {
            ended = true;
            f.wallMs = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
            continue;  // take what is left
        }
        if (ended) break;
        if (typist && typist->tick(c)) lastSign = clock::now();
        if (clock::now() - lastSign > std::chrono::milliseconds(kStallMs)) {
            std::fprintf(stderr, "the child shows nothing and takes no key (%zu of %zu typed)\n",
                         typist ? typist->next : 0, typist ? typist->keys.size() : 0);
            kill(c.pid, SIGKILL);
            std::exit(1);
        }
    }
    close(c.master);
    return f;
}

double cpuMs(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void mustSucceed(const Finished& f, const char* who) {
    if (!WIFEXITED(f.status) || WEXITSTATUS(f.status) != 0) {
        std::fprintf(stderr, "%s ended with wait status %d\n", who, f.status);
        std::exit(1);
    }
}

// The folder of this run's children: a folder of its own under the system's temporary folder,
// removed at the end.
fs::path workFolder() {
    static const fs::path d =
        fs::temp_directory_path() / ("ulvo-bench-" + std::to_string(getpid()));
    return d;
}

fs::path freshFolder(const fs::path& ovr, const char* name) {
    const fs::path d = workFolder() / name;
    fs::create_directories(d);
    fs::copy_file(ovr, d / "ulvo_app.ovr", fs::copy_options::overwrite_existing);
    return d;
}

// One side of a comparison: its runs' CPU and wall times, bytes on the pty, peak memory.
struct Side {
    explicit Side(const char* l) : label(l) {}
    const char* label;
    std::vector<double> cpu, wall;
    size_t bytes = 0;
    long maxrssKiB = 0;
    void add(const Finished& f) {
        cpu.push_back(cpuMs(f.usage));
        wall.push_back(f.wallMs);
        bytes = f.bytes;
        maxrssKiB = std::max(maxrssKiB, f.usage.ru_maxrss);
    }
};

void table(const Side& a, const Side& b, int runs) {
    std::printf("%-44s %9s %15s %9s %10s\n", "", "CPU (ms)", "CPU min-max", "wall (s)",
                "pty bytes");
    for (const Side* s : {&a, &b}) {
        const auto [lo, hi] = std::minmax_element(s->cpu.begin(), s->cpu.end());
        std::printf("%-44s %9.2f %7.2f-%-7.2f %9.2f %10zu\n", s->label, median(s->cpu), *lo, *hi,
                    median(s->wall) / 1e3, s->bytes);
    }
    std::printf("CPU ratio %.2fx (medians of %d runs each, the two sides alternating)\n",
                median(a.cpu) / median(b.cpu), runs);
}

// The unpaced build against `cat` of its played bytes; also records the played bytes (the same
// for the paced program: the same program with the same keys) into dir/played.out.
void unpacedAgainstCat(const fs::path& dir) {
    std::printf(
        "\n== CPU time of a whole artist application on a pty (banner to closing screen):\n");
    std::printf("   the unpaced build against `cat` of its played bytes as UTF-8\n");
    std::ofstream(dir / "keys.in", std::ios::binary) << applicationKeys();
    const std::vector<std::pair<std::string, std::string>> env = {{"ULVO_KEYS", "keys.in"},
                                                                  {"ULVO_PLAYED", "played.out"}};
    // A first run, not counted, gives the played bytes `cat` is handed.
    mustSucceed(finish(spawn({BENCH_UNPACED_PATH}, dir, true, env)), "the unpaced program");
    std::ofstream(dir / "played.utf8", std::ios::binary)
        << bench::asUtf8(slurp(dir / "played.out"));
    Side app("unpaced build (bench_app_unpaced), pace off");
    Side cat("`cat` of the played bytes as UTF-8");
    for (int i = 0; i < kRuns; ++i) {
        Finished f = finish(spawn({BENCH_UNPACED_PATH}, dir, true, env));
        mustSucceed(f, "the unpaced program");
        app.add(f);
        f = finish(spawn({"cat", "played.utf8"}, dir, true));
        mustSucceed(f, "cat");
        cat.add(f);
    }
    table(app, cat, kRuns);
}

// The bytes of a whole artist application (the unpaced build, the same keys) on an 80x25 pty
// against the same on 80x50, in every output profile: what a BBS client's default window costs.
void sessionBytesPerWindow(const fs::path& dir) {
    std::printf("\n== bytes of a whole artist application on a pty, 80x25 against 80x50\n");
    std::printf("   (the unpaced build, banner to closing screen, the same keys)\n");
    std::printf("%-10s %10s %10s %8s\n", "profile", "80x50", "80x25", "ratio");
    std::ofstream(dir / "keys.in", std::ios::binary) << applicationKeys();
    for (terminal::Profile p : terminal::kProfiles) {
        const std::vector<std::pair<std::string, std::string>> env = {
            {"ULVO_KEYS", "keys.in"}, {"ULVO_OUTPUT", terminal::profileName(p)}};
        size_t bytes[2] = {};
        const int rows[2] = {50, 25};
        for (int i = 0; i < 2; ++i) {
            fs::remove(dir / "ulvo_app.asc");
            const Finished f = finish(spawn({BENCH_UNPACED_PATH}, dir, true, env, rows[i]));
            mustSucceed(f, "the unpaced program");
            bytes[i] = f.bytes;
        }
        std::printf("%-10s %10zu %10zu %7.2fx\n", terminal::profileName(p), bytes[0], bytes[1],
                    static_cast<double>(bytes[1]) / static_cast<double>(bytes[0]));
    }
}

// Resident memory of a running process by what is mapped: the Rss of /proc/<pid>/smaps summed
// per file (anonymous mappings by their kind).
std::string memoryMap(pid_t pid) {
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
    std::string s = "resident at the confirmation question: " + std::to_string(total) + " KiB\n";
    for (const auto& [kb, n] : by) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "  %6ld KiB  %s\n", kb, n.c_str());
        s += buf;
    }
    return s;
}

// The shipped program, paced, against a bare writer of the same played bytes at the same pace.
void pacedAgainstWriter(const fs::path& ovr, const fs::path& played) {
    std::printf(
        "\n== CPU time of a whole artist application on a pty (banner to closing screen):\n");
    std::printf("   the shipped program (paced, keys typed as it asks for them) against a bare\n");
    std::printf("   writer of its played bytes as UTF-8 at the same pace (%u bytes a second)\n",
                console::kPaceBytesPerSecond);
    std::printf("   on a terminal with TERM=%s COLORTERM=%s\n", kTerminalEnv[0].second,
                kTerminalEnv[1].second);
    const fs::path dir = freshFolder(ovr, "paced");
    fs::copy_file(played, dir / "played.out");
    Side app("the program (ulvo_app), paced");
    Side bare("bare writer, same bytes, same pace");
    std::string memory;
    long hwmKiB = 0;  // VmHWM of the program while it waits for its last key
    for (int i = 0; i < kPacedRuns; ++i) {
        fs::remove(dir / "ulvo_app.asc");
        Child c = spawn({ULVO_APP_PATH}, dir, false);
        Typist t(applicationKeys());
        t.beforeLast = [&] {
            hwmKiB =
                std::max(hwmKiB, static_cast<long>(bench::procField(c.pid, "status", "VmHWM:")));
            if (i == 0) memory = memoryMap(c.pid);
        };
        Finished f = finish(c, &t);
        mustSucceed(f, "the program");
        if (!fs::exists(dir / "ulvo_app.asc")) {
            std::fprintf(stderr, "the program wrote no application file\n");
            std::exit(1);
        }
        app.add(f);
        f = finish(spawn({BENCH_WRITER_PATH, "played.out"}, dir, true));
        mustSucceed(f, "the bare writer");
        bare.add(f);
    }
    table(app, bare, kPacedRuns);
    std::printf("the program's wall time includes its 3 s banner and the %zu keys typed\n",
                applicationKeys().size());
    std::printf("\n== peak resident memory of the shipped program (the paced runs above)\n");
    std::printf(
        "peak resident at the last key (VmHWM, largest of %d runs): %ld KiB (target < 4096)\n",
        kPacedRuns, hwmKiB);
    std::printf(
        "ru_maxrss, largest of %d runs: %ld KiB (it also takes in the pages the fork copied\n"
        "  from this benchmark before the program ran: %llu KiB anonymous now)\n",
        kPacedRuns, app.maxrssKiB, bench::procField(getpid(), "status", "RssAnon:"));
    std::printf("%s", memory.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // --windows: only the bytes of a session per window size.
    const bool windowsOnly = argc > 1 && std::string(argv[1]) == "--windows";
    if (windowsOnly) --argc, ++argv;
    const fs::path ovr = fs::absolute(
        argc > 1 ? fs::path(argv[1]) : fs::path(ULVO_SOURCE_DIR) / "screens" / "ulvo_app.ovr");
    if (!fs::is_regular_file(ovr)) {
        std::fprintf(stderr, "bench_app: %s is not a screen file\n", ovr.c_str());
        return 1;
    }
    bench::printMachine();
    if (windowsOnly) {
        sessionBytesPerWindow(freshFolder(ovr, "windows"));
        fs::remove_all(workFolder());
        return 0;
    }
    bytesPerProfile(ovr);
    const fs::path dir = freshFolder(ovr, "unpaced");
    unpacedAgainstCat(dir);
    sessionBytesPerWindow(freshFolder(ovr, "windows"));
    pacedAgainstWriter(ovr, dir / "played.out");
    fs::remove_all(workFolder());
    return 0;
}
