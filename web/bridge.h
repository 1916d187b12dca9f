// The web bridge's one event loop: the listening socket, every visitor's HTTP connection and
// WebSocket, every visitor's program on its pty, the signals. Runs until Ctrl-C, SIGTERM or SIGHUP,
// then hangs every session up and returns once every program is reaped.
#pragma once

#include <string>
#include <vector>

#include "page.h"
#include "settings.h"

namespace web {

struct Served {
    Settings settings;                     // checked: the spool, the program, the screen file
    std::vector<std::string> origins;      // the page origins allowed, normalised
    std::string runFolder;                 // the programs' working folder
    std::vector<std::string> programArgv;  // the program and its options, as run there
};

// Listens and serves until a stop signal; 0 then. On a failure to listen: 1 and the error line.
int serve(const Served& served, const Page& page, std::string* error);

}  // namespace web
