// The start-up hook of the programs (never of the console library the tests link): reads the
// command line and the environment once, before the program's own main runs, into the settings.
// On --help or --version it prints and exits 0; on a bad option it prints one line and exits 64,
// all before anything touches the terminal.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "options.h"
#include "session.h"
#include "textfile.h"

namespace {

void readOptions(int argc, char** argv, char** /*envp*/) {
    const console::Parsed p =
        console::parseOptions(argc, argv, [](const char* name) { return std::getenv(name); });
    switch (p.action) {
        case console::Parsed::Action::Run: {
            console::Settings s = p.settings;
            if (const std::string err = console::checkSettings(s); !err.empty()) {
                std::fprintf(stderr, "ulvo_app: %s\n", err.c_str());
                std::exit(console::kUsageStatus);
            }
            console::settings() = s;
            // The program opens its screen file by the PC's name; an installed one is elsewhere.
            if (!s.screenFile.empty()) console::TextFile::place("ulvo_app.ovr", s.screenFile);
            // Every way the program exits from here on is the session's end in the spool's log,
            // even one before the console is made (no terminal to run on).
            on_exit([](int status, void*) { console::sessionEnd(console::Ending::Exit, status); },
                    nullptr);
            return;
        }
        case console::Parsed::Action::Help:
        case console::Parsed::Action::Version:
            std::fputs(p.text.c_str(), stdout);
            std::fflush(stdout);
            std::exit(0);
        case console::Parsed::Action::Error:
            std::fprintf(stderr, "%s\n", p.text.c_str());
            std::exit(console::kUsageStatus);
    }
}

// glibc calls the functions of .init_array with argc, argv and envp before main.
__attribute__((section(".init_array"), used)) void (*g_readOptions)(int, char**,
                                                                    char**) = readOptions;

}  // namespace
