// Tests of ovrtool and its library: check passes the committed screen file and finds what is off
// in broken copies, build's output passes check, dump writes the text memory, art loads as shown,
// what is no file of ours is refused, show says that it waits. They never write into the source
// tree; broken copies and outputs go to a temporary folder, and every run of the tool is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "conio.h"
#include "host.h"
#include "ovrfile.h"
#include "ovrlayout.h"
#include "ovrplay.h"
#include "pty_harness.h"
#include "test_paths.h"
#include "textfile.h"

namespace {

namespace fs = std::filesystem;

std::string sourceDir() {
    return testpaths::sourceDir().string();
}
const std::string kTool = (testpaths::binaryDir() / "tools/ovrtool").string();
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

// Runs the tool; its exit status and what it wrote on both outputs. A run that would go on for
// good (blocked on a FIFO, reading a device without end) is killed: its status is then 124.
constexpr int kToolSeconds = 60;
struct ToolRun {
    int status;
    std::string output;
};
ToolRun tool(const std::string& args) {
    std::string cmd = "timeout -k 5 " + std::to_string(kToolSeconds) + " '" + kTool + "' " + args +
                      " 2>&1 </dev/null";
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
// The reads of a picture up to its last one that draws anything (padding is ESC[A, the no-op
// ESC[7h / ESC[7l with or without leading zeros, and line ends), counted from its start.
long drawingReads(const std::string& file, const ovr::SlotPlace& slot, long reads) {
    static const std::regex padding("\x1b\\[(A|0*7[hl])|[\r\n]");
    const std::vector<std::string> pieces = ovr::readPieces(file, slot.start, reads);
    long last = 0;
    for (size_t i = 0; i < pieces.size(); ++i)
        if (!std::regex_replace(pieces[i], padding, "").empty()) last = static_cast<long>(i) + 1;
    return last;
}

TEST(Check, FindsWhatIsOffInBrokenCopiesAndSaysByHowMuch) {
    const std::string good = slurp(kOvr);
    ASSERT_FALSE(good.empty());
    const ovr::SlotPlace& coder = ovr::place(ovr::Slot::Coder);
    // Inert lines that push the coder's last drawing read three reads past its first showing's
    // 472 (and so one past its redisplay's 474).
    const long pushBy = 472 + 3 - drawingReads(good, coder, 474);
    struct Case {
        const char* what;
        std::function<std::string(std::string)> mutate;
        ovr::Slot row;
        std::vector<std::string> expected;
    } cases[] = {
        {"a byte added to the introduction's first line",
         [](std::string d) { return d.insert(d.find("\r\n"), 1, ' '); },
         ovr::Slot::Intro,
         {"introduction: ends at 115751, 1 byte after 115750"}},
        {"... so the artist form's first showing starts a byte late",
         [](std::string d) { return d.insert(d.find("\r\n"), 1, ' '); },
         ovr::Slot::Artist,
         {"first showing: starts at 115751, 1 byte after 115750"}},
        {"the coder form three reads too long for its first showing",
         [&](std::string d) {
             // Inert lines before the picture push its last reads past both showings; the
             // bytes come out of the unplayed gap after it, so nothing else moves.
             std::string lead;
             for (long i = 0; i < pushBy; ++i)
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
        {"the menu's last picture draws an X into the hint row's last cell (68,45)",
         [](std::string d) {
             // three padding sequences of one of its last reads become the X and a move back to
             // where the padding leaves the cursor: the same bytes, the same reads
             const std::string pads = "\x1b[07h\x1b[07h\x1b[07h";
             const std::string x = "\x1b[45;68HX\x1b[1;1H";
             size_t at = d.rfind(pads, static_cast<size_t>(ovr::kIntroEnd));
             return d.replace(at, pads.size(), x);
         },
         ovr::Slot::Intro,
         {"hint row (12,45), 57 cells: 1 cell drawn over, the first at column 68"}},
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

// OUT is replaced only by a file that passes the check, never written into, and nothing of the
// tool's own is left beside it.
TEST(Build, ReplacesItsOutputOnlyWithAFileThatPassesTheCheck) {
    const std::string form = kFixtures + "/form.ans";
    const std::string good = "a screen file that works\r\n";
    struct Case {
        const char* what;
        std::string manifest;
        bool outIsFolder;
        const char* out;  // relative to the output folder
        int status;
        const char* says;
        bool replaced;
    } cases[] = {
        {"only the artist's picture: laid out, but the check fails", "slot artist\nans " + form,
         false, "x.ovr", 1, "does not pass the check, so", false},
        {"the layout refuses it", "slot artist\nans " + form + " pace 1\nans big.ans\n", false,
         "x.ovr", 1, "over its room of 477 reads", false},
        {"the test pictures in every slot: the check passes", slurp(kFixtures + "/test.manifest"),
         false, "x.ovr", 0, "x.ovr: ", true},
        {"OUT is a folder", slurp(kFixtures + "/test.manifest"), true, "x.ovr", 1, "cannot write",
         false},
        {"OUT's folder does not exist", slurp(kFixtures + "/test.manifest"), false, "no/x.ovr", 1,
         "No such file or directory", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        fs::create_directories(tmp.path / "out");
        // the manifest beside copies of the fixtures, so that it finds them by its own folder
        for (const char* f : {"menu.ans", "form.ans"})
            fs::copy_file(kFixtures + "/" + f, tmp / f);
        std::string big;
        for (int i = 0; i < 478; ++i)
            big += "x\r\n";
        spill(tmp / "big.ans", big);
        spill(tmp / "m", c.manifest);
        // a good screen file, or a folder, stands where the output goes
        const std::string x = (tmp.path / "out" / "x.ovr").string();
        if (c.outIsFolder)
            fs::create_directory(x);
        else
            spill(x, good);
        const std::string out = (tmp.path / "out" / c.out).string();
        ToolRun b = tool("build '" + (tmp / "m") + "' -o '" + out + "'");
        EXPECT_EQ(b.status, c.status) << b.output;
        EXPECT_NE(b.output.find(c.says), std::string::npos) << b.output;
        if (c.replaced) {
            EXPECT_TRUE(slurp(x) == ovr::buildFile(tmp / "m").bytes);
        } else if (c.outIsFolder) {
            EXPECT_TRUE(fs::is_directory(x) && fs::is_empty(x));
        } else {
            EXPECT_EQ(slurp(x), good);
        }
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(tmp.path / "out"))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"x.ovr"}) << "the output folder holds more";
    }
}

// A file planted at the name build's temporary takes (a hard link to someone else's file, in
// OUT's folder) is never written through: build takes another name and leaves it as it was. The
// tool is started with its process id known beforehand, which its temporary's name holds.
TEST(Build, NeverWritesThroughAFilePlantedAtItsTemporaryName) {
    TempDir tmp;
    for (const char* f : {"menu.ans", "form.ans", "test.manifest"})
        fs::copy_file(kFixtures + "/" + f, tmp / f);
    const std::string theirs = "someone else's file\n";
    spill(tmp / "theirs", theirs);
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    child::Options o;
    o.argv = {kTool, "build", tmp / "test.manifest", "-o", tmp / "x.ovr"};
    o.in = o.out = o.err = child::Stream::null();
    o.beforeExec = [&go] {  // held back until the file is planted
        char c;
        if (read(go[0], &c, 1) != 1) _exit(child::kCannotSetUp);
    };
    const pid_t pid = child::start(o);
    ASSERT_GE(pid, 0);
    const std::string planted = tmp / (".x.ovr.ovrtool-" + std::to_string(pid) + "-0");
    const bool linked = link((tmp / "theirs").c_str(), planted.c_str()) == 0;
    EXPECT_TRUE(linked) << strerror(errno);
    EXPECT_EQ(write(go[1], "g", 1), 1);
    close(go[0]);
    close(go[1]);
    int status = -1;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += 10) {
        if (waited >= kToolSeconds * 1000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "build still ran";
        }
        usleep(10000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(slurp(tmp / "theirs") == theirs) << "their file was written through";
    EXPECT_TRUE(slurp(planted) == theirs) << "the planted name was taken";
    EXPECT_TRUE(slurp(tmp / "x.ovr") == ovr::buildFile(tmp / "test.manifest").bytes);
}

// The room-left column: the bytes from each picture's end to where the next slot's room begins;
// the courier's picture is the last, with no room after it to count.
TEST(Build, TellsTheRoomLeftAfterEachPicture) {
    TempDir tmp;
    const std::string manifest = kFixtures + "/test.manifest";
    ToolRun b = tool("build '" + manifest + "' -o '" + (tmp / "t.ovr") + "'");
    ASSERT_EQ(b.status, 0) << b.output;
    ovr::BuildResult r = ovr::buildFile(manifest);
    ASSERT_EQ(r.slots.size(), 5u);
    for (const ovr::SlotReport& s : r.slots) {
        const ovr::SlotPlace& pl = ovr::place(s.slot);
        SCOPED_TRACE(pl.name);
        std::string want = "-";
        if (s.slot != ovr::Slot::Courier) {
            ASSERT_TRUE(s.roomLeft.has_value());
            EXPECT_EQ(*s.roomLeft, pl.roomEnd - s.end);
            EXPECT_GE(*s.roomLeft, 0);
            want = std::to_string(pl.roomEnd - s.end);
        } else {
            EXPECT_FALSE(s.roomLeft.has_value());
        }
        // the row of the table, its last column
        size_t at = b.output.find(std::string("\n") + pl.name + " ");
        ASSERT_NE(at, std::string::npos) << b.output;
        std::string row = b.output.substr(at + 1, b.output.find('\n', at + 1) - at - 1);
        EXPECT_EQ(row.substr(row.find_last_of(' ') + 1), want) << row;
    }
}

// Pause weights add up at a point: thousands of the largest add up past what an int holds (3000
// of them to 2999997000), and the padding still goes where the weight is.
TEST(Build, SharesPaddingByWeightsOfAnySize) {
    auto pauses = [](int n, int w) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "pause " + std::to_string(w) + "\n";
        return s;
    };
    struct Case {
        const char* what;
        std::string manifest;
        long readsBeforeB;  // where the line "b" stands among the picture's reads
    } cases[] = {
        {"3000 pauses of 999999 after the first line, 1 after the second: all after the first",
         "slot artist\nans a\n" + pauses(3000, 999999) + "ans b\npause 1\n", 1 + 475},
        {"a pace of 999999 on both, 3000 pauses of 999999 after the second: all after it",
         "slot artist\nans a pace 999999\nans b pace 999999\n" + pauses(3000, 999999), 1},
        {"3000 pauses after the first, 1000 after the second: 356.25 and 118.75 of 475",
         "slot artist\nans a\n" + pauses(3000, 999999) + "ans b\n" + pauses(1000, 999999), 1 + 356},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ovr::Manifest m = ovr::parseManifest(c.manifest, "test");
        ovr::BuildResult r =
            ovr::build(m, [](const std::string& name) { return std::string(name) + "\n"; });
        ASSERT_EQ(r.slots.size(), 1u);
        EXPECT_EQ(r.slots[0].padReads, 475);
        std::vector<std::string> reads = ovr::readPieces(r.bytes, r.slots[0].start, 477);
        EXPECT_EQ(reads[0], "a\n");
        long b = 0;
        while (b < 477 && reads[static_cast<size_t>(b)] != "b\n")
            ++b;
        EXPECT_EQ(b, c.readsBeforeB);
    }
}

// ---- the files the tool reads --------------------------------------------------------------

// Every file the tool reads is a regular file of at most ovr::kInputLimit bytes: a device, a FIFO
// (opened without blocking), a folder or a file too large is refused before a byte is read, with
// a message and status 1, and no output is made.
TEST(Inputs, OnlyRegularFilesUpToTheLimitAreRead) {
    TempDir tmp;
    const std::string huge = tmp / "huge.ovr";  // 20 GB, sparse: no block of it is written
    {
        int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 20LL << 30), 0);
        ::close(fd);
    }
    const std::string fifo = tmp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string over = tmp / "over.ans";  // a byte over the limit
    spill(over, std::string(static_cast<size_t>(ovr::kInputLimit) + 1, 'x'));
    const std::string limit = tmp / "limit.ans";  // just at it: accepted (one line of art, then
    std::string atLimit = "at the limit\n\x1a";   // what follows 1Ah is left out)
    atLimit.resize(static_cast<size_t>(ovr::kInputLimit), '.');
    spill(limit, atLimit);
    auto manifest = [&](const std::string& name, const std::string& source) {
        spill(tmp / name, "slot intro\nans " + source + "\n");
        std::string quoted = "'";  // (not "'" + a new string: GCC 12 -O3 warns of an overlap)
        quoted += tmp / name;
        return quoted + "'";
    };
    const std::string out = tmp / "out";
    const std::string vga = " --vga '" + out + "'";
    const std::string ovrOut = " -o '" + out + "'";
    const std::string device = "/dev/zero: not a regular file (a character device)";
    const std::string large = "huge.ovr: 21474836480 bytes, more than any screen file";
    const std::string aFifo = "fifo: not a regular file (a FIFO)";
    struct Case {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"show --ans /dev/zero", 1, "cannot read " + device},
        {"dump --ans /dev/zero" + vga, 1, "cannot read " + device},
        {"show '" + huge + "' artist", 1, large},
        {"show --ans '" + huge + "'", 1, large},
        {"dump '" + huge + "' artist" + vga, 1, large},
        {"check '" + huge + "'", 1, large},
        {"dump --ans '" + over + "'" + vga, 1,
         "over.ans: " + std::to_string(ovr::kInputLimit + 1) + " bytes, more than"},
        {"show '" + fifo + "' artist", 1, aFifo},
        {"show --ans '" + fifo + "'", 1, aFifo},
        {"dump --ans '" + fifo + "'" + vga, 1, aFifo},
        {"check '" + fifo + "'", 1, aFifo},
        {"build " + manifest("zero.manifest", "/dev/zero") + ovrOut, 1,
         device + " (manifest line 2)"},
        {"build " + manifest("huge.manifest", "huge.ovr") + ovrOut, 1, large},
        {"build " + manifest("fifo.manifest", "fifo") + ovrOut, 1, aFifo},
        {"build " + manifest("folder.manifest", ".") + ovrOut, 1,
         ": Is a directory (manifest line 2)"},
        {"build '" + tmp.path.string() + "'" + ovrOut, 1, ": Is a directory"},
        {"build '" + fifo + "'" + ovrOut, 1, aFifo},
        {"show /dev/null artist", 1, "/dev/null: not a regular file (a character device)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_FALSE(fs::exists(out));
    }
    // A file just at the limit is read.
    ToolRun r = tool("dump --ans '" + limit + "'" + vga);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(fs::file_size(out), 8000u);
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
    console::useHost(std::make_unique<terminal::ScriptedHost>());
    ovr::playArt(ovr::loadArt(slurp(kFixtures + "/menu.ans")));
    const pc::Screen& s = console::current().screen;
    std::string row39, all;
    for (int c = 0; c < pc::kCols; ++c)
        row39 += char(s.at(c, 38).ch);
    for (const pc::Cell& k : s.cells())
        all += char(k.ch);
    EXPECT_EQ(row39.substr(26, 7), "choice:");
    EXPECT_EQ(all.find("SAUCE"), std::string::npos);
    EXPECT_EQ(s.row(), 39) << "the last bare LF went on to column 1 of row 40";
    EXPECT_EQ(s.col(), 0);
}

// show draws the picture and waits for a key, saying so on the row under the picture when the
// terminal has one there; the key takes the words away and leaves the picture. Read back through
// an independent terminal emulator on a pseudo-terminal of each size.
TEST(Show, SaysUnderThePictureThatAKeyLeavesIt) {
    const std::string hint = "press any key to leave the picture";
    TempDir tmp;
    spill(tmp / "low.ans", "\x1b[2J\x1b[50;1Hthe bottom row");  // down to row 50
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int cols, rows;
        const char* drawn;  // text of the picture that shows it is drawn
        int hintRow;        // 0-based; -1: the hint would cover the picture, so none
    } cases[] = {
        {"a picture of three rows", {"--ans", kFixtures + "/cells.ans"}, 80, 50, "red", 3},
        {"the artist form, row 50 blank", {kOvr, "artist"}, 80, 50, "ulvo app", 49},
        {"a picture down to row 50", {"--ans", tmp / "low.ans"}, 80, 50, "the bottom row", -1},
        {"... on a terminal of 51 rows", {"--ans", tmp / "low.ans"}, 80, 51, "the bottom row", 50},
        {"a window under 80x50, its last row the size notice",
         {"--ans", kFixtures + "/cells.ans"},
         80,
         30,
         "red",
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::RunOptions o;
        o.argv = {kTool, "show", "--fast"};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.cols = c.cols;
        o.rows = c.rows;
        e2e::PtyRun run(o);
        ASSERT_TRUE(run.waitForText(c.drawn)) << run.errors;
        if (c.hintRow >= 0) {
            ASSERT_TRUE(run.waitForText(hint)) << run.errors;
            EXPECT_EQ(run.term.rowText(c.hintRow).substr(0, hint.size()), hint);
        } else {
            run.pump(300);
            EXPECT_FALSE(run.term.contains(hint));
        }
        auto e = run.wait(200);
        EXPECT_FALSE(e) << "ended without a key";
        run.send("x");
        e = run.wait(5000);
        ASSERT_TRUE(e) << "still waiting after a key";
        EXPECT_TRUE(e->exited && e->status == 0) << run.errors;
        EXPECT_FALSE(run.term.contains(hint)) << "the hint stayed";
        EXPECT_TRUE(run.term.contains(c.drawn)) << "the picture went";
    }
}

// show draws in the output profile the program would: --output (or --output=), else ULVO_OUTPUT,
// else COLORTERM and TERM. Read back by a terminal of that kind (libvterm for the UTF-8 profiles,
// the harness's BBS client for cp437): the artist form cell for cell as dump leaves it, the hint
// under it, and the profile's own colour spelling in what was sent.
TEST(Show, DrawsInTheProfileTheProgramWould) {
    TempDir tmp;
    ASSERT_EQ(tool("dump '" + kOvr + "' artist --vga '" + (tmp / "artist.vga") + "'").status, 0);
    const std::string vga = slurp(tmp / "artist.vga");
    ASSERT_EQ(vga.size(), 8000u);
    using P = terminal::Profile;
    using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Env env;
        P profile;
        const char* colours;  // the form's white as the profile spells it (the hint is grey)
    } cases[] = {
        {"--output cp437", {"--output", "cp437"}, {}, P::Cp437, "\x1b[1;37m"},
        {"--output=256", {"--output=256"}, {}, P::Xterm256, "38;5;231"},
        {"ULVO_OUTPUT=16", {}, {{"ULVO_OUTPUT", "16"}}, P::Ansi16, "\x1b[97m"},
        {"TERM=syncterm",
         {},
         {{"COLORTERM", std::nullopt}, {"TERM", "syncterm"}},
         P::Cp437,
         "\x1b[1;37m"},
        {"--output beats ULVO_OUTPUT",
         {"--output", "truecolor"},
         {{"ULVO_OUTPUT", "cp437"}},
         P::Truecolor,
         "38;2;255;255;255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::RunOptions o;
        o.argv = {kTool, "show", "--fast"};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.argv.insert(o.argv.end(), {kOvr, "artist"});
        o.env = c.env;
        o.reading = c.profile == P::Cp437 ? e2e::Reading::Cp437 : e2e::Reading::Utf8;
        e2e::PtyRun run(o);
        ASSERT_TRUE(run.waitForText("press any key to leave the picture")) << run.errors;
        EXPECT_NE(run.received.find(c.colours), std::string::npos);
        int wrong = 0;
        for (int row = 0; row < pc::kRows - 1; ++row) {  // the last: the hint
            for (int col = 0; col < pc::kCols; ++col) {
                const auto ch = static_cast<uint8_t>(vga[static_cast<size_t>(row * 80 + col) * 2]);
                const auto attr =
                    static_cast<uint8_t>(vga[static_cast<size_t>(row * 80 + col) * 2 + 1]);
                const bool blank = ch == 0 || ch == ' ' || ch == 0xFF;
                const bool ok = run.term.glyph(col, row) == (blank ? ' ' : ch) &&
                                (ch == 0xDB || run.term.bg(col, row) == (attr >> 4 & 7)) &&
                                (blank || run.term.fg(col, row) == (attr & 15));
                if (!ok && ++wrong <= 3)
                    ADD_FAILURE() << "cell " << col + 1 << "," << row + 1 << " wants " << int(ch)
                                  << "/" << int(attr) << ", shows " << run.term.glyph(col, row);
            }
        }
        EXPECT_EQ(wrong, 0);
        run.send("x");
        auto e = run.wait(5000);
        ASSERT_TRUE(e) << "still waiting after a key";
        EXPECT_TRUE(e->exited && e->status == 0) << run.errors;
    }
    // A name that is no profile: refused before the terminal is touched.
    const ToolRun bad = tool("show --output ansi '" + kOvr + "' artist");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(
        bad.output.find("ovrtool show: no output profile 'ansi' (truecolor, 256, 16 or cp437)"),
        std::string::npos)
        << bad.output;
}

// ---- the read rule -------------------------------------------------------------------------

// The layout's in-memory read counter against pc::TextFile, the program's own stream, on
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
        pc::TextFile* f = pc::TextFile::open((tmp / "f").c_str(), "r");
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
        pc::TextFile::close(f);
    }
}

// ---- the command line ----------------------------------------------------------------------

TEST(CommandLine, HelpForEachCommandAndClearRefusals) {
    const std::string limit = std::to_string(ovr::kInputLimit) + " bytes";
    struct Case {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"--help", 0, "usage: ovrtool COMMAND"},
        {"--help", 0, limit},
        {"check --help", 0, "usage: ovrtool check"},
        {"check --help", 0, limit},
        {"show --help", 0, "usage: ovrtool show"},
        {"show --help", 0, "waits for a\nkey, saying \"press any key to leave the picture\""},
        {"show --help", 0, limit},
        {"dump --help", 0, limit},
        {"build --help", 0, limit},
        {"build --help", 0, "replaces OUT only when the check passes"},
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
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << " says " << c.says << "\n"
                                                            << r.output;
    }
}

}  // namespace
