// Tests of the key decoder: what each terminal family sends becomes the PC's key codes, a lone Esc
// is decided by the clock, and nothing unknown leaks through as characters. No terminal needed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys.h"

namespace {

using pc::KeyDecoder;
using Codes = std::vector<int>;

// The timed tests write most of their times relative to this constant. The plain numbers beside
// it, such as arrivals at 30 and 45 ms in EscTimeout, must stay below it or those cases change
// meaning.
constexpr uint64_t kTimeout = KeyDecoder::kEscTimeoutMs;

struct Case {
    const char* what;
    // A std::string, so that input can hold NUL bytes. Such a case has to give the length to the
    // constructor, because a plain literal would be cut at its first NUL.
    std::string bytes;
    // The codes as the queue hands them out: an ordinary key is one number, an extended key two, 0
    // and then its scan code. Up is therefore {0, 72}.
    Codes codes;
};

// Empties the queue as well as reading it, so a second call on the same decoder shows just the
// keys decoded since the first. The codes are widened from uint8_t to int to compare with the
// braced lists and to print as numbers when a test fails.
Codes take(KeyDecoder& d) {
    const std::vector<uint8_t> codes = d.keys().codes();
    d.keys().clear();
    return Codes(codes.begin(), codes.end());
}

// Feeds bytes stepMs apart, starting at t.
void feedAll(KeyDecoder& d, const std::string& bytes, uint64_t t = 0, uint64_t stepMs = 0) {
    for (char c : bytes) {
        d.feed(static_cast<uint8_t>(c), t);
        // The clock moves after the byte, so the first byte arrives at t itself. With a step of 1,
        // the six bytes of ESC [ 1 ; 5 A arrive at t to t + 5.
        t += stepMs;
    }
}

// Each case must decode at once, with nothing left pending: in one burst, and a byte per
// millisecond (a slow link, but well inside the Esc timeout).
void expectDecodes(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        for (uint64_t step : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (step ? " (a byte per ms)" : " (one burst)"));
            // A fresh decoder for each run, so that neither a half-read sequence nor a remembered
            // CR carries over into the next case.
            KeyDecoder d;
            feedAll(d, c.bytes, 0, step);
            EXPECT_EQ(take(d), c.codes);
            // No tick() is called here, so the bytes alone must settle everything. Input that ends
            // in a lone ESC can't go through this helper, since the decoder would still be
            // waiting; such cases belong in EscTimeout.
            EXPECT_FALSE(d.pending());
        }
    }
}

TEST(KeyDecoder, OrdinaryBytes) {
    // Control bytes that have a PC meaning pass through as their own code, and DEL is the one
    // turned into another, 8. NUL becomes the extended pair 0, 3 because a bare 0 in the queue
    // announces a scan code; the 'a' behind it shows that the pair takes nothing from the next
    // key.
    expectDecodes({
        {"letter", "a", {'a'}},
        {"space and tilde", " ~", {' ', '~'}},
        {"Enter sends CR", "\r", {13}},
        {"Ctrl-J stays LF", "\n", {10}},
        {"DEL is Backspace", "\x7f", {8}},
        {"BS is Backspace", "\b", {8}},
        {"Tab", "\t", {9}},
        {"Ctrl-A", "\x01", {1}},
        {"Ctrl-Z", "\x1a", {26}},
        {"Ctrl-C", "\x03", {3}},
        {"NUL is Ctrl-@, an extended key", std::string(1, '\0') + "a", {0, 3, 'a'}},
    });
}

// What ANSI-BBS clients send: CR alone or followed by NUL or LF for Enter (telnet's line ends),
// DEL or BS for Backspace, and their own forms of the cursor and function keys.
TEST(KeyDecoder, AnsiBbsClients) {
    // CR gives 13 at once, and just the one NUL or LF directly behind it is swallowed. So CR LF LF
    // gives 13 and then 10 for the second LF, and CR NUL NUL gives 13 and then 0, 3. Any other
    // byte after the CR is decoded as usual.
    expectDecodes({
        {"CR NUL is one Enter", std::string("\r\0", 2), {13}},
        {"CR LF is one Enter", "\r\n", {13}},
        {"two Enters", "\r\r", {13, 13}},
        {"CR LF LF: Enter, then Ctrl-J", "\r\n\n", {13, 10}},
        {"CR NUL NUL: Enter, then Ctrl-@", std::string("\r\0\0", 3), {13, 0, 3}},
        {"Enter then a key", "\ra", {13, 'a'}},
        {"End", "\x1b[K", {0, 79}},
        {"Ins", "\x1b[@", {0, 82}},
        {"PgUp", "\x1b[V", {0, 73}},
        {"PgDn", "\x1b[U", {0, 81}},
        {"Ctrl+Home", "\x1b[L", {0, 119}},
        {"F3", "\x1bOw", {0, 61}},
        {"F4", "\x1bOx", {0, 62}},
        {"F5", "\x1bOt", {0, 63}},
    });
}

// A BBS client types raw code page 437: its high bytes are the characters, never UTF-8.
TEST(KeyDecoder, RawCp437FromABbsClient) {
    struct Case {
        const char* what;
        std::string bytes;
        Codes codes;
    };
    // C3h A9h is the telling case: here it stays two codes, while the default mode in the Utf8
    // test makes the single code 82h of it. ESC sequences and Alt are still recognised in this
    // mode, so an ESC before a high byte takes that byte with it.
    const Case cases[] = {
        {"an accented letter", "caf\x82", {'c', 'a', 'f', 0x82}},
        {"a block and a shade", "\xdb\xb0", {0xDB, 0xB0}},
        {"bytes UTF-8 would take as one character", "\xc3\xa9", {0xC3, 0xA9}},
        {"FFh", "\xff", {0xFF}},
        {"Alt with a high byte: no key", "\x1b\x82x", {'x'}},
        {"keys still decode", "\x1b[A\r", {0, 72, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDecoder d;
        // The mode has to be set before the first byte, which is why these cases don't use
        // expectDecodes: it builds its own decoder in the default mode.
        d.setCp437(true);
        feedAll(d, c.bytes);
        EXPECT_EQ(take(d), c.codes);
    }
}

// The type-ahead queue: bounded, an extended key taken as 0 then its scan code, and the one
// ordinary Ctrl-C told apart from a scan code 3 (Ctrl-@).
TEST(TypeAhead, HoldsKeysAndKnowsCtrlC) {
    pc::TypeAhead q;
    // Stored as two codes, 0 and 3. After the next push the queue holds 0, 3, 3, where the first 3
    // is a scan code and the second is Ctrl-C, so a plain search for the value 3 would give the
    // wrong answer here.
    EXPECT_TRUE(q.push(pc::kExtendedKey | 3));  // Ctrl-@
    EXPECT_FALSE(q.holdsInterrupt());
    EXPECT_TRUE(q.push(3));  // Ctrl-C
    EXPECT_TRUE(q.holdsInterrupt());
    EXPECT_EQ(q.take(), 0);
    EXPECT_FALSE(q.empty()) << "the scan code half is still to come";
    EXPECT_EQ(q.take(), 3);
    // One 3 is left, and it is the real Ctrl-C: taking the scan code 3 just before must not count
    // as taking the interrupt.
    EXPECT_TRUE(q.holdsInterrupt());
    EXPECT_EQ(q.take(), 3);
    EXPECT_FALSE(q.holdsInterrupt());
    EXPECT_TRUE(q.empty());
    // The queue is empty at this point, so exactly kCapacity one-code keys fit. The pushes after
    // it show that a full queue refuses a key by returning false, and that one take() makes room
    // for one more code.
    for (size_t i = 0; i < pc::TypeAhead::kCapacity; ++i)
        EXPECT_TRUE(q.push('k'));
    EXPECT_EQ(q.room(), 0u);
    EXPECT_FALSE(q.push('x')) << "full";
    EXPECT_EQ(q.take(), 'k');
    EXPECT_TRUE(q.push('y'));
    EXPECT_EQ(q.codes().back(), 'y');
}

TEST(KeyDecoder, XtermAndVte) {
    // The last row shows that parameters are read as numbers and not compared as text: 003 means
    // 3, which is Del.
    expectDecodes({
        {"Up", "\x1b[A", {0, 72}},
        {"Down", "\x1b[B", {0, 80}},
        {"Right", "\x1b[C", {0, 77}},
        {"Left", "\x1b[D", {0, 75}},
        {"Home", "\x1b[H", {0, 71}},
        {"End", "\x1b[F", {0, 79}},
        {"Ins", "\x1b[2~", {0, 82}},
        {"Del", "\x1b[3~", {0, 83}},
        {"PgUp", "\x1b[5~", {0, 73}},
        {"PgDn", "\x1b[6~", {0, 81}},
        {"application Up", "\x1bOA", {0, 72}},
        {"application Home", "\x1bOH", {0, 71}},
        {"application End", "\x1bOF", {0, 79}},
        {"F1", "\x1bOP", {0, 59}},
        {"F2", "\x1bOQ", {0, 60}},
        {"F3", "\x1bOR", {0, 61}},
        {"F4", "\x1bOS", {0, 62}},
        {"F5", "\x1b[15~", {0, 63}},
        {"F6", "\x1b[17~", {0, 64}},
        {"F7", "\x1b[18~", {0, 65}},
        {"F8", "\x1b[19~", {0, 66}},
        {"F9", "\x1b[20~", {0, 67}},
        {"F10", "\x1b[21~", {0, 68}},
        {"F11", "\x1b[23~", {0, 133}},
        {"F12", "\x1b[24~", {0, 134}},
        {"parameter with leading zeros", "\x1b[003~", {0, 83}},
    });
}

TEST(KeyDecoder, ModifiedKeys) {
    // The modifier parameter is 1 plus a sum of Shift 1, Alt 2, Ctrl 4 and Meta 8. So 7 is
    // Ctrl+Alt, which gives the Alt code (155 for Left), 6 is Ctrl+Shift, which gives the Ctrl
    // code (115), and 9 is Meta alone, which leaves the plain key. Shift changes the function keys
    // but not the cursor keys.
    expectDecodes({
        {"Shift+Up keeps Up", "\x1b[1;2A", {0, 72}},
        {"Alt+Up", "\x1b[1;3A", {0, 152}},
        {"Ctrl+Up", "\x1b[1;5A", {0, 141}},
        {"Ctrl+Down", "\x1b[1;5B", {0, 145}},
        {"Ctrl+Right", "\x1b[1;5C", {0, 116}},
        {"Ctrl+Left", "\x1b[1;5D", {0, 115}},
        {"Ctrl+Home", "\x1b[1;5H", {0, 119}},
        {"Ctrl+End", "\x1b[1;5F", {0, 117}},
        {"Ctrl+PgUp", "\x1b[5;5~", {0, 132}},
        {"Ctrl+PgDn", "\x1b[6;5~", {0, 118}},
        {"Ctrl+Del", "\x1b[3;5~", {0, 147}},
        {"Alt+Del", "\x1b[3;3~", {0, 163}},
        {"Ctrl+Alt: Alt wins", "\x1b[1;7D", {0, 155}},
        {"Ctrl+Shift: Ctrl wins", "\x1b[1;6D", {0, 115}},
        {"Meta alone is no PC modifier", "\x1b[1;9A", {0, 72}},
        {"Shift+F1", "\x1b[1;2P", {0, 84}},
        {"Ctrl+F1", "\x1b[1;5P", {0, 94}},
        {"Alt+F1", "\x1b[1;3P", {0, 104}},
        {"Shift+F2", "\x1b[1;2Q", {0, 85}},
        {"Ctrl+F4", "\x1b[1;5S", {0, 97}},
        {"Shift+F5", "\x1b[15;2~", {0, 88}},
        {"Ctrl+F10", "\x1b[21;5~", {0, 103}},
        {"Alt+F10", "\x1b[21;3~", {0, 113}},
        {"Shift+F10", "\x1b[21;2~", {0, 93}},
        {"Shift+F12", "\x1b[24;2~", {0, 136}},
        {"Ctrl+F11", "\x1b[23;5~", {0, 137}},
        {"Alt+F12", "\x1b[24;3~", {0, 140}},
        {"SS3 with a modifier: Shift+F1", "\x1bO2P", {0, 84}},
        {"SS3 with a modifier: Ctrl+F3", "\x1bO5R", {0, 96}},
        {"SS3 1;mod", "\x1bO1;5P", {0, 94}},
    });
}

// Every sequence of the decoder's table, each once, plain and with each PC modifier a terminal
// sends it with: a row copied from its neighbour (F3's ESC [ 13 ~ given F2's codes) shows here.
// The PC's codes come from the keyboard BIOS (the platform notes' scan codes), written out once
// per key, so that each row is checked against the key it stands for.
struct PcKey {
    const char* name;
    // Scan codes without the leading 0, which the test adds. The order matters, because the
    // constants below fill these fields by position.
    int plain, shift, ctrl, alt;
};
// The cursor and editing keys have the same code with Shift as without it, so their first two
// numbers are equal.
constexpr PcKey kUp{"Up", 72, 72, 141, 152};
constexpr PcKey kDown{"Down", 80, 80, 145, 160};
constexpr PcKey kRight{"Right", 77, 77, 116, 157};
constexpr PcKey kLeft{"Left", 75, 75, 115, 155};
constexpr PcKey kHome{"Home", 71, 71, 119, 151};
constexpr PcKey kEnd{"End", 79, 79, 117, 159};
constexpr PcKey kIns{"Ins", 82, 82, 146, 162};
constexpr PcKey kDel{"Del", 83, 83, 147, 163};
constexpr PcKey kPgUp{"PgUp", 73, 73, 132, 153};
constexpr PcKey kPgDn{"PgDn", 81, 81, 118, 161};
// From F1 to F10 each column rises by one per key, from 59, 84, 94 and 104. F10, nine keys on, is
// thus 68, 93, 103 and 113.
constexpr PcKey kF1{"F1", 59, 84, 94, 104};
constexpr PcKey kF2{"F2", 60, 85, 95, 105};
constexpr PcKey kF3{"F3", 61, 86, 96, 106};
constexpr PcKey kF4{"F4", 62, 87, 97, 107};
constexpr PcKey kF5{"F5", 63, 88, 98, 108};
constexpr PcKey kF6{"F6", 64, 89, 99, 109};
constexpr PcKey kF7{"F7", 65, 90, 100, 110};
constexpr PcKey kF8{"F8", 66, 91, 101, 111};
constexpr PcKey kF9{"F9", 67, 92, 102, 112};
constexpr PcKey kF10{"F10", 68, 93, 103, 113};
// F11 and F12 lie outside those runs and share one of their own from 133, alternating between the
// two keys, so each column here is two above the one before.
constexpr PcKey kF11{"F11", 133, 135, 137, 139};
constexpr PcKey kF12{"F12", 134, 136, 138, 140};
// A key the terminal sends for what the PC has only as a modified key: one code whatever
// modifier comes with it.
constexpr PcKey only(const char* name, int code) {
    // The same code in all four columns lets such a key go through the modifier loop unchanged:
    // ESC [ 25 ; 5 ~ is still expected to give 86.
    return {name, code, code, code, code};
}

// Decides how many cases a table row yields: one for Plain, four for Modified, and six for a
// Modified form that ends in '~'.
enum class Sent {
    Modified,  // also with xterm's modifier parameter (and rxvt's signs for a '~' form)
    Plain,     // only plain: the ANSI-BBS clients' forms and the Linux console's F1-F5
};

struct TableRow {
    // The test takes this text apart: the last character is the final byte, and a leading 'O'
    // marks an SS3 form as opposed to a '[' one.
    const char* form;  // without the ESC
    PcKey key;
    Sent sent;
};

constexpr Sent kMod = Sent::Modified, kPlain = Sent::Plain;
// A form with two brackets has to be Plain. The modified sequence is built from the final byte
// alone, so "[[A" marked as Modified would be sent as ESC [ 1 ; 2 A, which is Shift+Up and not
// Shift+F1.
const TableRow kTable[] = {
    {"[A", kUp, kMod},
    {"OA", kUp, kMod},
    {"[B", kDown, kMod},
    {"OB", kDown, kMod},
    {"[C", kRight, kMod},
    {"OC", kRight, kMod},
    {"[D", kLeft, kMod},
    {"OD", kLeft, kMod},
    {"[H", kHome, kMod},
    {"OH", kHome, kMod},
    {"[1~", kHome, kMod},
    {"[7~", kHome, kMod},
    {"[F", kEnd, kMod},
    {"OF", kEnd, kMod},
    {"[4~", kEnd, kMod},
    {"[8~", kEnd, kMod},
    {"[K", kEnd, kPlain},
    {"[L", only("Ctrl+Home", 119), kPlain},
    {"[2~", kIns, kMod},
    {"[@", kIns, kPlain},
    {"[3~", kDel, kMod},
    {"[5~", kPgUp, kMod},
    {"[V", kPgUp, kPlain},
    {"[6~", kPgDn, kMod},
    {"[U", kPgDn, kPlain},
    {"OP", kF1, kMod},
    {"[P", kF1, kMod},
    {"[11~", kF1, kMod},
    {"[[A", kF1, kPlain},
    {"OQ", kF2, kMod},
    {"[Q", kF2, kMod},
    {"[12~", kF2, kMod},
    {"[[B", kF2, kPlain},
    {"OR", kF3, kMod},
    {"[R", kF3, kMod},
    {"[13~", kF3, kMod},
    {"[[C", kF3, kPlain},
    {"Ow", kF3, kPlain},
    {"OS", kF4, kMod},
    {"[S", kF4, kMod},
    {"[14~", kF4, kMod},
    {"[[D", kF4, kPlain},
    {"Ox", kF4, kPlain},
    {"[15~", kF5, kMod},
    {"Ot", kF5, kPlain},
    {"[[E", kF5, kPlain},
    {"[17~", kF6, kMod},
    {"[18~", kF7, kMod},
    {"[19~", kF8, kMod},
    {"[20~", kF9, kMod},
    {"[21~", kF10, kMod},
    {"[23~", kF11, kMod},
    {"[24~", kF12, kMod},
    {"[25~", only("Shift+F3", 86), kMod},
    {"[26~", only("Shift+F4", 87), kMod},
    {"[28~", only("Shift+F5", 88), kMod},
    {"[29~", only("Shift+F6", 89), kMod},
    {"[31~", only("Shift+F7", 90), kMod},
    {"[32~", only("Shift+F8", 91), kMod},
    {"[33~", only("Shift+F9", 92), kMod},
    {"[34~", only("Shift+F10", 93), kMod},
};

TEST(KeyDecoder, EveryRowOfTheTable) {
    for (const TableRow& row : kTable) {
        const std::string form = row.form;
        SCOPED_TRACE(form + " (" + row.key.name + ")");
        std::vector<Case> cases = {{"plain", "\x1b" + form, {0, row.key.plain}}};
        if (row.sent == Sent::Modified) {
            // xterm's modifier parameter: 2 Shift, 3 Alt, 5 Ctrl.
            const struct {
                const char* what;
                // A character and not a number, because it is spliced straight into the sequence.
                char mod;
                int code;
            } mods[] = {{"Shift", '2', row.key.shift},
                        {"Alt", '3', row.key.alt},
                        {"Ctrl", '5', row.key.ctrl}};
            // For "[15~" the stem is "[15" and the final byte '~', so Ctrl+F5 is sent as ESC [ 15
            // ; 5 ~ and must give 98. The other two shapes keep just the final byte: "[A" with
            // Ctrl becomes ESC [ 1 ; 5 A and must give 141.
            const std::string stem = form.substr(0, form.size() - 1);
            const char final = form.back();
            for (const auto& m : mods) {
                std::string seq;
                if (final == '~') {
                    seq = "\x1b" + stem + ";" + m.mod + "~";  // CSI n;<mod> ~
                } else if (form[0] == 'O') {
                    seq = std::string("\x1bO") + m.mod + final;  // SS3 <mod> <final>
                } else {
                    seq = std::string("\x1b[1;") + m.mod + final;  // CSI 1;<mod> <final>
                }
                cases.push_back({m.what, seq, {0, m.code}});
            }
            if (final == '~') {  // rxvt's modifier signs in place of the '~'
                // The sign replaces the '~' and carries the modifier by itself, with no parameter:
                // "[23~" becomes ESC [ 23 $ and must give 135, Shift+F11.
                cases.push_back({"rxvt Shift", "\x1b" + stem + "$", {0, row.key.shift}});
                cases.push_back({"rxvt Ctrl", "\x1b" + stem + "^", {0, row.key.ctrl}});
            }
        }
        // Runs the row's cases in both timings. The trace set above names the row, and each case
        // adds its modifier, so a failure points at one sequence.
        expectDecodes(cases);
    }
}

TEST(KeyDecoder, TmuxLinuxConsoleAndRxvt) {
    // The final byte '@' has two meanings, told apart by the parameter: ESC [ 7 @ is rxvt's
    // Ctrl+Shift+Home and gives the Ctrl code 119, while a bare ESC [ @ is Ins in the table above.
    // The lower-case finals are rxvt's modified arrows, Shift after '[' and Ctrl after 'O'.
    expectDecodes({
        {"tmux/Linux Home", "\x1b[1~", {0, 71}},
        {"tmux/Linux End", "\x1b[4~", {0, 79}},
        {"Linux F1", "\x1b[[A", {0, 59}},
        {"Linux F2", "\x1b[[B", {0, 60}},
        {"Linux F3", "\x1b[[C", {0, 61}},
        {"Linux F4", "\x1b[[D", {0, 62}},
        {"Linux F5", "\x1b[[E", {0, 63}},
        {"Linux Shift+F3 (F13)", "\x1b[25~", {0, 86}},
        {"Linux Shift+F5 (F15)", "\x1b[28~", {0, 88}},
        {"Linux Shift+F10 (F20)", "\x1b[34~", {0, 93}},
        {"rxvt Home", "\x1b[7~", {0, 71}},
        {"rxvt End", "\x1b[8~", {0, 79}},
        {"rxvt F1", "\x1b[11~", {0, 59}},
        {"rxvt F4", "\x1b[14~", {0, 62}},
        {"rxvt Ctrl+F1", "\x1b[11^", {0, 94}},
        {"rxvt Shift+F11", "\x1b[23$", {0, 135}},
        {"rxvt Shift+Del", "\x1b[3$", {0, 83}},
        {"rxvt Ctrl+PgUp", "\x1b[5^", {0, 132}},
        {"rxvt Ctrl+Shift+Home", "\x1b[7@", {0, 119}},
        {"rxvt Shift+Up", "\x1b[a", {0, 72}},
        {"rxvt Ctrl+Left", "\x1bOd", {0, 115}},
        {"rxvt Ctrl+Right", "\x1bOc", {0, 116}},
    });
}

TEST(KeyDecoder, AltLetters) {
    // The codes follow the keyboard's rows and not the alphabet: Q to P is 16 to 25, A to L is 30
    // to 38, Z to M is 44 to 50. Some literals are split in two because a hex escape takes every
    // hex digit after it, so an 'a' or '1' written directly behind \x1b would become part of the
    // escape.
    expectDecodes({
        {"Alt+Q, first of the top row", "\x1bq", {0, 16}},
        {"Alt+P, last of the top row", "\x1bp", {0, 25}},
        {"Alt+A",
         "\x1b"
         "a",
         {0, 30}},
        {"Alt+Shift+A is Alt+A",
         "\x1b"
         "A",
         {0, 30}},
        {"Alt+L", "\x1bl", {0, 38}},
        {"Alt+Z", "\x1bz", {0, 44}},
        {"Alt+M", "\x1bm", {0, 50}},
        {"ESC P is Alt+P, not a device string", "\x1bP", {0, 25}},
        {"Alt+O decided by what follows", "\x1bO\r", {0, 24, 13}},
        {"Alt+digit: no key",
         "\x1b"
         "1x",
         {'x'}},
        {"Alt+punctuation: no key", "\x1b,x", {'x'}},
        {"Alt with a non-ASCII character: all of it dropped", "\x1b\xc3\xa9x", {'x'}},
    });
}

// Esc and the key after it in one read, as telnet clients send an Esc they held back (tintin++,
// Nagle on a slow link): on a door's line (setEscThenKey) the Esc key and then that key, the
// escape sequences of keys still keys; on a terminal of the program's own, Alt with the key.
TEST(KeyDecoder, EscAndTheNextKeyTogetherOnADoorsLine) {
    struct Case {
        const char* what;
        std::string bytes;
        // Expected codes for the same bytes in the two modes, in this order in each row below.
        Codes terminal, door;
    };
    // In "xx ESC zz" a terminal pairs ESC with the first z as Alt+Z (0, 44), while a door gets 27
    // and both letters. In ESC O h i o a terminal drops ESC O h as an unknown SS3 key, but a door
    // gets 27 and then the O and h it had been holding. Sequences that do name a key give the same
    // codes in both modes.
    const Case cases[] = {
        {"xx ESC zz Enter in one write",
         "xx\x1bzz\r",
         {'x', 'x', 0, 44, 'z', 13},
         {'x', 'x', 27, 'z', 'z', 13}},
        {"a letter",
         "\x1b"
         "a",
         {0, 30},
         {27, 'a'}},
        {"a capital", "\x1bP", {0, 25}, {27, 'P'}},
        {"a digit",
         "\x1b"
         "1x",
         {'x'},
         {27, '1', 'x'}},
        {"punctuation", "\x1b,x", {'x'}, {27, ',', 'x'}},
        {"a character in UTF-8", "\x1b\xc3\xa9x", {'x'}, {27, 0x82, 'x'}},
        {"O and a letter that make no key", "\x1bOhio", {'i', 'o'}, {27, 'O', 'h', 'i', 'o'}},
        {"O and Enter", "\x1bO\r", {0, 24, 13}, {27, 'O', 13}},
        {"Enter", "\x1b\r", {27, 13}, {27, 13}},
        {"Up is still Up", "\x1b[A", {0, 72}, {0, 72}},
        {"F1 as SS3 P is still F1", "\x1bOP", {0, 59}, {0, 59}},
        {"a BBS client's F3 is still F3", "\x1bOw", {0, 61}, {0, 61}},
    };
    for (const Case& c : cases) {
        for (const bool door : {false, true}) {
            for (uint64_t step : {0, 1}) {
                SCOPED_TRACE(std::string(c.what) + (door ? " on a door's line" : " on a terminal") +
                             (step ? " (a byte per ms)" : " (one burst)"));
                KeyDecoder d;
                d.setEscThenKey(door);
                feedAll(d, c.bytes, 0, step);
                EXPECT_EQ(take(d), door ? c.door : c.terminal);
                // The door's mode must not settle the Esc by waiting: once the following bytes
                // rule out a key sequence, nothing is left for the clock.
                EXPECT_FALSE(d.pending());
            }
        }
    }
    // ESC O alone, decided by the time; a BBS client's raw CP437 character after an Esc.
    KeyDecoder d;
    d.setEscThenKey(true);
    feedAll(d, "\x1bO");
    // At exactly the timeout the held ESC O is given up as two keys, 27 and 'O'. Without
    // setEscThenKey the same input is Alt+O, as EscTimeout shows.
    d.tick(kTimeout);
    EXPECT_EQ(take(d), (Codes{27, 'O'}));
    d.setCp437(true);
    // The same decoder goes on, so the bytes arrive at kTimeout to keep its clock from running
    // backwards. The 82h that RawCp437FromABbsClient sees dropped after an ESC is kept here, since
    // this line has no Alt.
    feedAll(d, "\x1b\x82x", kTimeout);
    EXPECT_EQ(take(d), (Codes{27, 0x82, 'x'}));
}

TEST(KeyDecoder, EscBeforeAControlKeyIsEsc) {
    // A control byte can't be the letter of an Alt key, so it settles the ESC before it at once as
    // 27 and is then decoded itself. A second ESC does the same to the first, but may begin a
    // sequence of its own.
    expectDecodes({
        {"Esc Enter typed ahead", "\x1b\r", {27, 13}},
        {"Esc Ctrl-C", "\x1b\x03", {27, 3}},
        {"Esc Backspace", "\x1b\x7f", {27, 8}},
        {"ESC ESC [ A: Esc, then Up", "\x1b\x1b[A", {27, 0, 72}},
    });
}

TEST(KeyDecoder, Utf8) {
    // The 'x' after bad input shows that the decoder finds its place again: the broken bytes give
    // nothing and the next key survives. A lead byte cut short is dropped without taking the byte
    // that cut it, so C3h C3h A9h still gives 82h. The smiley is dropped although code page 437
    // draws one at 01h, because that code would arrive as Ctrl-A.
    expectDecodes({
        {"e acute", "\xc3\xa9", {0x82}},
        {"u umlaut", "\xc3\xbc", {0x81}},
        {"alpha", "\xce\xb1", {0xE0}},
        {"full block, three bytes", "\xe2\x96\x88", {0xDB}},
        {"no-break space", "\xc2\xa0", {0xFF}},
        {"euro sign: no CP437 glyph",
         "\xe2\x82\xac"
         "x",
         {'x'}},
        {"emoji, four bytes: none",
         "\xf0\x9f\x98\x80"
         "x",
         {'x'}},
        {"smiley U+263A is never typed as 01h",
         "\xe2\x98\xba"
         "x",
         {'x'}},
        {"stray continuation byte", "\xa9x", {'x'}},
        {"Latin-1 byte before ASCII", "\xe9x", {'x'}},
        {"lead byte cut short by ASCII", "\xc3x", {'x'}},
        {"lead byte cut short by a sequence", "\xc3\x1b[A", {0, 72}},
        {"lead byte cut short by a character", "\xc3\xc3\xa9", {0x82}},
        {"overlong slash", "\xc0\xafx", {'x'}},
        {"overlong three-byte form", "\xe0\x80\x80x", {'x'}},
        {"surrogate", "\xed\xa0\x80x", {'x'}},
        {"past U+10FFFF", "\xf4\x90\x80\x80x", {'x'}},
        {"never a lead byte", "\xf5\xffx", {'x'}},
        {"UTF-8 coded C1 control", "\xc2\x85x", {'x'}},
    });
}

// Unknown sequences vanish whole; the key after them arrives intact.
TEST(KeyDecoder, UnknownSequencesDroppedWhole) {
    // A byte that can't belong to the sequence ends it and is then decoded in its own right, so
    // ESC [ 1 ; CR still gives Enter. The old mouse report is the exception: three raw bytes after
    // the M are swallowed whatever they are, even an FFh or a UTF-8 lead byte. The cursor report
    // ends in F3's 'R', but its parameters 12;40 keep it from being taken for that key.
    expectDecodes({
        {"paste start", "\x1b[200~x", {'x'}},
        {"paste end", "\x1b[201~x", {'x'}},
        {"focus in", "\x1b[Ix", {'x'}},
        {"focus out", "\x1b[Ox", {'x'}},
        {"SGR mouse press", "\x1b[<0;10;5Mx", {'x'}},
        {"SGR mouse release", "\x1b[<0;10;5mx", {'x'}},
        {"old mouse report, raw bytes", "\x1b[M !!x", {'x'}},
        {"old mouse report with a high byte", "\x1b[M \xff\xc3x", {'x'}},
        {"urxvt mouse", "\x1b[32;10;5Mx", {'x'}},
        {"unknown ~ key", "\x1b[99~x", {'x'}},
        {"keypad 5", "\x1b[Ex", {'x'}},
        {"Shift+Tab (no code here)", "\x1b[Zx", {'x'}},
        {"device attributes report", "\x1b[?1;2cx", {'x'}},
        {"cursor position report", "\x1b[12;40Rx", {'x'}},
        {"modifyOtherKeys", "\x1b[27;5;13~x", {'x'}},
        {"CSI u key", "\x1b[97;5ux", {'x'}},
        {"intermediate byte", "\x1b[1 qx", {'x'}},
        {"unknown SS3", "\x1bOzy", {'y'}},
        {"Linux form with a wrong letter", "\x1b[[Zx", {'x'}},
        {"broken by Enter", "\x1b[1;\r", {13}},
        {"broken by ESC", "\x1b[1;\x1b[B", {0, 80}},
        {"broken by a character", "\x1b[1\xc3\xa9", {0x82}},
    });
}

TEST(KeyDecoder, OverlongSequenceDroppedUpToItsFinalByte) {
    // The limit is 32 bytes with the ESC counted: ESC [ is 2, the 26 zeros and "1;5A" make 30
    // more, and the result is Ctrl+Up. One zero more and the sequence is still followed to its
    // final 'A' but gives no key. Being too long must not turn the remaining digits into typed
    // characters.
    const std::vector<Case> cases = {
        {"parameters then a final", "\x1b[" + std::string(100, '1') + "Ax", {'x'}},
        {"many separators", "\x1b[" + std::string(40, ';') + "~x", {'x'}},
        {"a huge one", "\x1b[" + std::string(100000, '9') + "~x", {'x'}},
        {"broken by Enter", "\x1b[" + std::string(50, '1') + "\r", {13}},
        {"32 bytes still decode", "\x1b[" + std::string(26, '0') + "1;5A", {0, 141}},
        {"33 bytes do not", "\x1b[" + std::string(27, '0') + "1;5Ax", {'x'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDecoder d;
        // One burst at time 0, and not expectDecodes, because at a byte per millisecond the longer
        // sequences would run past the Esc timeout and be settled by the clock.
        feedAll(d, c.bytes);
        EXPECT_EQ(take(d), c.codes);
        EXPECT_FALSE(d.pending());
    }
}

// The Esc timeout: a byte within it belongs to the sequence, a byte at or after it does not.
struct TimedCase {
    const char* what;
    // Groups in order of time; the bytes of one group arrive together.
    std::vector<std::pair<uint64_t, std::string>> input;  // (time, bytes)
    // The time of the single tick() after the last group. It may equal the last arrival, in which
    // case the byte itself had to notice that the time was up.
    uint64_t tickAt;
    Codes codes;
    bool pendingAfter;
};

TEST(KeyDecoder, EscTimeout) {
    // What the clock makes of unfinished input depends on how far it got: a lone ESC is the Esc
    // key, ESC O is Alt+O, and anything from ESC [ onwards is dropped. The time runs from the ESC
    // and later bytes don't extend it: with bytes at 0, 30 and 45, the sequence is over at 50. A
    // second ESC starts its own wait, so one that came at 30 is still pending at 79.
    const std::vector<TimedCase> cases = {
        {"lone Esc at 49 ms: still waiting", {{0, "\x1b"}}, kTimeout - 1, {}, true},
        {"lone Esc at 50 ms: the Esc key", {{0, "\x1b"}}, kTimeout, {27}, false},
        {"Up arriving at 49 ms", {{0, "\x1b"}, {kTimeout - 1, "[A"}}, kTimeout, {0, 72}, false},
        {"'[A' arriving at 50 ms: Esc, '[', 'A'",
         {{0, "\x1b"}, {kTimeout, "[A"}},
         kTimeout,
         {27, '[', 'A'},
         false},
        {"'a' at 49 ms: Alt+A", {{0, "\x1b"}, {kTimeout - 1, "a"}}, kTimeout, {0, 30}, false},
        {"'a' at 50 ms: Esc, 'a'", {{0, "\x1b"}, {kTimeout, "a"}}, kTimeout, {27, 'a'}, false},
        {"ESC ESC: the first at once, the second waits", {{0, "\x1b\x1b"}}, 0, {27}, true},
        {"ESC ESC, then time", {{0, "\x1b\x1b"}}, kTimeout, {27, 27}, false},
        {"second Esc times out from its own arrival",
         {{0, "\x1b"}, {30, "\x1b"}},
         30 + kTimeout - 1,
         {27},
         true},
        {"ESC O alone: Alt+O", {{0, "\x1bO"}}, kTimeout, {0, 24}, false},
        {"ESC [ alone: dropped", {{0, "\x1b["}}, kTimeout, {}, false},
        {"unfinished sequence: dropped whole", {{0, "\x1b[1;5"}}, kTimeout, {}, false},
        {"its final byte too late is a key",
         {{0, "\x1b[1;5"}, {kTimeout + 10, "A"}},
         kTimeout + 10,
         {'A'},
         false},
        {"the deadline counts from the ESC",
         {{0, "\x1b"}, {30, "["}, {45, "1"}},
         kTimeout,
         {},
         false},
        {"Linux F-key prefix alone: dropped", {{0, "\x1b[["}}, kTimeout, {}, false},
        {"overlong sequence never finished: dropped",
         {{0, "\x1b[" + std::string(40, '1')}},
         kTimeout,
         {},
         false},
        {"old mouse report cut short: dropped",
         {{0, "\x1b[M "}, {kTimeout + 1, "x"}},
         kTimeout + 1,
         {'x'},
         false},
    };
    for (const TimedCase& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDecoder d;
        // No tick() between the groups, so feed() must itself compare the arrival time with the
        // deadline. That is how "[A" arriving at the timeout becomes '[' and 'A' after an Esc.
        for (const auto& [t, bytes] : c.input)
            feedAll(d, bytes, t);
        d.tick(c.tickAt);
        EXPECT_EQ(take(d), c.codes);
        EXPECT_EQ(d.pending(), c.pendingAfter);
    }
}

TEST(KeyDecoder, DeadlineIsEscArrivalPlusTimeout) {
    KeyDecoder d;
    // A start other than 0 tells a deadline on the caller's clock from a mere length of time: it
    // must be 1050 for a timeout of 50, not 50.
    d.feed(0x1b, 1000);
    ASSERT_TRUE(d.pending());
    EXPECT_EQ(d.deadline(), 1000 + kTimeout);
}

// A character split between reads waits for its next byte however long that takes: the clock
// cannot decide it, so it is not pending.
TEST(KeyDecoder, Utf8SplitAcrossCallsAndTime) {
    const std::vector<std::vector<std::string>> splits = {
        {"\xc3", "\xa9"},
        {"\xe2", "\x96", "\x88"},
        {"\xe2\x96", "\x88"},
    };
    for (const auto& parts : splits) {
        SCOPED_TRACE(parts.size());
        KeyDecoder d;
        uint64_t t = 0;
        std::string all;
        for (size_t i = 0; i < parts.size(); ++i) {
            feedAll(d, parts[i], t);
            all += parts[i];
            if (i + 1 < parts.size()) {
                EXPECT_FALSE(d.pending());
                // Ten timeouts pass between the parts, and the tick after them must neither drop
                // the partial character nor produce a key.
                t += 10 * kTimeout;
                d.tick(t);
                EXPECT_TRUE(d.keys().empty());
            }
        }
        // The reference is the same bytes fed in one go to a second decoder; the Utf8 test pins
        // down which codes these are.
        KeyDecoder whole;
        feedAll(whole, all);
        EXPECT_EQ(take(d), take(whole));
    }
}

// Keys queue in the order typed, however they are split between reads, until someone reads them.
TEST(KeyDecoder, TypeAheadKeepsOrder) {
    // Typed here: a, Up, b, F1, e acute, F5, Alt+Q, Enter, Backspace. It ends in a byte that is
    // complete by itself, so nothing is left waiting for the clock.
    const std::string typed = "a\x1b[Ab\x1bOP\xc3\xa9\x1b[[E\x1bq\r\x7f";
    const Codes expected = {'a', 0, 72, 'b', 0, 59, 0x82, 0, 63, 0, 16, 13, 8};
    // Tries each place to split the input, including before the first byte and after the last, so
    // some cuts fall right behind an ESC or inside the two-byte character.
    for (size_t cut = 0; cut <= typed.size(); ++cut) {
        SCOPED_TRACE(cut);
        KeyDecoder d;
        feedAll(d, typed.substr(0, cut), 0);
        // Five milliseconds is well inside the timeout, so a sequence cut in two must still be
        // joined, and the tick at the same time must not settle anything early.
        feedAll(d, typed.substr(cut), 5);
        d.tick(5);
        EXPECT_EQ(take(d), expected);
    }
}

}  // namespace
