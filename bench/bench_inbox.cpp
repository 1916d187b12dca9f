// bench_inbox: `ulvo_inbox list` (and --json) over a spool of 10,000 applications, wall time, CPU
// and peak memory of the command, beside reading the same files with cat. Makes its own spool in
// a folder of its own (the files written as the program writes them); never touches another.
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
#include <random>
#include <string>
#include <vector>

#include "appfile.h"
#include "machine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_inbox: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// A spool of count applications: one a minute from 2026-01-01 on, the roles in turn, random
// answers of every length a field takes (8-bit letters and control glyphs among them), a fifth of
// them marked read, and a log with a line for each (its via field of every kind, some older lines
// without one) and two sessions that stored nothing for each.
void makeSpool(const fs::path& dir, int count) {
    fs::remove_all(dir);
    fs::create_directories(dir / "read");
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
        tm utc{};
        gmtime_r(&t, &utc);
        char when[32], stamp[32], id[16];
        std::strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &utc);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
        std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(rng()));
        const std::string name =
            std::string(when) + "-" + appfile::roleName(a.role) + "-" + id + ".asc";
        const fs::path path = (i % 5 == 4 ? dir / "read" : dir) / name;
        std::ofstream(path, std::ios::binary) << appfile::form(a);
        chmod(path.c_str(), 0640);
        log += std::string(stamp) + " pid " + std::to_string(1000 + i) + " node - role " +
               appfile::roleName(a.role) + " stored as " + name + via[i % 6] + "\n";
        log += std::string(stamp) + " pid " + std::to_string(2000 + i) + " node - role - quit" +
               via[(i + 1) % 6] + "\n";
        log += std::string(stamp) + " pid " + std::to_string(3000 + i) + " node 2 role coder idle" +
               via[(i + 2) % 6] + "\n";
    }
    std::ofstream(dir / "ulvo_app.log", std::ios::binary) << log;
}

struct Sample {
    double wallMs = 0;
    double cpuMs = 0;
    long maxrssKiB = 0;
    int status = -1;
};

// Runs argv with standard output to /dev/null; wall time, CPU and peak resident size (posix_spawn
// shares the benchmark's pages until the exec, so ru_maxrss is the command's own).
Sample runOnce(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Sample s;
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &files, nullptr, args.data(), environ) != 0) fail(argv[0]);
    rusage ru{};
    int ws = 0;
    if (wait4(pid, &ws, 0, &ru) != pid) fail("wait4");
    s.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    s.cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
              (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
    s.maxrssKiB = ru.ru_maxrss;
    s.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    posix_spawn_file_actions_destroy(&files);
    return s;
}

void report(const char* what, std::vector<Sample> v) {
    std::sort(v.begin(), v.end(),
              [](const Sample& a, const Sample& b) { return a.wallMs < b.wallMs; });
    long rss = 0;
    double cpu = 0;
    for (const Sample& s : v) {
        rss = std::max(rss, s.maxrssKiB);
        cpu += s.cpuMs;
        if (s.status != 0) std::printf("  (%s ended with status %d)\n", what, s.status);
    }
    std::printf(
        "%-34s wall ms: median %7.1f  min %7.1f  max %7.1f | CPU ms mean %7.1f | peak "
        "resident %6ld KiB\n",
        what, v[v.size() / 2].wallMs, v.front().wallMs, v.back().wallMs, cpu / v.size(), rss);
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
    if (count < 1 || runs < 1) return 64;
    bench::printMachine();
    const fs::path dir =
        fs::absolute(fs::path(argv[0])).lexically_normal().parent_path() / "bench-inbox-spool";
    const auto t0 = Clock::now();
    makeSpool(dir, count);
    std::printf("spool: %d applications (%d new, %d in read/), %s, made in %.0f ms\n", count,
                count - count / 5, count / 5, dir.c_str(),
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const std::string inbox = ULVO_INBOX_PATH;
    const std::vector<std::string> list = {inbox, "--spool", dir.string(), "list"};
    const std::vector<std::string> json = {inbox, "--spool", dir.string(), "list", "--json"};
    const std::vector<std::string> fresh = {inbox, "--spool", dir.string(), "list", "--new"};
    const std::vector<std::string> cat = {"/usr/bin/find", dir.string(), "-name", "*.asc",
                                          "-exec",         "/bin/cat",   "{}",    "+"};
    runOnce(list);  // the files into the page cache once, for every side alike
    std::vector<Sample> a, b, c, d;
    for (int r = 0; r < runs; ++r) {  // the sides in turn, so that the machine's load falls on all
        a.push_back(runOnce(list));
        b.push_back(runOnce(json));
        c.push_back(runOnce(fresh));
        d.push_back(runOnce(cat));
    }
    std::printf("%d runs each, output to /dev/null, files in the page cache:\n", runs);
    report("ulvo_inbox list", a);
    report("ulvo_inbox list --json", b);
    report("ulvo_inbox list --new", c);
    report("find -exec cat (reading the files)", d);
    if (!keep) fs::remove_all(dir);  // --keep: left for a look (a profiler, say)
    return 0;
}
