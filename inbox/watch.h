// The watcher: waits for new applications in the spool (inotify on the folder, no polling) and
// runs a program once for each, one at a time, in arrival order, with the file's path as its only
// argument; started again, it first runs it for what arrived meanwhile. No shell ever sees a
// name, and nothing of an application reaches a command line.
#pragma once

#include <optional>
#include <string>

#include "spool.h"

namespace inbox {

// The watcher's mark in the spool: the name of the last application it ran PROGRAM for, so that
// a watcher started again runs it for every new one named after it. Hidden, in the spool's group
// and mode (0660); beside the name index (index.h), the only files the inbox writes.
constexpr const char* kMarkName = ".ulvo_inbox.watch";

// The mark as the spool holds it: the name, or nothing when there is none (or no name of ours).
std::optional<std::string> readMark(const Spool& spool);

// The program to run, found as execvp finds it (a name without '/' on PATH): its path, or "" when
// there is no executable file of that name.
std::string findProgram(const std::string& program);

// Watches until SIGTERM, SIGINT or SIGHUP; returns the exit status: 0 after such a signal (the
// program running then is waited for, and what was still queued is named on standard error), 66
// when the spool folder goes away, 74 when the folder cannot be watched. Before each run it waits
// (a few seconds at most) for the session's line in the log, so that the program finds how the
// application came. A program that exits 75 (a temporary failure, as sendmail's) is run again
// after a pause that grows, a few times; other failures are said on standard error, one line
// each, and the next application goes on.
int watch(const Spool& spool, const std::string& program);

}  // namespace inbox
