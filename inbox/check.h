// The spool's health, as the group's staff need it: every way the spool can keep an application
// from being stored, logged, read or found, as one line each. It looks and reports; it changes
// nothing.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "spool.h"

namespace inbox {

// What the spool's folders and files must be (the group's set-up).
constexpr mode_t kFolderMode = 02770;      // setgid and group-writable: the spool's group
constexpr mode_t kLogMode = 0660;          // every account of the group appends to it
constexpr mode_t kApplicationMode = 0640;  // the group reads it, only its writer may change it
constexpr time_t kStaleSeconds = 60 * 60;  // a writer's temporary, or a log line, so late: lost

// Each finding a line (no newline), in the order: folders, log, applications, temporaries, the
// log against the files. Text from the spool (names) is as the folder has it: show it through
// glyphs(). now: the time to measure ages against.
std::vector<std::string> check(const Spool& spool, time_t now);

}  // namespace inbox
