// The program as a board's callers use it, on the scripted console: applications stored in a
// spool under names of their own, the session's line in the spool's log, sessions ended by their
// idle or time limit, and the screen file named on the command line.
#include <gtest/gtest.h>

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
        // The closing screen says it arrived, below the group's own text.
        EXPECT_NE(r.text(1, 30, 68).find("the whq has your application: no need to upload it."),
                  std::string::npos)
            << r.text(1, 30, 68);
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

// The limits: no key at a wait for --idle minutes, or --time-limit minutes in all, end the
// session on the console's clock (virtual here), said on the last row; nothing is stored.
TEST(Limits, IdleAndTimeLimitEndTheSession) {
    struct Case {
        const char* name;
        std::string keys;
        std::vector<std::string> args;
        const char* notice;  // row 50
        const char* ends;
    } cases[] = {
        {"idle-at-the-menu", "", {"--idle", "1"}, "no key for 1 minute", " role - idle"},
        {"idle-in-the-form",
         "c" + kEnter + "zed" + kEnter,
         {"--idle", "5"},
         "no key for 5 minutes",
         " role distro idle"},
        {"idle-at-the-question",
         "a" + kEnter + form('y', true),
         {"--idle", "2"},
         "no key for 2 minutes",
         " role artist idle"},
        {"time-limit-at-the-menu",
         "",
         {"--time-limit", "1", "--idle", "3"},
         "time is up",
         " role - time limit"},
        {"time-limit-in-the-form",
         "d" + kEnter,
         {"--time-limit", "1"},
         "time is up",
         " role courier time limit"},
    };
    for (const Case& c : cases) {
        Spooled s(c.name);
        Result r = s.run(c.keys, c.args);
        EXPECT_EQ(r.status, 124) << c.name;
        EXPECT_NE(r.text(1, 50, 80).find(c.notice), std::string::npos) << r.text(1, 50, 80);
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

}  // namespace
