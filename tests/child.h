// Starting a process, for the tests and the benchmarks alike: one fork and exec with what a child
// may be given (its folder, environment, standard streams, a terminal of its own, a session or a
// process group, its user, umask, file size limit and processors). Everything is made ready before
// the fork, so that the child makes only async-signal-safe calls. Test and benchmark code only.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace child {

// Where one of the child's standard streams goes.
struct Stream {
    enum class Kind { Inherit, Null, Fd, File, Append, Terminal, AsOutput };
    Kind kind = Kind::Inherit;
    int fd = -1;       // Fd: a descriptor of ours above 2
    std::string path;  // File (made or emptied) or Append (made or added to), mode 0600

    static Stream null() { return {Kind::Null, -1, {}}; }
    static Stream descriptor(int fd) { return {Kind::Fd, fd, {}}; }
    static Stream file(std::string path) { return {Kind::File, -1, std::move(path)}; }
    static Stream append(std::string path) { return {Kind::Append, -1, std::move(path)}; }
    static Stream terminal() { return {Kind::Terminal, -1, {}}; }  // the child's terminal (below)
    static Stream asOutput() { return {Kind::AsOutput, -1, {}}; }  // for standard error
};

// The user a child runs as (a test run as root runs its cases as another).
struct User {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // its supplementary groups (none: it has none)
};

struct Options {
    // The program's arguments, argv[0] its name. Without arguments the child runs beforeExec and
    // ends there.
    std::vector<std::string> argv;
    // The program: a path, or a name looked up in PATH as a shell does (empty: argv[0]).
    std::string program;
    std::string cwd;  // empty: this process's folder
    // The environment: this process's (or `environment` when given), less the variables named in
    // `unset`, with `set` (NAME=VALUE) on top.
    std::optional<std::vector<std::string>> environment;
    std::vector<std::string> unset;
    std::vector<std::string> set;
    Stream in, out, err;
    // A terminal (a pty's other side, by its path): the child gets a session of its own with it as
    // its controlling terminal, and it as standard input and output unless they are given.
    std::string terminal;
    bool rawTerminal = false;  // ... set raw first (no echo, no output processing)
    bool newSession = false;   // a session of its own, without a terminal
    bool newGroup = false;     // a process group of its own, in this session
    std::optional<User> user;
    int umask = -1;                    // -1: as ours
    rlim_t fileSize = RLIM_INFINITY;   // bytes a file may grow to (SIGXFSZ then ignored)
    const cpu_set_t* cpus = nullptr;   // the processors it may run on (nullptr: as ours)
    std::function<void()> beforeExec;  // last thing in the child: async-signal-safe calls only
};

constexpr int kCannotSetUp = 126;  // the child's status when its set-up failed
constexpr int kCannotRun = 127;    // ... when the program could not be run

namespace detail {

inline std::string inPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    return name;
}

inline std::vector<std::string> environmentOf(const Options& o) {
    std::vector<std::string> env;
    if (o.environment) {
        env = *o.environment;
    } else {
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
    }
    auto drop = [&env](std::string_view name) {
        std::erase_if(env, [&](const std::string& e) {
            return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
                   e[name.size()] == '=';
        });
    };
    for (const std::string& name : o.unset)
        drop(name);
    for (const std::string& var : o.set) {
        drop(std::string_view(var).substr(0, var.find('=')));
        env.push_back(var);
    }
    return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (std::string& s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// In the child: the descriptor a stream comes from (the terminal's and output's given), or -1.
inline int source(const Stream& s, int terminal, int output) {
    switch (s.kind) {
        case Stream::Kind::Inherit:
            return -1;
        case Stream::Kind::Null:
            return open("/dev/null", O_RDWR | O_CLOEXEC);
        case Stream::Kind::Fd:
            return s.fd;
        case Stream::Kind::File:
            return open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        case Stream::Kind::Append:
            return open(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        case Stream::Kind::Terminal:
            return terminal;
        case Stream::Kind::AsOutput:
            return output;
    }
    return -1;
}

[[noreturn]] inline void child(const Options& o, const char* program, char* const* argv,
                               char* const* envp) {
    // As a shell starts a command: no signal blocked, every signal's action the default.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    if (o.cpus && sched_setaffinity(0, sizeof *o.cpus, o.cpus) != 0) _exit(kCannotSetUp);
    if (!o.terminal.empty() || o.newSession) setsid();
    if (o.newGroup) setpgid(0, 0);
    int tty = -1;
    if (!o.terminal.empty()) {
        tty = open(o.terminal.c_str(), O_RDWR | O_CLOEXEC);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(kCannotSetUp);
        termios t{};
        if (o.rawTerminal && tcgetattr(tty, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(tty, TCSANOW, &t);
        }
    }
    const Stream asTerminal = Stream::terminal();
    const Stream& in = o.in.kind == Stream::Kind::Inherit && tty >= 0 ? asTerminal : o.in;
    const Stream& out = o.out.kind == Stream::Kind::Inherit && tty >= 0 ? asTerminal : o.out;
    const int from[3] = {source(in, tty, -1), source(out, tty, -1), -1};
    const int errFrom = source(o.err, tty, from[1] >= 0 ? from[1] : 1);
    const int sources[3] = {from[0], from[1], errFrom};
    for (int fd = 0; fd < 3; ++fd) {
        if (sources[fd] < 0 && (fd == 0 ? in : fd == 1 ? out : o.err).kind != Stream::Kind::Inherit)
            _exit(kCannotSetUp);
        if (sources[fd] == fd)
            fcntl(fd, F_SETFD, 0);  // kept across the exec
        else if (sources[fd] >= 0 && dup2(sources[fd], fd) < 0)
            _exit(kCannotSetUp);
    }
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(kCannotSetUp);
    if (o.fileSize != RLIM_INFINITY) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{o.fileSize, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(kCannotSetUp);
    }
    if (o.umask >= 0) ::umask(static_cast<mode_t>(o.umask));
    if (o.user &&
        (setgroups(o.user->groups.size(), o.user->groups.data()) != 0 || setgid(o.user->gid) != 0 ||
         setuid(o.user->uid) != 0 || (o.user->uid != 0 && geteuid() == 0)))
        _exit(kCannotSetUp);
    if (o.beforeExec) o.beforeExec();
    if (!program) _exit(0);
    execve(program, argv, envp);
    _exit(kCannotRun);
}

}  // namespace detail

// Starts the child: its pid, or -1 (errno set) when no process could be made.
inline pid_t start(const Options& o) {
    std::vector<std::string> args = o.argv;
    const std::string program =
        args.empty() ? std::string() : detail::inPath(o.program.empty() ? args[0] : o.program);
    std::vector<std::string> env = detail::environmentOf(o);
    const std::vector<char*> argv = detail::pointers(args);
    const std::vector<char*> envp = detail::pointers(env);
    const pid_t pid = fork();
    if (pid == 0)
        detail::child(o, args.empty() ? nullptr : program.c_str(), argv.data(), envp.data());
    return pid;
}

// Waits for a child to end: its wait status (-1 when there is no such child).
inline int wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

// Runs a child to its end: its wait status, or -1 when it could not be started.
inline int run(const Options& o) {
    const pid_t pid = start(o);
    return pid < 0 ? -1 : wait(pid);
}

// A wait status as a shell gives it: the exit status, or 128 and the signal.
inline int shellStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace child
