// Key-to-echo time on a pseudo-terminal: a key written into the master, timed until its echo
// comes back from a console program doing getch/putch. Run by hand; never part of the tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "conio.h"

namespace {

constexpr int kKeys = 2000;       // keys timed
constexpr int kTimeoutMs = 2000;  // an echo slower than this is a failure
constexpr char kQuit = 'q';

// The program under test: each key echoed as it comes, as a form's field would.
[[noreturn]] void echoLoop() {
    textmode(64);
    cprintf("READY");
    gotoxy(1, 2);
    for (;;) {
        int k = getch();
        if (k == kQuit) std::exit(0);
        putch(k);
    }
}

// Reads from fd until want has been seen in what came; false on timeout.
bool readUntil(int fd, char want, std::string& seen) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    for (;;) {
        if (poll(&p, 1, kTimeoutMs) <= 0) return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen.assign(buf, static_cast<size_t>(n));
        if (seen.find(want) != std::string::npos) return true;
    }
}

}  // namespace

int main() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
    const std::string slave = ptsname(master);
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 50;
    ioctl(master, TIOCSWINSZ, &ws);
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        setsid();
        int s = open(slave.c_str(), O_RDWR);
        ioctl(s, TIOCSCTTY, 0);
        dup2(s, 0);
        dup2(s, 1);
        echoLoop();
    }
    std::string seen;
    if (!readUntil(master, 'Y', seen)) return 1;  // the end of READY
    usleep(100000);
    char drain[65536];
    while (poll(new pollfd{master, POLLIN, 0}, 1, 50) > 0 &&
           read(master, drain, sizeof drain) > 0) {
    }

    std::vector<double> us;
    us.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) {
        const char key = static_cast<char>('a' + i % 16);  // never the quit key
        const auto t0 = std::chrono::steady_clock::now();
        if (write(master, &key, 1) != 1) return 1;
        if (!readUntil(master, key, seen)) {
            std::fprintf(stderr, "no echo for key %d\n", i);
            kill(pid, SIGKILL);
            return 1;
        }
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    const char quit = kQuit;
    if (write(master, &quit, 1) != 1) return 1;
    int status = 0;
    waitpid(pid, &status, 0);

    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
    };
    std::printf("keys      %d\n", kKeys);
    std::printf("median    %.1f us (target < 1000 us)\n", at(0.5));
    std::printf("p90       %.1f us\n", at(0.9));
    std::printf("p99       %.1f us\n", at(0.99));
    std::printf("max       %.1f us\n", us.back());
    return 0;
}
