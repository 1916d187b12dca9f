// The real program end to end on a pseudo-terminal, at its real pace: the banner, the menu, every
// role's application typed as a user would (ahead or not), the file against the fixtures, and the
// terminal as libvterm shows it. It never looks inside the program: only at the pty and the files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_pty.h"

namespace {

using namespace apppty;
using e2e::Exit;

// The banner's nine pieces and their colours (the program's start-up).
struct Piece {
    const char* text;
    int colour;
};
const Piece kBannerPieces[] = {{"u", 15}, {"l", 7},  {"vo ", 8}, {"a", 15},        {"p", 7},
                               {"p ", 8}, {"i", 15}, {"n", 7},   {"itializing", 8}};

void expectBanner(const PtyRun& run) {
    int col = 0;
    for (const Piece& p : kBannerPieces) {
        for (const char* c = p.text; *c; ++c, ++col) {
            EXPECT_EQ(run.term.glyph(col, 0), *c) << "banner column " << col;
            if (*c != ' ') {
                EXPECT_EQ(run.term.fg(col, 0), p.colour) << "banner column " << col;
            }
        }
    }
}

enum class Prepare { ScreenFile, Missing, Folder, KernelFile };

struct StartCase {
    const char* name;
    Prepare prepare;
    int status;
};

// Where the program starts from: its screen file, none, or a folder in the file's place.
const StartCase kStarts[] = {
    {"with_screen_file", Prepare::ScreenFile, 1},
    {"missing_screen_file", Prepare::Missing, 69},
    {"folder_as_screen_file", Prepare::Folder, 69},
    // A kernel file says size 0 and is "regular": no screen file either.
    {"proc_file_as_screen_file", Prepare::KernelFile, 69},
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class PtyStartUp : public ::testing::TestWithParam<StartCase> {};

TEST_P(PtyStartUp, BannerThenMenuOrTheError) {
    const StartCase& c = GetParam();
    const fs::path dir = folder(std::string("start-") + c.name, c.prepare == Prepare::ScreenFile);
    if (c.prepare == Prepare::Folder) fs::create_directory(dir / "ulvo_app.ovr");
    if (c.prepare == Prepare::KernelFile)
        fs::create_symlink("/proc/self/mem", dir / "ulvo_app.ovr");
    PtyRun run(app(dir));
    ASSERT_TRUE(waitBanner(run)) << run.errors;
    expectBanner(run);
    if (c.prepare == Prepare::ScreenFile) {
        // The introduction ends in the menu, cell for cell as the console draws it unpaced.
        ASSERT_TRUE(waitMenu(run)) << run.term.rowText(kHintRow);
        EXPECT_EQ(differentCells(run.term, scripted("")), 0);
        run.send("qy");
    } else {
        ASSERT_TRUE(run.waitForText("exiting with error level 69", kMenuMs));
        EXPECT_EQ(at(run.term, 0, 1, 13), "FATAL ERROR! ");
        EXPECT_EQ(at(run.term, 0, 2, 23), "ULVO_APP.OVR not found ");
        EXPECT_EQ(at(run.term, 0, 3, 28), "exiting with error level 69 ");
        EXPECT_EQ(run.term.bells(), 2);
    }
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, c.status);
    EXPECT_FALSE(has(dir, "ulvo_app.asc"));
    expectHandedBack(run);
    expectClean(run);
}

INSTANTIATE_TEST_SUITE_P(Cases, PtyStartUp, ::testing::ValuesIn(kStarts),
                         [](const auto& info) { return std::string(info.param.name); });

// When the keys of an application are typed: all of them during the start-up pause, the menu's
// during the introduction (the answers once the form is up), everything during the
// introduction, or each part when its place is on the screen.
enum class Ahead { AllInPause, MenuInIntro, AllInIntro, None };

struct Application {
    const char* name;
    char role;
    std::string menuKeys;
    Ahead ahead;
};

const Application kApplications[] = {
    {"artist", 'a', "a" + kEnter, Ahead::AllInPause},
    {"coder", 'b', "aqb" + kEnter, Ahead::MenuInIntro},  // a choice taken back, then another
    {"distro", 'c', "c" + kEnter, Ahead::None},
    {"courier", 'd', "d" + kEnter, Ahead::AllInIntro},
};

void PrintTo(const Application& a, std::ostream* os) {
    *os << a.name;
}

// The closing screen's text rows (1-based rows of the screen), as the program writes them.
struct TextRow {
    int row;
    const char* text;
};
const TextRow kClosing[] = {
    {19, "                           .the official application.               "},
    {20, "                                 coded.norvane                      "},
    {21, "                             arted.dravel ostrimund                 "},
    {23, "                                upload the file                     "},
    {24, "                                  ulvo_app.asc                      "},
    {25, "                                 to the whq....                     "},
    {26, "                              vellmoors quintaron                   "},
    {28, "                          yes kiddies that is ohio....              "},
};

class PtyApplication : public ::testing::TestWithParam<Application> {};

TEST_P(PtyApplication, WritesTheFixtureAndLeavesTheClosingScreen) {
    const Application& a = GetParam();
    const fs::path dir = folder(std::string("app-") + a.name);
    const std::string answers = form('y', true) + "y";
    PtyRun run(app(dir));
    ASSERT_TRUE(waitBanner(run)) << run.errors;
    if (a.ahead == Ahead::AllInPause) run.send(a.menuKeys + answers);
    if (a.ahead == Ahead::MenuInIntro || a.ahead == Ahead::AllInIntro) {
        // Wait for the introduction to replace the banner, then type.
        ASSERT_TRUE(run.waitFor([&] { return at(run.term, 0, 0, 21) != kBanner; }, kMenuMs));
        ASSERT_FALSE(atMenu(run)) << "the introduction was over before the keys were typed";
        run.send(a.ahead == Ahead::AllInIntro ? a.menuKeys + answers : a.menuKeys);
    }
    if (a.ahead == Ahead::None) {
        ASSERT_TRUE(waitMenu(run));
        run.send(a.menuKeys);
    }
    if (a.ahead == Ahead::MenuInIntro || a.ahead == Ahead::None) {
        ASSERT_TRUE(waitForm(run, a.role));
        run.send(answers);
    }
    ASSERT_TRUE(run.waitForText("yes kiddies that is ohio", kMenuMs + kStepMs));
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 0);

    EXPECT_EQ(apptest::slurp(dir / "ulvo_app.asc"), fixture(a.name));
    EXPECT_TRUE(apptest::temporaries(dir).empty());
    for (const TextRow& t : kClosing)
        EXPECT_EQ(at(run.term, 0, t.row - 1, 68), t.text) << "row " << t.row;
    EXPECT_EQ(run.term.fg(34, 23), 15);  // "ulvo_app.asc" in bright white
    EXPECT_NE(run.term.rowText(26).find("(614) 555-01"), std::string::npos);
    EXPECT_EQ(run.term.bells(), 0);
    // The shell's prompt comes at the start of the row after the closing screen's last text.
    EXPECT_EQ(lastTextRow(run.term), 27);
    EXPECT_EQ(run.term.cursorRow(), 28);
    EXPECT_EQ(run.term.cursorCol(), 0);
    expectHandedBack(run);
    expectClean(run);
}

INSTANTIATE_TEST_SUITE_P(Roles, PtyApplication, ::testing::ValuesIn(kApplications),
                         [](const auto& info) { return std::string(info.param.name); });

// The menu, a key at a time on one run: what row 45 shows after each key, the key echoed at the
// place of the choice, the bells so far, and whether the cursor shows (it hides after a choice).
struct MenuStep {
    const char* keys;
    std::string row45;
    char echo;
    int bells;
    bool cursor;
};

const std::string kQuitLine = "               you really want to quit                  ";
const MenuStep kMenuSteps[] = {
    {"a", "             so you want to be an artist.                ", 'a', 0, false},
    {"q", kHint, 'a', 0, true},
    {"b", "             so you want to be an coder.                 ", 'b', 0, false},
    {"q", kHint, 'b', 0, true},
    {"c", "    so your board is good enough to disto ulvo packs     ", 'c', 0, false},
    {"q", kHint, 'c', 0, true},
    {"d", "     you think you are fast enough to courier ulvo.      ", 'd', 0, false},
    {"q", kHint, 'd', 0, true},
    {"q", kQuitLine + " ", 'q', 0, false},
    {"n", kHint, 'q', 0, true},       // not quitting after all
    {"A", kHint, 'q', 1, true},       // upper case is a wrong key
    {"\x1b[A", kHint, 'q', 2, true},  // an arrow: 0 and its scan code, two wrong keys, one bell
    {"q", kQuitLine + " ", 'q', 2, false},
};

TEST(PtyMenu, EachKeyAndItsLineThenQuit) {
    const fs::path dir = folder("menu-steps");
    PtyRun run(app(dir));
    ASSERT_TRUE(waitMenu(run)) << run.errors;
    for (const MenuStep& s : kMenuSteps) {
        run.pump(kBellGapMs);  // a key a person types: no bell merged into the one before
        run.send(s.keys);
        const bool shown = run.waitFor(
            [&] {
                return at(run.term, kHintCol, kHintRow, kHintLen) == s.row45 &&
                       run.term.glyph(kMenuKeyCol, kMenuKeyRow) == s.echo &&
                       run.term.bells() == s.bells && run.term.cursorVisible() == s.cursor;
            },
            kStepMs);
        EXPECT_TRUE(shown) << "after " << s.keys
                           << ": row 45 [" + at(run.term, kHintCol, kHintRow, kHintLen) +
                                  "], bells "
                           << run.term.bells();
        EXPECT_EQ(run.term.fg(kHintCol + 13, kHintRow), 7) << s.keys;
    }
    run.send("y");
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 1);
    EXPECT_FALSE(has(dir, "ulvo_app.asc"));
    EXPECT_TRUE(apptest::temporaries(dir).empty());
    expectHandedBack(run);
    expectClean(run);
}

TEST(PtyMenu, KeysTypedDuringTheIntroductionAreTakenInOrder) {
    // A wrong key, a choice taken back, another, a quit taken back, and the quit.
    const fs::path dir = folder("menu-typed-ahead");
    PtyRun run(app(dir));
    ASSERT_TRUE(waitBanner(run)) << run.errors;
    ASSERT_TRUE(run.waitFor([&] { return at(run.term, 0, 0, 21) != kBanner; }, kMenuMs));
    run.send("Xaqbqqnqy");
    auto e = run.wait(kMenuMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->status, 1);
    EXPECT_EQ(run.term.bells(), 1);
    EXPECT_EQ(at(run.term, kHintCol, kHintRow, kHintLen), kQuitLine + " ");
    EXPECT_FALSE(has(dir, "ulvo_app.asc"));
    expectHandedBack(run);
}

// A rejected form: wrong keys at the board question and the confirmation ring, 'n' replays the
// form with the answers gone from the screen, and the second pass's board key is echoed in the
// colour the layout leaves (the artist's: 7 first, 15 after the question; the others': 8).
struct Rejection {
    const char* name;
    char role;
    int boardCol, boardRow;  // 0-based
    int firstColour, secondColour;
};
const Rejection kRejections[] = {
    {"artist", 'a', 39, 23, 7, 15},
    {"courier", 'd', 39, 21, 8, 8},
};

void PrintTo(const Rejection& r, std::ostream* os) {
    *os << r.name;
}

class PtyRejection : public ::testing::TestWithParam<Rejection> {};

TEST_P(PtyRejection, WrongKeysRingAndTheSecondPassIsWritten) {
    const Rejection& c = GetParam();
    const fs::path dir = folder(std::string("reject-") + c.name);
    PtyRun run(app(dir));
    ASSERT_TRUE(waitMenu(run)) << run.errors;
    run.send(std::string(1, c.role) + kEnter);
    ASSERT_TRUE(waitForm(run, c.role));
    run.send(lines(kFirst) + "Y");
    ASSERT_TRUE(run.waitFor([&] { return run.term.bells() == 1; }, kStepMs));
    EXPECT_EQ(run.term.glyph(c.boardCol, c.boardRow), ' ') << "a wrong key was echoed";
    run.send("y");
    ASSERT_TRUE(
        run.waitFor([&] { return run.term.glyph(c.boardCol, c.boardRow) == 'y'; }, kStepMs));
    EXPECT_EQ(run.term.fg(c.boardCol, c.boardRow), c.firstColour);
    run.send(lines(kBoard) + lines(kLast));
    ASSERT_TRUE(waitQuestion(run));
    run.pump(kBellGapMs);  // the second wrong key comes later than the terminal's bell lasts
    run.send("Y");
    ASSERT_TRUE(run.waitFor([&] { return run.term.bells() == 2; }, kStepMs));
    EXPECT_TRUE(run.term.contains("zed zedson"));
    run.send("n");
    ASSERT_TRUE(run.waitFor([&] { return !run.term.contains(kQuestion); }, kStepMs));
    ASSERT_TRUE(waitForm(run, c.role));
    EXPECT_FALSE(run.term.contains("zed zedson")) << "the answers stay on the replayed form";
    EXPECT_EQ(run.term.glyph(c.boardCol, c.boardRow), ' ');
    run.send(lines(kFirst) + "n");
    ASSERT_TRUE(
        run.waitFor([&] { return run.term.glyph(c.boardCol, c.boardRow) == 'n'; }, kStepMs));
    EXPECT_EQ(run.term.fg(c.boardCol, c.boardRow), c.secondColour);
    run.send(lines(kLast));
    ASSERT_TRUE(waitQuestion(run));
    run.send("y");
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(run.term.bells(), 2);
    EXPECT_EQ(apptest::slurp(dir / "ulvo_app.asc"), withoutBoard(fixture(c.name)));
    expectHandedBack(run);
    expectClean(run);
}

INSTANTIATE_TEST_SUITE_P(Roles, PtyRejection, ::testing::ValuesIn(kRejections),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PtyForm, CtrlZEndsTheAnswersButNotTheKeys) {
    const fs::path dir = folder("ctrl-z");
    PtyRun run(app(dir));
    ASSERT_TRUE(waitMenu(run)) << run.errors;
    run.send("a" + kEnter);
    ASSERT_TRUE(waitForm(run, 'a'));
    run.send("zed\x1ajunk" + kEnter);
    // Every later answer returns at once: the form runs on to the board question.
    ASSERT_TRUE(run.waitFor(
        [&] { return run.term.cursorCol() == 39 && run.term.cursorRow() == 23; }, kStepMs));
    EXPECT_EQ(at(run.term, 6, 17, 10), "zed^Zjunk ");
    run.send("y");
    ASSERT_TRUE(waitQuestion(run));
    run.send("y");
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->status, 0);
    const std::string f = apptest::slurp(dir / "ulvo_app.asc");
    EXPECT_NE(f.find("\t\thandle: zed\t\treal name: \t\tacronym: "), std::string::npos);
    EXPECT_EQ(f.substr(f.size() - 6), "\t\t\t\t\t\t");
    expectHandedBack(run);
}

}  // namespace
