// A visitor's program on a new pty the bridge holds: the pty made and sized, the program started
// in a session of its own with the pty as its controlling terminal, in a clean environment, in the
// bridge's run folder. Starts nothing else, and hands the program no descriptor but the pty's.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace web {

struct Launch {
    std::string folder;             // the run folder: the program's working folder
    std::vector<std::string> argv;  // argv[0] relative to the folder (./ulvo_app)
    std::vector<std::string> env;   // NAME=VALUE, the whole environment
    int cols = 80;
    int rows = 50;
};

struct Started {
    pid_t pid = -1;
    int master = -1;    // the pty's master, non-blocking, closed on exec
    std::string error;  // why not, when pid < 0
};

Started startOnPty(const Launch& l);

}  // namespace web
