// The program's identity, each piece said once: its name, its files and its exit statuses with
// the words the log and --help give them. Whatever names the program, one of its files or an exit
// status reads it here (the layers below the service are handed what they need by the start).
#pragma once

#include <cstddef>

#include "spoolformat.h"

namespace service {

constexpr char kProgramName[] = "ulvo_app";
constexpr char kProgramVersion[] = ULVO_VERSION;  // the project's, from CMakeLists.txt

// The program's three files: the screen file it plays (the PC's name, in the current folder), the
// application file it writes, and the spool's log of sessions (its name the spool's format's).
constexpr char kScreenFileName[] = "ulvo_app.ovr";
constexpr char kApplicationFileName[] = "ulvo_app.asc";
constexpr const char* kLogFileName = spoolformat::kLogName;

// The exit statuses (the PC's own 0, 1 and 69; the rest sysexits' and timeout(1)'s numbers).
enum ExitStatus : int {
    kExitStored = 0,         // an application taken
    kExitQuit = 1,           // quit at the menu
    kExitUsage = 64,         // a bad option, value or drop file (EX_USAGE)
    kExitNoScreenFile = 69,  // the screen file cannot be read (EX_UNAVAILABLE)
    kExitNoTerminal = 71,    // no terminal to run on, or a caller without ANSI (EX_OSERR)
    kExitCantCreate = 73,    // the application could not be created where it goes (EX_CANTCREAT)
    kExitGaveUp = 74,        // the application could not be stored, and the applicant gave up
    kExitSessionLimit = 124  // the session's idle or time limit (as timeout(1) has it)
};

struct ExitStatusWords {
    ExitStatus status;
    const char* log;   // how the spool's log ends the session's line (nullptr: said otherwise)
    const char* help;  // how --help says it
};

// Every exit status with its words, in the order --help lists them.
constexpr ExitStatusWords kExitStatuses[] = {
    {kExitStored, "ended", "an application taken"},
    {kExitQuit, "quit", "quit at the menu"},
    {kExitUsage, nullptr, "a bad option"},
    {kExitNoScreenFile, "no screen file", "no screen file"},
    {kExitNoTerminal, "no terminal", "no terminal"},
    {kExitCantCreate, nullptr, "no file can be created where the application goes"},
    {kExitGaveUp, "gave up (the application could not be stored)",
     "the application could not be stored"},
    {kExitSessionLimit, nullptr, "the session's idle or time limit"},
};

// The words of status, or nullptr for a status of no row.
constexpr const ExitStatusWords* exitStatusWords(int status) {
    for (const ExitStatusWords& w : kExitStatuses)
        if (w.status == status) return &w;
    return nullptr;
}

}  // namespace service
