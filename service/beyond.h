// The calls the program makes that go beyond the PC: none of them is the PC's own. They tell the
// session which role was chosen and how it ends, ask whether the application went into the
// group's spool, write the application file as one delivered whole (a temporary, synced, then
// named), and name the folder it goes to.
#pragma once

#include "textfile.h"

namespace service {

// The role the applicant chose ("artist", "coder", "distro", "courier"), for the spool and its
// log.
void sessionrole(const char* role);

// Whether this session's application was taken into the spool.
bool spooled();

// Starts the file that will become name: a new, empty temporary beside it, written in text mode
// like a stream opened with "w". Returns nullptr with errno set when it cannot be made. One file
// is delivered at a time.
pc::TextFile* tfcreate(const char* name);

// Finishes the file tfcreate started: flushes and syncs it, closes it and renames it to its name
// (replacing a file of that name, never writing into it). 0 on success; on any failure -1 with
// errno telling the first cause, the temporary removed. The stream is gone either way.
int tfdeliver(pc::TextFile* f);

// Ends the process as exit(status) does, the session's line written to the spool's log first
// (the status says how it ended: stored, quit, no screen file, gave up). The program's exit(N)
// is this call (start.h), and so is the start's own, so that no ending goes unlogged.
[[noreturn]] void exitSession(int status);

// The folder the application file goes to (the spool, or the current folder), as a message
// shows it.
const char* tffolder();

}  // namespace service
