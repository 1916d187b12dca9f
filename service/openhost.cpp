// Picks the host a session runs on from the settings (see openhost.h): the board's telnet socket
// for a door of comm type 2, else the controlling terminal; refuses a plain-ASCII caller. Nothing
// here reads, writes or negotiates on a line itself.
#include "openhost.h"

#include <cstdio>
#include <cstdlib>

#include "identity.h"
#include "options.h"
#include "sessionlog.h"

namespace service {

namespace {

// The controlling terminal, or one line on standard error and the no-terminal status.
std::unique_ptr<terminal::Host> terminalOrExit(bool stdinAnswers) {
    std::unique_ptr<terminal::Host> host = terminal::openTerminal(stdinAnswers);
    if (host) return host;
    std::fprintf(stderr, "%s: no terminal to run on (needs a controlling terminal)\n",
                 kProgramName);
    exitSession(kExitNoTerminal);
}

}  // namespace

std::unique_ptr<terminal::Host> openSessionHost() {
    const Settings& s = settings();
    if (s.door32.empty()) return terminalOrExit(true);
    const bool telnet = s.door.comm == Door::Comm::Telnet;
    if (!s.door.ansi) {
        sessionEnd(Ending::Exit, kExitNoTerminal);
        terminal::refuseCaller(telnet ? s.door.handle : -1, kNeedsAnsiLine, kExitNoTerminal);
    }
    if (telnet) return terminal::openTelnet(s.door.handle);
    return terminalOrExit(false);  // comm type 0: the terminal as without a door
}

}  // namespace service
