// The application file's parser against what the program writes: the fixtures of every role,
// forms filled in through the real program (the scripted console) with answers of every shape a
// read can give, every application file the program's own tests leave, and files that are no
// application. Each file read must form back to its own bytes.
#include <gtest/gtest.h>

#include <random>

#include "appfile.h"
#include "inbox_test.h"

namespace {

using appfile::Application;
using appfile::Field;
using appfile::Role;
using inboxtest::Form;
namespace fs = std::filesystem;

// The fixtures' answers, in the file's order (the current affiliations before the past ones).
const std::vector<std::string> kFixtureAnswers = {"zed",
                                                  "zed zedson",
                                                  "zz",
                                                  "akron",
                                                  "usa",
                                                  "17",
                                                  "03/04/77",
                                                  "216-555-0100",
                                                  "216-555-0199",
                                                  "4 years",
                                                  "now group one",
                                                  "now group two",
                                                  "old group one",
                                                  "old group two",
                                                  "the dark side",
                                                  "216-555-0123",
                                                  "ulvo rulez",
                                                  "3 years",
                                                  "ansi and ascii",
                                                  "the best art",
                                                  "the best people",
                                                  "the best whq"};

std::vector<std::string> answersOf(const Application& a) {
    std::vector<std::string> v;
    for (int f = 0; f < appfile::kFieldCount; ++f)
        v.push_back(std::string(a.answer(static_cast<Field>(f))));
    return v;
}

TEST(AppFile, TheFixturesOfEveryRole) {
    const struct {
        const char* fixture;
        Role role;
        bool board;
    } cases[] = {
        {"artist", Role::Artist, true},        {"coder", Role::Coder, true},
        {"distro", Role::Distro, true},        {"courier", Role::Courier, true},
        {"coder_noboard", Role::Coder, false},
    };
    for (const auto& c : cases) {
        const std::string bytes = apptest::fixture(c.fixture);
        const std::optional<Application> a = appfile::parse(bytes);
        ASSERT_TRUE(a) << c.fixture;
        EXPECT_EQ(a->role, c.role) << c.fixture;
        EXPECT_EQ(a->hasBoard(), c.board) << c.fixture;
        std::vector<std::string> want = kFixtureAnswers;
        if (!c.board)
            want[Field::BoardName] = want[Field::BoardNumber] = want[Field::BoardNup] = "";
        EXPECT_EQ(answersOf(*a), want) << c.fixture;
        EXPECT_EQ(appfile::form(*a), bytes) << c.fixture;
    }
}

TEST(AppFile, TheRolesOwnLabels) {
    // Both kinds of labels: after the answer's label on its line, or a heading with the answers
    // under it; the words differ by role.
    const std::optional<Application> distro = appfile::parse(apptest::fixture("distro"));
    const std::optional<Application> courier = appfile::parse(apptest::fixture("courier"));
    ASSERT_TRUE(distro && courier);
    EXPECT_STREQ(appfile::fieldHeading(distro->role, Field::Current1), "current distroz");
    EXPECT_STREQ(appfile::fieldHeading(courier->role, Field::Past2), "past affilz");
    EXPECT_STREQ(appfile::fieldLabel(distro->role, Field::HowLong), "how long up");
    EXPECT_STREQ(appfile::fieldLabel(courier->role, Field::Specialty), "networks");
    EXPECT_EQ(appfile::labelKind(Field::Reason2), appfile::LabelKind::UnderHeading);
    EXPECT_EQ(appfile::labelKind(Field::Dob), appfile::LabelKind::Inline);
}

// A form filled in on the real program (the scripted console, no spool): the file it wrote.
std::string written(const std::string& name, const std::string& keys) {
    const apptest::Result r = apptest::run("appfile-" + name, keys);
    EXPECT_EQ(r.status, 0) << name;
    return r.file("ulvo_app.asc");
}

// Answers of every shape a read can give, typed into the real program: what the parser must
// read back for some of the fields (as code page 437 bytes, without the newline).
TEST(AppFile, AnswersOfEveryShapeFromTheProgram) {
    const std::string handle29(29, 'h');
    struct Case {
        const char* name;
        std::string keys;
        Role role;
        std::vector<std::pair<Field, std::string>> want;
    };
    Form glyphs = inboxtest::withHandle('b', "\x01\x0e\x07 %s %n 100%x\x7f\t", 'n');
    Form letters = inboxtest::withHandle('c',
                                         "z\xc3\xa9"
                                         "d \xc3\xbc\xc3\x9f \xe2\x96\x91");
    Form words = inboxtest::withHandle('a', "\t\treal name: x");  // the layout's own words
    Form longLine = inboxtest::withHandle('c', handle29 + "rest");
    longLine.first.erase(longLine.first.begin() + 1);  // the rest of the line is the real name
    Form full = inboxtest::withHandle('a', handle29);
    full.first.erase(full.first.begin() + 1);  // the real name takes the handle's newline
    Form empty = inboxtest::withHandle('c', "");
    empty.boardAnswers = {"", "", ""};
    Form rejected;  // the artist's form with a board, rejected, then filled in without one
    std::string again = rejected.keys();
    again.back() = 'n';
    again += inboxtest::withHandle('a', "second", 'n').keys().substr(2);
    Form reasons;
    reasons.role = 'b';
    reasons.last[2] = std::string(79, 'r');  // the whole field: its newline is the next answer
    reasons.last[3] = std::string(78, 's');
    reasons.last.pop_back();
    const Case cases[] = {
        {"control-glyphs",
         glyphs.keys(),
         Role::Coder,
         {{Field::Handle, "\x01\x0e\x07 %s %n 100%\t"}, {Field::BoardName, ""}}},
        {"8-bit-letters",
         letters.keys(),
         Role::Distro,
         {{Field::Handle,
           "z\x82"
           "d \x81\xe1 \xb0"}}},
        {"layout-words",
         words.keys(),
         Role::Artist,
         {{Field::Handle, "\t\treal name: x"}, {Field::RealName, "zed zedson"}}},
        {"line-longer-than-its-field",
         longLine.keys(),
         Role::Distro,
         {{Field::Handle, handle29}, {Field::RealName, "rest"}, {Field::Acronym, "zz"}}},
        {"full-field",
         full.keys(),
         Role::Artist,
         {{Field::Handle, handle29}, {Field::RealName, ""}, {Field::Acronym, "zz"}}},
        {"empty-answers-board-asked",
         empty.keys(),
         Role::Distro,
         {{Field::Handle, ""}, {Field::BoardName, ""}, {Field::BoardNup, ""}}},
        {"long-reasons",
         reasons.keys(),
         Role::Coder,
         {{Field::Reason1, std::string(79, 'r')},
          {Field::Reason2, ""},
          {Field::Reason3, std::string(78, 's')}}},
        {"ctrl-z-ends-the-answers",
         "a" + apptest::kEnter + "zed\x1ajunk" + apptest::kEnter + "yy",
         Role::Artist,
         {{Field::Handle, "zed"}, {Field::RealName, ""}, {Field::Reason3, ""}}},
        {"rejected-then-no-board",
         again,
         Role::Artist,
         {{Field::Handle, "second"}, {Field::BoardName, ""}, {Field::BoardNup, ""}}},
    };
    for (const Case& c : cases) {
        const std::string bytes = written(c.name, c.keys);
        const std::optional<Application> a = appfile::parse(bytes);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->role, c.role) << c.name;
        for (const auto& [field, answer] : c.want)
            EXPECT_EQ(a->answer(field), answer) << c.name << ": " << appfile::fieldKey(field);
        EXPECT_EQ(appfile::form(*a), bytes) << c.name;
    }
}

// Each answer at the edge of its read, through the real program: the longest that fits whole with
// its newline, one byte more (the read is full, its newline is the next answer), and two more
// (the next answer is the last byte). The answers in the form's order, with their reads' limits.
TEST(AppFile, AnswersAtTheirLimitAndOneByteMore) {
    using appfile::Field;
    struct Read {
        Field field;
        int limit;
    };
    // The two runs of line reads the form makes (a key between them, and after the last).
    const std::vector<Read> runs[2] = {
        {{Field::Handle, 30},
         {Field::RealName, 30},
         {Field::Acronym, 30},
         {Field::City, 30},
         {Field::Country, 30},
         {Field::Age, 30},
         {Field::Dob, 15},
         {Field::Voice, 20},
         {Field::Data, 30},
         {Field::Bbsin, 30},
         {Field::Past1, 32},
         {Field::Past2, 32},
         {Field::Current1, 32},
         {Field::Current2, 32}},
        {{Field::BoardName, 32},
         {Field::BoardNumber, 32},
         {Field::BoardNup, 32},
         {Field::HowLong, 32},
         {Field::Specialty, 32},
         {Field::Reason1, 80},
         {Field::Reason2, 80},
         {Field::Reason3, 80}},
    };
    for (int run = 0; run < 2; ++run) {
        for (size_t k = 0; k + 1 < runs[run].size(); ++k) {
            const Read& r = runs[run][k];
            const Read& next = runs[run][k + 1];
            const std::string fits(static_cast<size_t>(r.limit - 2), 'f');
            const struct {
                const char* edge;
                std::string typed, field, nextField;  // nextField "=": as typed for it
            } edges[] = {
                {"fits", fits, fits, "="},
                {"one more", fits + "o", fits + "o", ""},
                {"two more", fits + "ot", fits + "o", "t"},
            };
            for (const auto& e : edges) {
                Form f = inboxtest::withHandle('c', "zed");  // a distro site: the board is asked
                std::vector<std::string> order = f.first;
                order.insert(order.end(), f.boardAnswers.begin(), f.boardAnswers.end());
                order.insert(order.end(), f.last.begin(), f.last.end());
                const size_t at = (run == 0 ? 0 : f.first.size()) + k;
                const std::string nextTyped = order[at + 1];
                order[at] = e.typed;
                if (e.nextField != "=") order.erase(order.begin() + static_cast<long>(at) + 1);
                // What is typed, back into the form's three lists (one fewer where it spilt).
                const size_t lastSize = f.last.size() - (run == 1 && e.nextField != "=" ? 1 : 0);
                const size_t firstSize = f.first.size() - (run == 0 && e.nextField != "=" ? 1 : 0);
                f.first.assign(order.begin(), order.begin() + static_cast<long>(firstSize));
                f.boardAnswers.assign(order.begin() + static_cast<long>(firstSize),
                                      order.begin() + static_cast<long>(firstSize + 3));
                f.last.assign(order.end() - static_cast<long>(lastSize), order.end());
                const std::string what = std::string(appfile::fieldKey(r.field)) + " " + e.edge;
                const std::string bytes = written(
                    std::string("edge-") + appfile::fieldKey(r.field) + "-" + e.edge, f.keys());
                const std::optional<Application> a = appfile::parse(bytes);
                ASSERT_TRUE(a) << what;
                EXPECT_EQ(a->answer(r.field), e.field) << what;
                EXPECT_EQ(a->answer(next.field), e.nextField == "=" ? nextTyped : e.nextField)
                    << what;
                if (next.field != Field::Reason3) {  // the form goes on as typed
                    EXPECT_EQ(a->answer(Field::Reason3), "the best whq") << what;
                }
                EXPECT_EQ(appfile::form(*a), bytes) << what;
            }
        }
    }
}

// Random forms through the real program: answers of random length and bytes (control glyphs,
// tabs, 8-bit letters, '%'), each shorter than its field, come back as typed.
TEST(AppFile, RandomFormsComeBackAsTyped) {
    std::mt19937 rng(20261224);
    // What may be typed, as the terminal sends it and as code page 437 stores it.
    const std::vector<std::pair<std::string, std::string>> alphabet = {
        {"a", "a"},           {"Z", "Z"},
        {" ", " "},           {"%", "%"},
        {"\\", "\\"},         {"\"", "\""},
        {":", ":"},           {"\t", "\t"},
        {"\x01", "\x01"},     {"\x0e", "\x0e"},
        {"\x1f", "\x1f"},     {"\xc3\xa9", "\x82"},
        {"\xc3\xb1", "\xa4"}, {"\xe2\x96\x88", "\xdb"},
        {"\xce\xb1", "\xe0"}};
    // Each read's limit, in the order the form asks.
    const int firstLimits[] = {30, 30, 30, 30, 30, 30, 15, 20, 30, 30, 32, 32, 32, 32};
    const int boardLimits[] = {32, 32, 32};
    const int lastLimits[] = {32, 32, 80, 80, 80};
    auto answer = [&](int limit, std::string* stored) {
        std::string typed;
        const int len = static_cast<int>(rng() % static_cast<unsigned>(limit - 1));
        for (int i = 0; i < len; ++i) {
            const auto& [key, byte] = alphabet[rng() % alphabet.size()];
            typed += key;
            *stored += byte;
        }
        return typed;
    };
    for (int run = 0; run < 40; ++run) {
        Form f;
        f.role = "abcd"[rng() % 4];
        f.board = rng() % 2 ? 'y' : 'n';
        const bool asked = f.board == 'y' || f.role == 'c';
        std::vector<std::string> want;
        f.first.clear();
        for (int l : firstLimits)
            f.first.push_back(answer(l, &want.emplace_back()));
        f.boardAnswers.clear();
        for (int l : boardLimits) {
            std::string stored;
            f.boardAnswers.push_back(answer(l, &stored));
            want.push_back(asked ? stored : "");
        }
        f.last.clear();
        for (int l : lastLimits)
            f.last.push_back(answer(l, &want.emplace_back()));
        // The file holds the current affiliations first: the form asks for the past ones first.
        std::swap(want[Field::Current1], want[Field::Past1]);
        std::swap(want[Field::Current2], want[Field::Past2]);
        const std::string bytes = written("random-" + std::to_string(run), f.keys());
        const std::optional<Application> a = appfile::parse(bytes);
        ASSERT_TRUE(a) << "run " << run;
        EXPECT_EQ(static_cast<int>(a->role), f.role - 'a') << "run " << run;
        EXPECT_EQ(answersOf(*a), want) << "run " << run;
        EXPECT_EQ(appfile::form(*a), bytes) << "run " << run;
    }
}

TEST(AppFile, WhatIsNoApplication) {
    const std::string artist = apptest::fixture("artist");
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = artist;
        const size_t at = s.find(from);
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    std::string lf;  // the file with LF line ends (as a converter leaves it)
    for (char c : artist)
        if (c != '\r') lf += c;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"the heading alone", artist.substr(0, artist.find("\t\thandle: "))},
        {"LF line ends", lf},
        {"a lone CR", replaced("zed zedson\r\n", "zed\rzedson\r\n")},
        {"an answer longer than its field", replaced("zed\r\n", std::string(30, 'h') + "\r\n")},
        {"a label changed", replaced("\t\tcity: ", "\t\ttown: ")},
        {"another heading", replaced("v.626", "v.627")},
        {"a line more at the end", artist + "\r\n\t\tmore\r\n"},
        {"cut short", artist.substr(0, artist.size() / 2)},
        {"an end-of-file byte added", artist + "\x1a"},
        {"the roles' words mixed", replaced("how long arting: ", "how long coding: ")},
        {"larger than any application", artist + std::string(appfile::kMaxFileSize, 'x')},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(appfile::parse(c.bytes)) << c.name;
}

// Every application file the program's own tests leave (their scripted-console runs, into a
// folder of this test's, as a user of the test's own when run as root so that they take no
// folder of the real run): each file that opens with the program's heading is read, of the role
// its spool name says where it has one, and forms back to its bytes.
TEST(AppFile, EveryFileTheProgramsTestsStore) {
    const fs::path scratch = testpaths::binaryDir() / "inbox-tests" / "corpus";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    chmod(scratch.parent_path().c_str(), 0755);
    const std::optional<inboxtest::Ids> ids = inboxtest::testIds();
    inboxtest::As as;
    if (ids) {
        as = ids->service;
        ASSERT_EQ(chown(scratch.c_str(), as->uid, as->gid), 0);
    }
    const std::string artist = apptest::fixture("artist");
    const std::string heading = artist.substr(0, artist.find("\t\thandle: "));
    for (const char* program : {"test_app", "test_online", "test_soak"}) {
        const fs::path exe = testpaths::binaryDir() / "tests" / program;
        if (!fs::exists(exe)) continue;
        const fs::path folder = scratch / program;
        fs::create_directories(folder);
        if (ids) {
            ASSERT_EQ(chown(folder.c_str(), as->uid, as->gid), 0);
        }
        inboxtest::run({exe.string(), "--gtest_color=no"}, as,
                       {{"ULVO_SCRATCH_DIR", folder.string()},
                        {"GTEST_OUTPUT", "\x01"},
                        {"GTEST_FILTER", "\x01"}},
                       "", folder);
        int read = 0;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (!e.is_regular_file() || e.path().extension() != ".asc") continue;
            const std::string bytes = apptest::slurp(e.path());
            if (bytes.compare(0, heading.size(), heading) != 0) continue;  // a test's own file
            const std::optional<Application> a = appfile::parse(bytes);
            EXPECT_TRUE(a) << e.path();
            if (!a) continue;
            ++read;
            const std::string name = e.path().filename().string();
            for (const char* role : {"artist", "coder", "distro", "courier"}) {
                if (name.find(std::string("-") + role + "-") != std::string::npos) {
                    EXPECT_STREQ(appfile::roleName(a->role), role) << e.path();
                }
            }
            EXPECT_EQ(appfile::form(*a), bytes) << e.path();
        }
        EXPECT_GT(read, 0) << program << " left no application file in " << folder;
    }
}

}  // namespace
