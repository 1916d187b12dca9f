// Each output profile end to end: the real program on an 80x50 pty through the introduction, the
// artist's form and the closing screen, what reached the terminal read back by an independent
// reader (libvterm for the UTF-8 profiles, the harness's ANSI-BBS reader for raw CP437), also as a
// client that ignores ESC[?7l reads it, and compared cell for cell with the scripted console's
// screen; the stream holds nothing off the
// profile's list. Then the command lines that are refused before the terminal is touched.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_pty.h"
#include "render.h"

namespace {

using namespace apppty;
using terminal::Profile;

using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

e2e::Reading readingOf(Profile p) {
    return p == Profile::Cp437 ? e2e::Reading::Cp437 : e2e::Reading::Utf8;
}

void expectCleanStream(const PtyRun& run, Profile p) {
    for (const std::string& problem : e2e::hostStreamProblems(run.received, p))
        ADD_FAILURE() << problem;
    for (const std::string& problem : e2e::sequenceProblems(run.received))
        ADD_FAILURE() << problem;
    EXPECT_EQ(run.term.answers(), "") << "the program asked the terminal something";
}

// How each run chooses its profile: the harness's own terminal (COLORTERM=truecolor), the
// option, the variable, and a BBS client's TERM.
struct ProfileRun {
    const char* name;
    Profile profile;
    std::vector<std::string> args;
    EnvList env;
};

const ProfileRun kRuns[] = {
    {"truecolor", Profile::Truecolor, {}, {}},
    {"colours256", Profile::Xterm256, {"--output", "256"}, {}},
    {"colours16", Profile::Ansi16, {}, {{"ULVO_OUTPUT", "16"}}},
    {"cp437", Profile::Cp437, {"--output", "cp437"}, {}},
    {"cp437_from_term", Profile::Cp437, {}, {{"COLORTERM", std::nullopt}, {"TERM", "syncterm"}}},
};

void PrintTo(const ProfileRun& r, std::ostream* os) {
    *os << r.name;
}

RunOptions appWith(const fs::path& dir, const ProfileRun& k, int cols = 80, int rows = 50) {
    RunOptions o = app(dir);
    o.argv.insert(o.argv.end(), k.args.begin(), k.args.end());
    o.env = k.env;
    o.reading = readingOf(k.profile);
    o.cols = cols;
    o.rows = rows;
    return o;
}

class PtyProfile : public ::testing::TestWithParam<ProfileRun> {};

TEST_P(PtyProfile, DrawsTheScriptedConsolesScreensThroughAWholeApplication) {
    const ProfileRun& k = GetParam();
    const fs::path dir = folder(std::string("profile-") + k.name);
    PtyRun run(appWith(dir, k));
    ASSERT_TRUE(waitBanner(run)) << run.errors;
    ASSERT_TRUE(waitMenu(run)) << run.term.rowText(kHintRow);
    EXPECT_EQ(differentCells(run.term, scripted(""), k.profile, "the menu"), 0);
    EXPECT_EQ(differentCells(*keepingAutowrap(run, readingOf(k.profile)), scripted(""), k.profile,
                             "the menu, autowrap on"),
              0);

    const std::string menuKeys = "a" + kEnter;
    run.send(menuKeys);
    ASSERT_TRUE(waitForm(run, 'a'));
    EXPECT_EQ(differentCells(run.term, scripted(menuKeys), k.profile, "the artist form"), 0);
    EXPECT_EQ(differentCells(*keepingAutowrap(run, readingOf(k.profile)), scripted(menuKeys),
                             k.profile, "the artist form, autowrap on"),
              0);

    const std::string answers = form('y', true) + "y";
    run.send(answers);
    ASSERT_TRUE(run.waitForText("yes kiddies that is ohio", kMenuMs + kStepMs));
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(apptest::slurp(dir / "ulvo_app.asc"), fixture("artist"));
    EXPECT_EQ(differentCells(run.term, scripted(menuKeys + answers), k.profile, "the closing"), 0);
    EXPECT_EQ(differentCells(*keepingAutowrap(run, readingOf(k.profile)),
                             scripted(menuKeys + answers), k.profile, "the closing, autowrap on"),
              0);

    expectCleanStream(run, k.profile);
    EXPECT_EQ(run.received.find("\x1b[8;50;80t"), std::string::npos) << "asked to grow at 80x50";
    // The terminal handed back: its modes, a visible cursor at the start of the row after the
    // closing screen's text.
    EXPECT_TRUE(e2e::sameModes(run.modes(), run.modesBefore()));
    EXPECT_TRUE(run.term.cursorVisible());
    EXPECT_EQ(run.term.cursorRow(), 28);
    EXPECT_EQ(run.term.cursorCol(), 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, PtyProfile, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// A BBS client's 80x25 window: asked once to grow; when the menu waits, the view shows the key's
// place and the hint's row below it (the lowest rows written, 26-49); nothing off the list.
TEST(PtyProfileSmallWindow, ABbsClientsEightyByTwentyFiveShowsTheMenusKeyAndHint) {
    const ProfileRun k = {"cp437", Profile::Cp437, {"--output", "cp437"}, {}};
    const fs::path dir = folder("profile-cp437-80x25");
    PtyRun run(appWith(dir, k, 80, 25));
    ASSERT_TRUE(waitBanner(run)) << run.errors;
    constexpr int kShown = 24;  // the last row holds the notice
    const int top = pc::kRows - kShown;
    ASSERT_TRUE(run.waitFor([&] { return menuInView(run.term, top); }, kMenuMs))
        << run.term.rowText(kHintRow - top);
    EXPECT_EQ(differentCells(run.term, scripted(""), k.profile, "the menu's rows", top + 1, kShown),
              0);
    EXPECT_EQ(differentCells(*keepingAutowrap(run, e2e::Reading::Cp437), scripted(""), k.profile,
                             "the menu's rows, autowrap on", top + 1, kShown),
              0);
    EXPECT_NE(run.term.rowText(24).find("Please make this window 80x50 (it is 80x25)"),
              std::string::npos);
    size_t asks = 0;
    for (size_t at = run.received.find("\x1b[8;50;80t"); at != std::string::npos;
         at = run.received.find("\x1b[8;50;80t", at + 1))
        ++asks;
    EXPECT_EQ(asks, 1u);
    run.send("qy");
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->status, 1);
    expectCleanStream(run, k.profile);
    EXPECT_EQ(run.term.rowText(24), std::string(80, ' ')) << "the notice stays";
}

// A window shrunk from 80x50 to 80x25 while the menu waits shows what a session started at 80x25
// shows there: the key's place and the hint's row below it, cell for cell.
TEST(PtyProfileSmallWindow, AWindowShrunkAtTheMenuShowsItsKeyAndHint) {
    const ProfileRun k = {"truecolor", Profile::Truecolor, {}, {}};
    const fs::path dir = folder("profile-shrunk-at-the-menu");
    PtyRun run(appWith(dir, k));
    ASSERT_TRUE(waitMenu(run)) << run.errors;
    run.resize(80, 25);
    constexpr int kShown = 24;  // the last row holds the notice
    const int top = pc::kRows - kShown;
    ASSERT_TRUE(run.waitFor(
        [&] {
            return menuInView(run.term, top) &&
                   run.term.rowText(24).find("(it is 80x25)") != std::string::npos;
        },
        kStepMs))
        << run.term.rowText(kHintRow - top);
    EXPECT_EQ(differentCells(run.term, scripted(""), k.profile, "the menu's rows", top + 1, kShown),
              0);
    run.send("qy");
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->status, 1);
    expectCleanStream(run, k.profile);
}

// Every role's whole application as a client that ignores ESC[?7l reads it: cp437 by the ANSI-BBS
// reader wrapping at once after the last column, truecolor by libvterm deferring the wrap; at
// 80x50 and at 80x25 (there the view's rows, found from the cursor). The menu and the form each
// when it waits, the closing screen at 80x50, and the file stored.
struct WrapRun {
    const char* name;
    char role;
    const char* fixture;
    Profile profile;
    int rows;
};

const WrapRun kWrapRuns[] = {
    {"artist_cp437_80x50", 'a', "artist", Profile::Cp437, 50},
    {"coder_cp437_80x50", 'b', "coder", Profile::Cp437, 50},
    {"distro_cp437_80x50", 'c', "distro", Profile::Cp437, 50},
    {"courier_cp437_80x50", 'd', "courier", Profile::Cp437, 50},
    {"artist_cp437_80x25", 'a', "artist", Profile::Cp437, 25},
    {"coder_cp437_80x25", 'b', "coder", Profile::Cp437, 25},
    {"distro_cp437_80x25", 'c', "distro", Profile::Cp437, 25},
    {"courier_cp437_80x25", 'd', "courier", Profile::Cp437, 25},
    {"artist_truecolor_80x50", 'a', "artist", Profile::Truecolor, 50},
    {"coder_truecolor_80x25", 'b', "coder", Profile::Truecolor, 25},
    {"distro_truecolor_80x50", 'c', "distro", Profile::Truecolor, 50},
    {"courier_truecolor_80x25", 'd', "courier", Profile::Truecolor, 25},
};

void PrintTo(const WrapRun& r, std::ostream* os) {
    *os << r.name;
}

class PtyAutowrapOn : public ::testing::TestWithParam<WrapRun> {};

TEST_P(PtyAutowrapOn, EveryRolesApplicationIsCellExact) {
    const WrapRun& w = GetParam();
    const ProfileRun k = {w.name, w.profile, {"--output", terminal::profileName(w.profile)}, {}};
    const fs::path dir = folder(std::string("autowrap-") + w.name);
    PtyRun run(appWith(dir, k, 80, w.rows));
    const int shown = w.rows == 50 ? 50 : w.rows - 1;  // the last row of a small one: the notice
    // The client's screen against the scripted one's rows from the emulated cursor's row less
    // the client's cursor row.
    auto expectSame = [&](const std::string& keys, int cursorRow, const std::string& where) {
        const auto client = keepingAutowrap(run, readingOf(w.profile));
        const int top = cursorRow - client->cursorRow();
        ASSERT_GE(top, 0) << where;
        ASSERT_LE(top + shown, 50) << where;
        EXPECT_EQ(differentCells(*client, scripted(keys), w.profile, where, top + 1, shown), 0);
        EXPECT_EQ(client->linesScrolledOff(), 0) << where << ": a wrap scrolled the client";
    };
    ASSERT_TRUE(waitBanner(run)) << run.errors;
    ASSERT_TRUE(run.waitFor(
        [&] {
            return run.term.cursorVisible() && run.term.cursorCol() == kMenuKeyCol &&
                   run.term.contains("your choice") && run.term.contains("hit 'q'");
        },
        kMenuMs));
    expectSame("", kMenuKeyRow, "the menu");
    const std::string menuKeys = std::string(1, w.role) + kEnter;
    run.send(menuKeys);
    ASSERT_TRUE(run.waitFor(
        [&] {
            return run.term.cursorVisible() && run.term.cursorCol() == 6 &&
                   !run.term.contains("your choice") && run.term.contains("application");
        },
        kMenuMs));
    expectSame(menuKeys, formTop(w.role), "the form");
    const std::string answers = form('y', true) + "y";
    run.send(answers);
    auto e = run.wait(kMenuMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(apptest::slurp(dir / "ulvo_app.asc"), fixture(w.fixture));
    if (w.rows == 50) {
        EXPECT_EQ(differentCells(*keepingAutowrap(run, readingOf(w.profile)),
                                 scripted(menuKeys + answers), w.profile, "the closing"),
                  0);
    }
    expectCleanStream(run, w.profile);
}

INSTANTIATE_TEST_SUITE_P(Roles, PtyAutowrapOn, ::testing::ValuesIn(kWrapRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// Command lines the program refuses or answers before it touches the terminal.
struct Refused {
    const char* name;
    std::vector<std::string> args;
    EnvList env;
    bool noTty;
    int status;
    std::string errors;  // all of standard error
    std::string shown;   // all that reached the terminal
};

const Refused kRefused[] = {
    {"unknown_profile",
     {"--output", "bogus"},
     {},
     false,
     64,
     "ulvo_app: unknown output profile 'bogus' (give truecolor, 256, 16 or cp437)\n",
     ""},
    // Refused before the terminal is looked for: 64, not "no terminal" (71).
    {"unknown_profile_without_a_terminal",
     {"--output=vga"},
     {},
     true,
     64,
     "ulvo_app: unknown output profile 'vga' (give truecolor, 256, 16 or cp437)\n",
     ""},
    {"unknown_profile_in_the_environment",
     {},
     {{"ULVO_OUTPUT", "ansi"}},
     false,
     64,
     "ulvo_app: ULVO_OUTPUT='ansi' names no output profile (give truecolor, 256, 16 or cp437)\n",
     ""},
    {"unknown_option",
     {"--fast"},
     {},
     false,
     64,
     "ulvo_app: unknown option '--fast' (see --help)\n",
     ""},
    {"stray_argument",
     {"answers.txt"},
     {},
     false,
     64,
     "ulvo_app: unexpected argument 'answers.txt' (see --help)\n",
     ""},
    {"version", {"--version"}, {}, false, 0, "", "ulvo_app 1.0\r\n"},
    // A good option, and then no terminal to run on.
    {"good_option_without_a_terminal",
     {"--output", "cp437"},
     {},
     true,
     71,
     "ulvo_app: no terminal to run on (needs a controlling terminal)\n",
     ""},
};

void PrintTo(const Refused& r, std::ostream* os) {
    *os << r.name;
}

class PtyCommandLine : public ::testing::TestWithParam<Refused> {};

TEST_P(PtyCommandLine, IsAnsweredBeforeTheTerminalIsTouched) {
    const Refused& k = GetParam();
    const fs::path dir = folder(std::string("cmdline-") + k.name);
    RunOptions o = app(dir);
    o.argv.insert(o.argv.end(), k.args.begin(), k.args.end());
    o.env = k.env;
    o.noTty = k.noTty;
    PtyRun run(o);
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, k.status);
    EXPECT_EQ(run.errors, k.errors);
    EXPECT_EQ(run.received, k.shown);
    EXPECT_TRUE(e2e::sameModes(run.modes(), run.modesBefore()));
    EXPECT_FALSE(has(dir, "ulvo_app.asc"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PtyCommandLine, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PtyCommandLineHelp, PrintsTheUsageAndExits) {
    const fs::path dir = folder("cmdline-help");
    RunOptions o = app(dir);
    o.argv.push_back("--help");
    PtyRun run(o);
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.received.rfind("usage: ulvo_app [OPTION]...\r\n", 0), 0u) << run.received;
    EXPECT_NE(run.received.find("--output PROFILE"), std::string::npos);
    EXPECT_EQ(run.received.find('\x1b'), std::string::npos)
        << "no sequence: the terminal as it was";
    EXPECT_TRUE(e2e::sameModes(run.modes(), run.modesBefore()));
}

}  // namespace
