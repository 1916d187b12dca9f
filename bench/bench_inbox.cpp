// bench_inbox: `ulvo_inbox list` (and --json, --new, --ids) and `show` over a spool of 10,000 (or
// --count) applications, side by side in one run with mblaze's `mlist | mscan` and `mshow` on a
// maildir of the same applications: wall time, CPU and peak memory of each command. Makes its
// spool and maildir in a folder of its own (the files written as the program writes them).
// `show ID` runs with the spool's name index current (made, as mshow N's sequence is, before) and
// without one (the folders listed and the index made again).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "appfile.h"
#include "index.h"
#include "machine.h"
#include "spoolformat.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_inbox: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// The same applications as mails, for mblaze: headers that say what list shows (the time, the
// handle, the role, how it came), the application's bytes as the body.
std::string asMail(const appfile::Application& a, time_t t, const std::string& id,
                   const char* via) {
    char date[64];
    tm utc{};
    gmtime_r(&t, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return std::string("Date: ") + date + "\nFrom: " + std::string(a.answer(appfile::Handle)) +
           " <apply@ulvo.example>\nSubject: " + appfile::roleName(a.role) + " application from " +
           std::string(a.answer(appfile::City)) + "\nMessage-Id: <" + id +
           "@ulvo.example>\nX-Came-By: " + (*via ? via + 5 : "-") +
           "\nContent-Type: text/plain; charset=IBM437\n\n" + appfile::form(a);
}

// A spool of count applications: one a minute from 2026-01-01 on, the roles in turn, random
// answers of every length a field takes (8-bit letters and control glyphs among them), a fifth of
// them marked read, and a log with a line for each (its via field of every kind, some older lines
// without one) and two sessions that stored nothing for each. The maildir has the same, the read
// ones in cur/ (seen), the others in new/.
void makeSpool(const fs::path& dir, const fs::path& maildir, int count) {
    fs::remove_all(dir);
    fs::remove_all(maildir);
    fs::create_directories(dir / "read");
    for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(maildir / sub);
    std::mt19937 rng(20261224);
    const int limits[appfile::kFieldCount] = {30, 30, 30, 30, 30, 30, 15, 20, 30, 30, 32,
                                              32, 32, 32, 32, 32, 32, 32, 32, 80, 80, 80};
    const char* const via[] = {" via ssh 203.0.113.5",  " via door 192.0.2.1",
                               " via web 198.51.100.7", " via web",
                               " via terminal",         ""};
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyz 0123456789-%\x01\x0e\x82\x81\xe1\xb0";
    std::string log;
    const time_t start = 1767225600;  // 2026-01-01T00:00:00Z
    for (int i = 0; i < count; ++i) {
        appfile::Application a;
        a.role = static_cast<appfile::Role>(i % appfile::kRoleCount);
        const bool board = rng() % 3 != 0;
        for (int f = 0; f < appfile::kFieldCount; ++f) {
            const bool boardField = f >= appfile::BoardName && f <= appfile::BoardNup;
            if (boardField && !board) continue;
            const size_t len = rng() % static_cast<unsigned>(limits[f] - 1);
            std::string s;
            for (size_t k = 0; k < len; ++k)
                s += alphabet[rng() % (sizeof alphabet - 1)];
            a.raw[static_cast<size_t>(f)] = s + "\n";
        }
        const time_t t = start + 60 * i;
        const uint32_t id = static_cast<uint32_t>(rng());
        const std::string name = spoolformat::makeName(t, appfile::roleName(a.role), id);
        const bool read = i % 5 == 4;
        const fs::path path = (read ? dir / "read" : dir) / name;
        std::ofstream(path, std::ios::binary) << appfile::form(a);
        chmod(path.c_str(), 0640);
        const std::string stamp = spoolformat::logTime(t);
        log += stamp + " pid " + std::to_string(1000 + i) + " node - role " +
               appfile::roleName(a.role) + " " + spoolformat::storedAs(name) + via[i % 6] + "\n";
        log += stamp + " pid " + std::to_string(2000 + i) + " node - role - quit" +
               via[(i + 1) % 6] + "\n";
        log += stamp + " pid " + std::to_string(3000 + i) + " node 2 role coder idle" +
               via[(i + 2) % 6] + "\n";
        const std::string mail = std::to_string(t) + "." + spoolformat::idText(id) + ".bench";
        std::ofstream(read ? maildir / "cur" / (mail + ":2,S") : maildir / "new" / mail,
                      std::ios::binary)
            << asMail(a, t, spoolformat::idText(id), via[i % 6]);
    }
    std::ofstream(dir / "ulvo_app.log", std::ios::binary) << log;
}

struct Sample {
    double wallMs = 0;
    double cpuMs = 0;
    long maxrssKiB = 0;
    int status = -1;
};

// Runs a pipeline of one or two commands (argv[0] a path), the first reading /dev/null, the last
// writing to /dev/null: wall time from the first spawn to the last exit, and CPU of all. With
// rss, each command runs under bench_rss instead, and the peak is the sum of the commands' own
// (they run at once); that run is not timed.
Sample runOnce(const std::vector<std::vector<std::string>>& stages, const fs::path& rss = {},
               char** env = environ) {
    Sample s;
    if (!rss.empty()) fs::remove(rss);
    const auto t0 = Clock::now();
    std::vector<pid_t> pids;
    int in = -1;
    for (size_t k = 0; k < stages.size(); ++k) {
        int p[2] = {-1, -1};
        const bool last = k + 1 == stages.size();
        if (!last && pipe2(p, O_CLOEXEC) != 0) fail("pipe");
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        if (in >= 0) {
            posix_spawn_file_actions_adddup2(&files, in, STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        if (last) {
            posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&files, p[1], STDOUT_FILENO);
        }
        std::vector<std::string> argv = stages[k];
        if (!rss.empty()) argv.insert(argv.begin(), {BENCH_RSS_PATH, rss.string()});
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &files, nullptr, args.data(), env) != 0) fail(argv[0]);
        posix_spawn_file_actions_destroy(&files);
        pids.push_back(pid);
        if (in >= 0) close(in);
        if (!last) close(p[1]);
        in = p[0];
    }
    s.status = 0;
    for (pid_t pid : pids) {
        rusage ru{};
        int ws = 0;
        if (wait4(pid, &ws, 0, &ru) != pid) fail("wait4");
        s.cpuMs += (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
                   (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
        const int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        if (status != 0) s.status = status;
    }
    s.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!rss.empty()) {
        std::ifstream in(rss);
        for (long kib; in >> kib;)
            s.maxrssKiB += kib;
    }
    return s;
}

struct Summary {
    double medianMs = 0;
    long peakKiB = 0;
};

Summary report(const char* what, std::vector<Sample> v, const Sample& memory) {
    std::sort(v.begin(), v.end(),
              [](const Sample& a, const Sample& b) { return a.wallMs < b.wallMs; });
    const long rss = memory.maxrssKiB;
    double cpu = 0;
    for (const Sample& s : v) {
        cpu += s.cpuMs;
        if (s.status != 0) std::printf("  (%s ended with status %d)\n", what, s.status);
    }
    std::printf(
        "%-34s wall ms: median %7.2f  min %7.2f  max %7.2f | CPU ms mean %7.2f | peak "
        "resident %6ld KiB\n",
        what, v[v.size() / 2].wallMs, v.front().wallMs, v.back().wallMs, cpu / v.size(), rss);
    return {v[v.size() / 2].wallMs, rss};
}

// One line of the targets: the command's median against the reference's, and its peak.
void target(const char* what, const Summary& ours, const Summary& theirs, double most,
            long mostKiB) {
    const double ratio = ours.medianMs / theirs.medianMs;
    std::printf("  %-28s %5.2fx (target %.1fx: %s)", what, ratio, most,
                ratio <= most ? "met" : "MISSED");
    if (mostKiB > 0)
        std::printf(", peak %ld KiB (target %ld KiB: %s)", ours.peakKiB, mostKiB,
                    ours.peakKiB <= mostKiB ? "met" : "MISSED");
    std::printf("\n");
}

std::string which(const char* program) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        const std::string p = std::string(dir) + program;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    int count = 10000;
    int runs = 7;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--count" && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (a == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: bench_inbox [--count N] [--runs N] [--keep]\n");
            return 64;
        }
    }
    if (count < 2 || runs < 1) return 64;
    const std::string mlist = which("mlist"), mscan = which("mscan"), mshow = which("mshow");
    if (mlist.empty() || mscan.empty() || mshow.empty()) {
        std::fprintf(stderr,
                     "bench_inbox: needs mblaze (mlist, mscan, mshow): apt-get install "
                     "mblaze\n");
        return 69;
    }
    bench::printMachine();
    const fs::path here = fs::absolute(fs::path(argv[0])).lexically_normal().parent_path();
    const fs::path dir = here / "bench-inbox-spool", maildir = here / "bench-inbox-maildir";
    const auto t0 = Clock::now();
    makeSpool(dir, maildir, count);
    std::printf("spool: %d applications (%d new, %d in read/), %s; maildir %s; made in %.0f ms\n",
                count, count - count / 5, count / 5, dir.c_str(), maildir.c_str(),
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The application shown: the one in the middle (of the spool's and the log's), new.
    std::string name, mail;
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".asc") names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        name = names[names.size() / 2];
    }
    const std::string id = name.substr(name.size() - 12, 8);
    // mblaze's own short name for a mail: its number in the current sequence (mlist | mseq -S),
    // kept in a profile folder of the benchmark's (MBLAZE).
    const fs::path profile = here / "bench-inbox-mblaze";
    fs::create_directories(profile);
    std::string seq, needle = ".";
    needle.append(id).append(".");
    size_t number = 0, lines = 0;
    for (const char* sub : {"cur", "new"}) {
        std::vector<std::string> mails;
        for (const auto& e : fs::directory_iterator(maildir / sub))
            mails.push_back(e.path().string());
        std::sort(mails.begin(), mails.end());
        for (const std::string& m : mails) {
            seq.append(m).append("\n");
            ++lines;
            if (m.find(needle) != std::string::npos) {
                mail = m;
                number = lines;
            }
        }
    }
    std::ofstream(profile / "seq") << seq;
    // mscan and mshow PATH with a profile of no sequence (mscan reads a sequence to mark its
    // current mail), mshow N with the sequence.
    const fs::path bare = here / "bench-inbox-mblaze-bare";
    fs::create_directories(bare);
    std::ofstream(bare / "seq") << "";  // an empty one: nothing to mark, nothing to complain of
    std::vector<std::string> envText[2];
    std::vector<char*> envs[2];
    for (int k = 0; k < 2; ++k) {
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "MBLAZE=", 7) != 0) envText[k].push_back(*e);
        envText[k].push_back("MBLAZE=" + (k == 0 ? bare : profile).string());
        for (std::string& t : envText[k])
            envs[k].push_back(t.data());
        envs[k].push_back(nullptr);
    }
    const std::string inbox = ULVO_INBOX_PATH;
    const std::string spool = dir.string();
    using Pipeline = std::vector<std::vector<std::string>>;
    // The name index show ID reads: made once the spool is quiet (its folder, made by the first
    // show, is a change of the spool's), as in a spool between arrivals. The side without it
    // removes it before each run (its run makes it again, for the next side).
    const fs::path index = dir / inbox::kIndexFolder / inbox::kIndexName;
    runOnce({{inbox, "--spool", spool, "show", id}});
    sleep(static_cast<unsigned>(inbox::kIndexSlack) + 1);
    runOnce({{inbox, "--spool", spool, "show", id}});
    if (!fs::exists(index)) std::printf("  (no name index was made in %s)\n", dir.c_str());
    auto noIndex = [&index] { fs::remove(index); };
    const struct {
        const char* what;
        Pipeline run;
        char** env = environ;
        std::function<void()> before = nullptr;  // before each run, untimed
    } sides[] = {
        {"ulvo_inbox list", {{inbox, "--spool", spool, "list"}}},
        {"ulvo_inbox list --json", {{inbox, "--spool", spool, "list", "--json"}}},
        {"ulvo_inbox list --new", {{inbox, "--spool", spool, "list", "--new"}}},
        {"ulvo_inbox list --ids", {{inbox, "--spool", spool, "list", "--ids"}}},
        {"mlist | mscan", {{mlist, maildir.string()}, {mscan}}, envs[0].data()},
        {"ulvo_inbox show ID", {{inbox, "--spool", spool, "show", id}}},
        {"ulvo_inbox show ID, no index", {{inbox, "--spool", spool, "show", id}}, environ, noIndex},
        {"ulvo_inbox show PATH", {{inbox, "--spool", spool, "show", spool + "/" + name}}},
        {"mshow PATH", {{mshow, mail}}, envs[0].data()},
        {"mshow N (its number in the sequence)", {{mshow, std::to_string(number)}}, envs[1].data()},
    };
    constexpr size_t kSides = sizeof sides / sizeof sides[0];
    // The files into the page cache once, for every side alike; that run's memory is the one
    // reported (through bench_rss).
    const fs::path rss = here / "bench-inbox-rss";
    Sample memory[kSides];
    for (size_t k = 0; k < kSides; ++k) {
        if (sides[k].before) sides[k].before();
        memory[k] = runOnce(sides[k].run, rss, sides[k].env);
    }
    fs::remove(rss);
    std::vector<Sample> samples[kSides];
    for (int r = 0; r < runs; ++r) {  // the sides in turn, so that the machine's load falls on all
        for (size_t k = 0; k < kSides; ++k) {
            if (sides[k].before) sides[k].before();
            samples[k].push_back(runOnce(sides[k].run, {}, sides[k].env));
        }
    }
    std::printf("%d runs each, output to /dev/null, files in the page cache; shown: %s\n", runs,
                name.c_str());
    Summary sum[kSides];
    for (size_t k = 0; k < kSides; ++k)
        sum[k] = report(sides[k].what, samples[k], memory[k]);
    std::printf("targets (time: median against median):\n");
    target("list / mlist | mscan", sum[0], sum[4], 1.0, 4096);
    target("list --json / mlist | mscan", sum[1], sum[4], 1.2, 4096);
    target("show ID / mshow N", sum[5], sum[9], 3.0, 4096);
    target("show ID / mshow PATH", sum[5], sum[8], 3.0, 4096);
    target("show PATH / mshow PATH", sum[7], sum[8], 3.0, 4096);
    std::printf("  (show ID without its index: %.2fx mshow N, peak %ld KiB)\n",
                sum[6].medianMs / sum[9].medianMs, sum[6].peakKiB);
    if (!keep) {  // --keep: left for a look (a profiler, say)
        fs::remove_all(dir);
        fs::remove_all(maildir);
        fs::remove_all(profile);
        fs::remove_all(bare);
    }
    return 0;
}
