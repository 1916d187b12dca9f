// The start of the programs built from ulvo_app.cpp: main reads the command line and the
// environment into the settings, refuses a bad one before anything touches the terminal, hands
// the console what it needs, and calls the program's own main, compiled as ulvo_main. Every exit
// of the program passes through here (the link wraps exit), so each is the session's end in the
// log. Nothing here draws or reads keys.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "conio.h"
#include "identity.h"
#include "openhost.h"
#include "options.h"
#include "sessionlog.h"
#include "textfile.h"

// The program's own main (ulvo_app.cpp, built with main=ulvo_main).
int ulvo_main();

// exit() as the C library has it, and as the program's calls reach it (-Wl,--wrap=exit): the
// session's end is logged first, whoever ends the program with which status.
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
    console::sessionEnd(console::Ending::Exit, status);
    __real_exit(status);
}

namespace {

// What the console is handed: the output profile, a BBS client's keys, the limits, the host of
// the settings, and the log told how a session ended.
console::Setup setupOf(const console::Settings& s) {
    console::Setup c;
    c.profile = s.output;
    c.cp437Keys = s.output == console::Profile::Cp437;  // a BBS client types what it draws
    c.idleMinutes = s.idleMinutes;
    c.timeLimitMinutes = s.timeLimitMinutes;
    c.limitStatus = console::kExitSessionLimit;
    c.ctrlZEndsInput = s.spool.empty();  // an online caller's Ctrl-Z is an undo, not end of input
    c.openHost = console::openSessionHost;
    c.ended = [](console::SessionEnd how, int detail) { console::sessionEnd(how, detail); };
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const console::Parsed p =
        console::parseOptions(argc, argv, [](const char* name) { return std::getenv(name); });
    switch (p.action) {
        case console::Parsed::Action::Run:
            break;
        case console::Parsed::Action::Help:
        case console::Parsed::Action::Version:
            std::fputs(p.text.c_str(), stdout);
            std::fflush(stdout);
            return 0;
        case console::Parsed::Action::Error:
            std::fprintf(stderr, "%s\n", p.text.c_str());
            return console::kExitUsage;
    }
    console::Settings s = p.settings;
    if (const std::string err = console::checkSettings(s); !err.empty()) {
        std::fprintf(stderr, "%s: %s\n", console::kProgramName, err.c_str());
        return console::kExitUsage;
    }
    console::settings() = s;
    // The program opens its screen file by the PC's name; an installed one is elsewhere.
    if (!s.screenFile.empty()) console::TextFile::place(console::kScreenFileName, s.screenFile);
    console::configure(setupOf(s));
    exit(ulvo_main());
}
