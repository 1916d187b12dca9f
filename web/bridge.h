// The web bridge's one event loop: the listening socket, every visitor's HTTP connection and
// WebSocket, every visitor's program on its pty, the signals. Runs until Ctrl-C, SIGTERM or SIGHUP,
// then hangs every session up and returns once every program is reaped.
#pragma once

#include <functional>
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

// Listens, tells `listening`, and serves until a stop signal; 0 then. On a failure to listen: 1
// and the error line. Ctrl-C, SIGTERM and SIGHUP may be blocked when it is called: it takes them
// from there on.
int serve(const Served& served, const Page& page, const std::function<void()>& listening,
          std::string* error);

}  // namespace web
