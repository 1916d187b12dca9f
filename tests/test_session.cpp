// The session's line in the spool's log: what it says for every way a session ends, one line a
// session appended whole, and no log at all without a spool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
using console::Ending;
using console::sessionLine;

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
        console::sessionrole(c.role);
        console::sessionStored(c.stored ? c.stored : "");
        const std::string line = sessionLine(c.how, c.detail);
        SCOPED_TRACE(line);
        EXPECT_TRUE(std::regex_match(
            line, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z pid [0-9]+ "
                             "node - .*")));
        const std::string ends = std::string(c.ends) + " via terminal";
        EXPECT_EQ(line.substr(line.size() - ends.size()), ends);
    }
    console::settings().node = 7;
    EXPECT_NE(sessionLine(Ending::Idle, 0).find(" node 7 "), std::string::npos);
    console::settings().node = 0;
    console::sessionrole("");
    console::sessionStored("");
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
            console::settings().spool = dir.string();
            console::sessionrole(i % 2 ? "artist" : "courier");
            console::sessionEnd(Ending::Signal, SIGTERM);
            console::sessionEnd(Ending::Idle, 0);  // the first end counts: no second line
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

TEST(SessionLog, NothingWithoutASpoolAndNothingThroughALink) {
    const fs::path dir = testpaths::binaryDir() / "session-nolog";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "victim") << "keep\n";
    fs::create_symlink("victim", dir / "ulvo_app.log");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        console::sessionEnd(Ending::Idle, 0);  // no spool: nothing anywhere
        console::settings().spool = dir.string();
        console::sessionEnd(Ending::Idle, 0);  // the first end counted already
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        console::settings().spool = dir.string();
        console::sessionEnd(Ending::Idle, 0);  // a link in the log's place is not followed
        _exit(0);
    }
    waitpid(second, nullptr, 0);
    EXPECT_EQ(testpaths::slurp(dir / "victim"), "keep\n");
}

}  // namespace
