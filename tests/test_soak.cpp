// Soak runs of the program on the scripted console: a hundred whole applications with random
// answers, each file checked against a model of what was typed, and long runs of random keys at
// the menu and in the forms. The model is written from the fixtures and the PC's line input, never
// from the program's code; it must not grow into a copy of the program.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app_run.h"

namespace {

std::string fixture(const std::string& name) {
    return apptest::slurp(apptest::sourceDir() / "tests" / "fixtures" / (name + ".asc"));
}

// ---- The application file, built from the fixtures' shape ----

// The answers in the order the forms ask them, and each read's limit (at most limit - 1
// characters, the newline included, as the PC's line read takes them).
enum Field {
    Handle,
    RealName,
    Acronym,
    City,
    Country,
    Age,
    Dob,
    Voice,
    Data,
    BbsIn,  // left column
    PastA,
    PastB,
    NowA,
    NowB,  // affiliations
    BoardName,
    BoardPhone,
    BoardNup,  // the board
    User1,
    User2,
    Join1,
    Join2,
    Join3,
    kFields
};
constexpr int kLimit[kFields] = {30, 30, 30, 30, 30, 30, 15, 20, 30, 30, 32,
                                 32, 32, 32, 32, 32, 32, 32, 32, 80, 80, 80};

using Answers = std::vector<std::string>;  // indexed by Field

// The two role-specific labels, as the hand-written fixtures have them (kind 1 to 4).
const char* const kUserLabels[4][2] = {
    {"\t\thow long arting: ", "\t\tspecializing in: "},
    {"\t\thow long coding: ", "\t\tcoding in: "},
    {"\t\thow long up: ", "\t\tnodes/storage: "},
    {"\t\thow long couriering: ", "\t\tnetworks: "},
};

// Everything before the first answer: the same for every kind.
std::string fileHead() {
    const std::string f = fixture("artist");
    return f.substr(0, f.find("\t\thandle: "));
}

// The file for a kind (1 artist, 2 coder, 3 distro site, 4 courier) and the answers as stored.
std::string expectedFile(int kind, const Answers& a) {
    const bool distro = kind == 3;
    std::string s = "\t\thandle: " + a[Handle] + "\t\treal name: " + a[RealName] +
                    "\t\tacronym: " + a[Acronym] + "\t\tcity: " + a[City] +
                    "\t\tcountry: " + a[Country] + "\t\tage: " + a[Age] + "\t\tdob: " + a[Dob] +
                    "\t\tvoice number: " + a[Voice] + "\t\tdata number: " + a[Data] +
                    "\t\tyears bbsin': " + a[BbsIn];
    s += distro ? "\t\tcurrent distroz\n" : "\t\tcurrent affilz\n";
    s += "\t\t" + a[NowA] + "\t\t" + a[NowB];
    s += distro ? "\t\tpast distroz\n" : "\t\tpast affilz\n";
    s += "\t\t" + a[PastA] + "\t\t" + a[PastB] + "\n";
    s += "\t\tbbs info:\n\t\tname\n\t\t" + a[BoardName] + "\t\tnumber\n \t\t" + a[BoardPhone] +
         "\t\tnup/info\n \t\t" + a[BoardNup] + "\n";
    s += kUserLabels[kind - 1][0] + a[User1] + kUserLabels[kind - 1][1] + a[User2] + "\n";
    s += "\t\treasons to join\n\t\t" + a[Join1] + "\t\t" + a[Join2] + "\t\t" + a[Join3];
    std::string crlf;  // a text file: every newline written as CR LF
    for (char c : s)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return fileHead() + crlf;
}

TEST(SoakModel, BuildsTheFixtures) {
    // The model's file for the fixtures' own answers is the fixture: the model can be trusted.
    const Answers answers = {"zed\n",
                             "zed zedson\n",
                             "zz\n",
                             "akron\n",
                             "usa\n",
                             "17\n",
                             "03/04/77\n",
                             "216-555-0100\n",
                             "216-555-0199\n",
                             "4 years\n",
                             "old group one\n",
                             "old group two\n",
                             "now group one\n",
                             "now group two\n",
                             "the dark side\n",
                             "216-555-0123\n",
                             "ulvo rulez\n",
                             "3 years\n",
                             "ansi and ascii\n",
                             "the best art\n",
                             "the best people\n",
                             "the best whq\n"};
    const char* names[] = {"artist", "coder", "distro", "courier"};
    for (int kind = 1; kind <= 4; ++kind)
        EXPECT_EQ(expectedFile(kind, answers), fixture(names[kind - 1])) << names[kind - 1];
    Answers noBoard = answers;
    noBoard[BoardName] = noBoard[BoardPhone] = noBoard[BoardNup] = "";
    EXPECT_EQ(expectedFile(2, noBoard), fixture("coder_noboard"));
}

// ---- The applicant: random keys, and what the PC's line input makes of them ----

// Characters typed as a user's terminal sends them: UTF-8, and the CP437 byte the console must
// store (letters of the PC's code page that a European keyboard has).
struct Typed {
    const char* utf8;
    char cp437;
};
const Typed kCp437Letters[] = {{"\xc3\xa9", '\x82'}, {"\xc3\xbc", '\x81'}, {"\xc3\xb1", '\xa4'},
                               {"\xc3\x87", '\x80'}, {"\xc3\xb6", '\x94'}, {"\xc3\xa5", '\x86'},
                               {"\xc3\x89", '\x90'}, {"\xc2\xa3", '\x9c'}, {"\xc3\x9f", '\xe1'},
                               {"\xc2\xbd", '\xab'}, {"\xc3\x91", '\xa5'}, {"\xc3\xa6", '\x91'}};

// Control keys stored in a line as their byte (shown as ^ and a letter): all of them but the
// ones the line editor acts on (Ctrl-C, Backspace, Enter, Ctrl-Z, Esc) and NUL, which a PC
// keyboard sends as the first half of an extended key. Ctrl-J (a newline) among them.
const char kControls[] = {1,  2,  4,  5,  6,  7,  9,  10, 11, 12, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 28, 29, 30, 31};

constexpr size_t kMaxLine = 127;  // characters the PC's line editor takes before it rings

// One applicant's session: the keys typed, in order, and what standard input holds.
class Applicant {
  public:
    explicit Applicant(uint32_t seed) : rng_(seed) {}

    std::string keys;
    int bells = 0;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    bool chance(int percent) { return pick(100) < percent; }

    // A read of standard input with a limit: types a new line when nothing is waiting. Returns
    // false when input has ended (the field keeps its value).
    bool read(int limit, std::string& field, int nearLimit) {
        if (waiting_.empty() && !ended_) typeLine(nearLimit);
        if (waiting_.empty()) return false;
        size_t len = std::min(waiting_.size(), static_cast<size_t>(limit - 1));
        const size_t nl = waiting_.find('\n');
        if (nl != std::string::npos && nl + 1 < len) len = nl + 1;
        field = waiting_.substr(0, len);
        waiting_.erase(0, len);
        return true;
    }

    // A single key read where only some keys count (y/n, the menu's): wrong keys first.
    void wrongKeysThen(const std::string& key) {
        static const char* const kWrong[] = {"Y", "N", "x", "\r", " ", "1", "\x1b[A", "\xc3\xa9"};
        static const int kWrongBells[] = {1, 1, 1, 1, 1, 1, 2, 1};  // an arrow is two keys
        while (chance(25)) {
            const int w = pick(static_cast<int>(std::size(kWrong)));
            keys += kWrong[w];
            bells += kWrongBells[w];
        }
        keys += key;
    }

    void endInput() { endNext_ = true; }

  private:
    // A line of random keys and Enter, and what the line editor stores of it.
    void typeLine(int nearLimit) {
        size_t target = 0;
        switch (pick(4)) {
            case 0:
                target = static_cast<size_t>(pick(9));
                break;
            case 1:  // around the read limit
                target = static_cast<size_t>(std::max(0, nearLimit - 3 + pick(7)));
                break;
            case 2:  // spills into the next fields
                target = static_cast<size_t>(nearLimit + pick(40));
                break;
            default:  // past what the line editor takes
                target = kMaxLine - 5 + static_cast<size_t>(pick(15));
                break;
        }
        std::string line;
        for (size_t typed = 0; typed < target; ++typed) {
            const int r = pick(100);
            if (r < 4) {
                keys += "\x7f";  // Backspace
                if (!line.empty()) line.pop_back();
            } else if (r < 5) {
                keys += "\x1b\x7f";  // Esc (then a Backspace, so that it is not an Alt key)
                line.clear();
            } else if (r < 6) {
                keys += "\x1bOR";  // F3: the rest of the previous line
                for (size_t i = line.size(); i < previous_.size(); ++i)
                    store(line, previous_[i]);
            } else if (r < 76) {
                const char c = static_cast<char>(' ' + pick(95));
                keys += c;
                store(line, c);
            } else if (r < 92) {
                const Typed& t = kCp437Letters[pick(static_cast<int>(std::size(kCp437Letters)))];
                keys += t.utf8;
                store(line, t.cp437);
            } else {
                const char c = kControls[pick(static_cast<int>(std::size(kControls)))];
                const bool afterEnter = !keys.empty() && keys.back() == '\r';
                keys += c;
                if (c != '\n' || !afterEnter) store(line, c);  // CR LF is one Enter
            }
        }
        if (endNext_ && line.size() < kMaxLine) {
            // Ctrl-Z ends the line's text and standard input for good; what follows it in the
            // line is typed but never read.
            keys += "\x1a";
            for (int i = pick(4); i > 0; --i)
                keys += "z";
            keys += "\r";
            endNext_ = false;
            ended_ = true;
            waiting_ += line;
            return;
        }
        keys += "\r";
        previous_ = line;
        waiting_ += line + "\n";
    }

    void store(std::string& line, char c) {
        if (line.size() >= kMaxLine) {
            ++bells;  // the line editor refuses it
            return;
        }
        line += c;
    }

    std::mt19937 rng_;
    std::string waiting_;   // entered, not yet read
    std::string previous_;  // the last line entered, for F3
    bool ended_ = false;
    bool endNext_ = false;
};

// One application: the menu, one or more passes of the role's form, the confirmation. Returns
// the kind applied for and the answers as the program must store them.
struct Session {
    std::string keys;
    int bells;
    int kind;
    Answers answers;
};

Session apply(uint32_t seed, int kind) {
    Applicant u(seed);
    const char role = static_cast<char>('a' + kind - 1);
    // At the menu: now and then a wrong key, a choice taken back, a quit taken back.
    while (u.chance(30)) {
        switch (u.pick(3)) {
            case 0:
                u.wrongKeysThen("");
                u.keys += "A";
                ++u.bells;
                break;
            case 1:
                u.keys += std::string(1, static_cast<char>('a' + u.pick(4))) + "q";
                break;
            default:
                u.keys += "qn";
                break;
        }
    }
    u.keys += std::string(1, role) + (u.chance(50) ? "\r" : "x");
    if (u.chance(4)) u.endInput();  // a Ctrl-Z somewhere in the first answer

    Answers a(kFields);
    for (int rejections = 0;; ++rejections) {
        for (int f = Handle; f <= NowB; ++f)
            u.read(kLimit[f], a[static_cast<size_t>(f)], kLimit[f]);
        const bool board = u.chance(60);
        u.wrongKeysThen(board ? "y" : "n");
        if (board || kind == 3) {  // a distro site's board is always asked for
            for (int f = BoardName; f <= BoardNup; ++f)
                u.read(kLimit[f], a[static_cast<size_t>(f)], kLimit[f]);
        } else {
            a[BoardName] = a[BoardPhone] = a[BoardNup] = "";
        }
        for (int f = User1; f <= Join3; ++f)
            u.read(kLimit[f], a[static_cast<size_t>(f)], kLimit[f]);
        const bool again = rejections < 2 && u.chance(20);
        u.wrongKeysThen(again ? "n" : "y");
        if (!again) break;
    }
    return {u.keys, u.bells, kind, a};
}

TEST(Soak, AHundredApplicationsWithRandomAnswers) {
    int failures = 0;
    for (uint32_t i = 0; i < 100 && failures < 3; ++i) {
        const uint32_t seed = 626 + i;
        const Session s = apply(seed, static_cast<int>(i % 4) + 1);
        const apptest::Result r = apptest::run("soak", s.keys);
        const std::string want = expectedFile(s.kind, s.answers);
        const bool ok = r.status == 0 && r.file("ulvo_app.asc") == want &&
                        r.num("bells") == s.bells && apptest::temporaries(r.dir).empty();
        if (ok) continue;
        ++failures;
        ADD_FAILURE() << "application " << i << " (seed " << seed << ", kind " << s.kind
                      << "): status " << r.status << ", bells " << r.num("bells") << " want "
                      << s.bells;
        EXPECT_EQ(r.file("ulvo_app.asc"), want) << "seed " << seed;
    }
}

// ---- Random keys: nothing may crash, whatever is typed ----

// Keys of every kind a terminal sends, as whole keys (so that the test knows which keys they
// are): printable bytes, controls, CP437 letters in UTF-8, bytes that are no UTF-8, editing and
// function keys, and sequences that are no key at all.
const char* const kSequences[] = {
    "\x1b[A",   "\x1b[B",    "\x1b[C",   "\x1b[D",   "\x1b[H",           "\x1b[F",    "\x1b[1;5A",
    "\x1b[2~",  "\x1b[3~",   "\x1b[5~",  "\x1b[6~",  "\x1bOP",           "\x1bOQ",    "\x1bOR",
    "\x1b[15~", "\x1b[1;2P", "\x1b[24~", "\x1b\x7f", "\x1b[?1;2c",       "\x1b[M !!", "\x1b[99z",
    "\xc3",     "\xe2\x82",  "\xff",     "\x80",     "\xf0\x9f\x98\x80", "\x1bx",
};

// A random key; excluded holds the plain keys that must not come (they would leave the place
// under test). Ctrl-C never comes: typed ahead, it ends the program as on the PC. A lone Esc
// never comes either: with the keys after it, it could make any key at all.
std::string randomKey(std::mt19937& rng, const std::string& excluded) {
    for (;;) {
        const uint32_t r = rng() % 100;
        std::string k;
        if (r < 60) {
            k = std::string(1, static_cast<char>(1 + rng() % 127));
        } else if (r < 75) {
            k = kCp437Letters[rng() % std::size(kCp437Letters)].utf8;
        } else {
            k = kSequences[rng() % std::size(kSequences)];
        }
        if (k == "\x03" || k == "\x1b" ||
            (k.size() == 1 && excluded.find(k[0]) != std::string::npos))
            continue;
        return k;
    }
}

TEST(Soak, TenThousandRandomKeysAtTheMenu) {
    // No choice can be made and no quit confirmed: every key is read by the menu, which rings
    // and shows its lines, and the run ends when the keys do.
    std::mt19937 rng(1681);
    std::string keys;
    for (int i = 0; i < 10000; ++i)
        keys += randomKey(rng, "abcdy\x1a");
    const apptest::Result r = apptest::run("soak-menu", keys);
    EXPECT_EQ(r.status, 129);  // the keys ran out while the menu waited
    EXPECT_GT(r.num("bells"), 5000);
    EXPECT_EQ(r.num("col"), 40);
    EXPECT_EQ(r.num("row"), 39);
    EXPECT_FALSE(r.has("ulvo_app.asc"));
    // The menu's picture is untouched; only the key's place and the hint's row change.
    const apptest::Result clean = apptest::run("soak-menu-clean", "");
    for (int row = 1; row <= 50; ++row) {
        if (row == 39 || row == 45) continue;
        EXPECT_EQ(r.text(1, row, 80), clean.text(1, row, 80)) << "row " << row;
    }
}

TEST(Soak, TenThousandRandomKeysInEachForm) {
    // Without 'y' no board is asked for and nothing is confirmed, so the keys go round the form
    // again and again ('n' rejects it); a Ctrl-Z near the end ends standard input.
    for (int kind = 1; kind <= 4; ++kind) {
        std::mt19937 rng(static_cast<uint32_t>(36800 + kind));
        std::string keys = std::string(1, static_cast<char>('a' + kind - 1)) + "\r";
        for (int i = 0; i < 10000; ++i) {
            keys += randomKey(rng, "y\x1a");
            if (i % 50 == 0) keys += "\r";  // lines end now and then, as answers do
            if (i == 9000) keys += "\x1a\r";
        }
        const apptest::Result r = apptest::run("soak-form-" + std::to_string(kind), keys);
        EXPECT_EQ(r.status, 129) << "kind " << kind;  // the keys ran out in the form
        EXPECT_FALSE(r.has("ulvo_app.asc")) << "kind " << kind;
        EXPECT_GE(r.num("col"), 1);
        EXPECT_LE(r.num("col"), 80);
        EXPECT_GE(r.num("row"), 1);
        EXPECT_LE(r.num("row"), 50);
    }
}

}  // namespace
