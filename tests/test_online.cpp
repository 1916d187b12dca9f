// The program as a board's callers use it, on the scripted console: applications stored in a
// spool under names of their own, the session's line in the spool's log, sessions ended by their
// idle or time limit, and the screen file named on the command line.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app_run.h"

namespace {

using apptest::fixture;
using apptest::form;
using apptest::kEnter;
using apptest::Limits;
using apptest::Result;
using apptest::runIn;
using apptest::fs::path;

// A fresh run folder with a spool folder beside the program's current folder.
struct Spooled {
    path dir;
    path spool;
    explicit Spooled(const std::string& name) {
        dir = apptest::freshDir("online-" + name);
        spool = dir.parent_path() / ("spool-" + name);
        apptest::fs::remove_all(spool);
        apptest::fs::create_directories(spool);
    }
    Result run(const std::string& keys, std::vector<std::string> more = {}) const {
        Limits l;
        l.args = {"--spool", spool.string()};
        l.args.insert(l.args.end(), more.begin(), more.end());
        return runIn(dir, keys, l);
    }
    // The applications in the spool (every file but the log), by name.
    std::vector<std::string> stored() const {
        std::vector<std::string> v;
        for (const auto& e : apptest::fs::directory_iterator(spool))
            if (e.path().filename() != "ulvo_app.log") v.push_back(e.path().filename().string());
        return v;
    }
    std::vector<std::string> log() const {
        std::istringstream in(apptest::slurp(spool / "ulvo_app.log"));
        std::vector<std::string> v;
        for (std::string line; std::getline(in, line);)
            v.push_back(line);
        return v;
    }
};

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

TEST(Spool, EachRoleIsStoredUnderANameOfItsOwn) {
    struct Case {
        char key;
        const char* role;
        const char* fixture;
        char board;
    } cases[] = {
        {'a', "artist", "artist", 'y'},
        {'b', "coder", "coder", 'y'},
        {'c', "distro", "distro", 'y'},
        {'d', "courier", "courier", 'y'},
    };
    for (const Case& c : cases) {
        Spooled s(c.role);
        Result r = s.run(std::string(1, c.key) + kEnter + form(c.board, true) + "y");
        EXPECT_EQ(r.status, 0) << c.role;
        const std::vector<std::string> files = s.stored();
        ASSERT_EQ(files.size(), 1u) << c.role;
        EXPECT_TRUE(std::regex_match(files[0], std::regex(std::string("[0-9]{8}T[0-9]{6}Z-") +
                                                          c.role + "-[0-9a-f]{8}\\.asc")))
            << files[0];
        EXPECT_EQ(apptest::slurp(s.spool / files[0]), fixture(c.fixture)) << c.role;
        EXPECT_FALSE(r.has("ulvo_app.asc")) << "the spool takes it, not the current folder";
        // The closing screen says it arrived, in place of the lines that say where to upload it.
        EXPECT_NE(r.text(1, 23, 68).find("the whq has your application: no need to upload it."),
                  std::string::npos)
            << r.text(1, 23, 68);
        for (int row = 24; row <= 30; ++row)
            EXPECT_EQ(r.text(1, row, 80), std::string(80, ' ')) << "row " << row;
        ASSERT_EQ(s.log().size(), 1u);
        EXPECT_TRUE(endsWith(s.log()[0], std::string(" role ") + c.role + " stored as " + files[0] +
                                             " via terminal"))
            << s.log()[0];
    }
}

// An online caller's Ctrl-Z (a browser terminal's, an undo) in an answer is a wrong key: the
// bell, and the answers go on; without --spool it ends the answers, as on the PC (Application's
// CtrlZEndsTheAnswersButNotTheKeys).
TEST(Spool, CtrlZInAnAnswerIsAWrongKey) {
    Spooled s("ctrl-z");
    std::vector<std::string> answers = apptest::kFirst;
    answers[0] =
        "ze\x1a"
        "d";  // "zed", as the fixture has it
    Result r = s.run("a" + kEnter + apptest::lines(answers) + "y" +
                     apptest::lines(apptest::kBoard) + apptest::lines(apptest::kLast) + "y");
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> files = s.stored();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(apptest::slurp(s.spool / files[0]), fixture("artist"))
        << "the handle without the Ctrl-Z, every later answer as typed";
}

TEST(Spool, TheLogSaysHowEverySessionEnded) {
    struct Case {
        const char* name;
        std::string keys;
        Limits extra;
        int status;
        const char* ends;  // the log line's end
    } cases[] = {
        {"quit", "qy", {}, 1, " role - quit"},
        {"gave-up",
         "a" + kEnter + form('y', true) + "yq",
         {400},  // room for the log's line, none for an application of over a kilobyte
         74,
         " role artist gave up (the application could not be stored)"},
        {"hang-up", "b" + kEnter + "zed" + kEnter, {}, 129, " role coder hang-up"},
    };
    for (const Case& c : cases) {
        Spooled s(std::string("end-") + c.name);
        Limits l = c.extra;
        l.args = {"--spool", s.spool.string()};
        Result r = runIn(s.dir, c.keys, l);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(s.stored().empty()) << c.name << ": nothing stored";
        EXPECT_TRUE(apptest::temporaries(s.spool).empty()) << c.name;
        ASSERT_EQ(s.log().size(), 1u) << c.name;
        EXPECT_TRUE(endsWith(s.log()[0], c.ends + std::string(" via terminal"))) << s.log()[0];
    }
}

// The limits: no key at a wait for --idle's time, or --time-limit's in all, end the session on
// the console's clock (virtual here), said on the last row (the idle time in minutes when it is
// whole minutes, else in seconds); nothing is stored.
TEST(Limits, IdleAndTimeLimitEndTheSession) {
    const std::string kIdleEnd = ": the session ends here. come back any time.";
    const std::string kTimeUp = " the session's time is up: it ends here. come back soon.";
    constexpr uint64_t kMenuAtMs = 3000;  // the banner's pause: the menu waits from then on
    struct Case {
        const char* name;
        std::string keys;
        std::vector<std::string> args;
        std::string notice;  // row 50, then blanks
        const char* ends;
        uint64_t endsAtMs;  // on the console's clock
    } cases[] = {
        {"idle-at-the-menu",
         "",
         {"--idle", "1"},
         " no key for 1 minute" + kIdleEnd,
         " role - idle",
         kMenuAtMs + 60000},
        {"idle-in-the-form",
         "c" + kEnter + "zed" + kEnter,
         {"--idle", "5"},
         " no key for 5 minutes" + kIdleEnd,
         " role distro idle",
         0},
        {"idle-at-the-question",
         "a" + kEnter + form('y', true),
         {"--idle", "2"},
         " no key for 2 minutes" + kIdleEnd,
         " role artist idle",
         0},
        {"idle-in-minutes",
         "",
         {"--idle", "3m"},
         " no key for 3 minutes" + kIdleEnd,
         " role - idle",
         kMenuAtMs + 180000},
        {"idle-of-whole-minutes-in-seconds",
         "",
         {"--idle", "120s"},
         " no key for 2 minutes" + kIdleEnd,
         " role - idle",
         kMenuAtMs + 120000},
        {"idle-in-seconds",
         "",
         {"--idle", "90s"},
         " no key for 90 seconds" + kIdleEnd,
         " role - idle",
         kMenuAtMs + 90000},
        {"idle-of-one-second",
         "",
         {"--idle", "1s"},
         " no key for 1 second" + kIdleEnd,
         " role - idle",
         kMenuAtMs + 1000},
        {"time-limit-at-the-menu",
         "",
         {"--time-limit", "1", "--idle", "3"},
         kTimeUp,
         " role - time limit",
         60000},
        {"time-limit-in-the-form",
         "d" + kEnter,
         {"--time-limit", "1"},
         kTimeUp,
         " role courier time limit",
         60000},
        {"time-limit-in-seconds",
         "d" + kEnter,
         {"--time-limit", "45s"},
         kTimeUp,
         " role courier time limit",
         45000},
    };
    for (const Case& c : cases) {
        Spooled s(c.name);
        Result r = s.run(c.keys, c.args);
        EXPECT_EQ(r.status, 124) << c.name;
        EXPECT_EQ(r.text(1, 50, 80), c.notice + std::string(80 - c.notice.size(), ' ')) << c.name;
        if (c.endsAtMs != 0) {
            EXPECT_EQ(r.num("ms"), static_cast<long>(c.endsAtMs)) << c.name;
        }
        EXPECT_TRUE(s.stored().empty()) << c.name;
        ASSERT_EQ(s.log().size(), 1u) << c.name;
        EXPECT_TRUE(endsWith(s.log()[0], c.ends + std::string(" via terminal"))) << s.log()[0];
    }
}

TEST(Limits, KeysTypedInTimeKeepTheSessionGoing) {
    Spooled s("in-time");
    Result r = s.run("a" + kEnter + form('y', true) + "y", {"--idle", "1", "--time-limit", "60"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.stored().size(), 1u);
}

// The screen file named on the command line, and one installed read-only (as a shared install
// is): the program plays it from there and takes the application.
TEST(ScreenFile, NamedOnTheCommandLine) {
    const path dir = apptest::freshDir("screen-file-option", false);
    const path shared = dir.parent_path() / "shared-screens";
    apptest::fs::create_directories(shared);
    apptest::fs::copy_file(apptest::sourceDir() / "screens" / "ulvo_app.ovr",
                           shared / "ulvo_app.ovr", apptest::fs::copy_options::overwrite_existing);
    Limits l;
    l.args = {"--screen-file", (shared / "ulvo_app.ovr").string()};
    Result r = runIn(dir, "a" + kEnter + form('y', true) + "y", l);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.file("ulvo_app.asc"), fixture("artist"));
    l.args = {"--screen-file", (shared / "missing.ovr").string()};
    EXPECT_EQ(runIn(dir, "", l).status, 69);
}

// The spool guide's set-up of one spool for every way in: the folder setgid and group-writable
// (2770), the ssh account, the board's door account and the web's account three accounts of its
// group, each with a umask of its own. Every application lands there with its log line, every
// file in the folder's group with the table's modes, and the group's staff read and move them.
// Run as root (numbered accounts of the test's own, no system account is made); else skipped.
TEST(Spool, OneSpoolForThreeAccountsOfItsGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "runs three accounts: needs root";
    constexpr gid_t kGroup = 61000;  // the spool's group
    constexpr uid_t kOwner = 61001;  // the spool's account (and the ssh account)
    constexpr uid_t kStaff = 61009;  // one of the group's staff
    const path base = apptest::freshDir("accounts", false);
    apptest::fs::permissions(base, apptest::fs::perms::all | apptest::fs::perms::sticky_bit);
    const path spool = base / "spool";
    apptest::fs::create_directory(spool);
    ASSERT_EQ(chown(spool.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(chown(spool.c_str(), static_cast<uid_t>(-1), kGroup), 0);
    ASSERT_EQ(chmod(spool.c_str(), 02770), 0);  // sudo install -d -o apply -g apply -m 2770
    struct Session {
        const char* name;
        uid_t uid;
        int mask;
        char key;
        const char* role;
        std::vector<std::string> env;
        std::string via;
    } sessions[] = {
        {"ssh",
         kOwner,
         022,
         'a',
         "artist",
         {"SSH_CONNECTION=203.0.113.5 50022 192.0.2.9 22"},
         " via ssh 203.0.113.5"},
        {"door", 61002, 077, 'b', "coder", {}, " via terminal"},  // a local door (comm type 0)
        {"web",
         61003,
         002,
         'd',
         "courier",
         {"ULVO_WEB_VISITOR=198.51.100.7"},
         " via web 198.51.100.7"},
    };
    for (const Session& c : sessions) {
        const path dir = apptest::freshDir(std::string("accounts/") + c.name);
        Limits l;
        l.args = {"--spool", spool.string()};
        if (std::string(c.name) == "door") {
            std::ofstream(dir / "door32.sys")
                << "0\r\n0\r\n38400\r\nBoard\r\n7\r\nZed\r\nzed\r\n20\r\n60\r\n1\r\n3\r\n";
            l.args.insert(l.args.end(), {"--door32", (dir / "door32.sys").string()});
        }
        l.env = c.env;
        l.uid = c.uid;
        l.gid = c.uid;  // a group of the account's own, the spool's as one more
        l.member = kGroup;
        l.mask = c.mask;
        Result r = runIn(dir, std::string(1, c.key) + kEnter + form('y', true) + "y", l);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err, "") << c.name;
    }
    struct stat st {};
    ASSERT_EQ(stat((spool / "ulvo_app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_uid, kOwner) << "made by the first session";
    std::istringstream log(apptest::slurp(spool / "ulvo_app.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << apptest::slurp(spool / "ulvo_app.log");
    for (size_t i = 0; i < 3; ++i) {
        const Session& c = sessions[i];
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m, std::regex(" stored as ([^ ]+\\.asc)")))
            << lines[i];
        EXPECT_TRUE(
            endsWith(lines[i], std::string(" role ") + c.role + " stored as " + m[1].str() + c.via))
            << lines[i];
        EXPECT_EQ(lines[i].find(" node 3 ") != std::string::npos, std::string(c.name) == "door")
            << lines[i];
        const path app = spool / m[1].str();
        ASSERT_EQ(stat(app.c_str(), &st), 0) << app;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
        EXPECT_EQ(st.st_gid, kGroup) << c.name;
        EXPECT_EQ(st.st_uid, c.uid) << c.name;
    }
    // The staff: every application read and moved into read/, without root.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const gid_t group = kGroup;
        if (setgroups(1, &group) != 0 || setgid(kStaff) != 0 || setuid(kStaff) != 0) _exit(2);
        if (mkdir((spool / "read").c_str(), 02770) != 0) _exit(3);
        for (const auto& e : apptest::fs::directory_iterator(spool)) {
            if (e.path().extension() != ".asc") continue;
            const int fd = open(e.path().c_str(), O_RDONLY);
            char c = 0;
            if (fd < 0 || read(fd, &c, 1) != 1) _exit(4);
            close(fd);
            if (rename(e.path().c_str(), (spool / "read" / e.path().filename()).c_str()) != 0)
                _exit(5);
        }
        _exit(0);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "the staff could not read or move them";
    for (const Session& c : sessions)
        apptest::fs::remove_all(apptest::freshDir(std::string("accounts/") + c.name));
    apptest::fs::remove_all(base);
}

// A log the session cannot write to: the application is stored all the same, and the session's
// line is told on standard error.
TEST(Spool, ALogThatCannotBeWrittenIsToldAndTheApplicationStored) {
    Spooled s("unwritable-log");
    apptest::fs::create_directory(s.spool / "ulvo_app.log");  // a folder in the log's place
    Result r = s.run("a" + kEnter + form('y', true) + "y");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> files;
    for (const std::string& f : s.stored())
        if (f != "ulvo_app.log") files.push_back(f);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(apptest::slurp(s.spool / files[0]), fixture("artist"));
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("ulvo_app: this session's line is not in .*/ulvo_app.log \\(it is a "
                          "folder\\): .* role artist stored as " +
                          files[0] + " via terminal\n")))
        << r.err;
}

}  // namespace
