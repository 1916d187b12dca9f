// Delivering a finished file: it is written under a temporary name of our own in the folder it
// goes to (created exclusively, never through a link), flushed to disk, and only then given its
// name. It never opens, truncates or removes a file it did not create.
#pragma once

#include "textfile.h"

namespace console {

// Starts the file that will become name: a new, empty temporary beside it, written in text mode
// like a stream opened with "w". Returns nullptr with errno set when it cannot be made. One file
// is delivered at a time.
TextFile* tfcreate(const char* name);

// Finishes the file tfcreate started: flushes and syncs it, closes it and renames it to its name
// (replacing a file of that name, never writing into it). 0 on success; on any failure -1 with
// errno telling the first cause, the temporary removed. The stream is gone either way.
int tfdeliver(TextFile* f);

}  // namespace console
