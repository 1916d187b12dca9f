// The host a session runs on, picked from the settings: a door's telnet socket (DOOR32.SYS comm
// type 2) or the controlling terminal, and the caller a door cannot serve. It reads the settings
// only; opening, reading and writing are the hosts' own.
#pragma once

#include <memory>

#include "host.h"

namespace service {

// What a door's plain-ASCII caller is told before the door ends.
constexpr char kNeedsAnsiLine[] =
    "This door needs an ANSI terminal: set your terminal to ANSI and call again.";

// The host of the settings. A door's caller without ANSI is told so on their own line (the
// socket, or the terminal for comm type 0), the session is logged, and the program exits with
// kExitNoTerminal. In a door, standard input never gives the answers.
std::unique_ptr<terminal::Host> openSessionHost();

}  // namespace service
