// The program's main is not the process's. The service's start (start.cpp) defines main: it reads
// the command line and the environment, refuses a bad one before the terminal is touched, hands
// the console its set-up, then calls the program's own main, which this header renames as SDL's
// SDL_main.h renames an SDL program's. Include it last, after the C library's headers.
#pragma once

#include <stdlib.h>

#include <cstdlib>

#include "beyond.h"  // service::exitSession

// The program's main, run by the start once the console is set up; its return is the exit status.
int ulvo_main();

#define main ulvo_main                             // the start's main calls it
#define exit(status) service::exitSession(status)  // the program's exit(N) ends the session
