// The web bridge's settings and the parser of its command line: pure (it reads only what it is
// given, never the file system) and never prints or exits. The values it passes on to the program
// (--idle, --time-limit, --output) are checked by the program's own option parser, by one rule.
#pragma once

#include <string>
#include <vector>

namespace web {

constexpr char kBridgeName[] = "ulvo_web";
constexpr int kMaxSessions = 1000;  // --sessions: more is a mistake, not a limit

struct Settings {
    std::string spool;                 // where the programs store applications
    int port = 0;                      // the one port: the page and every visitor's WebSocket
    std::string bind = "127.0.0.1";    // the address listened on
    std::vector<std::string> origins;  // --origin, normalised; none: the address's own
    bool behindProxy = false;          // the visitor is the last entry of X-Forwarded-For ...
    std::vector<std::string> proxies;  // ... when the peer is loopback or one of these
    int sessions = 8;                  // sessions at once
    std::string idle = "10";           // the program's --idle and --time-limit, as given (TIME)
    std::string timeLimit;             // (empty: none)
    std::string app;                   // the program (empty: ulvo_app beside the bridge)
    std::string screenFile;            // its screen file (empty: found beside the program)
    std::string output = "truecolor";  // how the program draws for the page
    long pingSeconds = 30;             // a page heard nothing from this long is pinged, and one
                                       // that does not answer within as long again is gone
};

struct Parsed {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    Settings settings;
    std::string text;  // Help, Version: what to print; Error: the one line, with the name
};

// Reads argv[1..argc-1]: ulvo_web [OPTION]... SPOOL PORT.
Parsed parseCommandLine(int argc, const char* const* argv);

std::string usage();

}  // namespace web
