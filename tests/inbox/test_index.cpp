// ulvo_inbox's name index (DIR/.ulvo_inbox.index/names) on spools the real program filled: show
// and done answer from it only while it is provably current, and exactly as a listing would;
// a damaged, planted or unwritable index changes no answer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "index.h"

#include "inbox_test.h"

namespace {

using inboxtest::idOf;
using inboxtest::Ran;
using inboxtest::withHandle;
namespace fs = std::filesystem;

timespec mtimeOf(const fs::path& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mtim;
}

void setMtime(const fs::path& p, timespec t) {
    const timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Both folders changed long before now (as in a spool that has been quiet a while).
void quiet(const inboxtest::Spool& spool) {
    for (const fs::path& p : {spool.dir(), spool.dir() / "read"}) {
        if (!fs::exists(p)) continue;
        timespec t = mtimeOf(p);
        t.tv_sec -= 10;
        setMtime(p, t);
    }
}

// Another application of the same time and role whose ID differs from name's in its last digit
// only: a prefix of seven digits names both.
std::string twinOf(const std::string& name) {
    std::string twin = name;
    char& last = twin[twin.size() - 5];
    last = last == '0' ? '1' : '0';
    return twin;
}

fs::path indexOf(const inboxtest::Spool& spool) {
    return spool.dir() / inbox::kIndexFolder / inbox::kIndexName;
}

// A spool of one new application and one read, quiet, with its index made by a show.
struct Indexed {
    inboxtest::Spool spool;
    std::string app, read;

    explicit Indexed(const std::string& name, bool makeQuiet = true) : spool(name) {
        app = spool.store(withHandle('a', "zed"));
        read = spool.store(withHandle('b', "yul"));
        EXPECT_EQ(spool.inbox({"done", idOf(read)}).status, 0);
        // The first show makes the index's folder too (a change of the spool's): made again by
        // a second once the folders are quiet.
        for (int i = 0; i < (makeQuiet ? 2 : 1); ++i) {
            if (i == 1) quiet(spool);
            const Ran r = spool.inbox({"show", idOf(app)});
            EXPECT_EQ(r.status, 0) << r.err;
        }
        EXPECT_TRUE(fs::is_regular_file(indexOf(spool)));
    }
    std::string prefix() const { return idOf(app).substr(0, 7); }
    // The twin put beside the application, as a session would store it.
    void plantTwin() const { fs::copy_file(spool.dir() / app, spool.dir() / twinOf(app)); }
    // The same, and the folder's time put back as it was: a change the index cannot see.
    void plantTwinUnseen() const {
        const timespec before = mtimeOf(spool.dir());
        plantTwin();
        setMtime(spool.dir(), before);
    }
};

// As show says it: the two in the listing's order (of one time and role: by ID).
std::string ambiguity(const std::string& prefix, const std::string& a, const std::string& b) {
    return "ulvo_inbox: " + prefix + " is ambiguous: it names 2 applications (" + std::min(a, b) +
           ", " + std::max(a, b) + ")\n";
}

TEST(Index, MadeBesideTheSpoolInItsGroupAndMode) {
    Indexed s("index-made");
    struct stat folder {
    }, file{};
    ASSERT_EQ(lstat((s.spool.dir() / inbox::kIndexFolder).c_str(), &folder), 0);
    ASSERT_EQ(lstat(indexOf(s.spool).c_str(), &file), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 02770u) << "the spool's own mode";
    EXPECT_EQ(folder.st_gid, s.spool.group());
    EXPECT_EQ(file.st_mode & 07777, 0660u);
    EXPECT_EQ(file.st_gid, s.spool.group());
    // Nothing else left in its folder; no listing takes it for an application; check is content.
    EXPECT_EQ(s.spool.files(s.spool.dir() / inbox::kIndexFolder),
              std::vector<std::string>{inbox::kIndexName});
    EXPECT_EQ(inboxtest::linesOf(s.spool.inbox({"list", "--ids"}).out),
              (std::vector<std::string>{idOf(s.app), idOf(s.read)}));
    const Ran check = s.spool.inbox({"check"});
    EXPECT_EQ(check.status, 0) << check.out;
}

// What show says of the application's prefix after each change to the spool once the index was
// made: the index answers while the folders are as it saw them (a twin planted with the folder's
// time put back is not seen: the proof that it answered), never after a change.
TEST(Index, UsedOnlyWhileProvablyCurrent) {
    const struct {
        const char* what;
        bool quiet;  // the folders changed long before the index was made
        std::function<void(const Indexed&)> change;
        std::function<std::string(const Indexed&)> id;
        int status;
        std::function<std::string(const Indexed&)> says;  // standard error, or a line of output
    } cases[] = {
        {"nothing it can see: it answers", true, [](const Indexed& s) { s.plantTwinUnseen(); },
         [](const Indexed& s) { return s.prefix(); }, 0,
         [](const Indexed& s) { return "application " + idOf(s.app) + ": artist, new\n"; }},
        {"an arrival", true, [](const Indexed& s) { s.plantTwin(); },
         [](const Indexed& s) { return s.prefix(); }, 1,
         [](const Indexed& s) { return ambiguity(s.prefix(), s.app, twinOf(s.app)); }},
        {"an arrival in the clock tick of the index's making", false,
         [](const Indexed& s) { s.plantTwinUnseen(); }, [](const Indexed& s) { return s.prefix(); },
         1, [](const Indexed& s) { return ambiguity(s.prefix(), s.app, twinOf(s.app)); }},
        {"a done", true,
         [](const Indexed& s) {
             EXPECT_EQ(s.spool.inbox({"done", idOf(s.app)}).status, 0);
         },
         [](const Indexed& s) { return idOf(s.app); }, 0,
         [](const Indexed& s) { return "application " + idOf(s.app) + ": artist, read\n"; }},
        {"an undone", true,
         [](const Indexed& s) {
             EXPECT_EQ(s.spool.inbox({"undone", idOf(s.read)}).status, 0);
         },
         [](const Indexed& s) { return idOf(s.read); }, 0,
         [](const Indexed& s) { return "application " + idOf(s.read) + ": coder, new\n"; }},
        {"a removal", true, [](const Indexed& s) { fs::remove(s.spool.dir() / s.app); },
         [](const Indexed& s) { return idOf(s.app); }, 1,
         [](const Indexed& s) {
             return "ulvo_inbox: no application " + idOf(s.app) + " in " + s.spool.dir().string() +
                    "\n";
         }},
        {"a removal it cannot see", true,
         [](const Indexed& s) {
             const timespec before = mtimeOf(s.spool.dir());
             fs::remove(s.spool.dir() / s.app);
             setMtime(s.spool.dir(), before);
         },
         [](const Indexed& s) { return idOf(s.app); }, 1,
         [](const Indexed& s) {
             return "ulvo_inbox: no application " + idOf(s.app) + " in " + s.spool.dir().string() +
                    "\n";
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        Indexed s("index-current-" + std::to_string(n++), c.quiet);
        c.change(s);
        const Ran r = s.spool.inbox({"show", c.id(s)});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        const std::string& said = c.status == 0 ? r.out : r.err;
        EXPECT_EQ(said.substr(0, c.says(s).size()), c.says(s)) << c.what << ": " << said;
    }
}

// An ambiguous prefix is said from the index as from a listing, and done and undone take their
// application from it as show does.
TEST(Index, AnswersAsTheListingDoes) {
    Indexed s("index-same");
    s.plantTwin();
    quiet(s.spool);
    const Ran listed = s.spool.inbox({"show", s.prefix()});  // the twin seen: listed, made again
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, ambiguity(s.prefix(), s.app, twinOf(s.app)));
    // A third one planted unseen: the index, which answers now, does not name it.
    const timespec before = mtimeOf(s.spool.dir());
    // Its ID's last digit another than both the application's and the twin's (0 or 1).
    std::string third = twinOf(s.app);
    third[third.size() - 5] = s.app[s.app.size() - 5] == '2' ? '3' : '2';
    fs::copy_file(s.spool.dir() / s.app, s.spool.dir() / third);
    setMtime(s.spool.dir(), before);
    const Ran indexed = s.spool.inbox({"show", s.prefix()});
    EXPECT_EQ(indexed.status, 1);
    EXPECT_EQ(indexed.err, listed.err);
    for (const std::string& id : {s.prefix().substr(0, 1), idOf(s.read).substr(0, 3)}) {
        fs::remove(indexOf(s.spool));
        const Ran byListing = s.spool.inbox({"show", id});
        const Ran byIndex = s.spool.inbox({"show", id});
        EXPECT_EQ(byIndex.status, byListing.status) << id;
        EXPECT_EQ(byIndex.out, byListing.out) << id;
        EXPECT_EQ(byIndex.err, byListing.err) << id;
    }
    const Ran done = s.spool.inbox({"done", idOf(s.read).substr(0, 6)});
    EXPECT_EQ(done.status, 1) << done.err;
    EXPECT_EQ(done.err, "ulvo_inbox: " + s.read + " is already read (in read/)\n");
}

// A damaged or planted index is never trusted and never written through: the answer is the
// listing's (the twin planted unseen is named), and whatever a link points to is left alone.
TEST(Index, DamagedOrPlantedIsIgnored) {
    namespace ix = inbox::indexfile;
    const fs::path elsewhere = testpaths::scratchDir() / "inbox-tests" / "index-elsewhere";
    const struct {
        const char* what;
        std::function<void(const fs::path& index, const fs::path& folder)> damage;
    } cases[] = {
        {"truncated", [](const fs::path& index,
                         const fs::path&) { fs::resize_file(index, fs::file_size(index) - 1); }},
        {"its records changed",
         [](const fs::path& index, const fs::path&) {
             std::string bytes = apptest::slurp(index);
             for (size_t at = ix::kHeaderSize + 8; at < bytes.size(); at += ix::kRecordSize)
                 bytes[at] = static_cast<char>(bytes[at] ^ 1);
             std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
         }},
        {"not an index",
         [](const fs::path& index, const fs::path&) {
             std::ofstream(index, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
         }},
        {"empty",
         [](const fs::path& index, const fs::path&) {
             std::ofstream(index, std::ios::binary | std::ios::trunc);
         }},
        {"a FIFO",
         [](const fs::path& index, const fs::path&) {
             fs::remove(index);
             ASSERT_EQ(mkfifo(index.c_str(), 0660), 0);
         }},
        {"a link to a copy of itself",
         [&](const fs::path& index, const fs::path&) {
             fs::copy_file(index, elsewhere / "names");
             fs::remove(index);
             fs::create_symlink(elsewhere / "names", index);
         }},
        {"its folder a link to a copy",
         [&](const fs::path& index, const fs::path& folder) {
             fs::copy_file(index, elsewhere / "names");
             fs::remove_all(folder);
             fs::create_symlink(elsewhere, folder);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        Indexed s("index-damaged-" + std::to_string(n++));
        const fs::path folder = s.spool.dir() / inbox::kIndexFolder;
        const timespec before = mtimeOf(s.spool.dir());
        c.damage(indexOf(s.spool), folder);
        setMtime(s.spool.dir(), before);
        s.plantTwinUnseen();
        const std::string copy =
            fs::exists(elsewhere / "names") ? apptest::slurp(elsewhere / "names") : "";
        const Ran r = s.spool.inbox({"show", s.prefix()});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, ambiguity(s.prefix(), s.app, twinOf(s.app))) << c.what;
        EXPECT_EQ(fs::exists(elsewhere / "names") ? apptest::slurp(elsewhere / "names") : "", copy)
            << c.what << ": written through a link";
        EXPECT_EQ(s.spool.files(elsewhere).size(), copy.empty() ? 0u : 1u) << c.what;
    }
    fs::remove_all(elsewhere);
}

// A spool its user may read but not write: show answers by listing, and writes nothing.
TEST(Index, NotWrittenWhereTheSpoolIsNotWritable) {
    const std::optional<inboxtest::Ids> ids = inboxtest::testIds();
    if (!ids) GTEST_SKIP() << "needs root, to run as a user of the group that may only read";
    inboxtest::Spool spool("index-read-only", ids->spoolGroup, ids->service);
    const std::string app = spool.store(withHandle('a', "zed"));
    ASSERT_EQ(chmod(spool.dir().c_str(), 02750), 0);
    quiet(spool);
    for (int i = 0; i < 2; ++i) {
        const Ran r = spool.inbox({"show", idOf(app)}, ids->staff);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("application " + idOf(app) + ": artist, new\n", 0), 0u) << r.out;
    }
    EXPECT_FALSE(fs::exists(spool.dir() / inbox::kIndexFolder));
}

}  // namespace
