// The program end to end on the scripted console: start-up and its failure, its screen table
// against tools/ovrtable's, the role menu, the forms with their board question and confirmation,
// the application file byte for byte against hand-written fixtures, the closing screen, and the
// application file's failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_run.h"
#include "ovrtable.h"
#include "unprivileged.h"

using apptest::Result;
using apptest::run;
using apptest::runIn;
using apptest::fs::path;

namespace {

using apptest::fixture;
using apptest::form;
using apptest::kBoard;
using apptest::kEnter;
using apptest::kFirst;
using apptest::kLast;
using apptest::lines;
using apptest::withoutBoard;

TEST(StartUp, WithoutAScreenFileTheErrorFollowsTheBanner) {
    struct Case {
        const char* name;
        const char* dir;
        void (*prepare)(const path&);
    } cases[] = {
        {"missing", "missing", [](const path&) {}},
        {"a folder in its place", "dir",
         [](const path& d) { apptest::fs::create_directory(d / "ulvo_app.ovr"); }},
        // Nothing will ever be written into it: opening it must not wait for a writer.
        {"a FIFO in its place", "fifo",
         [](const path& d) { mkfifo((d / "ulvo_app.ovr").c_str(), 0600); }},
        {"a device in its place", "device",
         [](const path& d) { apptest::fs::create_symlink("/dev/zero", d / "ulvo_app.ovr"); }},
    };
    for (const Case& c : cases) {
        path dir = apptest::freshDir(std::string("startup-") + c.dir, false);
        c.prepare(dir);
        Result r = runIn(dir, "");
        EXPECT_EQ(r.status, 69) << c.name;
        EXPECT_EQ(r.out,
                  "\a\r\nFATAL ERROR!\a\r\nULVO_APP.OVR not found\r\nexiting with error level 69")
            << c.name;
        EXPECT_EQ(r.num("bells"), 2) << c.name;
        EXPECT_GE(r.num("ms"), 3000) << c.name;  // after the pause
        EXPECT_EQ(r.num("shape"), 0) << c.name;
        // The banner stays where it was written, each word white, light grey, dark grey.
        EXPECT_EQ(r.text(1, 1, 21), "ulvo app initializing");
        const int colours[] = {15, 7, 8, 8, 8, 15, 7, 8, 8, 15, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
        for (int i = 0; i < 21; ++i)
            EXPECT_EQ(r.attr(1 + i, 1), colours[i]) << i;
        EXPECT_EQ(r.text(1, 2, 12), "FATAL ERROR!");
        EXPECT_EQ(r.text(1, 4, 27), "exiting with error level 69");
    }
}

// The screen file is only ever read: one this user may not write (a shared install) is opened
// for reading, and the whole application is taken.
TEST(StartUp, AReadOnlyScreenFileIsOpenedForReading) {
    ULVO_RUN_UNPRIVILEGED();  // root opens read-only files for writing
    path dir = apptest::freshDir("startup-readonly");
    apptest::fs::permissions(dir / "ulvo_app.ovr", apptest::fs::perms::owner_read);
    Result r = runIn(dir, "a" + kEnter + form('y', true) + "y");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.file("ulvo_app.asc"), fixture("artist"));
}

TEST(StartUp, PlaybackCopiesReadsAndRepeatsTheLastAtTheEnd) {
    // A screen file far shorter than the introduction: a per cent sign is itself, a line of 150
    // characters is two reads, and once the data has run out every further read leaves the
    // last line as it was, so it is written again until all 1681 writes are made.
    path dir = apptest::freshDir("short-screen-file", false);
    const std::string longLine(150, 'x');
    std::ofstream(dir / "ulvo_app.ovr", std::ios::binary)
        << "one\r\n50%d%s\r\n" + longLine + "\r\n";
    Result r = runIn(dir, "");
    EXPECT_EQ(r.status, 129);  // it went on to the menu and waited there for a key
    std::string want = "one\r\n50%d%s\r\n" + std::string(99, 'x');
    for (int i = 3; i < 1681; ++i)
        want += std::string(51, 'x') + "\r\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.text(12, 45, 57), "          if you make a wrong choice. hit 'q'            ");
}

struct Role {
    const char* name;
    char key;
    bool asksBoardOnNo;  // a distro site's board is always asked for
};
const Role kRoles[] = {
    {"artist", 'a', false}, {"coder", 'b', false}, {"distro", 'c', true}, {"courier", 'd', false}};

TEST(Application, EachRoleWritesItsFileAndShowsTheClosingScreen) {
    for (const Role& role : kRoles) {
        Result r = run(std::string("full-") + role.name,
                       std::string(1, role.key) + kEnter + form('y', true) + "y");
        EXPECT_EQ(r.status, 0) << role.name;
        EXPECT_EQ(r.file("ulvo_app.asc"), fixture(role.name)) << role.name;
        EXPECT_TRUE(apptest::temporaries(r.dir).empty()) << role.name;
        // The closing screen: bright white text under five empty rows and the logo.
        EXPECT_EQ(r.text(1, 18, 68), std::string(68, ' ')) << role.name;
        EXPECT_EQ(r.text(1, 23, 68),
                  "                                upload the file                     ")
            << role.name;
        EXPECT_EQ(r.text(1, 24, 68),
                  "                                  ulvo_app.asc                      ");
        EXPECT_EQ(r.text(1, 28, 68),
                  "                          yes kiddies that is ohio....              ");
        EXPECT_NE(r.text(1, 27, 68).find("(614) 555-01"), std::string::npos);
        EXPECT_EQ(r.attr(34, 24), 0x0F);
        EXPECT_NE(r.text(1, 11, 80).find("vh"), std::string::npos);  // the logo's sixth line
        EXPECT_EQ(r.num("shape"), 2) << role.name;                   // the normal cursor at the end
        EXPECT_EQ(r.num("bells"), 0) << role.name;
    }
}

TEST(Application, AnEarlierFileIsReplaced) {
    path dir = apptest::freshDir("replace");
    std::ofstream(dir / "ulvo_app.asc") << std::string(5000, 'x');
    Result r = runIn(dir, "a" + kEnter + form('y', true) + "y");
    EXPECT_EQ(r.file("ulvo_app.asc"), fixture("artist"));
}

TEST(Application, BoardQuestionPerRoleAndAnswer) {
    // 'n' skips the board's questions (and empties them) but for a distro site, whose board is
    // always asked for.
    for (const Role& role : kRoles) {
        const bool asked = role.asksBoardOnNo;
        Result r = run(std::string("board-n-") + role.name,
                       std::string(1, role.key) + kEnter + form('n', asked) + "y");
        EXPECT_EQ(r.status, 0) << role.name;
        std::string want = asked ? fixture(role.name) : withoutBoard(fixture(role.name));
        EXPECT_EQ(r.file("ulvo_app.asc"), want) << role.name;
    }
    EXPECT_EQ(
        run("board-n-coder-fixture", "b" + kEnter + form('n', false) + "y").file("ulvo_app.asc"),
        fixture("coder_noboard"));
}

TEST(Application, WrongKeysAtTheBoardQuestionAndConfirmationRing) {
    Result r = run("wrong-keys",
                   "a" + kEnter + lines(kFirst) + "YN?y" + lines(kBoard) + lines(kLast) + "Yx\ry");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.num("bells"), 6);
    EXPECT_EQ(r.file("ulvo_app.asc"), fixture("artist"));
}

TEST(Application, ARejectionReplaysTheFormAndKeepsTheAnswers) {
    // First pass with a board, then 'n': the second pass answers 'n' at the board question, so
    // the board of the first pass must not reach the file.
    for (const Role& role : kRoles) {
        if (role.asksBoardOnNo) continue;
        Result r =
            run(std::string("reject-") + role.name,
                std::string(1, role.key) + kEnter + form('y', true) + "n" + form('n', false) + "y");
        EXPECT_EQ(r.status, 0) << role.name;
        EXPECT_EQ(r.file("ulvo_app.asc"), withoutBoard(fixture(role.name))) << role.name;
    }
}

// The cells of two screens that differ, a few of them named ("" when none does).
std::string differences(const Result& a, const Result& b) {
    std::string out;
    int n = 0;
    for (int row = 1; row <= 50; ++row)
        for (int col = 1; col <= 80; ++col)
            if ((a.ch(col, row) != b.ch(col, row) || a.attr(col, row) != b.attr(col, row)) &&
                ++n <= 5)
                out.append(" ").append(std::to_string(col)).append(",").append(std::to_string(row));
    return n == 0 ? "" : std::to_string(n) + " cells differ:" + out;
}

TEST(Application, ARejectedFormIsShownAgainAsAtFirst) {
    // After 'n' the form's picture is played again from its own place in the screen file: every
    // cell as the first showing left it, the answers gone, the cursor at the first answer.
    for (const Role& role : kRoles) {
        const std::string menu = std::string(1, role.key) + kEnter;
        Result first = run(std::string("first-showing-") + role.name, menu);
        Result again = run(std::string("shown-again-") + role.name, menu + form('y', true) + "n");
        EXPECT_EQ(differences(first, again), "") << role.name;
        EXPECT_EQ(first.num("col"), again.num("col")) << role.name;
        EXPECT_EQ(first.num("row"), again.num("row")) << role.name;
        EXPECT_EQ(first.num("shape"), again.num("shape")) << role.name;
    }
}

// The program's screen table (the seeks and read counts at its playScreen calls) against
// tools/ovrtable's, showing by showing: the program plays a screen file of marked lines, each of
// them one read long and starting "[its offset]", with a line starting wherever the table has a
// showing start and the introduction's reads ending exactly where the table says it ends. What
// standard output was handed then tells where each playback started and how many reads it made.
// A playback that starts inside a line (a seek the table does not have) shows as from -1.
namespace screentable {

struct Playback {
    long from;  // where its first read started; -1: inside a line
    long reads;
    bool operator==(const Playback&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Playback& p) {
    return os << p.reads << " reads from " << p.from;
}

// The marked screen file: lines of at most a read (99 characters with the newline), all the
// table's showing starts among their starts, the introduction its exact number of lines.
struct MarkedFile {
    std::string text;
    std::map<long, long> next;  // a line's start -> the next line's start

    MarkedFile() {
        std::set<long> starts = {0, ovr::kIntroEnd};
        long last = 0;
        for (const ovr::SlotPlace& p : ovr::slotTable())
            for (const ovr::Showing& s : p.showings) {
                starts.insert(s.from);
                last = std::max(last, s.from + s.reads * ovr::kReadChars);
            }
        starts.insert(last + 1);  // room for the last showing's reads
        const long introReads = ovr::place(ovr::Slot::Intro).showings.at(0).reads;
        for (auto at = starts.begin(); std::next(at) != starts.end(); ++at) {
            const long from = *at, to = *std::next(at);
            constexpr long kLine = 70;  // a line's length where the count is free
            const long count = from == 0 ? introReads : (to - from + kLine - 1) / kLine;
            for (long i = 0; i < count; ++i) {
                const long start = static_cast<long>(text.size());
                const long length = (to - from) * (i + 1) / count - (to - from) * i / count;
                std::string line(1, '[');
                line += std::to_string(start);
                line += ']';
                line.resize(static_cast<size_t>(length - 1), '.');
                text += line;
                text += '\n';
                next[start] = start + length;
            }
        }
    }
};

// The playbacks of one run, from what its standard output was handed: a read a piece ending
// CR LF; a playback a run of reads each starting where the one before it ended (after a read that
// began inside a line, the next line), but that the introduction's reads are a playback of their
// own (a first showing may follow them without a seek).
std::vector<Playback> playbacks(const std::string& out, const MarkedFile& f, size_t introReads) {
    std::vector<long> reads;
    for (size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string piece = out.substr(at, end - at);
        const size_t open = piece.find('[');
        reads.push_back(open == std::string::npos ? -1 : std::stol(piece.substr(open + 1)));
    }
    std::vector<Playback> v;
    for (size_t i = 0; i < reads.size(); ++i) {
        const bool goesOn =
            i > 0 && i != introReads && reads[i] >= 0 &&
            (reads[i - 1] >= 0 ? f.next.at(reads[i - 1]) == reads[i] : v.back().reads == 1);
        if (goesOn)
            ++v.back().reads;
        else
            v.push_back({reads[i], 1});
    }
    return v;
}

std::string listed(const std::vector<Playback>& v) {
    std::ostringstream s;
    for (const Playback& p : v)
        s << "\n  " << p;
    return s.str();
}

TEST(ScreenTable, TheProgramPlaysTheTablesShowings) {
    const MarkedFile f;
    const ovr::Showing& intro = ovr::place(ovr::Slot::Intro).showings.at(0);
    const Playback introPlayed{intro.from, intro.reads};
    const struct {
        const char* name;
        std::string keys;
        std::vector<ovr::Slot> slots;  // the forms shown, each twice
    } runs[] = {
        {"menu", "", {}},
        {"artist", "a" + kEnter + form('y', true) + "n", {ovr::Slot::Artist}},
        {"coder", "b" + kEnter + form('y', true) + "n", {ovr::Slot::Coder}},
        {"distro", "c" + kEnter + form('y', true) + "n", {ovr::Slot::Distro}},
        {"courier", "d" + kEnter + form('y', true) + "n", {ovr::Slot::Courier}},
    };
    for (const auto& r : runs) {
        const path dir = apptest::freshDir(std::string("screen-table-") + r.name, false);
        std::ofstream(dir / "ulvo_app.ovr", std::ios::binary) << f.text;
        const Result played = runIn(dir, r.keys);  // ends at the next wait: the script is out
        std::vector<Playback> want = {introPlayed};
        for (const ovr::Slot slot : r.slots)
            for (const ovr::Showing& s : ovr::place(slot).showings)
                want.push_back({s.from, s.reads});
        const std::vector<Playback> got =
            playbacks(played.out, f, static_cast<size_t>(intro.reads));
        ASSERT_EQ(got.size(), want.size()) << r.name << ": the program's playbacks" << listed(got)
                                           << "\nthe table's" << listed(want);
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(got[i], want[i])
                << r.name << ", playback " << i + 1 << ": the program's, then the table's";
    }
}

}  // namespace screentable

// Each answer is echoed at its place on the form (tools/ovrtable's form places, the program's
// own numbers), in both layouts: typed into every field, the board key, then the question.
TEST(Application, EveryAnswerIsEchoedAtItsPlace) {
    struct Layout {
        const char* name;
        char role;
        bool artist;
    };
    // Every field in the order the form asks, with the answer typed into it.
    const char* const kFields[] = {
        "handle", "realname", "acronym",  "city",     "countrie", "age",      "dob",     "voice",
        "data",   "bbsin",    "affilzp1", "affilzp2", "affilzc1", "affilzc2", "bbsname", "bbsfone",
        "nup",    "user1",    "user2",    "join1",    "join2",    "join3"};
    std::vector<std::string> answers = kFirst;
    answers.insert(answers.end(), kBoard.begin(), kBoard.end());
    answers.insert(answers.end(), kLast.begin(), kLast.end());
    ASSERT_EQ(answers.size(), std::size(kFields));
    for (const Layout& l : {Layout{"artist", 'a', true}, Layout{"the others'", 'b', false}}) {
        Result r = run(std::string("echo-places-") + l.name,
                       std::string(1, l.role) + kEnter + form('y', true));
        const std::vector<ovr::Spot>& spots = ovr::formSpots(l.artist);
        auto spot = [&](const std::string& what) {
            for (const ovr::Spot& s : spots)
                if (what == s.what) return s;
            ADD_FAILURE() << "no form place " << what;
            return ovr::Spot{"", 1, 1, 0};
        };
        // What a place shows: its text, then blanks to its width (but where another place lies
        // within it: the others' dots on the city row).
        auto expectAt = [&](const std::string& what, const std::string& text) {
            const ovr::Spot s = spot(what);
            const int len = static_cast<int>(text.size());
            EXPECT_EQ(r.text(s.col, s.row, len), text) << l.name << ": " << what;
            for (int col = s.col + len; col < s.col + s.width; ++col) {
                bool other = false;
                for (const ovr::Spot& o : spots)
                    other = other || (o.what != what && o.row == s.row && col >= o.col &&
                                      col < o.col + o.width);
                if (!other) {
                    EXPECT_EQ(r.ch(col, s.row), ' ')
                        << l.name << ": " << what << ", column " << col;
                }
            }
        };
        for (size_t i = 0; i < std::size(kFields); ++i)
            expectAt(kFields[i], answers[i]);
        expectAt("board key", "y");
        expectAt("confirmation question", "is all of this info correct.(y/n)");
        expectAt("the form's space", " ");
        if (!l.artist) {
            expectAt("the form's dots", std::string(9, '\xfa'));
        }
        const ovr::Spot q = spot("confirmation question");
        EXPECT_EQ(r.num("col"), q.col + q.width - 1) << l.name << ": the key after the question";
        EXPECT_EQ(r.num("row"), q.row) << l.name;
    }
}

TEST(Application, TheBoardKeyIsEchoedInTheColourLeftBefore) {
    // The script ends while the form waits for the next answer: a snapshot of that moment.
    Result first = run("echo-first", "a" + kEnter + lines(kFirst) + "y");
    EXPECT_EQ(first.ch(40, 24), 'y');
    EXPECT_EQ(first.attr(40, 24) & 0x0F, 7);
    Result second = run("echo-second", "a" + kEnter + form('y', true) + "n" + lines(kFirst) + "n");
    EXPECT_EQ(second.ch(40, 24), 'n');
    EXPECT_EQ(second.attr(40, 24) & 0x0F, 15);
    EXPECT_EQ(second.text(7, 18, 3), "zed");  // typed again on the replayed form
    Result other = run("echo-other", "b" + kEnter + lines(kFirst) + "y");
    EXPECT_EQ(other.ch(40, 22), 'y');
    EXPECT_EQ(other.attr(40, 22) & 0x0F, 8);
    EXPECT_EQ(other.text(14, 22, 9), std::string(9, '\xfa'));  // the dots beside the city
    EXPECT_EQ(other.attr(14, 22), 8);
}

TEST(Application, AFullHandleLeavesItsNewlineForTheNextField) {
    std::vector<std::string> answers = kFirst;
    answers[0] = std::string(29, 'h');
    answers.erase(answers.begin() + 1);  // realname takes the newline at once
    Result r = run("handle29", "a" + kEnter + lines(answers) + "n" + lines(kLast) + "y");
    EXPECT_EQ(r.status, 0);
    std::string f = r.file("ulvo_app.asc");
    EXPECT_NE(
        f.find("\t\thandle: " + std::string(29, 'h') + "\t\treal name: \r\n\t\tacronym: zz\r\n"),
        std::string::npos);
}

TEST(Application, CtrlZEndsTheAnswersButNotTheKeys) {
    Result r = run("ctrl-z", "a" + kEnter + "zed\x1ajunk" + kEnter + "y" + "y");
    EXPECT_EQ(r.status, 0);
    std::string f = r.file("ulvo_app.asc");
    EXPECT_NE(f.find("\t\thandle: zed\t\treal name: \t\tacronym: "), std::string::npos);
    EXPECT_NE(f.find("\t\treasons to join\r\n\t\t\t\t\t\t"), std::string::npos);
    EXPECT_EQ(f.substr(f.size() - 6), "\t\t\t\t\t\t");
}

std::vector<std::string> splitCrLf(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = s.find("\r\n", at)) != std::string::npos; at = nl + 2)
        out.push_back(s.substr(at, nl - at));
    out.push_back(s.substr(at));
    return out;
}

TEST(Application, TheLogosKeepTheirShape) {
    Result r = run("logos", "a" + kEnter + form('y', true) + "y");
    ASSERT_EQ(r.status, 0);
    // The application file: an empty line, then twelve logo lines of 52 columns made of spaces
    // and the five block characters, every line after the first opening with a space, the
    // signature in line 10 and line 12 all spaces.
    std::vector<std::string> file = splitCrLf(r.file("ulvo_app.asc"));
    ASSERT_GT(file.size(), 14u);
    EXPECT_EQ(file[0], "");
    for (int i = 1; i <= 12; ++i) {
        const std::string& l = file[static_cast<size_t>(i)];
        EXPECT_EQ(l.size(), 52u) << "logo line " << i;
        EXPECT_EQ(l.find_first_not_of(" \xdb\xdc\xdd\xde\xdf"), std::string::npos) << i;
        if (i > 1) {
            EXPECT_EQ(l[0], ' ') << i;
        }
    }
    EXPECT_NE(file[10].find_first_not_of(' '), std::string::npos);
    EXPECT_EQ(file[12], std::string(52, ' '));
    EXPECT_EQ(file[13], " ");  // the space the last logo string carried
    EXPECT_EQ(file[14], "              the official application");

    // The closing screen, as standard output wrote it: the colour, five empty lines, a logo of
    // twelve lines of 62 to 68 characters opening with 18 to 26 spaces, with "vh" in line 6, and
    // twelve text lines of 68 characters.
    const std::string start = "\x1b[0;1;37m\r\n\r\n\r\n\r\n\r\n";
    size_t at = r.out.rfind(start);
    ASSERT_NE(at, std::string::npos);
    std::vector<std::string> close = splitCrLf(r.out.substr(at + start.size()));
    ASSERT_EQ(close.size(), 25u);
    EXPECT_EQ(close[24], "");  // ends with the last line's newline
    for (int i = 0; i < 12; ++i) {
        const std::string& l = close[static_cast<size_t>(i)];
        size_t lead = l.find_first_not_of(' ');
        EXPECT_GE(l.size(), 62u) << "logo line " << i + 1;
        EXPECT_LE(l.size(), 68u) << i + 1;
        EXPECT_GE(lead, 18u) << i + 1;
        EXPECT_LE(lead, 26u) << i + 1;
        std::string rest = l;
        if (i == 5) {
            ASSERT_NE(rest.find("vh"), std::string::npos);
            rest.erase(rest.find("vh"), 2);
        }
        EXPECT_EQ(rest.find_first_not_of(" /\\_:.o\xf9\xfa"), std::string::npos) << i + 1;
    }
    for (int i = 12; i < 24; ++i)
        EXPECT_EQ(close[static_cast<size_t>(i)].size(), 68u) << i;
    EXPECT_EQ(close[21], "                                 (614) 555-0147                     ");
}

struct MenuCase {
    const char* name;
    std::string keys;
    int status;
    int bells;
    std::string row45;  // from column 12, 57 characters
    unsigned char key;  // what column 40, row 39 shows
};

const std::string kHint = "          if you make a wrong choice. hit 'q'            ";
const std::string kQuit = "               you really want to quit                  ";

TEST(Menu, KeysAndTheirLines) {
    const MenuCase cases[] = {
        {"quit", "qy", 1, 0, kQuit + " ", 'q'},
        {"quit taken back", "qn", 129, 0, kHint, 'q'},
        {"artist line", "a", 129, 0, "             so you want to be an artist.                ",
         'a'},
        {"coder line", "b", 129, 0, "             so you want to be an coder.                 ",
         'b'},
        {"distro line", "c", 129, 0, "    so your board is good enough to disto ulvo packs     ",
         'c'},
        {"courier line", "d", 129, 0, "     you think you are fast enough to courier ulvo.      ",
         'd'},
        {"choice taken back", "aq", 129, 0, kHint, 'a'},
        {"upper case rings", "A", 129, 1, kHint, ' '},
        {"an arrow is two wrong keys", "\x1b[A", 129, 2, kHint, ' '},
        {"scan code read as a choice", "\x1b[21;3~y", 1, 1, kQuit + " ", 'q'},  // Alt+F10: 0, 'q'
        {"typed ahead in order", "Xaqbqqnqy", 1, 1, kQuit + " ", 'q'},
    };
    for (const MenuCase& c : cases) {
        Result r = run(std::string("menu-") + std::to_string(&c - cases), c.keys);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.num("bells"), c.bells) << c.name;
        EXPECT_EQ(r.text(12, 45, 57), c.row45) << c.name;
        EXPECT_EQ(r.attr(12, 45), 7) << c.name;
        EXPECT_EQ(r.ch(40, 39), c.key) << c.name;
        EXPECT_FALSE(r.has("ulvo_app.asc")) << c.name;
    }
}

// Ctrl-@ (Ctrl-Space) is an extended key, 0 then 3: two wrong keys at the menu and at the
// confirmation, never the Ctrl-C that would end the program.
TEST(Menu, CtrlAtIsTwoWrongKeys) {
    const std::string ctrlAt(1, '\0');
    Result menu = run("ctrl-at-menu", ctrlAt + "qy");
    EXPECT_EQ(menu.status, 1);
    EXPECT_EQ(menu.num("bells"), 2);
    // (After a wrong key: a NUL right after Enter's CR is the CR NUL of telnet's Enter.)
    Result question = run("ctrl-at-question", "a" + kEnter + form('y', true) + "x" + ctrlAt + "y");
    EXPECT_EQ(question.status, 0);
    EXPECT_EQ(question.num("bells"), 3);
    EXPECT_EQ(question.file("ulvo_app.asc"), fixture("artist"));
}

// A paste of a hundred thousand wrong keys at the menu: each rings, none is lost, and the
// program goes on to take the keys after them.
TEST(Menu, AFloodOfWrongKeys) {
    Result r = run("flood", std::string(100000, 'z') + "qy");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.num("bells"), 100000);
}

TEST(Menu, TakenBackChoiceThenAnother) {
    Result r = run("menu-a-q-b", "aqb" + kEnter + form('y', true) + "y");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.file("ulvo_app.asc"), fixture("coder"));
}

// The application file's failures: never reported as a success, never a partial file, never
// an earlier file spoilt; the applicant is told the real cause and may try again or give up.
TEST(ApplicationFile, AFailureIsToldAndGivingUpKeepsTheEarlierFile) {
    struct Case {
        const char* name;
        void (*prepare)(const path&);
        apptest::Limits limits;
        const char* reason;  // row 46
        const char* advice;  // row 47
    } cases[] = {
        {"file-size-limit",
         [](const path&) {},
         {100},
         "File too large",
         "hit 'r' to try again, or 'q' to give up."},
        {"folder-in-its-place",
         [](const path& d) {
             apptest::fs::remove(d / "ulvo_app.asc");
             apptest::fs::create_directory(d / "ulvo_app.asc");
         },
         {},
         "Is a directory",
         "hit 'r' to try again, or 'q' to give up."},
    };
    for (const Case& c : cases) {
        path dir = apptest::freshDir(std::string("giveup-") + c.name);
        std::ofstream(dir / "ulvo_app.asc") << "earlier application\r\n";
        std::ofstream(dir / "ulvo_app.tmp") << "not the program's";  // never removed
        c.prepare(dir);
        Result r = runIn(dir, "a" + kEnter + form('y', true) + "y" + "rxq", c.limits);
        EXPECT_EQ(r.status, 74) << c.name;
        if (apptest::fs::is_regular_file(dir / "ulvo_app.asc")) {
            EXPECT_EQ(r.file("ulvo_app.asc"), "earlier application\r\n") << c.name;
        }
        EXPECT_EQ(r.file("ulvo_app.tmp"), "not the program's") << c.name;
        EXPECT_TRUE(apptest::temporaries(dir).empty()) << c.name;
        EXPECT_NE(r.text(1, 46, 80).find(c.reason), std::string::npos) << r.text(1, 46, 80);
        EXPECT_EQ(r.text(4, 47, static_cast<int>(strlen(c.advice))), c.advice) << c.name;
        EXPECT_EQ(r.text(1, 23, 68).find("upload the file"), std::string::npos) << c.name;
        EXPECT_EQ(r.num("bells"), 1) << c.name;  // the 'x'; 'r' failed again and asked again
    }
}

// A system call of the program as strace -f writes it: its name, its arguments as written, and
// what it returned.
struct Call {
    std::string name, args;
    long result;
};

std::vector<Call> tracedCalls(const std::string& trace) {
    static const std::regex line(R"(^[0-9]+ +([a-z0-9_]+)\((.*)\) += (-?[0-9]+))");
    std::vector<Call> calls;
    std::istringstream in(trace);
    std::smatch m;
    for (std::string l; std::getline(in, l);)
        if (std::regex_search(l, m, line)) calls.push_back({m[1], m[2], std::stol(m[3])});
    return calls;
}

// The application is on the disk before it has its name, and its name is before the session
// says it is stored: seen in the program's system calls (Debian's strace), in the order made.
// The file is synced before it is linked or renamed to its name; the folder is synced after
// that, before the log's line (with a spool) and before the program ends.
TEST(ApplicationFile, IsOnTheDiskBeforeItIsNamedAndNamedBeforeItIsSaidStored) {
    constexpr const char* kStrace = "/usr/bin/strace";
    constexpr const char* kCalls =
        "trace=open,openat,fsync,fdatasync,link,linkat,rename,renameat,renameat2,write";
    if (access(kStrace, X_OK) != 0) GTEST_SKIP() << kStrace << " is not installed";
    for (const bool spooled : {false, true}) {
        SCOPED_TRACE(spooled ? "into a spool" : "ulvo_app.asc in the current folder");
        const path dir = apptest::freshDir(spooled ? "durable-spool" : "durable");
        const path spool = dir / "spool";
        const std::string trace = (dir.parent_path() / (dir.filename().string() + ".trace"));
        apptest::Limits l;
        // (LeakSanitizer cannot work under ptrace: a sanitized build looks for no leaks here)
        l.runUnder = {kStrace, "-f",  "-qq",
                      "-s",    "256", "-o",
                      trace,   "-E",  "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
                      "-e",    kCalls};
        if (spooled) {
            apptest::fs::create_directory(spool);
            l.args = {"--spool", spool.string()};
        }
        const Result r = runIn(dir, "a" + kEnter + form('y', true) + "y", l);
        ASSERT_EQ(r.status, 0);
        const std::vector<Call> calls = tracedCalls(apptest::slurp(trace));
        apptest::fs::remove(trace);
        ASSERT_FALSE(calls.empty()) << "nothing traced";
        // The call that gives the application its name: the link into the spool, or the rename
        // over ulvo_app.asc.
        const std::regex named(spooled ? R"(/[0-9]{8}T[0-9]{6}Z-artist-[0-9a-f]{8}\.asc"[^"]*$)"
                                       : R"("ulvo_app\.asc"$)");
        size_t naming = calls.size();
        for (size_t i = 0; i < calls.size() && naming == calls.size(); ++i)
            if (calls[i].name.find(spooled ? "link" : "rename") == 0 &&
                std::regex_search(calls[i].args, named) && calls[i].result == 0)
                naming = i;
        ASSERT_LT(naming, calls.size()) << "no call gave the application its name";
        // The file's descriptor: the last file made in the folder before it (unnamed, or under
        // a hidden name of the program's own).
        long fd = -1;
        size_t made = 0;
        for (size_t i = 0; i < naming; ++i)
            if (calls[i].name == "openat" && calls[i].result >= 0 &&
                (calls[i].args.find("O_TMPFILE") != std::string::npos ||
                 (calls[i].args.find("O_EXCL") != std::string::npos &&
                  calls[i].args.find("/.ulvo_app") != std::string::npos)))
                fd = calls[i].result, made = i;
        ASSERT_GE(fd, 0) << "no file made for the application";
        auto synced = [&](long d, size_t from, size_t to) {
            for (size_t i = from; i < to; ++i)
                if ((calls[i].name == "fsync" || calls[i].name == "fdatasync") &&
                    calls[i].args == std::to_string(d) && calls[i].result == 0)
                    return true;
            return false;
        };
        EXPECT_TRUE(synced(fd, made, naming)) << "the file is named before it is on the disk";
        // Said stored: the log's line with a spool; otherwise the session's end, when the scripted
        // console writes its dump.
        size_t said = calls.size();
        for (size_t i = naming; i < calls.size() && said == calls.size(); ++i)
            if (spooled ? calls[i].name == "write" &&
                              calls[i].args.find(" stored as ") != std::string::npos
                        : calls[i].name == "openat" &&
                              calls[i].args.find(".run.out") != std::string::npos)
                said = i;
        ASSERT_LT(said, calls.size()) << "the session's end is not in the trace";
        // (built up in place: GCC 12 takes "\"" + a string for an overlapping copy)
        std::string folder(1, '"');
        folder += spooled ? spool.string() : ".";
        folder += '"';
        bool folderSynced = false;
        for (size_t i = naming; i < said && !folderSynced; ++i)
            if (calls[i].name == "openat" && calls[i].result >= 0 &&
                calls[i].args.find("O_DIRECTORY") != std::string::npos &&
                calls[i].args.find(folder) != std::string::npos)
                folderSynced = synced(calls[i].result, i, said);
        EXPECT_TRUE(folderSynced) << "the folder " << folder
                                  << " is not synced between the name and the word stored";
    }
}

// Whatever was planted where the program once wrote its temporary file, or at the application
// file's own name, is neither written through nor removed: the application lands as a file of
// its own under its name.
TEST(ApplicationFile, PlantedNamesAreNotWrittenThrough) {
    struct Case {
        const char* name;
        void (*plant)(const path& dir, const path& victim);
    } cases[] = {
        {"tmp-link",
         [](const path& d, const path& v) { apptest::fs::create_symlink(v, d / "ulvo_app.tmp"); }},
        {"tmp-hard-link",
         [](const path& d, const path& v) {
             apptest::fs::create_hard_link(v, d / "ulvo_app.tmp");
         }},
        {"tmp-folder",
         [](const path& d, const path&) { apptest::fs::create_directory(d / "ulvo_app.tmp"); }},
        {"tmp-fifo",
         [](const path& d, const path&) { mkfifo((d / "ulvo_app.tmp").c_str(), 0600); }},
        {"asc-link",
         [](const path& d, const path& v) { apptest::fs::create_symlink(v, d / "ulvo_app.asc"); }},
    };
    for (const Case& c : cases) {
        path dir = apptest::freshDir(std::string("planted-") + c.name);
        const path victim = dir.parent_path() / (std::string("victim-") + c.name);
        std::ofstream(victim) << "someone else's\n";
        c.plant(dir, victim);
        Result r = runIn(dir, "a" + kEnter + form('y', true) + "y");
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(apptest::slurp(victim), "someone else's\n") << c.name;
        EXPECT_EQ(r.file("ulvo_app.asc"), fixture("artist")) << c.name;
        EXPECT_FALSE(apptest::fs::is_symlink(dir / "ulvo_app.asc")) << c.name;
        if (std::string(c.name).rfind("tmp", 0) == 0) {
            EXPECT_TRUE(r.has("ulvo_app.tmp")) << c.name << ": removed";
        }
        EXPECT_TRUE(apptest::temporaries(dir).empty()) << c.name;
        apptest::fs::remove(victim);
    }
}

// A current folder that takes no file, as the program finds it at its start: read-only, or
// writable but not searchable (no name in it can be reached, so no file made). Refused at the
// start in one line with status 73, not after the whole form; nothing drawn, nothing made.
TEST(ApplicationFile, AFolderThatTakesNoFileIsRefusedAtTheStart) {
    ULVO_RUN_UNPRIVILEGED();  // root writes into read-only folders
    const struct {
        const char* name;
        const char* mode;
    } cases[] = {{"read-only", "500"}, {"writable-not-searchable", "600"}};
    for (const auto& c : cases) {
        const path dir = apptest::freshDir(std::string("noroom-") + c.name);
        apptest::Limits l;
        // The folder gets its mode once the program's shell is in it: no one could enter it after.
        l.runUnder = {"/bin/sh", "-c", std::string("chmod ") + c.mode + R"( . && exec "$0" "$@")"};
        Result r = runIn(dir, "a" + kEnter + form('y', true) + "yq", l);
        apptest::fs::permissions(dir, apptest::fs::perms::owner_all);
        EXPECT_EQ(r.status, 73) << c.name << ": refused at the start, not after the whole form";
        EXPECT_EQ(r.err, "ulvo_app: no file can be created in the current folder " +
                             apptest::fs::canonical(dir).string() + ": Permission denied\n")
            << c.name;
        EXPECT_EQ(r.out, "") << c.name << ": nothing was drawn";
        EXPECT_FALSE(r.has("ulvo_app.asc")) << c.name;
        EXPECT_TRUE(apptest::temporaries(dir).empty()) << c.name;
    }
}

}  // namespace
