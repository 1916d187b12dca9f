// The session of one applicant, as the group's sysop sees it: the role applied for, the name its
// application was stored under, and one line in the spool's log when it ends, however it ends.
// It draws nothing and decides nothing about the program's flow.
#pragma once

#include <string>

#include "beyond.h"
#include "conio.h"

namespace service {

// sessionrole, spooled and exitSession, the program's own calls: beyond.h.
// The role as the spool and the log name it: "-" until one was chosen.
const char* sessionRoleName();

// The application went into the spool under name (called by the delivery).
void sessionStored(const std::string& name);

// How a session ended, for the log: the console's own words for it.
using Ending = console::SessionEnd;

// Writes the session's line to the spool's log, once: the first call counts. Exit takes the exit
// status (0 stored / 1 quit / 74 gave up / 69 no screen file / ...); Signal the signal's number.
// Without a spool there is no log, and nothing is written.
void sessionEnd(Ending how, int detail);

// Starts the process's session afresh: no role, nothing stored, no line written (for the tests,
// which run many sessions in one process).
void sessionReset();

// The line sessionEnd writes (without its newline), for the tests.
std::string sessionLine(Ending how, int detail);

}  // namespace service
