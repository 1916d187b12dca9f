// The spool's format, said once for the program that fills the spool and for the inbox that reads
// it: the application file's name (made and read), the log's name, and the log's line (written
// and read, its via field). Text in, text out: no I/O, no clock, no console, no terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace spoolformat {

// The spool's log of sessions, in the spool's folder.
constexpr char kLogName[] = "ulvo_app.log";

// An application's name: 20261224T134002Z-artist-9f3a2c1b.asc (the time it was stored, in UTC;
// the role; eight random lower-case hex digits, its ID).
constexpr std::string_view kSuffix = ".asc";
constexpr size_t kIdLength = 8;
constexpr size_t kNameLength = 16 + 1 + 1 + kIdLength + 4;  // the shortest: a one-letter role

// The roles' words, in the menu's order (a name and a line say the role so).
constexpr const char* kRoles[] = {"artist", "coder", "distro", "courier"};
constexpr int kRoleCount = 4;
// The role's index in kRoles, or -1 when the word is none of them.
int roleIndex(std::string_view word);

std::string makeName(time_t utc, std::string_view role, uint32_t id);

// A name read back (a name of the program's only: nothing for any other).
struct Name {
    time_t utc = 0;
    int role = 0;     // index in kRoles
    uint32_t id = 0;  // the random part, as a number
};
std::optional<Name> parseName(std::string_view name);
// An ID as names say it: eight lower-case hex digits.
std::string idText(uint32_t id);

// One session's line in the log (without its newline):
//   TIME pid PID node NODE|- role ROLE|- ENDING [via HOW [ADDRESS]]
// TIME is UTC (2026-12-24T13:40:02Z). The via field is the last one; a reader splits it off at
// the last " via " (no ending holds those words); lines of an older program have none.
struct LogLine {
    std::string time, pid, node, role, ending;
    std::string how;      // "ssh", "door", "web", "terminal" (or what a newer program says); ""
                          // when the line has no via field
    std::string address;  // the caller's address, "" when the line names none
    std::string stored;   // read: the application's name when the ending is "stored as NAME"
};
// The line for a session: every field as given (how empty: no via field; an ending made by
// storedAs names its application).
std::string formatLogLine(const LogLine& l);
std::optional<LogLine> parseLogLine(std::string_view line);

// The ending of a session that stored its application under name.
std::string storedAs(std::string_view name);

// A line's time: made from a clock's reading, and read back (nothing when it is no such time).
std::string logTime(time_t utc);
std::optional<time_t> parseLogTime(std::string_view time);

}  // namespace spoolformat
