// Many sessions of the shipped, paced program at once, each on a pty of its own with one reader
// draining every pty: each session's time from its start to the menu against a session alone, the
// CPU time and memory of each, the reader's own cost, and what limits the count. Run by hand; never
// a test. It only reads the screen file, and ends every process it started.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "conio.h"
#include "machine.h"
#include "options.h"
#include "ovrtable.h"
#include "proc.h"
#include "textfile.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kAloneRuns = 5;         // sessions run one at a time for the reference
constexpr int kWatchMs = 1;           // how often every session's state is looked at
constexpr int kStallMs = 60000;       // a session that makes no step this long is stuck
constexpr int kDrainMs = 10000;       // how long the reader may take to drain the ended sessions
constexpr int kReaderWaitMs = 20;     // the reader's epoll wait, to notice the end of a batch
constexpr int kReaderEvents = 128;    // events taken by one epoll wait
constexpr size_t kReadBuf = 65536;    // one read of a pty
constexpr double kSlack = 1.10;       // an introduction may take 10% more than alone
constexpr uint64_t kBannerMs = 3000;  // the program's banner: delay(3000) before the screen file
constexpr int kPtyCols = 80;
constexpr int kPtyRows = 50;
const int kDefaultCounts[] = {1, 10, 100};

// The keys of a session: the artist's key at the menu, any key but 'q' to go on to the form, and
// Ctrl-C at the form's first answer, which ends the program there.
constexpr char kRoleKey = 'a';
constexpr char kOnKey = '\r';
constexpr char kEndKey = '\x03';

// The terminal every session is told it runs on (as bench_app's): a UTF-8 xterm with 24-bit
// colour; the profile variable would override it and is never passed on.
const char* const kTerminalEnv[] = {"TERM=xterm-256color", "COLORTERM=truecolor"};
const char* const kDroppedEnv[] = {"TERM=", "COLORTERM=", "ULVO_OUTPUT="};

struct Config {
    fs::path ovr;          // the screen file played
    fs::path dir;          // the sessions' current folder, holding a copy of it
    std::string output;    // --output PROFILE passed to the program (empty: none)
    int cpus = 0;          // --cpus N: sessions and reader on N processors, the watcher elsewhere
    cpu_set_t sessionSet;  // ... those N
    int aloneRuns = kAloneRuns;
    bool each = false;  // --each: a line for every session
    std::vector<int> counts;
};

// ---- Figures ----

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double worst(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double threadCpuMs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double rusageMs(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

std::string readText(const char* path) {
    std::ifstream in(path);
    std::string l;
    std::getline(in, l);
    return l;
}

// ---- Memory of a session, by what is mapped ----

// Resident and proportional set, in KiB, of a class of mappings.
struct Part {
    long rss = 0, pss = 0, shared = 0;
};

struct Memory {
    long hwm = 0, pte = 0;         // /proc/PID/status: VmHWM, VmPTE
    Part all, libs, program, own;  // smaps: every mapping; shared objects; the program's file;
                                   // the rest (heap, stack, anonymous, vdso)
};

// Reads /proc/PID/status and smaps of a running session. A mapping of a file whose name holds
// ".so" is a shared library (the dynamic loader is one); the program's own file is its binary.
Memory memoryOf(pid_t pid, const std::string& programName) {
    Memory m;
    bench::ProcFile status(pid, "status");
    const std::string_view st = status.text();
    m.hwm = static_cast<long>(bench::fieldOf(st, "VmHWM:"));
    m.pte = static_cast<long>(bench::fieldOf(st, "VmPTE:"));
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    Part* part = &m.own;
    for (std::string l; std::getline(in, l);) {
        if (l.empty()) continue;
        if (std::isxdigit(static_cast<unsigned char>(l[0])) && l.find('-') < 17 &&
            l.find(':') > 17) {
            std::istringstream h(l);
            std::string range, perms, off, dev, inode, name;
            h >> range >> perms >> off >> dev >> inode;
            std::getline(h >> std::ws, name);
            const std::string file = fs::path(name).filename().string();
            part = file.find(".so") != std::string::npos ? &m.libs
                   : file == programName                 ? &m.program
                                                         : &m.own;
            continue;
        }
        const long kb = std::atol(l.c_str() + l.find(':') + 1);
        if (l.rfind("Rss:", 0) == 0) {
            part->rss += kb, m.all.rss += kb;
        } else if (l.rfind("Pss:", 0) == 0) {
            part->pss += kb, m.all.pss += kb;
        } else if (l.rfind("Shared_Clean:", 0) == 0 || l.rfind("Shared_Dirty:", 0) == 0) {
            part->shared += kb, m.all.shared += kb;
        }
    }
    return m;
}

// ---- Sessions ----

enum class Phase {
    ToMenu,     // banner and introduction: waits for the program to wait for a key
    RoleTyped,  // the role's key typed, not yet read
    ToChoice,   // waits for the "so you want ..." question to wait for its key
    OnTyped,    // the key after it typed, not yet read
    ToForm,     // the form is drawn: waits for the first answer's wait
    AtForm,     // waits at the form's first answer
    Ending,     // Ctrl-C typed
};

struct Session {
    pid_t pid = -1;
    int master = -1;
    bench::ProcFile syscall, io, schedstat;
    Phase phase = Phase::ToMenu;
    Clock::time_point start, menu, onTyped, form, lastStep;
    unsigned long long rcharBefore = 0;
    double cpuMenuMs = 0;       // on a processor until the menu (schedstat)
    double runDelayMenuMs = 0;  // runnable but waiting for a processor until the menu
    double cpuMs = 0;           // user + system of the whole session (wait4)
    long maxrssKiB = 0;         // ru_maxrss
    long forkedKiB = 0;         // the benchmark's anonymous pages when it forked the session
    int status = 0;
    Memory mem;
};

// What the reader shares with the watcher: bytes read per session, sessions drained.
struct Reading {
    explicit Reading(int n) : bytes(static_cast<size_t>(n)) {}
    std::vector<std::atomic<size_t>> bytes;
    std::atomic<int> drained{0};
    std::atomic<bool> quit{false};
    int epoll = -1;
    double cpuMs = 0;  // the reader's own, written when it ends
};

// The reader: one thread, one epoll loop over every session's pty; counts what it drains and
// stops watching a pty when its side is closed (EIO: the session ended, everything read).
void readAll(Reading* r) {
    std::vector<char> buf(kReadBuf);
    epoll_event ev[kReaderEvents];
    while (!r->quit.load()) {
        const int n = epoll_wait(r->epoll, ev, kReaderEvents, kReaderWaitMs);
        for (int i = 0; i < n; ++i) {
            const int fd = static_cast<int>(ev[i].data.u64 & 0xffffffffu);
            const size_t at = static_cast<size_t>(ev[i].data.u64 >> 32);
            const ssize_t got = read(fd, buf.data(), buf.size());
            if (got > 0) {
                r->bytes[at] += static_cast<size_t>(got);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                epoll_ctl(r->epoll, EPOLL_CTL_DEL, fd, nullptr);
                ++r->drained;
            }
        }
    }
    r->cpuMs = threadCpuMs(CLOCK_THREAD_CPUTIME_ID);
}

// The program's command line and environment, made before any fork: a child of a process with
// threads calls only what is safe there (no allocation) until it runs the program.
struct Launch {
    child::Options options;  // every session's, but its terminal

    explicit Launch(const Config& c) {
        options.argv = {ULVO_APP_PATH};
        if (!c.output.empty()) options.argv.insert(options.argv.end(), {"--output", c.output});
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            bool dropped = false;
            for (const char* d : kDroppedEnv)
                dropped = dropped || std::strncmp(*e, d, std::strlen(d)) == 0;
            if (!dropped) env.emplace_back(*e);
        }
        env.insert(env.end(), std::begin(kTerminalEnv), std::end(kTerminalEnv));
        options.environment = env;
        options.cwd = c.dir.string();
        if (c.cpus > 0) options.cpus = &c.sessionSet;
    }
};

// What a failed run leaves to clear away: the sessions not yet ended, the sessions' folder.
std::vector<pid_t> g_running;
fs::path g_folder;

[[noreturn]] void giveUp() {
    for (pid_t p : g_running)
        kill(p, SIGKILL);
    for (pid_t p : g_running)
        waitpid(p, nullptr, 0);
    if (!g_folder.empty()) fs::remove_all(g_folder);
    std::exit(1);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_sessions: %s: %s\n", what, std::strerror(errno));
    giveUp();
}

// Starts the program on a new 80x50 pty, as a session with it as its terminal. The pty's other
// side stays open from before the reader watches it until the program ends, so the reader sees
// the end (EIO) only when the program is gone.
void spawn(Session& s, const Launch& l, Reading& r, size_t index) {
    s.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0) fail("a new pty");
    char name[64];
    if (ptsname_r(s.master, name, sizeof name) != 0) fail("ptsname");
    winsize ws{};
    ws.ws_col = kPtyCols;
    ws.ws_row = kPtyRows;
    ioctl(s.master, TIOCSWINSZ, &ws);
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail(name);
    static bench::ProcFile self(getpid(), "status");
    s.forkedKiB = static_cast<long>(bench::fieldOf(self.text(), "RssAnon:"));
    s.start = s.lastStep = Clock::now();
    child::Options o = l.options;
    o.terminal = name;  // its standard error too
    o.err = child::Stream::terminal();
    s.pid = child::start(o);
    if (s.pid < 0) fail("fork");
    g_running.push_back(s.pid);
    close(slave);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = (static_cast<uint64_t>(index) << 32) | static_cast<uint32_t>(s.master);
    if (epoll_ctl(r.epoll, EPOLL_CTL_ADD, s.master, &ev) != 0) fail("epoll_ctl");
    s.syscall = bench::ProcFile(s.pid, "syscall");
    s.io = bench::ProcFile(s.pid, "io");
    s.schedstat = bench::ProcFile(s.pid, "schedstat");
}

void type(Session& s, char key, Phase next) {
    s.rcharBefore = bench::fieldOf(s.io.text(), "rchar:");
    if (write(s.master, &key, 1) != 1) fail("typing a key");
    s.phase = next;
    s.lastStep = Clock::now();
}

// One look at a session: its next step when it has come to it. True when it is at the form.
bool step(Session& s) {
    auto waits = [&] { return bench::waitsWithoutLimit(s.syscall.text()); };
    auto took = [&] { return bench::fieldOf(s.io.text(), "rchar:") > s.rcharBefore; };
    switch (s.phase) {
        case Phase::ToMenu:
            if (!waits()) break;
            s.menu = Clock::now();
            {
                // schedstat: time on a processor, time runnable on a queue (ns), timeslices
                const std::string t(s.schedstat.text());
                char* at = nullptr;
                s.cpuMenuMs = static_cast<double>(std::strtoull(t.c_str(), &at, 10)) / 1e6;
                s.runDelayMenuMs = static_cast<double>(std::strtoull(at, nullptr, 10)) / 1e6;
            }
            type(s, kRoleKey, Phase::RoleTyped);
            break;
        case Phase::RoleTyped:
            if (took()) s.phase = Phase::ToChoice, s.lastStep = Clock::now();
            break;
        case Phase::ToChoice:
            if (waits()) {
                type(s, kOnKey, Phase::OnTyped);
                s.onTyped = s.lastStep;
            }
            break;
        case Phase::OnTyped:
            if (took()) s.phase = Phase::ToForm, s.lastStep = Clock::now();
            break;
        case Phase::ToForm:
            if (waits()) s.form = s.lastStep = Clock::now(), s.phase = Phase::AtForm;
            break;
        case Phase::AtForm:
        case Phase::Ending:
            break;
    }
    return s.phase == Phase::AtForm;
}

struct Batch {
    int n = 0;
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<size_t> bytes;
    double spreadMs = 0;  // from the first start to the last
    double readerCpuMs = 0, watcherCpuMs = 0;
    std::vector<double> menuS, formS, cpuMenuMs, runDelayMs, cpuMs, hwm, maxrss, forked;
    long sumPss = 0;
};

// Starts n sessions together and takes each through the introduction and the form; with all of
// them at the form, reads their memory, then ends them with Ctrl-C.
Batch runBatch(int n, const Config& cfg, const Launch& launch) {
    Batch b;
    b.n = n;
    Reading r(n);
    r.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (r.epoll < 0) fail("epoll_create1");
    std::thread reader(readAll, &r);
    if (cfg.cpus > 0)
        pthread_setaffinity_np(reader.native_handle(), sizeof cfg.sessionSet, &cfg.sessionSet);
    const double watcher0 = threadCpuMs(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < n; ++i) {
        b.sessions.push_back(std::make_unique<Session>());
        spawn(*b.sessions.back(), launch, r, static_cast<size_t>(i));
    }
    b.spreadMs = seconds(b.sessions.front()->start, b.sessions.back()->start) * 1e3;

    for (int atForm = 0; atForm < n;) {
        timespec pause{0, kWatchMs * 1000000L};
        nanosleep(&pause, nullptr);
        atForm = 0;
        const auto now = Clock::now();
        for (auto& s : b.sessions) {
            atForm += step(*s);
            if (s->phase != Phase::AtForm &&
                now - s->lastStep > std::chrono::milliseconds(kStallMs)) {
                std::fprintf(stderr, "bench_sessions: session %d makes no step (phase %d)\n",
                             static_cast<int>(s->pid), static_cast<int>(s->phase));
                giveUp();
            }
        }
    }
    const std::string programName = fs::path(ULVO_APP_PATH).filename().string();
    for (auto& s : b.sessions)
        s->mem = memoryOf(s->pid, programName);
    for (auto& s : b.sessions) {
        if (write(s->master, &kEndKey, 1) != 1) fail("typing Ctrl-C");
        s->phase = Phase::Ending;
    }
    for (auto& s : b.sessions) {
        rusage ru{};
        if (wait4(s->pid, &s->status, 0, &ru) != s->pid) fail("wait4");
        s->cpuMs = rusageMs(ru);
        s->maxrssKiB = ru.ru_maxrss;
        g_running.erase(std::find(g_running.begin(), g_running.end(), s->pid));
        s->pid = -1;
    }
    b.watcherCpuMs = threadCpuMs(CLOCK_THREAD_CPUTIME_ID) - watcher0;
    const auto drainBy = Clock::now() + std::chrono::milliseconds(kDrainMs);
    while (r.drained.load() < n && Clock::now() < drainBy) {
        timespec pause{0, kWatchMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
    if (r.drained.load() < n)
        std::fprintf(stderr, "bench_sessions: %d of %d ptys not drained\n", n - r.drained.load(),
                     n);
    r.quit = true;
    reader.join();
    close(r.epoll);
    b.readerCpuMs = r.cpuMs;
    for (size_t i = 0; i < b.sessions.size(); ++i) {
        Session& s = *b.sessions[i];
        close(s.master);
        s.syscall = bench::ProcFile();
        s.io = bench::ProcFile();
        s.schedstat = bench::ProcFile();
        // Ctrl-C at an answer: the program hands the terminal back and ends by SIGINT.
        if (!WIFSIGNALED(s.status) || WTERMSIG(s.status) != SIGINT)
            std::fprintf(stderr, "bench_sessions: a session ended with wait status %d\n", s.status);
        b.bytes.push_back(r.bytes[i].load());
        b.menuS.push_back(seconds(s.start, s.menu));
        b.formS.push_back(seconds(s.onTyped, s.form));
        b.cpuMenuMs.push_back(s.cpuMenuMs);
        b.runDelayMs.push_back(s.runDelayMenuMs);
        b.cpuMs.push_back(s.cpuMs);
        b.hwm.push_back(static_cast<double>(s.mem.hwm));
        b.maxrss.push_back(static_cast<double>(s.maxrssKiB));
        b.forked.push_back(static_cast<double>(s.forkedKiB));
        b.sumPss += s.mem.all.pss;
    }
    return b;
}

// ---- Reports ----

// The introduction's played bytes: its reads of the screen file as the program makes them, each
// line's LF going out as CR LF.
size_t introBytes(const fs::path& ovr) {
    pc::TextFile* f = pc::tfopen(ovr.c_str(), "r");
    if (!f) fail(ovr.c_str());
    static char line[ovr::kReadLimit + 1];
    size_t bytes = 0;
    for (long i = 0; i < ovr::place(ovr::Slot::Intro).showings[0].reads; ++i) {
        if (pc::tfgets(line, ovr::kReadLimit, f) == nullptr) continue;
        for (const char* c = line; *c; ++c)
            bytes += *c == '\n' ? 2 : 1;
    }
    pc::tfclose(f);
    return bytes;
}

// The median over the sessions of a figure of their memory.
template <typename F>
long medianOf(const std::vector<std::unique_ptr<Session>>& v, F get) {
    std::vector<long> x;
    for (const auto& s : v)
        x.push_back(get(s->mem));
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
}

void printBatch(const Batch& b, double alone, const Config& cfg) {
    const double limit = alone * kSlack;
    const auto [bytesLo, bytesHi] = std::minmax_element(b.bytes.begin(), b.bytes.end());
    size_t bytes = 0;
    for (size_t x : b.bytes)
        bytes += x;
    std::printf("\n== %d session%s at once (started within %.1f ms)\n", b.n, b.n == 1 ? "" : "s",
                b.spreadMs);
    std::printf("start to the menu (s): min %.3f, median %.3f, p90 %.3f, worst %.3f\n",
                *std::min_element(b.menuS.begin(), b.menuS.end()), median(b.menuS),
                quantile(b.menuS, 0.9), worst(b.menuS));
    if (alone > 0)
        std::printf("  worst %.3fx alone (limit %.2fx, %.3f s): %s\n", worst(b.menuS) / alone,
                    kSlack, limit, worst(b.menuS) <= limit ? "within" : "NOT within");
    std::printf("form drawn, key to its first answer (s): median %.3f, worst %.3f\n",
                median(b.formS), worst(b.formS));
    std::printf(
        "CPU to the menu (schedstat, ms): median %.2f, max %.2f = %.2f%% of a core while "
        "it plays\n",
        median(b.cpuMenuMs), worst(b.cpuMenuMs),
        100 * median(b.cpuMenuMs) / (1e3 * median(b.menuS)));
    std::printf("  waited for a processor until the menu (ms): median %.2f, max %.2f\n",
                median(b.runDelayMs), worst(b.runDelayMs));
    std::printf("CPU of the whole session (wait4 user+sys, ms): median %.2f, max %.2f\n",
                median(b.cpuMs), worst(b.cpuMs));
    std::printf("bytes read from each pty: %zu-%zu\n", *bytesLo, *bytesHi);
    std::printf(
        "peak resident (KiB): VmHWM at the form median %.0f, max %.0f; ru_maxrss median %.0f, max "
        "%.0f\n",
        median(b.hwm), worst(b.hwm), median(b.maxrss), worst(b.maxrss));
    std::printf(
        "  (ru_maxrss also takes in the pages the fork copied from the benchmark before the\n"
        "  program ran: its anonymous pages, %.0f-%.0f KiB as it forked the sessions)\n",
        *std::min_element(b.forked.begin(), b.forked.end()), worst(b.forked));
    const auto& v = b.sessions;
    std::printf("at the form, a session's median (KiB):       Rss    Pss  shared private\n");
    auto row = [&](const char* what, Part Memory::*part) {
        std::printf("  %-40s %6ld %6ld %6ld %6ld\n", what,
                    medianOf(v, [&](const Memory& m) { return (m.*part).rss; }),
                    medianOf(v, [&](const Memory& m) { return (m.*part).pss; }),
                    medianOf(v, [&](const Memory& m) { return (m.*part).shared; }),
                    medianOf(v, [&](const Memory& m) { return (m.*part).rss - (m.*part).shared; }));
    };
    row("everything mapped", &Memory::all);
    row("shared libraries (*.so*)", &Memory::libs);
    row("the program's own file", &Memory::program);
    row("heap, stack, anonymous, vdso", &Memory::own);
    std::printf("  page tables (VmPTE) %ld KiB\n",
                medianOf(v, [](const Memory& m) { return m.pte; }));
    std::printf("all %d together: Pss summed %ld KiB = %.0f KiB a session\n", b.n, b.sumPss,
                static_cast<double>(b.sumPss) / b.n);
    std::printf(
        "reader (one epoll thread, every pty): CPU %.2f ms = %.3f ms a session, %.2f ms a "
        "MB; %zu bytes in all\n",
        b.readerCpuMs, b.readerCpuMs / b.n, b.readerCpuMs / (static_cast<double>(bytes) / 1e6),
        bytes);
    std::printf("watcher (looks at /proc every %d ms, types the keys): CPU %.2f ms\n", kWatchMs,
                b.watcherCpuMs);
    if (cfg.each) {
        std::printf("  %7s %8s %8s %9s %9s %7s %7s %7s\n", "session", "menu s", "form s",
                    "CPU menu", "CPU all", "VmHWM", "Pss", "bytes");
        for (size_t i = 0; i < v.size(); ++i)
            std::printf("  %7zu %8.3f %8.3f %9.2f %9.2f %7ld %7ld %7zu\n", i + 1, b.menuS[i],
                        b.formS[i], b.cpuMenuMs[i], b.cpuMs[i], v[i]->mem.hwm, v[i]->mem.all.pss,
                        b.bytes[i]);
    }
}

// How the figures grow from the smallest count to the largest.
void printSummary(const std::vector<Batch>& batches, double alone) {
    std::printf("\n== from %d to %d sessions at once\n", batches.front().n, batches.back().n);
    std::printf("%8s %8s %8s %7s %9s %9s %7s %7s %7s %9s\n", "sessions", "menu med", "worst",
                "/alone", "CPU menu", "CPU all", "%core", "VmHWM", "Pss", "reader");
    for (const Batch& b : batches)
        std::printf("%8d %8.3f %8.3f %6.3fx %9.2f %9.2f %6.2f%% %7.0f %7.0f %9.3f\n", b.n,
                    median(b.menuS), worst(b.menuS), alone > 0 ? worst(b.menuS) / alone : 0.0,
                    median(b.cpuMenuMs), median(b.cpuMs),
                    100 * median(b.cpuMenuMs) / (1e3 * median(b.menuS)), median(b.hwm),
                    static_cast<double>(b.sumPss) / b.n, b.readerCpuMs / b.n);
    std::printf(
        "(seconds to the menu; CPU in ms a session, to the menu and in all; %%core: of one\n"
        " processor while the introduction plays; VmHWM and Pss in KiB a session, Pss as\n"
        " the sum over all sessions at the form divided by their count; reader: its CPU in\n"
        " ms a session)\n");
}

// What limits the count: processors (from the CPU figures of the largest batch), and the
// machine's limits on ptys, open files and processes.
void printLimits(const Batch& b, const Config& cfg) {
    const double menuS = median(b.menuS);
    const double program = median(b.cpuMenuMs) / (1e3 * menuS);  // cores a session while playing
    const double reader = b.readerCpuMs / b.n / (1e3 * menuS);
    std::printf("\n== what limits the count\n");
    std::printf(
        "processors: a session takes %.3f%% of a core while its introduction plays, the\n"
        "  reader %.3f%% more for it; a 2-core machine busy with nothing else would be full\n"
        "  at %.0f sessions playing at once (%.0f without the reader's share)%s\n",
        100 * program, 100 * reader, 2 / (program + reader), 2 / program,
        cfg.cpus > 0 ? " (from a run on fewer processors: see --cpus)" : "");
    rlimit files{}, procs{};
    getrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NPROC, &procs);
    auto lim = [](rlim_t v) {
        return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
    };
    std::printf(
        "ptys: kernel.pty.max %s, in use now %s, kernel.pty.reserve %s (a devpts mounted\n"
        "  with newinstance, as in a container, gets max - reserve)\n",
        readText("/proc/sys/kernel/pty/max").c_str(), readText("/proc/sys/kernel/pty/nr").c_str(),
        readText("/proc/sys/kernel/pty/reserve").c_str());
    std::printf(
        "open files: this process %s (hard %s), fs.nr_open %s, fs.file-max %s; the\n"
        "  reader holds one pty a session, the watcher three /proc files a session\n",
        lim(files.rlim_cur).c_str(), lim(files.rlim_max).c_str(),
        readText("/proc/sys/fs/nr_open").c_str(), readText("/proc/sys/fs/file-max").c_str());
    std::printf("processes: RLIMIT_NPROC %s, kernel.pid_max %s, kernel.threads-max %s\n",
                lim(procs.rlim_cur).c_str(), readText("/proc/sys/kernel/pid_max").c_str(),
                readText("/proc/sys/kernel/threads-max").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    cfg.ovr = fs::path(ULVO_SOURCE_DIR) / "screens" / "ulvo_app.ovr";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "bench_sessions: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--output") {
            cfg.output = value();
            if (!terminal::profileNamed(cfg.output)) {
                std::fprintf(stderr, "bench_sessions: no output profile %s\n", cfg.output.c_str());
                return 2;
            }
        } else if (a == "--cpus" || a == "--alone") {
            const std::string v = value();
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < (a == "--cpus" ? 1 : 0) || n > CPU_SETSIZE) {
                std::fprintf(stderr, "bench_sessions: %s takes a number, not %s\n", a.c_str(),
                             v.c_str());
                return 2;
            }
            (a == "--cpus" ? cfg.cpus : cfg.aloneRuns) = static_cast<int>(n);
        } else if (a == "--screen-file") {
            cfg.ovr = value();
        } else if (a == "--each") {
            cfg.each = true;
        } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos &&
                   a.size() < 6 && std::stoi(a) > 0) {
            cfg.counts.push_back(std::stoi(a));
        } else {
            std::fprintf(stderr,
                         "usage: bench_sessions [--output PROFILE] [--cpus N] [--alone RUNS] "
                         "[--screen-file PATH] [--each] [COUNT ...]\n");
            return 2;
        }
    }
    if (cfg.counts.empty()) cfg.counts.assign(std::begin(kDefaultCounts), std::end(kDefaultCounts));
    cfg.ovr = fs::absolute(cfg.ovr);
    if (!fs::is_regular_file(cfg.ovr)) {
        std::fprintf(stderr, "bench_sessions: %s is not a screen file\n", cfg.ovr.c_str());
        return 1;
    }

    bench::printMachine();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    if (cfg.cpus > 0) {
        // The first N allowed processors for the sessions and the reader, the rest for the watcher.
        if (cfg.cpus >= CPU_COUNT(&allowed)) {
            std::fprintf(stderr, "bench_sessions: --cpus %d leaves no processor for the watcher\n",
                         cfg.cpus);
            return 2;
        }
        cpu_set_t rest = allowed;
        CPU_ZERO(&cfg.sessionSet);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cfg.cpus; ++c) {
            if (!CPU_ISSET(c, &allowed)) continue;
            CPU_SET(c, &cfg.sessionSet);
            CPU_CLR(c, &rest);
            ++taken;
        }
        sched_setaffinity(0, sizeof rest, &rest);
        std::printf("sessions and the reader on %d processors, the watcher on the other %d\n",
                    cfg.cpus, CPU_COUNT(&rest));
    }

    cfg.dir = fs::temp_directory_path() / ("ulvo-sessions-" + std::to_string(getpid()));
    fs::create_directories(cfg.dir);
    g_folder = cfg.dir;
    fs::copy_file(cfg.ovr, cfg.dir / "ulvo_app.ovr", fs::copy_options::overwrite_existing);
    const Launch launch(cfg);

    const size_t played = introBytes(cfg.ovr);
    const double paced = static_cast<double>(kBannerMs) / 1e3 +
                         static_cast<double>(played) / console::kPaceBytesPerSecond;
    std::printf("the shipped program %s%s%s, TERM=xterm-256color COLORTERM=truecolor\n",
                ULVO_APP_PATH, cfg.output.empty() ? "" : " --output ", cfg.output.c_str());
    std::printf(
        "paced time of the introduction: %.1f s banner + %zu bytes at %u bytes a second "
        "= %.3f s\n",
        static_cast<double>(kBannerMs) / 1e3, played, console::kPaceBytesPerSecond, paced);

    std::vector<double> aloneS;
    for (int i = 0; i < cfg.aloneRuns; ++i)
        aloneS.push_back(runBatch(1, cfg, launch).menuS[0]);
    const double alone = median(aloneS);
    if (cfg.aloneRuns > 0) {
        std::printf("\n== alone: %d sessions one after another\n", cfg.aloneRuns);
        std::printf("start to the menu (s): median %.3f (%.3f-%.3f) = %.3fx the paced time\n",
                    alone, *std::min_element(aloneS.begin(), aloneS.end()), worst(aloneS),
                    alone / paced);
    }

    std::vector<Batch> batches;
    for (int n : cfg.counts) {
        batches.push_back(runBatch(n, cfg, launch));
        printBatch(batches.back(), alone, cfg);
    }
    fs::remove_all(cfg.dir);
    printSummary(batches, alone);
    printLimits(batches.back(), cfg);
    return 0;
}
