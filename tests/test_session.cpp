// The session's line in the spool's log: what it says for every way a session ends, one line a
// session appended whole, and no log at all without a spool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"
#include "sessionlog.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using service::Ending;
using service::sessionLine;

TEST(SessionLine, SaysHowTheSessionEnded) {
    struct Case {
        Ending how;
        int detail;
        const char* role;
        const char* stored;
        const char* ends;  // what the line ends with
    };
    const Case cases[] = {
        {Ending::Exit, 0, "artist", "20261224T120000Z-artist-0badcafe.asc",
         "role artist stored as 20261224T120000Z-artist-0badcafe.asc"},
        {Ending::Exit, 1, "", nullptr, "role - quit"},
        {Ending::Exit, 74, "coder", nullptr,
         "role coder gave up (the application could not be stored)"},
        {Ending::Exit, 69, "", nullptr, "role - no screen file"},
        {Ending::Idle, 0, "distro", nullptr, "role distro idle"},
        {Ending::TimeLimit, 0, "courier", nullptr, "role courier time limit"},
        {Ending::HangUp, SIGHUP, "artist", nullptr, "role artist hang-up"},
        {Ending::Signal, SIGTERM, "artist", nullptr, "role artist signal SIGTERM"},
    };
    for (const Case& c : cases) {
        service::sessionrole(c.role);
        service::sessionStored(c.stored ? c.stored : "");
        const std::string line = sessionLine(c.how, c.detail);
        SCOPED_TRACE(line);
        EXPECT_TRUE(std::regex_match(
            line, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z pid [0-9]+ "
                             "node - .*")));
        const std::string ends = std::string(c.ends) + " via terminal";
        EXPECT_EQ(line.substr(line.size() - ends.size()), ends);
    }
    service::settings().node = 7;
    EXPECT_NE(sessionLine(Ending::Idle, 0).find(" node 7 "), std::string::npos);
    service::settings().node = 0;
    service::sessionrole("");
    service::sessionStored("");
}

// Sessions side by side each append their line whole: many processes at once, one line each.
TEST(SessionLog, ConcurrentSessionsNeverMixTheirLines) {
    const fs::path dir = testpaths::binaryDir() / "session-log";
    fs::remove_all(dir);
    fs::create_directories(dir);
    constexpr int kSessions = 40;
    std::vector<pid_t> kids;
    for (int i = 0; i < kSessions; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            service::settings().spool = dir.string();
            service::sessionrole(i % 2 ? "artist" : "courier");
            service::sessionEnd(Ending::Signal, SIGTERM);
            service::sessionEnd(Ending::Idle, 0);  // the first end counts: no second line
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids)
        waitpid(k, nullptr, 0);
    std::istringstream log(testpaths::slurp(dir / "ulvo_app.log"));
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines)
        EXPECT_TRUE(std::regex_match(line, std::regex(".*Z pid [0-9]+ node - role (artist|courier) "
                                                      "signal SIGTERM via terminal")))
            << line;
    EXPECT_EQ(lines, kSessions);
}

// The program's exit(N) and the start's own end are service::exitSession: the line first, then
// the process ends with N.
TEST(SessionLog, AnExitIsTheSessionsEnd) {
    const fs::path dir = testpaths::binaryDir() / "session-exit";
    const struct {
        int status;
        const char* ends;
    } cases[] = {{1, "role coder quit via terminal"},
                 {74, "role coder gave up (the application could not be stored) via terminal"}};
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            service::settings().spool = dir.string();
            service::sessionrole("coder");
            service::exitSession(c.status);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        ASSERT_TRUE(WIFEXITED(ws));
        EXPECT_EQ(WEXITSTATUS(ws), c.status);
        const std::string log = testpaths::slurp(dir / "ulvo_app.log");
        EXPECT_NE(log.find(std::string(c.ends) + "\n"), std::string::npos) << log;
    }
}

TEST(SessionLog, NothingWithoutASpoolAndNothingThroughALink) {
    const fs::path dir = testpaths::binaryDir() / "session-nolog";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "victim") << "keep\n";
    fs::create_symlink("victim", dir / "ulvo_app.log");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        service::sessionEnd(Ending::Idle, 0);  // no spool: nothing anywhere
        service::settings().spool = dir.string();
        service::sessionEnd(Ending::Idle, 0);  // the first end counted already
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        service::settings().spool = dir.string();
        service::sessionEnd(Ending::Idle, 0);  // a link in the log's place is not followed
        _exit(0);
    }
    waitpid(second, nullptr, 0);
    EXPECT_EQ(testpaths::slurp(dir / "victim"), "keep\n");
}

// A line the log cannot take is never lost without a word: the session says so on standard
// error, with the line; nothing in the log's place is written through. A line an earlier session
// left cut short is ended before the next one; a line that does not fit under the file size
// limit is not written at all.
struct LogFault {
    const char* name;
    void (*plant)(const fs::path& dir);  // puts something in the log's place
    const char* told;                    // what standard error says of it
    bool limited = false;                // the file size limit leaves no room for a line
};

const std::string kCut = "2026-12-24T13:40:02Z pid 4242 node 3 r";

const LogFault kLogFaults[] = {
    {"symlink", [](const fs::path& d) { fs::create_symlink("victim", d / "ulvo_app.log"); },
     "it is a symbolic link"},
    {"folder", [](const fs::path& d) { fs::create_directory(d / "ulvo_app.log"); },
     "it is a folder"},
    {"fifo", [](const fs::path& d) { mkfifo((d / "ulvo_app.log").c_str(), 0660); },
     "it is not a regular file"},
    {"file_size_limit",
     [](const fs::path& d) { std::ofstream(d / "ulvo_app.log") << kCut << "\n"; },
     "it has reached the file size limit", true},
};

// Runs a session's end in a child whose standard error is a pipe; what it said there.
std::string endInChild(const fs::path& dir, bool limited) {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        if (limited) {
            rlimit lim{fs::file_size(dir / "ulvo_app.log") + 10, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        service::settings().spool = dir.string();
        service::sessionrole("artist");
        service::sessionEnd(Ending::Exit, 1);
        _exit(0);
    }
    close(err[1]);
    int ws = 0;
    waitpid(pid, &ws, 0);  // a line or two: the pipe holds them
    EXPECT_TRUE(WIFEXITED(ws)) << "killed by signal " << WTERMSIG(ws);
    std::string told;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
        told.append(buf, static_cast<size_t>(n));
    close(err[0]);
    return told;
}

TEST(SessionLog, ALineItCannotWriteIsToldOnStandardError) {
    for (const LogFault& f : kLogFaults) {
        SCOPED_TRACE(f.name);
        const fs::path dir = testpaths::binaryDir() / "session-logfault" / f.name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / "victim") << "keep\n";
        f.plant(dir);
        const std::string told = endInChild(dir, f.limited);
        EXPECT_TRUE(std::regex_match(told, std::regex("ulvo_app: this session's line is not in " +
                                                      dir.string() + "/ulvo_app.log \\(" + f.told +
                                                      "\\): .* role artist quit via terminal\n")))
            << told;
        EXPECT_EQ(testpaths::slurp(dir / "victim"), "keep\n");
        if (f.limited) {
            EXPECT_EQ(testpaths::slurp(dir / "ulvo_app.log"), kCut + "\n") << "not a part of it";
        }
    }
}

// Sets or clears a file's immutable flag (chattr +i); false where the file system or the
// process cannot.
bool setImmutable(const fs::path& file, bool on) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) close(fd);
    return done;
}

TEST(SessionLog, AnImmutableLogIsToldAsTheOthers) {
    const fs::path dir = testpaths::binaryDir() / "session-logfault" / "immutable";
    if (fs::exists(dir / "ulvo_app.log")) setImmutable(dir / "ulvo_app.log", false);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "ulvo_app.log") << kCut << "\n";
    if (!setImmutable(dir / "ulvo_app.log", true))
        GTEST_SKIP() << "no immutable files here (chattr +i needs ext4 or the like, and root)";
    const std::string told = endInChild(dir, false);
    setImmutable(dir / "ulvo_app.log", false);
    EXPECT_TRUE(std::regex_match(
        told, std::regex("ulvo_app: this session's line is not in .*/ulvo_app.log \\(it may not be "
                         "written \\(immutable or append-locked\\?\\)\\): .* role artist quit "
                         "via terminal\n")))
        << told;
    EXPECT_EQ(testpaths::slurp(dir / "ulvo_app.log"), kCut + "\n");
}

TEST(SessionLog, ACutLineIsEndedBeforeTheNext) {
    const fs::path dir = testpaths::binaryDir() / "session-cutline";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "ulvo_app.log") << kCut;  // a disk that was full, say
    EXPECT_EQ(endInChild(dir, false), "");
    const std::string log = testpaths::slurp(dir / "ulvo_app.log");
    EXPECT_TRUE(std::regex_match(log, std::regex(kCut + "\n[0-9T:Z-]+ pid [0-9]+ node - role "
                                                        "artist quit via terminal\n")))
        << log;
}

}  // namespace
