// The program's host for the CPU benchmark: linked into a copy of the program, it writes what the
// renderer sends straight to standard output (a pty) with the PC's pace off, and types the keys
// of $ULVO_KEYS at once on a virtual clock; $ULVO_PLAYED receives the bytes standard output played.
// Benchmark code only: never linked into the program that users run.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "conio.h"

namespace {

std::string g_played;
std::string g_playedPath;

struct UnpacedPtyHost : console::ScriptedHost {
    void write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) std::_Exit(129);  // the pty went away
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    [[noreturn]] void interrupt() override { std::_Exit(130); }
    [[noreturn]] void hangup() override { std::_Exit(129); }  // the keys ran out at a wait
};

struct Install {
    Install() {
        auto host = std::make_unique<UnpacedPtyHost>();
        if (const char* keys = std::getenv("ULVO_KEYS")) {
            std::ifstream in(keys, std::ios::binary);
            std::stringstream all;
            all << in.rdbuf();
            host->type(all.str());
        }
        console::useHost(std::move(host));
        if (const char* p = std::getenv("ULVO_PLAYED")) {
            g_playedPath = p;
            console::the().tap = &g_played;
            std::atexit([] { std::ofstream(g_playedPath, std::ios::binary) << g_played; });
        }
    }
} g_install;

}  // namespace
