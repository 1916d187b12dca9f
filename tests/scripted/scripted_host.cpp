// Runs the real program on a scripted console: linked into a copy of the program, it installs a
// host that types the keys of $ULVO_KEYS at once, on a virtual clock, and at the end writes what
// the program left: $ULVO_DUMP.out (every byte standard output gave the ANSI driver), .vga (the
// 80x50 cells, character then attribute) and .state (cursor, shape, colours, bells, status).
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "conio.h"

namespace {

std::string g_out;
std::string g_dump;

void dump(int status) {
    if (g_dump.empty()) return;
    rlimit lim{};  // a test's file size limit was for the program, not for this
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    console::Console& c = console::current();
    std::ofstream(g_dump + ".out", std::ios::binary) << g_out;
    std::string vga;
    for (const pc::Cell& cell : c.screen.cells()) {
        vga += static_cast<char>(cell.ch);
        vga += static_cast<char>(cell.attr);
    }
    std::ofstream(g_dump + ".vga", std::ios::binary) << vga;
    std::ofstream(g_dump + ".state")
        << "col " << c.screen.col() + 1 << "\nrow " << c.screen.row() + 1 << "\nshape "
        << static_cast<int>(c.screen.shape) << "\ntext " << static_cast<int>(c.screen.textAttr)
        << "\nansi " << static_cast<int>(c.screen.ansiAttr) << "\nbells " << c.screen.bells()
        << "\nstatus " << status << "\nms " << c.host->nowMs() << "\n";
    g_dump.clear();
}

// Ends the program as the real terminal would, after writing down what it left.
struct DumpingHost : terminal::ScriptedHost {
    [[noreturn]] void interrupt() override {
        if (ending) ending(SIGINT);
        dump(130);
        std::_Exit(130);
    }
    [[noreturn]] void hangup() override {  // the script ran out while the program waited
        if (ending) ending(SIGHUP);
        dump(129);
        std::_Exit(129);
    }
};

struct Install {
    Install() {
        auto host = std::make_unique<DumpingHost>();
        if (const char* keys = std::getenv("ULVO_KEYS")) {
            std::ifstream in(keys, std::ios::binary);
            std::stringstream all;
            all << in.rdbuf();
            host->type(all.str());
        }
        if (const char* d = std::getenv("ULVO_DUMP")) g_dump = d;
        console::useHost(std::move(host));
        console::current().tap = &g_out;
        std::atexit([] { dump(-1); });  // runs after the console's own farewell
    }
} g_install;

}  // namespace
