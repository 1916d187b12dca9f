// Every file the screen-file maker's tools read: a regular file of bounded size, opened so that a
// FIFO or a device can neither block nor feed it without end. It only reads; it never creates,
// changes or removes a file.
#pragma once

#include <string>

namespace ovr {

// The largest file the tools read. No screen file is played past about 257,000 bytes (the last
// showing starts at 221970 and makes 348 reads of at most 100 stored bytes), no slot takes more
// than 115,750, and an art piece of a megabyte takes over half a minute at the PC's pace.
constexpr long kInputLimit = 1L << 20;  // 1 MiB

// Opens `path` for reading without blocking and returns its descriptor (the caller closes it).
// Throws Error ("PATH: why") unless it is a regular file of at most kInputLimit bytes.
int openInput(const std::string& path);

// The whole of such a file. Throws Error as openInput does, and when reading fails or the file
// has grown past the limit since it was opened.
std::string readInput(const std::string& path);

}  // namespace ovr
