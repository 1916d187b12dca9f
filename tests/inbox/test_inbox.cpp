// ulvo_inbox's list, show, done, undone and check on spools the real program filled (the
// scripted console with --spool; one application through the real program on a pty with its
// answers from a file), as the staff and the service accounts of the spool's group use them.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "appfile.h"

#include "inbox_test.h"

namespace {

using inboxtest::As;
using inboxtest::Form;
using inboxtest::idOf;
using inboxtest::linesOf;
using inboxtest::Ran;
using inboxtest::withHandle;
namespace fs = std::filesystem;

// The columns of a line of list (two spaces or more between them; no answer here holds two).
std::vector<std::string> columns(const std::string& line) {
    // The token iterator is given -1, so it yields the text between the gaps rather than the gaps.
    // "akron  usa  the dark side" gives three cells: a single space does not match the pattern, so
    // a board name or a date with its time stays whole.
    std::vector<std::string> v;
    static const std::regex gap("  +");
    for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it)
        v.push_back(*it);
    return v;
}

// list's row of an application, by its ID.
std::map<std::string, std::vector<std::string>> rows(const Ran& r) {
    // The heading line lands here too, under the key "ID". The tests look rows up with operator[],
    // which makes an empty row for an ID that was not listed, so a comparison with a whole
    // expected row then fails instead of throwing.
    std::map<std::string, std::vector<std::string>> m;
    for (const std::string& l : linesOf(r.out)) {
        const std::vector<std::string> c = columns(l);
        if (!c.empty()) m[c[0]] = c;
    }
    return m;
}

// Terminal cells of UTF-8 text: one a code point.
size_t cells(const std::string& s) {
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so each code point counts
    // once, at its lead byte: "k\xc3\xb6ln" is five bytes and four cells.
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The local time list shows for a spool name, in a zone kOffset east of UTC.
constexpr const char* kZone = "XYZ-05:30";  // POSIX TZ: 5 h 30 min ahead of UTC
// Must agree with kZone: a POSIX TZ value gives what to add to local time to reach UTC, hence the
// minus there and the plus here. It comes to 19800 seconds.
constexpr time_t kOffset = 5 * 3600 + 30 * 60;
std::string localOf(const std::string& name, const char* format = "%Y-%m-%d %H:%M") {
    tm t{};
    // The first 15 characters are the date and time without the Z: "20261224T134002".
    strptime(name.substr(0, 15).c_str(), "%Y%m%dT%H%M%S", &t);
    // timegm reads the fields as UTC whatever zone the test itself runs in. Once the offset is
    // added, gmtime_r splits the shifted time without applying a zone again, so 13:40:02 becomes
    // 19:10:02 and is shown as "2026-12-24 19:10".
    const time_t local = timegm(&t) + kOffset;
    gmtime_r(&local, &t);
    char buf[64];
    strftime(buf, sizeof buf, format, &t);
    return buf;
}

// A spool as sessions by ssh, the door and the web fill it (each line's via field as the program
// will write it), and one older line without the field.
struct Served {
    inboxtest::Spool spool;
    // What list should show for one stored application, except for name, which is the file name in
    // the spool. The ID and the local time are worked out from it by idOf and localOf.
    struct App {
        std::string name, role, handle, city, country, board, via;
    };
    std::vector<App> apps;

    // Each call covers another shape of the VIA column: a kind with an address, "web" and
    // "terminal" without one, and a log line with no field at all. The door caller's city holds a
    // two-byte letter, so column widths counted in bytes would put its row out of line.
    explicit Served(const std::string& name) : spool(name) {
        add(withHandle('a', "ssh caller"), "ssh 203.0.113.5", "the dark side");
        Form door = withHandle('b', "door caller", 'n');
        door.first[3] = "k\xc3\xb6ln";  // köln
        door.first[4] = "germany";
        add(door, "door 192.0.2.1", "-", "k\xc3\xb6ln", "germany");
        add(withHandle('c', "web caller"), "web 198.51.100.7", "the dark side");
        add(withHandle('d', "no address", 'n'), "web", "-");
        add(withHandle('a', "at the console"), "terminal", "the dark side");
        add(withHandle('b', "older line"), "", "the dark side");
    }
    // Returns void because ASSERT_NE needs it to. A failed store ends this call alone and the
    // constructor goes on with the next, leaving apps one shorter.
    void add(const Form& f, const std::string& via, const std::string& board,
             const std::string& city = "akron", const std::string& country = "usa") {
        const std::string name = spool.store(f);
        ASSERT_NE(name, "");
        spool.setVia(name, via);
        const char* roles[] = {"artist", "coder", "distro", "courier"};
        // The role letter is an index into roles, so it must be 'a' to 'd'. An empty via stands
        // for the older log line, which list shows as "-"; the tests compare with that form.
        apps.push_back(
            {name, roles[f.role - 'a'], f.first[0], city, country, board, via.empty() ? "-" : via});
    }
};

TEST(List, EachApplicationWithHowItCame) {
    Served s("list-served");
    // The zone is set for the program alone, and its half hour shows up a conversion that deals in
    // whole hours.
    const Ran r = s.spool.inbox({"list"}, {}, {{"TZ", kZone}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), s.apps.size() + 1) << r.out;
    // The other tests pick cells by their place in this heading: 2 is the status, 4 the handle, 7
    // the board. A new column has to be followed up there.
    EXPECT_EQ(columns(lines[0]), (std::vector<std::string>{"ID", "TIME", "STATUS", "ROLE", "HANDLE",
                                                           "CITY", "COUNTRY", "BOARD", "VIA"}));
    auto byId = rows(r);
    for (const Served::App& a : s.apps) {
        const std::vector<std::string> want = {idOf(a.name), localOf(a.name), "new",
                                               a.role,       a.handle,        a.city,
                                               a.country,    a.board,         a.via};
        // Rows are looked up by ID and not by position, because several of these are stored within
        // one second and the rest of their names then decides their order.
        EXPECT_EQ(byId[idOf(a.name)], want) << a.name;
    }
}

TEST(List, OldestFirst) {
    // Stored a second apart, in an order their names would not sort into.
    inboxtest::Spool spool("list-order");
    std::vector<std::string> stored;
    for (char role : {'d', 'b', 'a'}) {
        // Names carry whole seconds, so 1.1 seconds is enough to put two stores in different ones.
        // Within one second the role in the name would sort first, and courier, coder, artist
        // (letters d, b, a) would come out the other way round.
        if (!stored.empty()) usleep(1100 * 1000);
        stored.push_back(spool.store(withHandle(role, std::string(1, role))));
    }
    const Ran r = spool.inbox({"list"});
    std::vector<std::string> listed;
    for (const std::string& l : linesOf(r.out))
        listed.push_back(columns(l)[0]);
    EXPECT_EQ(listed,
              (std::vector<std::string>{"ID", idOf(stored[0]), idOf(stored[1]), idOf(stored[2])}));
}

TEST(List, NewAndRead) {
    inboxtest::Spool spool("list-new");
    const std::string first = spool.store(withHandle('a', "first"));
    const std::string second = spool.store(withHandle('b', "second"));
    // Marking one of the two as read gives both statuses in one listing, and something for --new
    // to leave out.
    ASSERT_EQ(spool.inbox({"done", idOf(first)}).status, 0);
    auto all = rows(spool.inbox({"list"}));
    EXPECT_EQ(all[idOf(first)][2], "read");
    EXPECT_EQ(all[idOf(second)][2], "new");
    auto fresh = rows(spool.inbox({"list", "--new"}));
    EXPECT_EQ(fresh.count(idOf(first)), 0u);
    EXPECT_EQ(fresh[idOf(second)][4], "second");
}

TEST(List, CutToTheTerminalsWidthNeverWrapped) {
    Served s("list-width");
    // Output that goes to a pipe is taken as the uncut form, and the rows shown on each terminal
    // are measured against it.
    const Ran piped = s.spool.inbox({"list"});
    const std::vector<std::string> whole = linesOf(piped.out);
    for (int cols : {20, 47, 80, 250}) {
        const Ran shown = inboxtest::runOnPty(
            {inboxtest::inboxProgram().string(), "--spool", s.spool.dir().string(), "list"}, cols,
            24);
        EXPECT_EQ(shown.status, 0) << cols;
        const std::vector<std::string> lines = linesOf(shown.out);
        // As many lines as the piped output has: a row broken in two would add one.
        ASSERT_EQ(lines.size(), whole.size()) << cols << " columns:\n" << shown.out;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_LE(cells(lines[i]), static_cast<size_t>(cols)) << lines[i];
            // A cut row must be the beginning of the whole row, byte for byte, so a mark put in at
            // the cut or narrower columns would fail here. The next check is for rows that fit,
            // which must not be cut at all.
            EXPECT_EQ(whole[i].compare(0, lines[i].size(), lines[i]), 0) << lines[i];
            if (cells(whole[i]) <= static_cast<size_t>(cols)) {
                EXPECT_EQ(lines[i], whole[i]);
            }
        }
    }
}

// list --ids and the commands that take several IDs, or '-' for IDs on standard input: mail
// tools' way of composing.
TEST(List, IdsForTheOtherCommands) {
    inboxtest::Spool spool("list-ids");
    std::vector<std::string> stored;
    for (char role : {'a', 'b', 'c', 'd'})
        stored.push_back(spool.store(withHandle(role, std::string("zed ") + role)));
    // The second one is read from here on, so --new gives three IDs where the plain list gives
    // four.
    ASSERT_EQ(spool.inbox({"done", idOf(stored[1])}).status, 0);
    const Ran all = spool.inbox({"list", "--ids"});
    EXPECT_EQ(all.status, 0) << all.err;
    // The four may be stored within one second, where the order of storing is not the order of the
    // names, so the expected order comes from sorting the names.
    std::vector<std::string> sorted = stored, want;  // names sort as list has them
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& n : sorted)
        want.push_back(idOf(n));
    EXPECT_EQ(linesOf(all.out), want) << "oldest first, as list";
    const Ran fresh = spool.inbox({"list", "--new", "--ids"});
    EXPECT_EQ(linesOf(fresh.out).size(), 3u) << fresh.out;

    // show of several: one after the other, as each alone, a blank line between.
    const Ran two = spool.inbox({"show", idOf(stored[0]), idOf(stored[2])});
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(two.out, spool.inbox({"show", idOf(stored[0])}).out + "\n" +
                           spool.inbox({"show", idOf(stored[2])}).out);
    // One that names nothing among them: said, the others shown, status 1.
    const Ran some = spool.inbox({"show", idOf(stored[0]), "00000000", idOf(stored[2])});
    // The ID in the middle matches nothing. Status 1 reports it while standard output stays the
    // same as without it, so a script still gets the applications that do exist.
    EXPECT_EQ(some.status, 1);
    EXPECT_EQ(some.out, two.out);
    EXPECT_NE(some.err.find("no application 00000000"), std::string::npos) << some.err;

    // list --new --ids | done -: every new one read; then undone - puts them back.
    const Ran done = inboxtest::run(
        {inboxtest::inboxProgram().string(), "--spool", spool.dir().string(), "done", "-"}, {}, {},
        fresh.out);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(linesOf(done.out).size(), 3u) << done.out;
    EXPECT_EQ(spool.inbox({"list", "--new", "--ids"}).out, "");
    // The three just moved and the one marked at the start.
    EXPECT_EQ(spool.files(spool.dir() / "read").size(), 4u);
    // An ID argument and '-' are mixed in one call, and the input ends with a carriage return and
    // an empty line, neither of which may be taken for an ID. With the one marked at the start
    // brought back as well, the new ones are again the four of the first listing.
    const Ran back = inboxtest::run({inboxtest::inboxProgram().string(), "--spool",
                                     spool.dir().string(), "undone", idOf(stored[1]), "-"},
                                    {}, {}, fresh.out + "\r\n\n");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(spool.inbox({"list", "--new", "--ids"}).out, all.out);
    // Nothing on standard input: nothing to do.
    EXPECT_EQ(inboxtest::run({inboxtest::inboxProgram().string(), "--spool", spool.dir().string(),
                              "done", "-"})
                  .status,
              0);
}

// A spool of thousands (written as the program writes them): list holds only so many rows and
// the rest on disk, the columns still as wide as their widest cell; done - takes them all.
TEST(List, ThousandsAsAFew) {
    inboxtest::Spool spool("list-thousands");
    // Every file is this fixture with another handle, so appfile::form gives the layout that the
    // program's parser accepts.
    const std::optional<appfile::Application> fixture = appfile::parse(apptest::fixture("artist"));
    ASSERT_TRUE(fixture);
    constexpr int kCount = 3000;
    std::map<std::string, std::string> handles;  // by ID
    for (int i = 0; i < kCount; ++i) {
        appfile::Application a = *fixture;
        // Handles run from "zed" to "zed" with 25 more letters, 28 characters. The widest first
        // comes at i = 25, so the first rows can be padded rightly only if the widths are known
        // before anything is printed.
        const std::string handle = "zed" + std::string(static_cast<size_t>(i % 26), 'z');
        a.raw[appfile::Handle] = handle + "\n";
        char id[9];
        // The step keeps the IDs distinct, and 2999 * 7919 = 23749081 is far from overflowing 32
        // bits, so each stays at eight hex digits; the ninth char of the buffer is the closing
        // NUL.
        snprintf(id, sizeof id, "%08x", 0x10000000u + static_cast<unsigned>(i) * 7919u);
        // One second apart, so the names sort in the order of i.
        const time_t t = 1798119602 + i;
        tm utc{};
        gmtime_r(&t, &utc);
        char when[20];
        strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &utc);
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before the program reads the spool. The role in the name has to match the fixture's.
        std::ofstream(spool.dir() / (std::string(when) + "-artist-" + id + ".asc"),
                      std::ios::binary)
            << appfile::form(a);
        handles[id] = handle;
    }
    const Ran r = spool.inbox({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kCount) + 1);
    const size_t via = lines[0].find("VIA");
    for (size_t i = 1; i < lines.size(); ++i) {
        // These files have no line in the log, so their VIA cell is the single character "-". A
        // row that ends one byte after the start of the VIA heading therefore has its other
        // columns as wide as the heading line's.
        ASSERT_EQ(lines[i].size(), via + 1)
            << "every VIA column is where its heading is: " << lines[i];
        const std::vector<std::string> c = columns(lines[i]);
        EXPECT_EQ(c[4], handles[c[0]]) << lines[i];
    }
    // The 3000 IDs go in on standard input, which has no limit on its length as a command line
    // has.
    const Ran ids = spool.inbox({"list", "--ids"});
    const Ran done = inboxtest::run(
        {inboxtest::inboxProgram().string(), "--spool", spool.dir().string(), "done", "-"}, {}, {},
        ids.out);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(spool.files(spool.dir() / "read").size(), static_cast<size_t>(kCount));
}

// ---- JSON, read back by a reader of the test's own (objects, arrays, strings, null)

struct Json {
    // Bad is the starting value, so text that none of the branches of JsonReader::value recognises
    // comes back as a failure without further code. Which of the members below holds the value
    // depends on kind.
    enum Kind { Null, String, Array, Object, Bad } kind = Bad;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;
};

// A recursive descent reader over one string: value reads what starts at the position and calls
// itself for members, while eat and space move the position on.
struct JsonReader {
    // A reference, so the string must outlive the reader; the test passes the output held in its
    // Ran.
    const std::string& s;
    size_t at = 0;
    // A tab or a carriage return between values is not skipped, and so makes the value Bad.
    void space() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\n'))
            ++at;
    }
    // Takes the character if it comes next after any space. On a mismatch the space stays skipped
    // but the character is left, so callers can try one character after another.
    bool eat(char c) {
        space();
        if (at < s.size() && s[at] == c) return ++at, true;
        return false;
    }
    // The character at the position picks the kind. An unknown word is not consumed, so an
    // enclosing array or object then misses its comma or closing bracket and turns Bad too:
    // "[tru]" fails at the 't'.
    Json value() {
        Json j;
        space();
        if (s.compare(at, 4, "null") == 0) {
            at += 4;
            j.kind = Json::Null;
        } else if (eat('"')) {
            while (at < s.size() && s[at] != '"') {
                // JSON does not allow a raw control character inside a string, so one that list
                // let through makes the whole string Bad.
                if (static_cast<unsigned char>(s[at]) < 0x20) return Json{};
                if (s[at] == '\\') ++at;  // only \" and \\ are ever needed
                // After a backslash the next character is taken as it stands, even a quote, which
                // is why the loop does not end at \".
                j.text += s[at++];
            }
            if (!eat('"')) return Json{};
            j.kind = Json::String;
        } else if (eat('[')) {
            j.kind = Json::Array;
            // An empty array has to be caught before the loop, which expects at least one value.
            // The object branch has no such case, so "{}" reads as Bad; list's objects have
            // fields.
            if (eat(']')) return j;
            do
                j.items.push_back(value());
            while (eat(','));
            if (!eat(']')) return Json{};
        } else if (eat('{')) {
            j.kind = Json::Object;
            do {
                Json key = value();
                if (key.kind != Json::String || !eat(':')) return Json{};
                // If a key comes twice the later value replaces the earlier.
                j.fields[key.text] = value();
            } while (eat(','));
            if (!eat('}')) return Json{};
        }
        return j;
    }
};

TEST(List, JsonForScripts) {
    Served s("list-json");
    // Two control characters that must come out as glyphs, and a quote and a backslash that must
    // be escaped in JSON and read back as themselves.
    Form glyphs = withHandle('a', "\x01\x0e\"q\\");
    s.add(glyphs, "terminal", "the dark side");
    // Named as the program names its files but without an application in it: it must still get an
    // object, with an error field, and not spoil the rest of the array.
    std::ofstream(s.spool.dir() / "20261224T134002Z-coder-0badf11e.asc") << "not one";
    const Ran r = s.spool.inbox({"list", "--json"}, {}, {{"TZ", kZone}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(inboxtest::controlBytes(r.out), "");
    JsonReader reader{r.out};
    const Json all = reader.value();
    reader.space();
    // The reader stops after the first value, so anything but space behind it, such as a second
    // array or a message, leaves the position short of the end.
    EXPECT_EQ(reader.at, r.out.size()) << "one JSON value and nothing after it";
    ASSERT_EQ(all.kind, Json::Array) << r.out;
    // The applications stored, the one with glyphs among them, and the planted file.
    ASSERT_EQ(all.items.size(), s.apps.size() + 1);
    const char* const answers[] = {
        "handle",    "real_name",    "acronym",     "city",         "country",        "age",
        "dob",       "voice_number", "data_number", "years_bbsin",  "current_1",      "current_2",
        "past_1",    "past_2",       "board_name",  "board_number", "board_nup_info", "how_long",
        "specialty", "reason_1",     "reason_2",    "reason_3"};
    // The pointers go into all.items, which is const and lives as long as the map, so they stay
    // good.
    std::map<std::string, const Json*> byId;
    for (const Json& o : all.items) {
        ASSERT_EQ(o.kind, Json::Object);
        byId[o.fields.at("id").text] = &o;
    }
    for (const Served::App& a : s.apps) {
        const Json& o = *byId.at(idOf(a.name));
        EXPECT_EQ(o.fields.at("file").text, a.name);
        EXPECT_EQ(o.fields.at("status").text, "new");
        EXPECT_EQ(o.fields.at("role").text, a.role);
        // The "+0530" passes through strftime unchanged, since it holds no conversion, and is
        // kZone's offset written out.
        EXPECT_EQ(o.fields.at("local_time").text, localOf(a.name, "%Y-%m-%d %H:%M:%S +0530"));
        const size_t space = a.via.find(' ');
        EXPECT_EQ(o.fields.at("how").kind, a.via == "-" ? Json::Null : Json::String);
        if (a.via != "-") {
            EXPECT_EQ(o.fields.at("how").text, a.via.substr(0, space));
        }
        EXPECT_EQ(o.fields.at("address").kind,
                  space == std::string::npos ? Json::Null : Json::String);
        // The keys are there for an application without a board too, so a script need not test for
        // them.
        for (const char* key : answers)
            EXPECT_EQ(o.fields.count(key), 1u) << key;
        // JSON has an empty string where the table prints "-", so the placeholder has to be turned
        // back before comparing.
        EXPECT_EQ(o.fields.at("board_name").text, a.board == "-" ? "" : a.board);
    }
    EXPECT_EQ(byId.at(idOf(s.apps.back().name))->fields.at("handle").text,
              "\xe2\x98\xba\xe2\x99\xab\"q\\");  // the smiley and the note, as UTF-8
    EXPECT_EQ(byId.at("0badf11e")->fields.at("error").text,
              "not an application in the program's layout");
}

// ---- show

TEST(Show, TheApplicationWithItsLabels) {
    inboxtest::Spool spool("show-labels");
    const std::string artist = spool.store(withHandle('a', "zed"));
    spool.setVia(artist, "ssh 203.0.113.5");
    const std::string coder = spool.store(withHandle('b', "zed", 'n'));
    spool.setVia(coder, "door 192.0.2.1");
    // The part both roles share, up to the past affiliations. What follows depends on the role
    // (arting or coding) and on whether there is a board.
    const std::string common =
        "handle: zed\nreal name: zed zedson\nacronym: zz\ncity: akron\ncountry: usa\nage: 17\n"
        "dob: 03/04/77\nvoice number: 216-555-0100\ndata number: 216-555-0199\n"
        "years bbsin': 4 years\ncurrent affilz:\n    now group one\n    now group two\n"
        "past affilz:\n    old group one\n    old group two\n";
    const std::string reasons =
        "reasons to join:\n    the best art\n    the best people\n    the best whq\n";
    const struct {
        std::string name, role, via, rest;
    } cases[] = {
        {artist, "artist", "ssh 203.0.113.5",
         "bbs info:\n    name: the dark side\n    number: 216-555-0123\n"
         "    nup/info: ulvo rulez\nhow long arting: 3 years\nspecializing in: ansi and ascii\n" +
             reasons},
        {coder, "coder", "door 192.0.2.1",
         "bbs info: none\nhow long coding: 3 years\ncoding in: ansi and ascii\n" + reasons},
    };
    for (const auto& c : cases) {
        // The output is compared whole, so any change to a label, an indent or a blank line of
        // show fails here. The zone is set because the stored line holds local time.
        const Ran r = spool.inbox({"show", idOf(c.name)}, {}, {{"TZ", kZone}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "application " + idOf(c.name) + ": " + c.role +
                             ", new\nfile:    " + (spool.dir() / c.name).string() +
                             "\nstored:  " + localOf(c.name, "%Y-%m-%d %H:%M:%S +0530") +
                             "\ncame by: " + c.via + "\n\n" + common + c.rest);
    }
}

TEST(Show, EveryFormOfTheId) {
    inboxtest::Spool spool("show-ids");
    const std::string name = spool.store(withHandle('c', "zed"));
    const std::string want = spool.inbox({"show", idOf(name)}).out;
    ASSERT_NE(want, "");
    // The spool holds a single application, so three digits of its ID are enough. The others are
    // the file name, the name without ".asc", and the full path; "--" stands for a call with that
    // argument put before the ID.
    const std::string ids[] = {idOf(name).substr(0, 3), name, name.substr(0, name.size() - 4),
                               (spool.dir() / name).string(), "--"};
    for (const std::string& id : ids) {
        const Ran r =
            id == "--" ? spool.inbox({"show", "--", idOf(name)}) : spool.inbox({"show", id});
        EXPECT_EQ(r.status, 0) << id << ": " << r.err;
        EXPECT_EQ(r.out, want) << id;
    }
    ASSERT_EQ(spool.inbox({"done", idOf(name)}).status, 0);
    // Once it is marked, its path has read/ in it, and show must find it by that path as well.
    const Ran read = spool.inbox({"show", (spool.dir() / "read" / name).string()});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find(": distro, read\n"), std::string::npos) << read.out;
}

// The real program on a pty, its answers from a file as on the PC (every byte of a line but CR
// arrives, escape sequences too), its keys typed: the application it stores.
std::string storeFromFile(const inboxtest::Spool& spool, const std::vector<std::string>& answers) {
    // Returns the name of the stored file, or "" when the last line of the log does not say that
    // one was stored. The caller has to check for that, since the expectations in here do not end
    // the test.
    const fs::path file = spool.root() / "answers.txt";
    std::string text;
    for (const std::string& a : answers)
        text += a + "\r\n";
    std::ofstream(file, std::ios::binary) << text;
    const Ran r = inboxtest::runOnPty(
        {(apptest::binaryDir() / "app" / "ulvo_app").string(), "--spool", spool.dir().string(),
         "--screen-file", (apptest::sourceDir() / "screens" / "ulvo_app.ovr").string()},
        80, 50, {{"TERM", "xterm-256color"}}, file, "axyy", 90000);
    EXPECT_EQ(r.status, 0) << r.err;
    chmod(spool.log().c_str(), 0660);
    const std::vector<std::string> lines = spool.logLines();
    // "stored as " is ten characters long, so the name starts ten past the match. It ends at the
    // next space, or at the end of the line if there is none, because substr then gets npos.
    const size_t at = lines.empty() ? std::string::npos : lines.back().find("stored as ");
    if (at == std::string::npos) return "";
    const std::string name = lines.back().substr(at + 10);
    return name.substr(0, name.find(' '));
}

TEST(Show, NothingInAnApplicationActsOnTheTerminal) {
    inboxtest::Spool spool("show-safe");
    // Typed: Ctrl-A, Ctrl-N (a VT100's other character set), Ctrl-G (the bell), a tab, an 8-bit
    // letter, printf's '%'.
    const std::string typed = spool.store(withHandle('b', "\x01\x0e\x07\t\xc3\xa9%s%n"));
    // From a file: escape sequences whole (a clear, a window title, a colour), C1 bytes.
    std::vector<std::string> answers = apptest::kFirst;
    // The first answers are handle, real name, acronym, city and country, so indexes 0, 1 and 3
    // are the handle, the real name and the city that the cases below look for.
    answers[0] = "\x1b[2J\x1b]0;owned\x07";
    // The literal is split because a hex escape takes every hex digit that follows: "\x9b1m" would
    // be read as the one escape \x9b1.
    answers[1] =
        "\x1b[31mred\x9b"
        "1m";
    answers[3] = "\x0e\x0f\x1b(0";
    // The program asks in the order first, board, last, and reads the file line by line, so the
    // order here decides which question gets which answer.
    for (const std::string& a : apptest::kBoard)
        answers.push_back(a);
    for (const std::string& a : apptest::kLast)
        answers.push_back(a);
    const std::string fromFile = storeFromFile(spool, answers);
    ASSERT_NE(fromFile, "");
    // The bytes are in the file unchanged. So the glyphs below are made when show prints, and not
    // when the application is stored.
    EXPECT_NE(apptest::slurp(spool.dir() / fromFile).find("\x1b[2J"), std::string::npos)
        << "the escape is stored as typed";
    // Each control byte is expected as one visible glyph: ESC becomes a left arrow and the rest of
    // its sequence stays as plain text. "%s%n" must come out as typed, which it would not if an
    // answer were ever used as a printf format.
    const struct {
        std::string name;
        std::vector<std::string> glyphs;
    } cases[] = {
        {typed, {"handle: \u263a\u266b\u2022\u25cb\u00e9%s%n\n"}},
        {fromFile,
         {"handle: \u2190[2J\u2190]0;owned\u2022\n", "real name: \u2190[31mred\u00a21m\n",
          "city: \u266b\u263c\u2190(0\n"}},
    };
    for (const auto& c : cases) {
        const Ran r = spool.inbox({"show", idOf(c.name)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(inboxtest::controlBytes(r.out), "") << c.name;
        for (const std::string& g : c.glyphs)
            EXPECT_NE(r.out.find(g), std::string::npos) << g << " in\n" << r.out;
    }
    // The table and the JSON are other ways out to the terminal for the same answers, so they are
    // held to the same rule.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, std::vector<std::string>{"list", "--json"}}) {
        const Ran r = spool.inbox(args);
        EXPECT_EQ(inboxtest::controlBytes(r.out), "") << args.back();
    }
}

// Files written as the program writes them (appfile::form), with what its forms can hardly type:
// DEL (7Fh, its PC glyph the house), and a board's answers partly filled.
TEST(Show, EveryByteItsGlyphAndEveryBoardAnswer) {
    inboxtest::Spool spool("show-del-board");
    const std::optional<appfile::Application> fixture = appfile::parse(apptest::fixture("coder"));
    ASSERT_TRUE(fixture);
    appfile::Application del = *fixture;
    // Split for the same reason as other hex escapes here: the 'd' would be taken as a third
    // digit.
    del.raw[appfile::Handle] =
        "z\x7f"
        "d\n";
    appfile::Application partly = *fixture;
    // Raw answers keep their line end, so an empty answer is "\n" and not an empty string. The
    // board's number is left in place, so show must print the whole section with two blank values
    // and not "bbs info: none".
    partly.raw[appfile::BoardName] = "\n";
    partly.raw[appfile::BoardNup] = "\n";
    const struct {
        const char* name;
        // A reference, so del and partly must be declared before the table and outlive it.
        const appfile::Application& app;
        std::string shows;
    } cases[] = {
        {"20261224T134002Z-coder-0000de1f.asc", del, "handle: z\u2302d\n"},
        {"20261224T134002Z-coder-0000b0a2.asc", partly,
         "bbs info:\n    name: \n    number: 216-555-0123\n    nup/info: \n"},
    };
    for (const auto& c : cases) {
        std::ofstream(spool.dir() / c.name, std::ios::binary) << appfile::form(c.app);
        const Ran r = spool.inbox({"show", c.name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
        EXPECT_EQ(inboxtest::controlBytes(r.out), "");
    }
    // The board's column of list: its name where it has one, "-" where the name is empty.
    auto byId = rows(spool.inbox({"list"}));
    EXPECT_EQ(byId["0000de1f"][7], "the dark side");
    EXPECT_EQ(byId["0000b0a2"][7], "-");
}

// The largest file an application can be, and a byte more: read and found no application, or
// not read at all.
TEST(List, AFileOfTheLargestSizeAndOneByteMore) {
    inboxtest::Spool spool("list-8192");
    // The two sizes lie on either side of the limit: exactly kMaxFileSize is read and then turned
    // down for its contents, one byte more is turned down for its size. The message tells which
    // happened.
    const struct {
        const char* name;
        size_t size;
        const char* says;
    } cases[] = {
        {"20261224T134002Z-artist-00008192.asc", appfile::kMaxFileSize,
         "not an application in the program's layout"},
        {"20261224T134002Z-artist-00008193.asc", appfile::kMaxFileSize + 1,
         "too large for an application"},
    };
    for (const auto& c : cases)
        std::ofstream(spool.dir() / c.name, std::ios::binary) << std::string(c.size, 'x');
    const Ran r = spool.inbox({"list"});
    // Files that are no applications are reported on standard error, one line each, but do not
    // make list fail.
    EXPECT_EQ(r.status, 0);
    for (const auto& c : cases)
        EXPECT_NE(r.err.find(std::string(c.name) + ": " + c.says), std::string::npos) << r.err;
    EXPECT_EQ(linesOf(r.err).size(), 2u) << r.err;
}

TEST(Show, RawIsTheFileForRedirectionOnly) {
    inboxtest::Spool spool("show-raw");
    const std::string name = spool.store(withHandle('d', "\x01raw"));
    const Ran piped = spool.inbox({"show", "--raw", idOf(name)});
    EXPECT_EQ(piped.status, 0);
    // Raw means byte for byte, the control character included, which is why the same command is
    // refused when its output is a terminal.
    EXPECT_EQ(piped.out, apptest::slurp(spool.dir() / name));
    const Ran tty = inboxtest::runOnPty({inboxtest::inboxProgram().string(), "--spool",
                                         spool.dir().string(), "show", "--raw", idOf(name)},
                                        80, 24);
    // The status the command line test expects for bad arguments too.
    EXPECT_EQ(tty.status, 64);
    EXPECT_EQ(tty.out, "") << "nothing on the terminal";
    EXPECT_NE(tty.err.find("not to a terminal"), std::string::npos) << tty.err;
}

TEST(Show, AFileNotInTheLayoutIsShownByteByByte) {
    inboxtest::Spool spool("show-not-layout");
    const std::string name = "20261224T134002Z-artist-0123abcd.asc";
    // Holds an escape, a CRLF and a last line without an end. Show must give the arrow for ESC,
    // turn CR LF into one line end, give the bullet for BEL and finish the last line itself.
    std::ofstream(spool.dir() / name, std::ios::binary) << "line\x1b[2J one\r\n\x07two";
    const Ran r = spool.inbox({"show", "0123"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nline\u2190[2J one\n\u2022two\n"), std::string::npos) << r.out;
    EXPECT_EQ(inboxtest::controlBytes(r.out), "");
    EXPECT_NE(r.err.find("not in the program's layout"), std::string::npos);
}

TEST(Show, AnIdThatNamesNoOneApplication) {
    inboxtest::Spool spool("show-ids-bad");
    // Seventeen random parts: two of them share their first digit.
    std::map<char, std::vector<std::string>> byDigit;
    std::string shared;
    // An ID starts with one of 16 hex digits, so among 17 applications at least two share the
    // first. The loop stops at the first such pair, so exactly two match the shared digit, as the
    // message with "2 applications" requires.
    for (int i = 0; i < 17 && shared.empty(); ++i) {
        const std::string name = spool.store(withHandle('a', std::to_string(i)));
        std::vector<std::string>& same = byDigit[idOf(name)[0]];
        same.push_back(name);
        if (same.size() == 2) shared = std::string(1, idOf(name)[0]);
    }
    ASSERT_NE(shared, "");
    std::vector<std::string>& pair = byDigit[shared[0]];
    // Both may be stored in the same second, where the order of storing need not be the order of
    // the names.
    std::sort(pair.begin(), pair.end());  // listed oldest first: as their names sort
    // In turn: not hex digits, longer than an ID, a well formed name that is not there, a real
    // name under another folder, and the prefix that fits two. The folder of a path counts, so the
    // fourth is refused although the file name exists.
    const struct {
        std::string id, says;
    } cases[] = {
        {"zz", "no application zz in "},
        {"0123456789", "no application 0123456789 in "},
        {"20261224T134002Z-artist-00000000.asc", "no application "},
        {"/tmp/" + byDigit[shared[0]][0], "is not in the spool"},
        {shared,
         shared + " is ambiguous: it names 2 applications (" + pair[0] + ", " + pair[1] + ")"},
    };
    for (const auto& c : cases) {
        // The three commands look IDs up alike, and done and undone must refuse as show does,
        // without picking one of the pair.
        for (const char* command : {"show", "done", "undone"}) {
            const Ran r = spool.inbox({command, c.id});
            EXPECT_EQ(r.status, 1) << command << " " << c.id;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(linesOf(r.err).size(), 1u) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
    }
}

// What a message on standard error quotes (a planted name, an ID argument, --spool DIR) shows
// its bytes outside printable ASCII as \xNN: nothing of it reaches the reader's terminal.
TEST(Show, NamesAndIdsAreQuotedOnStandardError) {
    inboxtest::Spool spool("show-quoted");
    const std::string name = spool.store(withHandle('a', "zed"));
    // Two planted files whose names hold ESC and BEL, sharing a prefix with nothing else.
    const std::string planted = "\x1b]0;owned\x07.asc";
    // The stream closes at once and leaves a one byte file, so list has to report it by its name,
    // which is where the escape would get out.
    std::ofstream(spool.dir() / planted) << "x";
    std::ofstream(spool.dir() / ("a\x1b[2J" + planted)) << "x";
    const std::string missing = (spool.root() / "no\x1b[2Jsuch").string();
    // Every argument or name with bytes outside printable ASCII is paired with the text the
    // message must hold, two uppercase hex digits for each such byte. Literals are split again
    // where a digit follows a hex escape.
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"show", "\x1b[2J\x07"}, "no application \\x1B[2J\\x07 in "},
        {{"done",
          "\xff\x9b"
          "31m"},
         "no application \\xFF\\x9B31m in "},
        {{"show", "/tmp/\x1b[2J/x"}, "/tmp/\\x1B[2J/x is not in the spool"},
        {{"show", spool.dir().string() + "/" + planted}, "\\x1B]0;owned\\x07.asc"},
        {{"list"}, "\\x1B]0;owned\\x07.asc: not an application in the program's layout"},
        {{"--spool", missing, "list"}, "the spool " + spool.root().string() + "/no\\x1B[2Jsuch"},
        {{"watch", "--exec", "no\x1b[2J"}, "watch --exec no\\x1B[2J: no executable"},
        {{"list", "--\x1b[2J"}, "unexpected --\\x1B[2J"},
    };
    for (const auto& c : cases) {
        // The case with --spool names another folder, so it is run directly with its three
        // arguments, and not through Spool::inbox, which is for commands on this spool.
        const Ran r = c.args[0] == "--spool" ? inboxtest::run({inboxtest::inboxProgram().string(),
                                                               c.args[0], c.args[1], c.args[2]})
                                             : spool.inbox(c.args);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(inboxtest::controlBytes(r.err), "") << r.err;
        EXPECT_EQ(inboxtest::controlBytes(r.out), "") << r.out;
    }
    // The planted files do not get in the way of the real application.
    EXPECT_EQ(spool.inbox({"show", name}).status, 0);
}

// ---- done and undone

TEST(Done, ByASecondUserOfTheGroupWithoutRoot) {
    const std::optional<inboxtest::Ids> ids = inboxtest::testIds();
    if (!ids) GTEST_SKIP() << "needs root, to run as the test's own users of one group";
    // The service account stores (the spool its own, the group's), a member of the staff marks.
    inboxtest::Spool spool("done-users", ids->spoolGroup, ids->service);
    const std::string name = spool.store(withHandle('a', "zed"));
    ASSERT_NE(name, "");
    // Taken before the move; the inode is compared afterwards to tell a rename from a copy.
    const struct stat before = [&] {
        struct stat st {};
        stat((spool.dir() / name).c_str(), &st);
        return st;
    }();
    const Ran done = spool.inbox({"done", idOf(name)}, ids->staff);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, name + ": marked read (moved into read/)\n");
    struct stat read {
    }, moved{};
    ASSERT_EQ(stat((spool.dir() / "read").c_str(), &read), 0);
    // The first done makes read/ itself, as the member of the staff, so the owner is that user.
    // The setgid bit and the group have to be those of the spool, or the other members could not
    // move files in and out.
    EXPECT_EQ(read.st_mode & 07777, 02770u) << "the spool's own mode";
    EXPECT_EQ(read.st_gid, ids->spoolGroup) << "the spool's own group";
    EXPECT_EQ(read.st_uid, ids->staff.uid);
    ASSERT_EQ(stat((spool.dir() / "read" / name).c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, before.st_ino) << "moved, not copied";
    // A rename leaves owner, group and mode as they were, so the rest of the group can still read
    // the file after the move.
    EXPECT_EQ(moved.st_mode & 07777, 0640u);
    EXPECT_EQ(moved.st_gid, ids->spoolGroup);
    EXPECT_FALSE(fs::exists(spool.dir() / name));
    EXPECT_EQ(rows(spool.inbox({"list"}, ids->staff))[idOf(name)][2], "read");
    // The service account stores the next one beside it; it is new.
    const std::string next = spool.store(withHandle('b', "next"));
    // Run as the service account: the read/ folder made by someone else must not keep it from
    // listing.
    EXPECT_EQ(rows(spool.inbox({"list", "--new"}, ids->service)).count(idOf(next)), 1u);
    const Ran undone = spool.inbox({"undone", idOf(name)}, ids->staff);
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_TRUE(fs::exists(spool.dir() / name));
    EXPECT_EQ(spool.inbox({"check"}, ids->staff).status, 0) << spool.inbox({"check"}).out;
    // Someone outside the group cannot even read the spool.
    const Ran outsider = spool.inbox({"done", idOf(name)}, ids->outsider);
    // The same status as for a spool that is missing or is no folder, and unlike the 1 for an ID
    // that names nothing.
    EXPECT_EQ(outsider.status, 66);
    EXPECT_NE(outsider.err.find("Permission denied"), std::string::npos) << outsider.err;
    EXPECT_TRUE(fs::exists(spool.dir() / name));
}

TEST(Done, NeverOverwritesAndSaysWhereItIs) {
    inboxtest::Spool spool("done-states");
    const std::string name = spool.store(withHandle('b', "zed"));
    const std::string bytes = apptest::slurp(spool.dir() / name);
    const struct {
        const char* command;
        int status;
        std::string says;
    } steps[] = {
        {"undone", 1, name + " is not marked read"},
        {"done", 0, name + ": marked read (moved into read/)"},
        {"done", 1, name + " is already read (in read/)"},
        {"undone", 0, name + ": new again (moved back from read/)"},
    };
    for (const auto& s : steps) {
        const Ran r = spool.inbox({s.command, idOf(name)});
        EXPECT_EQ(r.status, s.status) << s.command;
        EXPECT_NE((r.out + r.err).find(s.says), std::string::npos) << r.out << r.err;
    }
    // A file of that name in read/ already (a copy put there by hand): nothing moves.
    std::ofstream(spool.dir() / "read" / name) << "an earlier copy";
    const Ran r = spool.inbox({"done", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("read/" + name + " exists already: nothing was moved"), std::string::npos)
        << r.err;
    // Both files must be as they were: a refusal that had already removed or truncated either
    // would show here.
    EXPECT_EQ(apptest::slurp(spool.dir() / name), bytes);
    EXPECT_EQ(apptest::slurp(spool.dir() / "read" / name), "an earlier copy");
}

// Members of the staff marking one application at once: one moves it, every other is told it
// is already read (status 1), never that it could not be moved.
TEST(Done, AtOnceOneMovesItTheOthersAreToldItIsRead) {
    inboxtest::Spool spool("done-race");
    constexpr int kRounds = 6, kAtOnce = 8;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = spool.store(withHandle('a', "zed " + std::to_string(round)));
        ASSERT_NE(name, "");
        // Sized before the threads start, so each writes its own element and the vector does not
        // move. No lock is needed, and the results are read after the joins.
        std::vector<Ran> results(kAtOnce);
        std::vector<std::thread> threads;
        for (int i = 0; i < kAtOnce; ++i)
            threads.emplace_back([&, i] { results[i] = spool.inbox({"done", idOf(name)}); });
        for (std::thread& t : threads)
            t.join();
        int moved = 0;
        for (const Ran& r : results) {
            if (r.status == 0) {
                ++moved;
                continue;
            }
            EXPECT_EQ(r.status, 1) << r.err;
            // Compared whole, so that a loser of the race that reports a failed rename is told
            // apart from one that saw the application already moved.
            EXPECT_EQ(r.err, "ulvo_inbox: " + name + " is already read (in read/)\n");
        }
        EXPECT_EQ(moved, 1) << "round " << round;
        EXPECT_TRUE(fs::exists(spool.dir() / "read" / name));
        EXPECT_FALSE(fs::exists(spool.dir() / name));
    }
}

// Runs ulvo_inbox with renameat2 refused (EINVAL, as on a file system without RENAME_NOREPLACE):
// a seccomp filter set in the child before the exec.
Ran withoutRenameNoReplace(const inboxtest::Spool& spool, const std::vector<std::string>& args) {
    // Kept under root() and not in the spool's own folder, where list and check would come across
    // them.
    const fs::path out = spool.root() / "seccomp.out", err = spool.root() / "seccomp.err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        // The architecture is looked at first, because system call numbers mean something only
        // together with it; on another one the filter allows everything. Then the number: if it is
        // renameat2 the next statement returns EINVAL, otherwise that one is skipped and the call
        // is allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // The kernel lets a process without privileges set a filter only after no_new_privs is on,
        // so the order matters. The filter stays in force across execv. Status 125 tells that it
        // could not be set, 127 that the program could not be started.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(125);
        std::vector<std::string> argv = {inboxtest::inboxProgram().string(), "--spool",
                                         spool.dir().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The pointers go into the strings of argv, so it must be complete before this loop;
        // adding to it later could move the strings.
        std::vector<char*> a;
        for (std::string& s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        // Comes back only on failure. _exit then ends the child without running the exit handlers
        // and stream flushes it has copied from the test process.
        execv(a[0], a.data());
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    // A death by signal is given as 128 and its number, as a shell does, so a crash is not
    // mistaken for one of the program's own statuses.
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws), apptest::slurp(out),
            apptest::slurp(err)};
}

TEST(Done, WhereRenameCannotRefuseToReplaceALinkMovesIt) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the seccomp filter here is written for x86-64";
#endif
    inboxtest::Spool spool("done-link");
    const std::string name = spool.store(withHandle('b', "zed"));
    struct stat before {};
    ASSERT_EQ(stat((spool.dir() / name).c_str(), &before), 0);
    // there is where the application must be after the step, gone the place where it must not be.
    // The second step is a refusal, so its places are those of the first.
    const struct {
        const char* command;
        int status;
        std::string says;
        fs::path there, gone;
    } steps[] = {
        {"done", 0, name + ": marked read (moved into read/)", spool.dir() / "read" / name,
         spool.dir() / name},
        {"done", 1, name + " is already read (in read/)", spool.dir() / "read" / name,
         spool.dir() / name},
        {"undone", 0, name + ": new again (moved back from read/)", spool.dir() / name,
         spool.dir() / "read" / name},
    };
    for (const auto& s : steps) {
        const Ran r = withoutRenameNoReplace(spool, {s.command, idOf(name)});
        EXPECT_EQ(r.status, s.status) << s.command << ": " << r.err;
        EXPECT_NE((r.out + r.err).find(s.says), std::string::npos) << r.out << r.err;
        struct stat st {};
        EXPECT_EQ(stat(s.there.c_str(), &st), 0) << s.there;
        EXPECT_EQ(st.st_ino, before.st_ino) << "moved, not copied";
        // A hard link followed by an unlink gives the same inode with one name. A count of 2 would
        // mean that the old name was left behind.
        EXPECT_EQ(st.st_nlink, 1u) << "no second name left";
        EXPECT_FALSE(fs::exists(s.gone)) << s.gone;
    }
    // Nothing is overwritten through the link either.
    fs::create_directories(spool.dir() / "read");
    std::ofstream(spool.dir() / "read" / name) << "an earlier copy";
    const Ran r = withoutRenameNoReplace(spool, {"done", idOf(name)});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("exists already: nothing was moved"), std::string::npos) << r.err;
    EXPECT_EQ(apptest::slurp(spool.dir() / "read" / name), "an earlier copy");
    EXPECT_TRUE(fs::exists(spool.dir() / name));
}

// ---- check

// Makes a file's modification time `seconds` before now, and half a minute more: the file
// system's clock may run a little ahead of the one time() reads (the file then looks a second
// younger to the program than it is), and the program starts a moment later; either would take
// an age of whole minutes down to the minute before.
void age(const fs::path& p, time_t seconds) {
    // For 59 minutes the file is set 59 minutes and 30 seconds back, which still rounds down to 59
    // and stays under the hour.
    const time_t then = time(nullptr) - seconds - 30;
    const timespec t[2] = {{then, 0}, {then, 0}};
    // The access time is set along with the modification time, and for a link the link's own times
    // are changed. A failure ends this helper but not the test that called it.
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(Check, AWellKeptSpool) {
    inboxtest::Spool spool("check-well");
    const std::string first = spool.store(withHandle('a', "zed"));
    spool.store(withHandle('b', "zed", 'n'));
    spool.store(withHandle('c', "zed"));
    ASSERT_EQ(spool.inbox({"done", idOf(first)}).status, 0);
    // A writer's temporary of a session under way, an application whose session has yet to log.
    std::ofstream(spool.dir() / ".ulvo_app.asc.Ab12Cd") << "half";
    std::vector<std::string> lines = spool.logLines();
    // Drops the line of the application stored last. Both it and the temporary are only moments
    // old, so neither may be a finding yet; the same things two hours old are, in the next test.
    lines.pop_back();
    spool.writeLog(lines);
    const Ran r = spool.inbox({"check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, spool.dir().string() + ": all is well (2 new, 1 read)\n");
}

TEST(Check, FindsEachPlantedProblem) {
    // May be empty when the tests do not run as root. The cases that use it are marked needsRoot
    // and skipped then, so their lambdas do not touch an empty optional.
    const std::optional<inboxtest::Ids> ids = inboxtest::testIds();
    constexpr time_t kTwoHours = 2 * 3600;
    struct Case {
        const char* name;
        bool needsRoot;  // to give a file a group the test is not in
        // Called with the spool, the name of a new artist's application and the name of a coder's
        // in read/.
        std::function<void(const inboxtest::Spool&, const std::string&, const std::string&)> plant;
        std::string finding;  // where, then what (after the spool's folder)
    };
    // Each plant must cause one finding and no second, so some do more than the problem itself
    // needs: they fix up a mode, the log or an age that check would otherwise report as well.
    const Case cases[] = {
        {"folder-mode", false, [](auto& s, auto&, auto&) { chmod(s.dir().c_str(), 0750); },
         ": mode 0750, not 2770 (setgid and group-writable, nothing for others)"},
        {"log-mode", false, [](auto& s, auto&, auto&) { chmod(s.log().c_str(), 0640); },
         "/ulvo_app.log: a service account of the spool's group could not append to it (mode "
         "0640"},
        {"log-group", true,
         [&](auto& s, auto&, auto&) {
             // The -1 leaves the owner as it is. ids is there because the case is skipped without
             // it.
             if (chown(s.log().c_str(), -1, ids->otherGroup) != 0) ADD_FAILURE();
         },
         "/ulvo_app.log: a service account of the spool's group could not append to it (mode "
         "0660, group 64"},
        {"log-a-link", false,
         [](auto& s, auto&, auto&) {
             fs::remove(s.log());
             fs::create_symlink("/dev/null", s.log());
         },
         "/ulvo_app.log: not a regular file"},
        {"application-mode", false,
         [](auto& s, auto& name, auto&) { chmod((s.dir() / name).c_str(), 0644); }, "-artist-"},
        {"application-group", true,
         [&](auto& s, auto&, auto& read) {
             if (chown((s.dir() / "read" / read).c_str(), -1, ids->otherGroup) != 0) ADD_FAILURE();
         },
         "/read/"},
        {"read-folder-mode", false,
         [](auto& s, auto&, auto&) { chmod((s.dir() / "read").c_str(), 0755); },
         "/read: mode 0755, not 2770"},
        {"temporary-left", false,
         [&](auto& s, auto&, auto&) {
             std::ofstream(s.dir() / ".ulvo_app.asc.Xy12Zw") << "half";
             age(s.dir() / ".ulvo_app.asc.Xy12Zw", kTwoHours);
         },
         "/.ulvo_app.asc.Xy12Zw: a writer's temporary, left 2 hours ago (its writer was "
         "killed): remove it"},
        {"index-temporary-left", false,
         [&](auto& s, auto&, auto&) {
             // The index itself left old is no finding; a killed writer's temporary beside it is.
             s.inbox({"show", "0"});  // a prefix: the folders listed, the index made
             const fs::path folder = s.dir() / ".ulvo_inbox.index";
             ASSERT_TRUE(fs::exists(folder / "names"));
             // Made as old as the temporary, and one line of output is expected below, so
             // reporting the index for its age would fail the test.
             age(folder / "names", kTwoHours);
             std::ofstream(folder / "names.0a1b2c3d") << "half";
             age(folder / "names.0a1b2c3d", kTwoHours);
         },
         "/.ulvo_inbox.index/names.0a1b2c3d: a writer's temporary, left 2 hours ago"},
        {"no-log-line", false,
         [&](auto& s, auto& name, auto&) {
             std::vector<std::string> kept;
             for (const std::string& l : s.logLines())
                 if (l.find(name) == std::string::npos) kept.push_back(l);
             s.writeLog(kept);
             // Without this the file is a few moments old and passes for one whose session has yet
             // to log.
             age(s.dir() / name, kTwoHours);
         },
         "-artist-"},
        {"file-gone", false, [](auto& s, auto& name, auto&) { fs::remove(s.dir() / name); },
         "/ulvo_app.log, line 1: stored as "},
        {"not-its-name", false,
         [](auto& s, auto& name, auto&) {
             fs::copy_file(s.dir() / name, s.dir() / "zed.asc");
             // The copy gets the mode of a stored application and a line in the log, so its name
             // is the one thing wrong with it.
             chmod((s.dir() / "zed.asc").c_str(), 0640);
             std::ofstream(s.log(), std::ios::app)
                 << "2026-12-24T13:40:02Z pid 1 node - role artist stored as zed.asc\n";
         },
         "/zed.asc: not a name the program gives"},
        {"not-in-the-layout", false,
         [](auto& s, auto& name, auto&) {
             // The layout has CRLF line ends, so taking out each CR is enough to break it.
             // Truncating the file in place keeps its mode and group.
             std::string lf;
             for (char c : apptest::slurp(s.dir() / name))
                 if (c != '\r') lf += c;
             std::ofstream(s.dir() / name, std::ios::trunc) << lf;
         },
         "-artist-"},
        {"named-for-another-role", false,
         [](auto& s, auto& name, auto&) {
             std::string other = name;
             other.replace(other.find("-artist-"), 8, "-courier-");
             fs::rename(s.dir() / name, s.dir() / other);
             // The log is changed along with the file, or check would find a logged file gone as
             // well. What is left is a name that disagrees with the contents.
             std::string log = apptest::slurp(s.log());
             log.replace(log.find(name), name.size(), other);
             std::ofstream(s.log(), std::ios::trunc) << log;
         },
         ": its name says courier, but it holds an artist's application"},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !ids) {
            std::cout << c.name << ": skipped (needs root to give a file another group)\n";
            continue;
        }
        inboxtest::Spool spool(std::string("check-") + c.name);
        const std::string name = spool.store(withHandle('a', "zed"));
        const std::string read = spool.store(withHandle('b', "zed", 'n'));
        ASSERT_EQ(spool.inbox({"done", idOf(read)}).status, 0);
        c.plant(spool, name, read);
        const Ran r = spool.inbox({"check"});
        EXPECT_EQ(r.status, 1) << c.name;
        const std::vector<std::string> lines = linesOf(r.out);
        // Exactly one line, so a check that also complains about something sound fails as much as
        // one that misses the problem.
        ASSERT_EQ(lines.size(), 1u) << c.name << ":\n" << r.out;
        // rfind from position 0 asks whether the line begins with the folder.
        EXPECT_EQ(lines[0].rfind(spool.dir().string(), 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.finding), std::string::npos) << c.name << ": " << lines[0];
    }
}

// The hour after which a temporary or an unlogged application is a finding, and how its age is
// said: in minutes up to two hours, then in hours.
TEST(Check, TheHourAndHowAgesAreSaid) {
    const struct {
        time_t minutes;
        std::string says;  // "" when it is no finding yet
    } cases[] = {{59, ""}, {61, "61 minutes"}, {119, "119 minutes"}, {121, "2 hours"}};
    for (const auto& c : cases) {
        inboxtest::Spool spool("check-age-" + std::to_string(c.minutes));
        const std::string name = spool.store(withHandle('a', "zed"));
        // An empty log leaves the application without a line, so its age alone decides whether
        // that is a finding.
        spool.writeLog({});
        std::ofstream(spool.dir() / ".ulvo_app.asc.Ab12Cd") << "half";
        age(spool.dir() / ".ulvo_app.asc.Ab12Cd", c.minutes * 60);
        age(spool.dir() / name, c.minutes * 60);
        const Ran r = spool.inbox({"check"});
        const std::vector<std::string> lines = linesOf(r.out);
        if (c.says.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        // One for the application and one for the temporary, in that order, and both must word the
        // age alike. 119 minutes stays in minutes, while 121 becomes "2 hours".
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_NE(lines[0].find("stored " + c.says + " ago, and no line of the log says so"),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[1].find("a writer's temporary, left " + c.says + " ago"), std::string::npos)
            << lines[1];
    }
}

// The watcher's mark (kept in the spool by ulvo_inbox watch) against what arrived after it.
TEST(Check, TheWatchersMarkFarBehind) {
    inboxtest::Spool spool("check-mark");
    // A name of the program's for a time hours ago.
    auto named = [](time_t ago, const std::string& rest) {
        // The time goes into the name, because the mark is compared with names; the file's own
        // time is set separately with age.
        const time_t then = time(nullptr) - ago;
        tm t{};
        gmtime_r(&then, &t);
        char when[32];
        strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &t);
        return when + rest;
    };
    spool.store(withHandle('a', "first"));
    const std::string second = spool.store(withHandle('b', "second"));
    const fs::path mark = spool.dir() / ".ulvo_inbox.watch";
    // The mark is three hours old and both applications were stored just now. They are named after
    // it, but an old mark alone is no finding: it takes an application that has waited long.
    std::ofstream(mark) << named(3 * 3600, "-artist-00000000.asc") << "\n";
    chmod(mark.c_str(), 0660);
    const Ran recent = spool.inbox({"check"});
    EXPECT_EQ(recent.status, 0) << "two after it, but not for long: " << recent.out;
    // The second stored two hours ago, as its name says (and its file's time, and the log).
    const std::string old = named(2 * 3600, second.substr(16));
    fs::rename(spool.dir() / second, spool.dir() / old);
    age(spool.dir() / old, 2 * 3600);
    std::string log = apptest::slurp(spool.log());
    // Name, file time and log line have to agree, or check would report a missing file or an
    // unlogged application instead of the mark alone.
    log.replace(log.find(second), second.size(), old);
    spool.writeLog(linesOf(log));
    const Ran r = spool.inbox({"check"});
    EXPECT_EQ(r.status, 1) << r.out;
    // Both applications count as behind the mark, though one is fresh; the age told is that of the
    // oldest.
    EXPECT_NE(r.out.find("/.ulvo_inbox.watch: the watcher's mark is far behind: 2 new applications "
                         "named after it, the oldest stored 2 hours ago"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(linesOf(r.out).size(), 1u) << "the mark is no writer's temporary: " << r.out;
}

// ---- the command line

TEST(CommandLine, TheSpoolAndBadArguments) {
    inboxtest::Spool spool("command-line");
    spool.store(withHandle('a', "zed"));
    const std::string inbox = inboxtest::inboxProgram().string();
    const std::string dir = spool.dir().string();
    const std::string missing = (spool.root() / "missing").string();
    std::ofstream(spool.root() / "a-file") << "x";
    const std::string file = (spool.root() / "a-file").string();
    // Among the cases that succeed, one gives --spool after the command while ULVO_SPOOL names a
    // missing folder, so the option must win over the variable. An empty says means that list must
    // show the stored application.
    const struct {
        std::vector<std::string> args;
        std::string env;  // ULVO_SPOOL, "\x01" for none
        int status;
        std::string says;  // on standard error (standard output for --help)
    } cases[] = {
        {{"list"}, dir, 0, ""},
        {{"--spool=" + dir, "list"}, "\x01", 0, ""},
        {{"list", "--spool", dir}, missing, 0, ""},
        {{"list"}, "\x01", 64, "no spool: name its folder with --spool DIR or in ULVO_SPOOL"},
        {{"list"}, missing, 66, "the spool " + missing + ": No such file or directory"},
        {{"--spool", file, "check"}, "\x01", 66, ": Not a directory"},
        {{"--spool"}, "\x01", 64, "--spool needs a folder"},
        {{"lsit"}, dir, 64, "unknown command lsit"},
        {{"list", "--old"}, dir, 64, "list: unexpected --old"},
        {{"show"}, dir, 64, "show needs the ID of an application"},
        {{"show", "a", "--b"}, dir, 64, "show: unexpected --b"},
        {{"done", "-", "-"}, dir, 64, "done: '-' given twice"},
        {{"list", "--json", "--ids"}, dir, 64, "list: --json and --ids are one or the other"},
        {{"watch"}, dir, 64, "watch needs --exec PROGRAM"},
        {{"watch", "--exec", "no-such-program-here"}, dir, 64, "no executable program"},
        {{}, dir, 64, "usage: ulvo_inbox"},
        {{"--help"}, "\x01", 0, "usage: ulvo_inbox [--spool DIR] COMMAND"},
        {{"list", "--help"}, "\x01", 0, "usage: ulvo_inbox list"},
        {{"show", "--help"}, "\x01", 0, "usage: ulvo_inbox show"},
        {{"done", "--help"}, "\x01", 0, "usage: ulvo_inbox done"},
        {{"check", "--help"}, "\x01", 0, "usage: ulvo_inbox check"},
        {{"watch", "--help"}, "\x01", 0, "usage: ulvo_inbox watch"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {inbox};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Ran r = inboxtest::run(argv, {}, {{"ULVO_SPOOL", c.env}});
        std::string what;
        for (const std::string& a : c.args)
            what += " " + a;
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        if (c.status != 0) {
            // An error is one line on standard error. Without any arguments the status is 64 as
            // well, but the usage text goes to standard output and standard error stays empty,
            // which is why both are searched below.
            EXPECT_EQ(linesOf(r.err).size(), c.args.empty() ? 0u : 1u) << what << ": " << r.err;
            EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << what << ": " << r.err;
        } else if (!c.says.empty()) {
            // Help that was asked for goes to standard output with status 0, and needs no spool:
            // those cases run with none.
            EXPECT_NE(r.out.find(c.says), std::string::npos) << what;
        } else {
            EXPECT_NE(r.out.find("zed"), std::string::npos) << what;
        }
    }
}

}  // namespace
