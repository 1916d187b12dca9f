// Tests of the options: the table of environments and the output profile each gives, the command
// line beating the environment, and every way a command line is refused. The parser is pure: the
// environment is a map here, nothing is printed and nothing exits; only the drop file a door
// reads is written (to the temporary folder).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace {

using service::Parsed;
using terminal::Profile;

struct Env {
    std::map<std::string, std::string> vars;
    service::EnvLookup lookup() const {
        return [this](const char* name) -> const char* {
            auto it = vars.find(name);
            return it == vars.end() ? nullptr : it->second.c_str();
        };
    }
};

Parsed parse(const std::vector<std::string>& args, const Env& env = {}) {
    std::vector<const char*> argv = {"ulvo_app"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    return service::parseOptions(static_cast<int>(argv.size()), argv.data(), env.lookup());
}

struct Detection {
    const char* name;
    std::map<std::string, std::string> env;
    Profile profile;
};

// Each environment and the profile it gives without an option.
const Detection kDetections[] = {
    {"nothing set", {}, Profile::Truecolor},
    {"COLORTERM truecolor", {{"COLORTERM", "truecolor"}, {"TERM", "xterm"}}, Profile::Truecolor},
    {"COLORTERM 24bit", {{"COLORTERM", "24bit"}}, Profile::Truecolor},
    {"COLORTERM beats a 256color TERM",
     {{"COLORTERM", "truecolor"}, {"TERM", "xterm-256color"}},
     Profile::Truecolor},
    {"COLORTERM beats TERM linux",
     {{"COLORTERM", "truecolor"}, {"TERM", "linux"}},
     Profile::Truecolor},
    {"TERM ansi", {{"TERM", "ansi"}}, Profile::Cp437},
    {"TERM ansi-bbs", {{"TERM", "ansi-bbs"}}, Profile::Cp437},
    {"TERM ANSI from telnet", {{"TERM", "ANSI"}}, Profile::Cp437},
    {"TERM pcansi", {{"TERM", "pcansi"}}, Profile::Cp437},
    {"TERM pcansi-25", {{"TERM", "pcansi-25"}}, Profile::Cp437},
    {"TERM ansi.sys", {{"TERM", "ansi.sys"}}, Profile::Cp437},
    {"TERM ansi80x50", {{"TERM", "ansi80x50"}}, Profile::Cp437},
    {"TERM scoansi", {{"TERM", "scoansi"}}, Profile::Cp437},
    {"TERM syncterm", {{"TERM", "syncterm"}}, Profile::Cp437},
    {"TERM ansi-generic is no PC", {{"TERM", "ansi-generic"}}, Profile::Truecolor},
    {"TERM linux", {{"TERM", "linux"}}, Profile::Ansi16},
    {"TERM linux-16color", {{"TERM", "linux-16color"}}, Profile::Ansi16},
    {"TERM xterm-256color", {{"TERM", "xterm-256color"}}, Profile::Xterm256},
    {"TERM screen-256color", {{"TERM", "screen-256color"}}, Profile::Xterm256},
    // GNU screen passes no 24-bit colour (screen 4), whatever the terminal around it.
    {"TERM screen", {{"TERM", "screen"}}, Profile::Xterm256},
    {"TERM screen.xterm-256color", {{"TERM", "screen.xterm-256color"}}, Profile::Xterm256},
    {"TERM screen.xterm-new", {{"TERM", "screen.xterm-new"}}, Profile::Xterm256},
    {"TERM screen.linux", {{"TERM", "screen.linux"}}, Profile::Xterm256},
    {"TERM screen, COLORTERM truecolor",
     {{"TERM", "screen"}, {"COLORTERM", "truecolor"}},
     Profile::Truecolor},
    {"TERM screen.xterm-256color, COLORTERM 24bit",
     {{"TERM", "screen.xterm-256color"}, {"COLORTERM", "24bit"}},
     Profile::Truecolor},
    {"TERM tmux-256color, COLORTERM other",
     {{"TERM", "tmux-256color"}, {"COLORTERM", "rxvt"}},
     Profile::Xterm256},
    {"TERM xterm", {{"TERM", "xterm"}}, Profile::Truecolor},
    {"TERM dumb", {{"TERM", "dumb"}}, Profile::Truecolor},
    {"ULVO_OUTPUT beats the terminal's variables",
     {{"ULVO_OUTPUT", "cp437"}, {"COLORTERM", "truecolor"}, {"TERM", "xterm-256color"}},
     Profile::Cp437},
    {"ULVO_OUTPUT 16", {{"ULVO_OUTPUT", "16"}, {"TERM", "syncterm"}}, Profile::Ansi16},
    {"ULVO_OUTPUT 256", {{"ULVO_OUTPUT", "256"}}, Profile::Xterm256},
    {"ULVO_OUTPUT truecolor",
     {{"ULVO_OUTPUT", "truecolor"}, {"TERM", "linux"}},
     Profile::Truecolor},
};

void PrintTo(const Detection& d, std::ostream* os) {
    *os << d.name;
}

class OptionsDetection : public ::testing::TestWithParam<Detection> {};

TEST_P(OptionsDetection, GivesItsProfile) {
    const Parsed p = parse({}, Env{GetParam().env});
    ASSERT_EQ(p.action, Parsed::Action::Run) << p.text;
    EXPECT_EQ(p.settings.output, GetParam().profile);
}

INSTANTIATE_TEST_SUITE_P(Environments, OptionsDetection, ::testing::ValuesIn(kDetections),
                         [](const auto& info) {
                             std::string n;
                             for (const char* c = info.param.name; *c; ++c)
                                 n += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

// A door's caller: what its line learnt (the terminal types it named, in its order; the probe's
// glyph) and the profile it gets, by the same table as TERM; nothing where the line must probe.
TEST(Options, TheProfileOfADoorsCaller) {
    using terminal::CallerTerminal;
    using Glyph = CallerTerminal::Glyph;
    struct Case {
        const char* what;
        CallerTerminal learnt;
        std::optional<Profile> profile;
    } cases[] = {
        {"Debian's telnet on xterm-256color", {{"XTERM-256COLOR"}}, Profile::Xterm256},
        {"a BBS client", {{"ANSI"}}, Profile::Cp437},
        {"ANSI-BBS", {{"ANSI-BBS"}}, Profile::Cp437},
        {"PCANSI", {{"PCANSI"}}, Profile::Cp437},
        {"SyncTERM", {{"SYNCTERM"}}, Profile::Cp437},
        {"xterm", {{"XTERM"}}, Profile::Truecolor},
        {"vt100", {{"VT100"}}, Profile::Truecolor},
        {"the Linux console", {{"LINUX"}}, Profile::Ansi16},
        {"screen", {{"SCREEN"}}, Profile::Xterm256},
        {"screen 5's screen.xterm-256color", {{"SCREEN.XTERM-256COLOR"}}, Profile::Xterm256},
        {"tmux-256color", {{"tmux-256color"}}, Profile::Xterm256},
        {"the first name that says something wins", {{"UNKNOWN", "ANSI", "XTERM"}}, Profile::Cp437},
        {"a name that says nothing: the probe is due", {{"UNKNOWN"}}, std::nullopt},
        {"no name at all: the probe is due", {}, std::nullopt},
        {"TERM's last resort is no answer here", {{"DUMB"}}, std::nullopt},
        {"the probe's glyph one column wide", {{"UNKNOWN"}, Glyph::OneColumn}, Profile::Truecolor},
        {"the probe's glyph wider", {{}, Glyph::Otherwise}, Profile::Cp437},
        {"the probe unanswered", {{}, Glyph::NoAnswer}, Profile::Cp437},
        {"a name beats the probe", {{"LINUX"}, Glyph::NoAnswer}, Profile::Ansi16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(service::profileForCaller(c.learnt), c.profile) << c.what;
}

TEST(Options, TheCommandLineBeatsTheEnvironment) {
    const Env env{{{"ULVO_OUTPUT", "16"}, {"TERM", "syncterm"}, {"COLORTERM", "truecolor"}}};
    struct Case {
        std::vector<std::string> args;
        Profile profile;
    };
    for (const Case& k :
         {Case{{"--output", "cp437"}, Profile::Cp437}, Case{{"--output=256"}, Profile::Xterm256},
          Case{{"--output", "truecolor"}, Profile::Truecolor},
          Case{{"--output", "16", "--output", "256"}, Profile::Xterm256}}) {
        const Parsed p = parse(k.args, env);
        ASSERT_EQ(p.action, Parsed::Action::Run) << p.text;
        EXPECT_EQ(p.settings.output, k.profile) << k.args[0];
    }
    // Given on the command line, a bad ULVO_OUTPUT is never looked at.
    const Parsed p = parse({"--output", "16"}, Env{{{"ULVO_OUTPUT", "nonsense"}}});
    EXPECT_EQ(p.action, Parsed::Action::Run) << p.text;
    EXPECT_EQ(p.settings.output, Profile::Ansi16);
}

struct Refusal {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;  // the one line on standard error
};

// What --idle and --time-limit say of a time they cannot take.
std::string idleRefusal(const std::string& option, const std::string& value) {
    return "ulvo_app: " + option +
           " takes minutes (10 or 10m) or seconds (90s), from 1s to 100000m, not '" + value + "'";
}

// Every bad command line or environment: one line, naming what was wrong.
const Refusal kRefusals[] = {
    {{"--output", "bogus"},
     {},
     "ulvo_app: unknown output profile 'bogus' (give truecolor, 256, 16 or cp437)"},
    {{"--output=CP437"},
     {},
     "ulvo_app: unknown output profile 'CP437' (give truecolor, 256, 16 or cp437)"},
    {{"--output"}, {}, "ulvo_app: --output needs a value: PROFILE"},
    {{"--output="}, {}, "ulvo_app: --output needs a value: PROFILE"},
    {{"--colour"}, {}, "ulvo_app: unknown option '--colour' (see --help)"},
    {{"-h"}, {}, "ulvo_app: unexpected argument '-h' (see --help)"},
    {{"answers.txt"}, {}, "ulvo_app: unexpected argument 'answers.txt' (see --help)"},
    {{"--", "x"}, {}, "ulvo_app: unexpected argument 'x' (see --help)"},
    {{"--output", "16", "extra"}, {}, "ulvo_app: unexpected argument 'extra' (see --help)"},
    {{"--help=yes"}, {}, "ulvo_app: --help takes no value"},
    {{"--idle", "0"}, {}, idleRefusal("--idle", "0")},
    {{"--idle", "0s"}, {}, idleRefusal("--idle", "0s")},
    {{"--idle", "ten"}, {}, idleRefusal("--idle", "ten")},
    {{"--idle=-5"}, {}, idleRefusal("--idle", "-5")},
    {{"--idle", "s"}, {}, idleRefusal("--idle", "s")},
    {{"--idle", "90S"}, {}, idleRefusal("--idle", "90S")},
    {{"--idle", "1.5m"}, {}, idleRefusal("--idle", "1.5m")},
    {{"--idle", "10ms"}, {}, idleRefusal("--idle", "10ms")},
    {{"--idle", "1h"}, {}, idleRefusal("--idle", "1h")},
    {{"--idle", "90 s"}, {}, idleRefusal("--idle", "90 s")},
    {{"--time-limit", "100001"}, {}, idleRefusal("--time-limit", "100001")},
    {{"--time-limit", "100001m"}, {}, idleRefusal("--time-limit", "100001m")},
    {{"--time-limit", "6000001s"}, {}, idleRefusal("--time-limit", "6000001s")},
    {{"--time-limit", "99999999999999999999"},
     {},
     idleRefusal("--time-limit", "99999999999999999999")},
    {{"--spool"}, {}, "ulvo_app: --spool needs a value: DIR"},
    {{"--door32="}, {}, "ulvo_app: --door32 needs a value: FILE"},
    {{},
     {{"ULVO_OUTPUT", "8"}},
     "ulvo_app: ULVO_OUTPUT='8' names no output profile (give truecolor, 256, 16 or cp437)"},
    {{},
     {{"ULVO_OUTPUT", ""}},
     "ulvo_app: ULVO_OUTPUT='' names no output profile (give "
     "truecolor, 256, 16 or cp437)"},
    // Outside input quoted short, its control bytes shown, never passed to the terminal.
    {{"--output", "\x1b]0;owned\x07\x1b[2J"},
     {},
     "ulvo_app: unknown output profile '\\x1B]0;owned\\x07\\x1B[2J' (give truecolor, 256, 16 "
     "or cp437)"},
    {{std::string(60000, 'x')},
     {},
     "ulvo_app: unexpected argument '" + std::string(40, 'x') + "...' (see --help)"},
    {{},
     {{"ULVO_OUTPUT", "16\r\n"}},
     "ulvo_app: ULVO_OUTPUT='16\\x0D\\x0A' names no output profile (give truecolor, 256, 16 or "
     "cp437)"},
};

// The one rule for quoting outside input: printable ASCII as it is, every other byte as \xNN, at
// most 40 characters (an escape never cut in two), then "...".
TEST(Options, OutsideInputIsQuotedShortAndVisible) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain words", "plain words"},
        {"", ""},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x7f\xff\xdb", "\\x7F\\xFF\\xDB"},
        {std::string(40, 'y'), std::string(40, 'y')},
        {std::string(41, 'y'), std::string(40, 'y') + "..."},
        {std::string(38, 'y') + "\x1b", std::string(38, 'y') + "..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(service::quoted(c.in), c.out) << c.in;
}

TEST(Options, BadCommandLinesAreRefusedInOneLine) {
    for (const Refusal& k : kRefusals) {
        const Parsed p = parse(k.args, Env{k.env});
        EXPECT_EQ(p.action, Parsed::Action::Error) << k.line;
        EXPECT_EQ(p.text, k.line);
        EXPECT_EQ(p.text.find('\n'), std::string::npos) << k.line;
    }
    EXPECT_EQ(service::kExitUsage, 64);
}

TEST(Options, TheOnlineSettings) {
    const Parsed p =
        parse({"--spool", "/srv/apps", "--idle", "5", "--time-limit=60", "--screen-file",
               "/usr/share/ulvo_app/ulvo_app.ovr", "--door32", "/bbs/node1/door32.sys"});
    ASSERT_EQ(p.action, Parsed::Action::Run) << p.text;
    EXPECT_EQ(p.settings.spool, "/srv/apps");
    EXPECT_EQ(p.settings.idleSeconds, 5 * 60);
    EXPECT_EQ(p.settings.timeLimitSeconds, 60 * 60);
    EXPECT_EQ(p.settings.screenFile, "/usr/share/ulvo_app/ulvo_app.ovr");
    EXPECT_EQ(p.settings.door32, "/bbs/node1/door32.sys");
    EXPECT_FALSE(p.settings.outputGiven);
    EXPECT_TRUE(parse({"--output", "16"}).settings.outputGiven);
    EXPECT_TRUE(parse({}, Env{{{"ULVO_OUTPUT", "16"}}}).settings.outputGiven);
    // A bare number is minutes, as it always was; "m" says so, "s" gives seconds. The bounds
    // --help states are taken (one past them is refused above).
    const struct {
        const char* value;
        long seconds;
    } times[] = {{"1", 60},
                 {"10", 600},
                 {"10m", 600},
                 {"90s", 90},
                 {"1s", 1},
                 {"60s", 60},
                 {"100000", 6000000},
                 {"100000m", 6000000},
                 {"6000000s", 6000000},
                 {"007", 420}};
    for (const auto& t : times) {
        const Parsed b = parse({"--idle", t.value, "--time-limit", t.value});
        ASSERT_EQ(b.action, Parsed::Action::Run) << t.value << ": " << b.text;
        EXPECT_EQ(b.settings.idleSeconds, t.seconds) << t.value;
        EXPECT_EQ(b.settings.timeLimitSeconds, t.seconds) << t.value;
    }
}

// How the session came, from the environment the serving program leaves: the web bridge's
// visitor first, then sshd's client; an address is kept only when it is an address.
TEST(Options, HowTheSessionCame) {
    const struct {
        std::map<std::string, std::string> env;
        const char* via;
    } cases[] = {
        {{}, "terminal"},
        {{{"SSH_CONNECTION", "203.0.113.5 50022 192.0.2.1 22"}}, "ssh 203.0.113.5"},
        {{{"SSH_CONNECTION", "2001:db8::7 50022 2001:db8::1 22"}}, "ssh 2001:db8::7"},
        {{{"SSH_CONNECTION", "]0;owned 1 2 3"}}, "ssh"},
        {{{"ULVO_WEB_VISITOR", "198.51.100.7"}}, "web 198.51.100.7"},
        {{{"ULVO_WEB_VISITOR", ""}}, "web"},
        {{{"ULVO_WEB_VISITOR", "198.51.100.7 role artist stored as x"}}, "web"},
        {{{"ULVO_WEB_VISITOR", "::1"}, {"SSH_CONNECTION", "203.0.113.5 1 2 3"}}, "web ::1"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse({}, Env{c.env});
        EXPECT_EQ(p.settings.via, c.via);
    }
}

// The web bridge says when its page chose a small window itself: 1, or nothing; anything else
// is a mistake, told in one line, as for ULVO_OUTPUT.
TEST(Options, ASmallViewMeantByTheBridge) {
    const struct {
        std::map<std::string, std::string> env;
        Parsed::Action action;
        bool meant;
    } cases[] = {
        {{}, Parsed::Action::Run, false},
        {{{"ULVO_SMALL_VIEW", ""}}, Parsed::Action::Run, false},
        {{{"ULVO_SMALL_VIEW", "1"}}, Parsed::Action::Run, true},
        {{{"ULVO_SMALL_VIEW", "yes\x1b[2J"}}, Parsed::Action::Error, false},
    };
    for (const auto& c : cases) {
        const Parsed p = parse({}, Env{c.env});
        EXPECT_EQ(p.action, c.action) << p.text;
        EXPECT_EQ(p.settings.smallViewMeant, c.meant);
        if (c.action == Parsed::Action::Error) {
            EXPECT_EQ(p.text, "ulvo_app: ULVO_SMALL_VIEW='yes\\x1B[2J' takes 1 or nothing");
        }
    }
}

// A board's DOOR32.SYS, revision 1: eleven lines; what the door takes from it, and every way a
// drop file can be broken, each told in one line.
std::string dropFile(const std::string& comm, const std::string& handle, const std::string& left,
                     const std::string& emulation, const std::string& node,
                     const char* eol = "\r\n") {
    const std::string lines[] = {comm,  handle, "38400", "Some BBS 1.0", "7", "Zed Zedson",
                                 "zed", "20",   left,    emulation,      node};
    std::string s;
    for (const std::string& l : lines)
        s += l + eol;
    return s;
}

TEST(Door32, WhatTheDropFileSays) {
    service::Door d;
    EXPECT_EQ(service::parseDoor32(dropFile("2", "5", "43", "1", "3"), &d), "");
    EXPECT_EQ(d.comm, service::Door::Comm::Telnet);
    EXPECT_EQ(d.handle, 5);
    EXPECT_EQ(d.minutesLeft, 43);
    EXPECT_TRUE(d.ansi);
    EXPECT_EQ(d.node, 3);
    EXPECT_EQ(service::parseDoor32(dropFile("0", "0", "10", "0", "1", "\n"), &d), "") << "LF ends";
    EXPECT_EQ(d.comm, service::Door::Comm::Local);
    EXPECT_FALSE(d.ansi);
    // Lines past the eleventh (newer revisions add some) are left alone.
    EXPECT_EQ(service::parseDoor32(dropFile("2", "5", "43", "1", "3") + "more\r\n", &d), "");
}

TEST(Door32, BrokenDropFilesAreRefused) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "the drop file has 0 of its 11 lines"},
        {dropFile("2", "5", "43", "1", "3").substr(0, 40), "the drop file has 6 of its 11 lines"},
        {dropFile("3", "5", "43", "1", "3"),
         "line 1 of the drop file (comm type) is '3', not a number from 0 to 2"},
        {dropFile("1", "5", "43", "1", "3"),
         "the drop file names a serial line (comm type 1): only local (0) and telnet (2) lines "
         "are served"},
        {dropFile("2", "", "43", "1", "3"),
         "line 2 of the drop file (comm handle) is '', not a number from 0 to 999999999"},
        {dropFile("2", "-1", "43", "1", "3"),
         "line 2 of the drop file (comm handle) is '-1', not a number from 0 to 999999999"},
        {dropFile("2", "5", "lots", "1", "3"),
         "line 9 of the drop file (minutes left) is 'lots', not a number from 0 to 999999999"},
        {dropFile("2", "5", "43", "7", "3"),
         "line 10 of the drop file (emulation) is '7', not a number from 0 to 4"},
        {dropFile("2", "5", "43", "1", "99999999999"),
         "line 11 of the drop file (node) is '99999999999', not a number from 0 to 999999999"},
    };
    for (const Case& c : cases) {
        service::Door d;
        EXPECT_EQ(service::parseDoor32(c.text, &d), c.error);
    }
}

// A door's session lasts the shorter of the caller's minutes left and --time-limit (a drop file
// of the local comm type, so that no socket is needed); 0 minutes left is no limit of the board's.
TEST(Door32, TheSessionLastsTheShorterOfMinutesLeftAndTimeLimit) {
    const std::filesystem::path drop =
        std::filesystem::temp_directory_path() / ("ulvo-door32-" + std::to_string(getpid()));
    const struct {
        const char* left;
        long timeLimit;  // seconds; 0: no --time-limit
        long lasts;      // seconds
    } cases[] = {
        {"43", 0, 43 * 60},       {"43", 60 * 60, 43 * 60},
        {"43", 20 * 60, 20 * 60}, {"43", 43 * 60, 43 * 60},
        {"43", 90, 90},           {"1", 61, 60},
        {"0", 20 * 60, 20 * 60},  {"0", 0, 0},
    };
    for (const auto& c : cases) {
        std::ofstream(drop, std::ios::binary) << dropFile("0", "0", c.left, "1", "3");
        service::Settings s;
        s.door32 = drop.string();
        s.timeLimitSeconds = c.timeLimit;
        EXPECT_EQ(service::checkSettings(s), "");
        EXPECT_EQ(s.timeLimitSeconds, c.lasts) << c.left << " left, --time-limit " << c.timeLimit;
    }
    std::filesystem::remove(drop);
}

TEST(Options, HelpAndVersion) {
    const Parsed help = parse({"--help"}, Env{{{"ULVO_OUTPUT", "bogus"}}});
    ASSERT_EQ(help.action, Parsed::Action::Help);
    EXPECT_EQ(help.text.rfind("usage: ulvo_app [OPTION]...\n", 0), 0u) << help.text;
    // Every option of the table is in it, with its value.
    for (const char* line : {"  --output PROFILE  ", "  --idle TIME  ", "  --help  ",
                             "  --version  ", "\nTIME is minutes (10 or 10m) or seconds (90s).\n"})
        EXPECT_NE(help.text.find(line), std::string::npos) << line;
    EXPECT_EQ(help.text.back(), '\n');
    const Parsed version = parse({"--version"});
    ASSERT_EQ(version.action, Parsed::Action::Version);
    EXPECT_EQ(version.text, "ulvo_app " ULVO_VERSION "\n");
    // The first action decides.
    EXPECT_EQ(parse({"--version", "--bogus"}).action, Parsed::Action::Version);
    EXPECT_EQ(parse({"--bogus", "--help"}).action, Parsed::Action::Error);
}

TEST(Options, UsageLinesFitAnEightyColumnTerminal) {
    const std::string u = service::usage();
    size_t start = 0;
    for (size_t nl = u.find('\n'); nl != std::string::npos; nl = u.find('\n', start)) {
        EXPECT_LE(nl - start, 80u) << u.substr(start, nl - start);
        start = nl + 1;
    }
}

}  // namespace
