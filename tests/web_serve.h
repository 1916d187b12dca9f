// web/serve as the tests run it: on a free port of 127.0.0.1 (another tried should something take
// it first), stopped as Ctrl-C stops it, and whatever of it is left found, failed and killed. It
// starts nothing but the command it is given, which runs web/serve.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "loopback.h"

namespace webserve {

namespace fs = std::filesystem;

constexpr int kReadyMs = 15000;  // web/serve answering on its port
constexpr int kStopMs = 15000;   // web/serve's own stop, its sessions' ends included
constexpr int kPortTries = 5;    // free ports tried, should another take ours first

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class Pred>
bool within(int ms, Pred pred) {
    using Clock = std::chrono::steady_clock;
    for (const auto until = Clock::now() + std::chrono::milliseconds(ms); !pred();) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The processes below pid (its children, theirs, ...), as /proc shows them now.
inline std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = slurp(e.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        all.push_back({std::stoi(name), parent});
    }
    std::vector<pid_t> found = {root};
    for (size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, parent] : all)
            if (parent == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

// argv runs web/serve with its options, and the spool and the port are added to it (a command
// before web/serve, as setpriv, must exec it, so that its pid is web/serve's); standard output
// and error go to log, TMPDIR is /tmp (its run folder where any account may make one).
class Serve {
  public:
    Serve(std::vector<std::string> argv, const fs::path& spool, fs::path log)
        : argv_(std::move(argv)), spool_(spool), log_(std::move(log)) {
        for (int attempt = 0; attempt < kPortTries && !ready_; ++attempt) {
            port_ = loopback::freePort();
            if (port_ <= 0) continue;
            start();
            ready_ = within(kReadyMs,
                            [&] {
                                if (waitpid(pid_, &status_, WNOHANG) == pid_)
                                    return true;  // ended: tried again
                                const int s = loopback::connectTo(port_);
                                if (s >= 0) close(s);
                                return s >= 0;
                            }) &&
                     waitpid(pid_, &status_, WNOHANG) == 0;
            if (!ready_) stop();
        }
    }
    ~Serve() { stop(); }
    Serve(const Serve&) = delete;
    Serve& operator=(const Serve&) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string log() const { return slurp(log_); }

    // Stopped as Ctrl-C stops it; a failure when it does not stop or leaves a process behind.
    void stop() {
        if (pid_ <= 0) return;
        const std::vector<pid_t> below = descendants(pid_);
        kill(pid_, SIGINT);
        const bool ended = within(kStopMs, [&] { return waitpid(pid_, &status_, WNOHANG) != 0; });
        if (!ended) {
            ADD_FAILURE() << "web/serve did not stop:\n" << log();
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
        for (pid_t p : below)
            if (kill(p, 0) == 0) {
                ADD_FAILURE() << "web/serve left process " << p << " running";
                kill(p, SIGKILL);
            }
        pid_ = -1;
    }

  private:
    void start() {
        std::vector<std::string> args = argv_;
        args.push_back(spool_.string());
        args.push_back(std::to_string(port_));
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDONLY);
            const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(null, 0);
            dup2(log, 1);
            dup2(log, 2);
            setenv("TMPDIR", "/tmp", 1);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    std::vector<std::string> argv_;
    fs::path spool_, log_;
    int port_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ready_ = false;
};

}  // namespace webserve
