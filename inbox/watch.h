// The watcher: waits for new applications in the spool (inotify on the folder, no polling) and
// runs a program once for each, one at a time, in arrival order, with the file's path as its only
// argument. No shell ever sees a name, and nothing of an application reaches a command line.
#pragma once

#include <string>

#include "spool.h"

namespace inbox {

// The program to run, found as execvp finds it (a name without '/' on PATH): its path, or "" when
// there is no executable file of that name.
std::string findProgram(const std::string& program);

// Watches until SIGTERM, SIGINT or SIGHUP; returns the exit status: 0 after such a signal (the
// program running then is waited for, and what was still queued is named on standard error), 66
// when the spool folder goes away, 74 when the folder cannot be watched. Failures of the program
// are said on standard error, one line each, and the next application goes on.
int watch(const Spool& spool, const std::string& program);

}  // namespace inbox
