// The program on a new pty: posix_openpt, the size set on it (TIOCSWINSZ), then posix_spawn with
// a session of its own (the pty, opened there, becomes its controlling terminal), the signals'
// default actions and an empty mask, every descriptor but the pty's closed. The bridge's own
// state is never touched by the child (posix_spawn shares no writes with us).
#include "launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace web {

namespace {

std::string failed(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

Started startOnPty(const Launch& l) {
    Started s;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0) {
        s.error = failed("no pty", errno);
        return s;
    }
    char slave[64];
    winsize size{};
    size.ws_col = static_cast<unsigned short>(l.cols);
    size.ws_row = static_cast<unsigned short>(l.rows);
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof slave) ||
        ioctl(master, TIOCSWINSZ, &size) != 0) {
        s.error = failed("the pty cannot be set up", errno);
        close(master);
        return s;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // In the child, in this order: a new session, then the pty opened as its standard input
    // (its controlling terminal, being the first a session leader opens), output and error.
    posix_spawn_file_actions_addchdir_np(&actions, l.folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, slave, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv, env;
    for (const std::string& a : l.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : l.env)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const int err = posix_spawn(&s.pid, argv[0], &actions, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        s.pid = -1;
        s.error = failed("the program cannot be started", err);
        close(master);
        return s;
    }
    s.master = master;
    return s;
}

}  // namespace web
