// Tests of the screen file: the committed ulvo_app.ovr is what the layout tool makes of the
// manifest, and played through the text-mode stream and the ANSI driver it meets the program.
// The replays here use pc::TextFile, not the tool's own read counter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "ansi.h"
#include "ovrlayout.h"
#include "ovrplay.h"
#include "screen.h"
#include "test_paths.h"
#include "textfile.h"

namespace {

using testpaths::slurp;

std::string sourceDir() {
    return testpaths::sourceDir().string();
}

const std::string kOvr = sourceDir() + "/screens/ulvo_app.ovr";

// The program's playback: reads of limit 100, each written to standard output ("\n" as CR LF).
struct Player {
    pc::Screen screen;
    pc::AnsiDriver drv{screen};
    pc::TextFile* f = nullptr;
    char line[200] = "";

    Player() { f = pc::TextFile::open(kOvr.c_str(), "r"); }
    ~Player() {
        if (f) pc::TextFile::close(f);
    }
    void play(long reads) {
        for (long i = 0; i < reads; ++i) {
            f->gets(line, 100);
            for (const char* p = line; *p; ++p) {
                if (*p == '\n') drv.feed('\r');
                drv.feed(static_cast<uint8_t>(*p));
            }
        }
    }
};

// What a showing leaves: every cell, the standard-output colour, the wrap, the parser.
ovr::ScreenState result(const Player& p) {
    return {p.screen.cells(), p.screen.ansiAttr, p.drv.lineWrap(), p.drv.inSequence()};
}

// A stretch of cells that must be blank: spaces on black.
void expectBlank(const pc::Screen& s, const ovr::Spot& p) {
    for (int c = p.col; c < p.col + p.width; ++c) {
        const pc::Cell& k = s.at(c - 1, p.row - 1);
        EXPECT_TRUE(k.ch == ' ' && (k.attr & 0x70) == 0)
            << p.what << ": cell " << c << "," << p.row << " holds " << int(k.ch) << " in "
            << std::hex << int(k.attr);
    }
}

TEST(ScreenFile, CommittedFileIsWhatTheManifestBuilds) {
    ovr::BuildResult built = ovr::buildFile(sourceDir() + "/screens/ulvo_app.manifest");
    std::string committed = slurp(kOvr);
    ASSERT_FALSE(committed.empty()) << kOvr;
    EXPECT_TRUE(built.bytes == committed)
        << "screens/ulvo_app.ovr is stale: rebuild it (target screens-update)";
}

TEST(ScreenFile, HoldsOnlyCrLfLineEndsAndNoEndOfDataByte) {
    std::string f = slurp(kOvr);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.find('\x1a'), std::string::npos);
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '\r') {
            ASSERT_TRUE(i + 1 < f.size() && f[i + 1] == '\n') << "CR at " << i;
        }
        if (f[i] == '\n') {
            ASSERT_TRUE(i > 0 && f[i - 1] == '\r') << "bare LF at " << i;
        }
    }
    EXPECT_EQ(f.substr(f.size() - 2), "\r\n");
}

TEST(ScreenFile, IntroductionClearsTheBannerAndEndsInTheMenu) {
    Player p;
    ASSERT_TRUE(p.f);
    const std::string banner = "ulvo app initializing";
    for (size_t i = 0; i < banner.size(); ++i)
        p.screen.put(uint8_t(banner[i]), 0x08);
    p.play(ovr::place(ovr::Slot::Intro).showings[0].reads);
    EXPECT_EQ(p.f->tell(), ovr::kIntroEnd);
    EXPECT_EQ(p.screen.scrolls(), 0u);
    EXPECT_FALSE(p.drv.inSequence());
    EXPECT_TRUE(p.drv.lineWrap());
    expectBlank(p.screen, {"banner", 1, 1, 22});
    for (const ovr::Spot& sp : ovr::menuSpots())
        expectBlank(p.screen, sp);
    // the menu names its keys, and the words about the group are still there to be read
    std::string text;
    for (const pc::Cell& c : p.screen.cells())
        text += char(c.ch);
    for (const char* k : {"[a]", "[b]", "[c]", "[d]", "[q]", "your choice:", "who we are",
                          "ulvo draws for the boards"})
        EXPECT_NE(text.find(k), std::string::npos) << k;
}

// Every source picture is art an editor of the scene opens as it was drawn: a SAUCE record
// after the end-of-data byte that names it, its artist and group, and says 80x50 ANSi.
TEST(ScreenFile, SourcesCarryTheirSauceRecord) {
    const std::string dir = sourceDir() + "/screens/";
    ovr::Manifest m = ovr::parseManifest(slurp(dir + "ulvo_app.manifest"), "ulvo_app.manifest");
    int sources = 0;
    for (const ovr::Picture& pic : m.pictures) {
        for (const ovr::Item& it : pic.items) {
            if (it.kind != ovr::Item::Ans) continue;
            SCOPED_TRACE(it.file);
            ++sources;
            std::string f = slurp(dir + it.file);
            ASSERT_GE(f.size(), 129u);
            std::string r = f.substr(f.size() - 128);
            EXPECT_EQ(f[f.size() - 129], '\x1a') << "no end-of-data byte before the record";
            EXPECT_EQ(r.substr(0, 7), "SAUCE00");
            auto field = [&](size_t at, size_t n) {
                std::string v = r.substr(at, n);
                return v.substr(0, v.find_last_not_of(' ') + 1);
            };
            EXPECT_NE(field(7, 35), "") << "a title";
            EXPECT_EQ(field(42, 20), "vh");
            EXPECT_EQ(field(62, 20), "ulvo");
            EXPECT_EQ(r[94], 1) << "character data";
            EXPECT_EQ(r[95], 1) << "ANSi";
            EXPECT_EQ(uint8_t(r[96]) | uint8_t(r[97]) << 8, 80) << "columns";
            EXPECT_EQ(uint8_t(r[98]) | uint8_t(r[99]) << 8, 50) << "rows";
            long size = long(uint8_t(r[90])) | long(uint8_t(r[91])) << 8 |
                        long(uint8_t(r[92])) << 16 | long(uint8_t(r[93])) << 24;
            EXPECT_EQ(size, long(f.size()) - 129) << "the size of the picture before the record";
        }
    }
    EXPECT_GT(sources, 4);
}

// Every showing of every form: the same screen the first time and again, its places blank, the
// answers typed between the two wiped by the redisplay. (ovrtool check judges any screen file
// this way; here the committed one is played by the test's own reader.)
TEST(ScreenFile, EachFormShowsTheSameTheFirstTimeAndAgain) {
    for (const ovr::SlotPlace& form : ovr::slotTable()) {
        if (form.slot == ovr::Slot::Intro) continue;
        SCOPED_TRACE(form.name);
        const ovr::Showing& first = form.showings[0];
        const ovr::Showing& again = form.showings[1];
        Player p;
        ASSERT_TRUE(p.f);
        p.play(ovr::place(ovr::Slot::Intro).showings[0].reads);
        uint64_t scrolls = p.screen.scrolls();
        ASSERT_EQ(p.f->seek(first.from - ovr::kIntroEnd, SEEK_CUR), 0);
        EXPECT_EQ(p.f->tell(), first.from);
        p.play(first.reads);
        EXPECT_EQ(p.screen.scrolls(), scrolls);
        ovr::ScreenState a = result(p);
        EXPECT_FALSE(a.inSequence);
        EXPECT_EQ(a.ansiAttr & 0x70, 0) << "answers must echo on black";
        EXPECT_NE(a.ansiAttr & 0x0F, 0) << "answers must be visible";
        const std::vector<ovr::Spot>& spots = ovr::formSpots(ovr::artistLayout(form.slot));
        for (const ovr::Spot& sp : spots)
            expectBlank(p.screen, sp);

        // The applicant types into every place, in the echo colour; the redisplay must wipe it.
        for (const ovr::Spot& sp : spots) {
            p.screen.moveTo(sp.col - 1, sp.row - 1);
            for (int i = 0; i < sp.width; ++i)
                p.drv.putGlyph('x');
        }
        ASSERT_EQ(p.f->seek(again.from, SEEK_SET), 0);
        p.play(again.reads);
        EXPECT_EQ(p.screen.scrolls(), scrolls);
        EXPECT_TRUE(result(p) == a) << "the redisplay differs from the first showing";
    }
}

TEST(ScreenFile, ThrowawayReadsEndWhereThePictureBegins) {
    for (const ovr::SlotPlace& l : ovr::slotTable()) {
        if (l.leadFrom < 0) continue;
        SCOPED_TRACE(l.name);
        Player p;
        ASSERT_TRUE(p.f);
        p.screen.moveTo(0, pc::kRows - 1);  // even from the bottom row nothing scrolls
        ASSERT_EQ(p.f->seek(l.leadFrom, SEEK_SET), 0);
        p.play(l.leadReads);
        EXPECT_EQ(p.f->tell(), l.start) << "from " << l.leadFrom;
        EXPECT_EQ(p.screen.scrolls(), 0u);
        EXPECT_FALSE(p.drv.inSequence());
    }
}

// ---- the layout tool -----------------------------------------------------------------------

std::string lines(int n, int chars) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += std::string(chars, 'x') + "\n";
    return s;
}

TEST(Layout, RefusesAPictureTooLargeForItsRoomAndSaysByHowMuch) {
    struct Case {
        const char* manifest;
        std::string source;
        const char* message;
    } cases[] = {
        // 478 one-read lines where the artist form has 477 reads
        {"slot artist\nans a.ans\n", lines(478, 1), "artist: 1 read over its room of 477"},
        // 1681 full reads of 100 stored bytes each: 168100 bytes in a room of 115750
        {"slot intro\nans a.ans\n", lines(1681, 98), "intro: 52350 bytes over its room of 115750"},
        // 340 reads of 100 stored bytes, 132 padding reads of 5 bytes and the two no-op reads
        // with their line end (200 bytes): 34860 bytes in a room of 33804
        {"slot coder\nans a.ans\n", lines(340, 98), "coder: 1056 bytes over its room of 33804"},
    };
    for (const Case& c : cases) {
        ovr::Manifest m = ovr::parseManifest(c.manifest, "test");
        try {
            ovr::build(m, [&](const std::string&) { return c.source; });
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const ovr::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(Layout, SourcesLoseTheirSauceAndGetCrLfLineEnds) {
    std::string sauce = "SAUCE00" + std::string(121, ' ');
    struct Case {
        std::string raw, kept;
    } cases[] = {
        {"a\r\nb\n", "a\nb\n"},
        {"a\n\x1a" + sauce, "a\n"},
        {"a\n" + sauce, "a\n"},
        {"a\n\x1agarbage after the end", "a\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ovr::loadSource(c.raw, "t"), c.kept);
    EXPECT_THROW(ovr::loadSource("a\rb\n", "t"), ovr::Error);
}

TEST(Layout, PadsAShortIntroductionToItsExactEnd) {
    // Two lines and a pause between them: the padding must land at the pause and fill the room.
    ovr::Manifest m = ovr::parseManifest("slot intro\nans a.ans\npause 1\nans b.ans\n", "test");
    ovr::BuildResult r = ovr::build(m, [](const std::string& n) {
        return n == "a.ans" ? std::string("\x1b[2Jhello\n") : std::string("world\n");
    });
    ASSERT_EQ(r.bytes.size(), 115750u);
    EXPECT_EQ(r.bytes.substr(0, 13), "\x1b[2Jhello\r\n\x1b[");
    EXPECT_EQ(r.bytes.substr(r.bytes.size() - 7), "world\r\n");
    EXPECT_EQ(ovr::playReads(r.bytes, 0, 1681), 115750);
    EXPECT_EQ(ovr::playReads(r.bytes, 0, 1680), 115750 - 7);
}

}  // namespace
