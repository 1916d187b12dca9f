// The refusal of a caller the program cannot serve: one line on the caller's own line (a door's
// telnet socket, else the controlling terminal, else standard error), then the exit. It sets up
// nothing (no host, no raw mode, no signals) and waits only a bounded time for a line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host.h"
#include "line.h"
#include "telnet.h"

namespace terminal {

namespace {

// How long a refusal may wait for a line that takes nothing.
constexpr int kRefusalMs = 2000;

// Writes all of bytes to fd within kRefusalMs, or gives up. (Before the line core is set up:
// SIGPIPE is not ignored yet, so a socket is written with MSG_NOSIGNAL.)
void sendBounded(int fd, std::string_view bytes, bool socket) {
    WriteWait w;
    w.untilMs = monotonicMs() + kRefusalMs;
    w.socket = socket;
    writeAll(fd, bytes, w);
}

}  // namespace

void refuseCaller(int telnetFd, std::string_view line, int status) {
    const std::string text = "\r\n" + std::string(line) + "\r\n";  // a row of its own
    if (telnetFd >= 0) {
        sendBounded(telnetFd, telnet::escape(text, false), true);
    } else if (const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC); tty >= 0) {
        sendBounded(tty, text, false);
        close(tty);
    } else {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
    std::exit(status);
}

}  // namespace terminal
