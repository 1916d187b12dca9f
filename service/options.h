// The program's settings and the parser of its command line and environment: a table of options,
// read once by the start (service/start.cpp) before the program's own main runs. The parser is
// pure: it reads only what it is given and never prints, exits or touches the terminal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "identity.h"
#include "render.h"

namespace service {

// What a board's DOOR32.SYS drop file says of the caller's line.
struct Door {
    enum class Comm { Local = 0, Serial = 1, Telnet = 2 };
    Comm comm = Comm::Local;
    int handle = -1;      // the inherited descriptor of the caller's socket (telnet)
    bool ansi = true;     // the caller's terminal speaks ANSI (else plain ASCII)
    int minutesLeft = 0;  // the caller's time left on the board
    int node = 0;         // the board's node the caller is on
};

// Everything the command line and the environment can set.
struct Settings {
    terminal::Profile output =
        terminal::Profile::Truecolor;  // how the screen is drawn on the terminal
    bool outputGiven = false;  // --output or ULVO_OUTPUT chose it (a door's emulation does not)
    std::string screenFile;    // --screen-file: where ulvo_app.ovr is (empty: the current folder)
    std::string spool;     // --spool: the folder applications are stored in (empty: ulvo_app.asc)
    int node = 0;          // the board's node number (a door's drop file), 0 when not known
    long idleSeconds = 0;  // --idle: a wait for a key this long ends the session (0: never)
    long timeLimitSeconds = 0;  // --time-limit (or a door's minutes left): the whole session
    std::string door32;         // --door32: the board's drop file, read into door
    Door door;
    // ULVO_SMALL_VIEW=1: the caller's side chose a window smaller than 80x50 on purpose (the web
    // bridge for a phone's page): its view is shown without the notice asking for 80x50.
    bool smallViewMeant = false;
    // How the session came, for the log: "terminal", "ssh ADDRESS", "door ADDRESS", "web" or
    // "web ADDRESS". An address is only ever a checked IP address literal.
    std::string via = "terminal";
};

// The address in text when it is an IPv4 or IPv6 literal and nothing else; else empty.
std::string ipLiteral(std::string_view text);

// Reads the text of a DOOR32.SYS drop file (revision 1: eleven lines, CR LF or LF). An empty
// error when it is well formed; else the error line (without the program's name).
std::string parseDoor32(const std::string& text, Door* door);

// Checks what the parser cannot see without the file system: the spool is a folder (whether a
// file can be made in it is checkDelivery's), the drop file can be read and is well formed, its
// handle a connected stream socket. Fills in what the drop file says. An empty string, or the
// error line.
std::string checkSettings(Settings& s);

// The process's settings: the defaults until the start-up hook (or a test) stores others.
Settings& settings();

// Looks up an environment variable: its value, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

struct Parsed {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    Settings settings;
    std::string text;  // Help / Version: what to print on standard output; Error: the one line
};

// Reads argv[1..argc-1] and the environment. Options: see kOptions in options.cpp.
Parsed parseOptions(int argc, const char* const* argv, const EnvLookup& env);

// A length of time as --idle and --time-limit take it (TIME): a whole number of minutes ("10" or
// "10m") or of seconds ("90s"), from one second to 100000 minutes. Its seconds, or nothing.
std::optional<long> timeSpan(std::string_view value);
// The one line a bad TIME of option is told in (without the program's name).
std::string badTimeSpan(const char* option, std::string_view value);

// The profile the environment asks for when the command line does not: ULVO_OUTPUT, else the
// terminal's own variables (COLORTERM, TERM). Empty with an error line for a bad ULVO_OUTPUT.
Parsed outputFromEnvironment(const EnvLookup& env);

// The profile a terminal's name says (TERM, or the terminal type a door's caller names; in any
// case), by one table: the PC's ANSI terminals and the BBS clients cp437, the Linux console 16, a
// name with 256color and GNU screen 256, the other terminals known to read UTF-8 truecolor.
// Nothing when the name says nothing of the terminal ("unknown", "dumb", a name not in the table).
std::optional<terminal::Profile> profileOfTerminal(std::string_view name);

// The profile for a door's caller from what the line learnt of its terminal: the first of its
// terminal types that says something; else the probe's glyph (one column: UTF-8, truecolor; any
// other answer, or none: cp437). Nothing while the probe was not made.
std::optional<terminal::Profile> profileForCaller(const terminal::CallerTerminal& t);
// Outside input as every message quotes it: at most kQuotedChars characters of it (then "..."),
// each byte outside printable ASCII shown as \xNN, so that no control sequence, CR or NUL of
// it reaches the reader's terminal and no message grows with what it quotes.
constexpr size_t kQuotedChars = 40;
std::string quoted(std::string_view text);

// The usage text of --help.
std::string usage();

}  // namespace service
