// Picks the host a session runs on from the settings (see door.h): the board's telnet socket for
// a door of comm type 2, else the controlling terminal; refuses a plain-ASCII caller. Nothing
// here reads, writes or negotiates on a line itself.
#include "door.h"

#include "options.h"
#include "session.h"

namespace console {

std::unique_ptr<Host> openSessionHost() {
    const Settings& s = settings();
    if (s.door32.empty()) return openTerminal();
    const bool telnet = s.door.comm == Door::Comm::Telnet;
    if (!s.door.ansi) {
        sessionEnd(Ending::Exit, kNeedsAnsiStatus);
        refuseCaller(telnet ? s.door.handle : -1, kNeedsAnsiLine, kNeedsAnsiStatus);
    }
    if (telnet) return openTelnet(s.door.handle);
    return openTerminal(false);  // comm type 0: the terminal as without a door
}

}  // namespace console
