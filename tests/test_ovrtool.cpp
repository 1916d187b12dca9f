// Tests of ovrtool and its library: check passes the committed screen file and finds what is off
// in broken copies, build's output passes check, dump writes the text memory, art loads as shown.
// They never write into the source tree; broken copies and outputs go to a temporary folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "conio.h"
#include "host.h"
#include "ovrlayout.h"
#include "ovrplay.h"
#include "test_paths.h"
#include "textfile.h"

namespace {

namespace fs = std::filesystem;

std::string sourceDir() {
    return testpaths::sourceDir().string();
}
const std::string kTool = std::string(ULVO_BINARY_DIR_DEFAULT) + "/tools/ovrtool";
const std::string kOvr = sourceDir() + "/screens/ulvo_app.ovr";
const std::string kFixtures = sourceDir() + "/tests/fixtures/ovr";

using testpaths::slurp;
void spill(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A folder of its own for each test, removed afterwards.
struct TempDir {
    fs::path path;
    TempDir() {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        path = fs::temp_directory_path() /
               ("ovrtool-" + std::to_string(getpid()) + "-" + info->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Runs the tool; its exit status and what it wrote on both outputs.
struct ToolRun {
    int status;
    std::string output;
};
ToolRun tool(const std::string& args) {
    std::string cmd = "'" + kTool + "' " + args + " 2>&1 </dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

const ovr::CheckRow& rowOf(const ovr::CheckReport& r, ovr::Slot s) {
    for (const ovr::CheckRow& row : r.rows)
        if (row.slot == s) return row;
    throw std::runtime_error("no row");
}

std::string problems(const ovr::CheckReport& r) {
    return ovr::formatReport(r);
}

// ---- check ---------------------------------------------------------------------------------

TEST(Check, PassesTheCommittedScreenFile) {
    ToolRun r = tool("check '" + kOvr + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* name : {"intro", "artist", "coder", "distro", "courier"})
        EXPECT_NE(r.output.find(name), std::string::npos) << r.output;
}

// Broken copies of the committed file: each must fail on the right picture's row, saying by how
// much. Amounts are worked out from the layout of the committed file, not from the tool.
TEST(Check, FindsWhatIsOffInBrokenCopiesAndSaysByHowMuch) {
    const std::string good = slurp(kOvr);
    ASSERT_FALSE(good.empty());
    const ovr::SlotPlace& coder = ovr::place(ovr::Slot::Coder);
    struct Case {
        const char* what;
        std::function<std::string(std::string)> mutate;
        ovr::Slot row;
        std::vector<std::string> expected;
    } cases[] = {
        {"a byte added to the introduction's first line",
         [](std::string d) { return d.insert(d.find("\r\n"), " "); },
         ovr::Slot::Intro,
         {"introduction: ends at 115751, 1 byte after 115750"}},
        {"... so the artist form's first showing starts a byte late",
         [](std::string d) { return d.insert(d.find("\r\n"), " "); },
         ovr::Slot::Artist,
         {"first showing: starts at 115751, 1 byte after 115750"}},
        {"the coder form three reads too long for its first showing",
         [&](std::string d) {
             // Inert lines before the picture push its last reads past both showings; the
             // bytes come out of the unplayed gap after it, so nothing else moves.
             std::string lead;
             for (int i = 0; i < 416; ++i)
                 lead += "\x1b[A\r\n";
             d.insert(static_cast<size_t>(coder.start), lead);
             size_t gapEnd = static_cast<size_t>(coder.roomEnd) + lead.size();
             size_t take = lead.size();
             for (size_t i = gapEnd; take > 0 && i-- > 0;) {
                 if (d[i] == ' ' && d[i - 1] == ' ') {
                     d.erase(i, 1);
                     --take;
                 }
             }
             return d;
         },
         ovr::Slot::Coder,
         {"first showing: 3 reads over", "redisplay: 1 read over"}},
        {"the artist form draws an X into the handle's place",
         [](std::string d) {
             // two padding reads become one that draws; the read saved is a no-op read
             const std::string pads = "\x1b[A\r\n\x1b[A\r\n";
             size_t at = d.find(pads, static_cast<size_t>(ovr::kIntroEnd));
             return d.replace(at, pads.size(), "\x1b[18;9HX\r\n");
         },
         ovr::Slot::Artist,
         {"handle (7,18), 29 cells: 1 cell drawn over, the first at column 9"}},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = c.mutate(good);
        spill(tmp / "bad.ovr", bad);
        ovr::CheckReport r = ovr::check(tmp / "bad.ovr");
        EXPECT_FALSE(r.ok());
        const ovr::CheckRow& row = rowOf(r, c.row);
        for (const std::string& e : c.expected) {
            bool found = false;
            for (const std::string& p : row.problems)
                found = found || p.find(e) != std::string::npos;
            EXPECT_TRUE(found) << "expected on the " << ovr::place(c.row).name << " row: " << e
                               << "\n"
                               << problems(r);
        }
    }
    // The command says so with its exit status.
    spill(tmp / "bad.ovr", cases[0].mutate(good));
    ToolRun run = tool("check '" + (tmp / "bad.ovr") + "'");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("1 byte after 115750"), std::string::npos) << run.output;
}

// ---- build ---------------------------------------------------------------------------------

TEST(Build, ScreenFileOfTestPicturesPassesCheck) {
    TempDir tmp;
    ToolRun b = tool("build '" + kFixtures + "/test.manifest' -o '" + (tmp / "t.ovr") + "'");
    ASSERT_EQ(b.status, 0) << b.output;
    ovr::CheckReport r = ovr::check(tmp / "t.ovr");
    EXPECT_TRUE(r.ok()) << problems(r);
    EXPECT_EQ(tool("check '" + (tmp / "t.ovr") + "'").status, 0);
    // what the library builds is what the command wrote
    EXPECT_EQ(ovr::buildFile(kFixtures + "/test.manifest").bytes, slurp(tmp / "t.ovr"));
}

TEST(Build, RefusesAPictureTooLargeForItsRoom) {
    TempDir tmp;
    std::string lines;
    for (int i = 0; i < 478; ++i)
        lines += "x\r\n";
    spill(tmp / "big.ans", lines);
    spill(tmp / "m", "slot artist\nans big.ans\n");
    ToolRun b = tool("build '" + (tmp / "m") + "' -o '" + (tmp / "out.ovr") + "'");
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(b.output.find("artist: 1 read over its room of 477 reads"), std::string::npos)
        << b.output;
}

// ---- dump and show -------------------------------------------------------------------------

TEST(Dump, WritesTheTextMemoryOfAKnownPicture) {
    TempDir tmp;
    ToolRun d = tool("dump --ans '" + kFixtures + "/cells.ans' --vga '" + (tmp / "out.vga") +
                     "' --text '" + (tmp / "out.txt") + "'");
    ASSERT_EQ(d.status, 0) << d.output;
    EXPECT_TRUE(slurp(tmp / "out.vga") == slurp(kFixtures + "/cells.vga"))
        << "the cells differ from tests/fixtures/ovr/cells.vga";
    std::string text = slurp(tmp / "out.txt");
    EXPECT_EQ(text.substr(0, 81), "A" + std::string(79, ' ') + "\n");
    EXPECT_EQ(text.substr(2 * 81, 81), std::string(77, ' ') + "red\n");
}

TEST(Dump, OfAPictureOfTheCommittedFileEndsInTheFormItAsksFor) {
    TempDir tmp;
    ASSERT_EQ(tool("dump '" + kOvr + "' coder-redisplay --text '" + (tmp / "t") + "'").status, 0);
    EXPECT_NE(slurp(tmp / "t").find("coder application"), std::string::npos);
}

// show --ans and dump --ans load art this way: a SAUCE record and all after a 1Ah byte left out,
// bare LF line ends played as CR LF.
TEST(ShowAns, LeavesOutSauceAndTakesBareLfAsCrLf) {
    std::string sauce = "SAUCE00" + std::string(121, ' ');
    std::string comment = "COMNT" + std::string(64, 'c');
    struct Case {
        const char* what;
        std::string raw, kept;
    } cases[] = {
        {"a SAUCE record after 1Ah", "a\nb\n\x1a" + sauce, "a\nb\n"},
        {"a SAUCE record alone", "a\nb\n" + sauce, "a\nb\n"},
        {"a SAUCE record and its comment", "a\n" + comment + sauce, "a\n"},
        {"whatever follows 1Ah", "a\n\x1a\nnot art", "a\n"},
        {"CR LF line ends", "a\r\nb\r\n", "a\nb\n"},
        {"a lone CR, kept for the driver", "ab\rc\n", "ab\rc\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ovr::loadArt(c.raw), c.kept) << c.what;

    // Played on the console, the fixture's bare LF lines each start in column 1.
    console::useHost(std::make_unique<console::ScriptedHost>());
    ovr::playArt(ovr::loadArt(slurp(kFixtures + "/menu.ans")));
    const console::Screen& s = console::the().screen;
    std::string row39, all;
    for (int c = 0; c < console::kCols; ++c)
        row39 += char(s.at(c, 38).ch);
    for (const console::Cell& k : s.cells())
        all += char(k.ch);
    EXPECT_EQ(row39.substr(26, 7), "choice:");
    EXPECT_EQ(all.find("SAUCE"), std::string::npos);
    EXPECT_EQ(s.row(), 39) << "the last bare LF went on to column 1 of row 40";
    EXPECT_EQ(s.col(), 0);
}

// ---- the read rule -------------------------------------------------------------------------

// The layout's in-memory read counter against console::TextFile, the program's own stream, on
// the cases where a read's end is easy to get wrong.
TEST(ReadRule, LayoutCounterAgreesWithTheTextFileStream) {
    const std::string long99 = std::string(99, 'x');
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"CR LF lines", "ab\r\ncd\r\n\r\nef"},
        {"99 characters, then CR LF", long99 + "\r\nz\r\n"},
        {"98 characters, then CR LF", long99.substr(1) + "\r\nz\r\n"},
        {"a line of 150", std::string(150, 'y') + "\r\n"},
        {"a CR at the read limit", long99 + "\r\r\nq\n"},
        {"bare LF and stray CRs", "a\nb\rc\r\r\nd"},
        {"a 1Ah byte ends the data", "ab\r\ncd\x1a\r\nef\r\n"},
        {"the committed screen file's first 5000 bytes", slurp(kOvr).substr(0, 5000)},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spill(tmp / "f", c.bytes);
        console::TextFile* f = console::TextFile::open((tmp / "f").c_str(), "r");
        ASSERT_TRUE(f);
        long pos = 0;
        for (int i = 0; i < 200; ++i) {
            char buf[200] = "";
            std::string piece;
            bool got = f->gets(buf, ovr::kReadLimit);
            pos = ovr::readOne(c.bytes, pos, &piece);
            ASSERT_EQ(f->tell(), pos) << "after read " << i + 1;
            ASSERT_EQ(got ? std::string(buf) : std::string(), piece) << "read " << i + 1;
        }
        EXPECT_EQ(ovr::playReads(c.bytes, 0, 200), pos);
        console::TextFile::close(f);
    }
}

// ---- the command line ----------------------------------------------------------------------

TEST(CommandLine, HelpForEachCommandAndClearRefusals) {
    struct Case {
        const char* args;
        int status;
        const char* says;
    } cases[] = {
        {"--help", 0, "usage: ovrtool COMMAND"},
        {"check --help", 0, "usage: ovrtool check"},
        {"show --help", 0, "usage: ovrtool show"},
        {"dump --help", 0, "usage: ovrtool dump"},
        {"build --help", 0, "usage: ovrtool build"},
        {"", 2, "usage: ovrtool COMMAND"},
        {"frobnicate", 2, "no command 'frobnicate'"},
        {"check /nonexistent/x.ovr", 1, "/nonexistent/x.ovr: No such file"},
        {"dump intro", 2, "needs at least one of --vga"},
        {"dump nonsense --vga /dev/null", 2, "no picture 'nonsense'"},
        {"show /nonexistent/x.ovr artist", 1, "cannot read /nonexistent/x.ovr"},
        {"build", 2, "needs MANIFEST and -o OUT"},
    };
    for (const Case& c : cases) {
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
}

}  // namespace
