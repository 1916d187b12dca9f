// The web bridge side by side with Debian's shellinabox (and with --lighttpd, lighttpd's
// mod_wstunnel with a backend that forks for each connection) serving the same program, in one
// run: memory per visitor (Pss of everything but the program), a key's extra time over a local
// pty, CPU per whole session besides the program's own, and the bytes on the wire. Run by hand;
// never a test. Every server listens on free loopback ports (or a socket in a folder of ours) only,
// and every process it starts is ended.
//
// usage: bench_web [--visitors N] [--rounds N] [--sessions N] [--keys N] [--lighttpd]
//                  [--lighttpd-backend unixserver|tcpserver]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStartMs = 15000;   // a server answering on its port
constexpr int kMenuMs = 60000;    // the introduction at its pace, up to the menu
constexpr int kStepMs = 30000;    // one screen drawn, one answer taken
constexpr int kKeyWaitMs = 5000;  // a key's echo
constexpr int kKeyTimeoutMs = 5000;
constexpr int kSettleMs = 2000;  // after the visitors are all at the menu, before memory is read

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

int freePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("no free port");
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

int connectLoopback(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as browsers have it
    return s;
}

void writeAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) fail("a write to a connection failed");
        at += static_cast<size_t>(n);
    }
}

// ---- the processes of a server, from /proc -------------------------------------------------

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t parentOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));  // ") S PPID"
}

std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> all;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        all.emplace_back(pid, parentOf(pid));
    }
    std::vector<pid_t> found, frontier{root};
    while (!frontier.empty()) {
        std::vector<pid_t> next;
        for (const auto& [pid, ppid] : all)
            if (std::find(frontier.begin(), frontier.end(), ppid) != frontier.end())
                next.push_back(pid);
        found.insert(found.end(), next.begin(), next.end());
        frontier = next;
    }
    return found;
}

std::string exeOf(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

long pssKiB(pid_t pid) {
    const std::string s = readFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const size_t at = s.find("\nPss:");
    return at == std::string::npos ? 0 : std::atol(s.c_str() + at + 5);
}

// Whether the process waits for a key: in poll with no limit or a long one (--idle's), not in
// the short waits of its pace.
bool waitsForKey(pid_t pid) {
    const std::string s = readFile("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    unsigned long long a0 = 0, a1 = 0, a2 = 0;
    if (std::sscanf(s.c_str(), "%ld %llx %llx %llx", &nr, &a0, &a1, &a2) != 4) return false;
    if (nr != 7) return false;  // poll on x86-64
    const int timeout = static_cast<int32_t>(static_cast<uint32_t>(a2));
    return timeout < 0 || timeout >= 5000;
}

// ---- a server under a runner that reaps all it leaves, to learn what it cost in all -------------

// The name of a process's program, without its folder ("lighttpd", "script", "dash").
std::string exeName(pid_t pid) {
    return fs::path(exeOf(pid)).filename().string();
}

// The CPU time a live process has taken so far, all its threads', in microseconds (schedstat:
// nanoseconds on the CPU; a thread that has ended is no longer counted, and the long-lived
// processes this is read for keep theirs).
long long liveCpuMicros(pid_t pid) {
    long long ns = 0;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        ns += std::atoll(readFile(t.path().string() + "/schedstat").c_str());
    return ns / 1000;
}

// Whether something listens on the loopback TCP port, or on the Unix socket at the path, read
// from /proc/net (no connection is made: a backend would start a session for one).
bool listensOnPort(int port) {
    std::istringstream in(readFile("/proc/net/tcp"));
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && state == "0A")
            return true;
    }
    return false;
}
bool listensOnPath(const std::string& path) {
    std::istringstream in(readFile("/proc/net/unix"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string num, refs, protocol, flags, type, state, inode, at;
        f >> num >> refs >> protocol >> flags >> type >> state >> inode >> at;
        if (at == path && flags == "00010000") return true;  // __SO_ACCEPTCON: listening
    }
    return false;
}

// One process a server is made of: its argv and, where the next one connects to it, what must
// hold before that one starts (its socket listening).
struct Command {
    std::vector<std::string> argv;
    std::function<bool()> ready = {};
};

// Runs the commands, in order, as children of a runner process that is the subreaper of
// everything the server starts: at the end it has reaped them all, and its children's CPU time is
// the server's whole tree's, programs included.
class Server {
  public:
    Server(std::string name, std::vector<Command> commands, int port, std::string programExe)
        : name(std::move(name)), port(port), programExe_(std::move(programExe)) {
        int up[2];
        if (pipe2(up, O_CLOEXEC) != 0) fail("pipe");
        runner_ = fork();
        if (runner_ == 0) {
            close(up[0]);
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            std::vector<pid_t> started;
            for (auto& c : commands) {
                const pid_t child = fork();
                if (child == 0) {
                    setpgid(0, 0);
                    const int devnull = open("/dev/null", O_RDWR);
                    dup2(devnull, 0);
                    dup2(devnull, 1);
                    dup2(devnull, 2);
                    std::vector<char*> args;
                    for (auto& a : c.argv)
                        args.push_back(a.data());
                    args.push_back(nullptr);
                    execvp(args[0], args.data());
                    _exit(127);
                }
                started.push_back(child);
                if (c.ready) {
                    const auto start = Clock::now();
                    while (!c.ready() && msSince(start) < kStartMs)
                        usleep(20000);
                    if (!c.ready()) {  // say so with no processes, and end what did start
                        for (pid_t p : started)
                            kill(p, SIGTERM);
                        started.clear();
                        break;
                    }
                }
            }
            const int n = static_cast<int>(started.size());
            (void)!write(up[1], &n, sizeof n);
            (void)!write(up[1], started.data(), sizeof(pid_t) * started.size());
            while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
            }
            rusage r{};
            getrusage(RUSAGE_CHILDREN, &r);
            const long long us = (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL +
                                 r.ru_utime.tv_usec + r.ru_stime.tv_usec;
            (void)!write(up[1], &us, sizeof us);
            _exit(0);
        }
        close(up[1]);
        fd_ = up[0];
        int n = 0;
        if (read(fd_, &n, sizeof n) != sizeof n || n <= 0) {
            stop();
            fail(this->name + " did not start (a backend not listening?)");
        }
        tops_.resize(static_cast<size_t>(n));
        const auto bytes = static_cast<ssize_t>(sizeof(pid_t) * tops_.size());
        if (read(fd_, tops_.data(), static_cast<size_t>(bytes)) != bytes) {
            stop();
            fail(this->name + " did not start");
        }
        const auto start = Clock::now();
        for (;;) {
            const int s = connectLoopback(port);
            if (s >= 0) {
                close(s);
                break;
            }
            if (msSince(start) > kStartMs) {
                stop();
                fail(this->name + " is not answering on its port");
            }
            usleep(50000);
        }
    }
    ~Server() { stop(); }

    // Everything the server runs now but the programs, and their Pss summed; the same by the
    // processes' names, with how many of each.
    long bridgePssKiB() const {
        long sum = 0;
        for (const auto& [exe, kib] : bridgePssByName())
            sum += kib.first;
        return sum;
    }
    std::map<std::string, std::pair<long, int>> bridgePssByName() const {
        std::map<std::string, std::pair<long, int>> by;
        if (fd_ < 0) return by;
        for (pid_t p : descendants(runner_)) {
            if (exeOf(p) == programExe_) continue;
            auto& e = by[exeName(p)];
            e.first += pssKiB(p);
            e.second++;
        }
        return by;
    }
    int bridgeProcesses() const {
        int n = 0;
        for (const auto& [exe, kib] : bridgePssByName())
            n += kib.second;
        return n;
    }
    std::vector<pid_t> programs() const {
        std::vector<pid_t> found;
        if (fd_ < 0) return found;
        for (pid_t p : descendants(runner_))
            if (exeOf(p) == programExe_) found.push_back(p);
        return found;
    }
    // The CPU time so far of each live process but the programs, summed by name, microseconds.
    std::map<std::string, long long> liveCpuByName() const {
        std::map<std::string, long long> by;
        if (fd_ < 0) return by;
        for (pid_t p : descendants(runner_))
            if (exeOf(p) != programExe_) by[exeName(p)] += liveCpuMicros(p);
        return by;
    }

    // Stops the server (SIGTERM to each of its commands, the last started first) and returns the
    // CPU time of all it ran, in microseconds.
    long long stop() {
        if (fd_ < 0) return cpuMicros_;
        for (auto p = tops_.rbegin(); p != tops_.rend(); ++p)
            kill(*p, SIGTERM);
        long long us = 0;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 15000) == 1 && read(fd_, &us, sizeof us) == sizeof us) {
            cpuMicros_ = us;
        } else {  // it did not stop: end all that is left of it, and the runner
            for (pid_t d : descendants(runner_))
                kill(d, SIGKILL);
            kill(runner_, SIGKILL);
        }
        waitpid(runner_, nullptr, 0);
        close(fd_);
        fd_ = -1;
        return cpuMicros_;
    }

    const std::string name;
    const int port;

  private:
    std::string programExe_;
    pid_t runner_ = -1;
    std::vector<pid_t> tops_;
    int fd_ = -1;
    long long cpuMicros_ = 0;
};

// ---- visitors: what a browser does, as little as it takes ---------------------------------------

// One visitor's connection(s): keys in, the program's bytes out, every byte on the wire counted.
class Visitor {
  public:
    virtual ~Visitor() = default;
    virtual void send(const std::string& keys) = 0;
    // Takes what has arrived, waiting at most ms; false once the session has ended.
    virtual bool pump(int ms) = 0;
    std::string received;  // the program's output, as the page would write it to the terminal
    long long wire = 0;    // bytes both ways on every connection, headers and framing included
};

// Every visitor open now: while one is waited for, the others' output is taken too, so that no
// program blocks on a full terminal (which would look like waiting for a key).
std::vector<Visitor*> open_;

struct Opened {
    explicit Opened(Visitor* v) : v(v) { open_.push_back(v); }
    ~Opened() { open_.erase(std::find(open_.begin(), open_.end(), v)); }
    Visitor* v;
};

// A WebSocket to web/serve's websocketd or to lighttpd: the handshake, then binary frames both
// ways (ours masked, as a browser's are).
class WebSocketVisitor : public Visitor {
  public:
    WebSocketVisitor(int port, const std::string& server) {
        fd_ = connectLoopback(port);
        if (fd_ < 0) fail("no connection to " + server);
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        const std::string request =
            "GET /session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\nOrigin: " +
            origin + "\r\n\r\n";
        writeAll(fd_, request);
        wire += static_cast<long long>(request.size());
        const auto start = Clock::now();
        while (buffer_.find("\r\n\r\n") == std::string::npos) {
            if (!readSome(1000) || msSince(start) > kStartMs) fail("no handshake from " + server);
        }
        if (buffer_.rfind("HTTP/1.1 101", 0) != 0) fail(server + " refused: " + buffer_);
        buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
        frames();
    }
    ~WebSocketVisitor() override {
        if (fd_ >= 0) close(fd_);
    }

    void send(const std::string& keys) override {
        std::string frame;
        frame += static_cast<char>(0x82);  // a final binary frame
        frame += static_cast<char>(0x80 | keys.size());
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(mask, 4);
        for (size_t i = 0; i < keys.size(); i++)
            frame += static_cast<char>(keys[i] ^ mask[i % 4]);
        writeAll(fd_, frame);
        wire += static_cast<long long>(frame.size());
    }

    bool pump(int ms) override {
        if (ended_) return false;
        if (readSome(ms)) frames();
        return !ended_;
    }

  private:
    bool readSome(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        char buf[65536];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        wire += n;
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }
    void frames() {
        for (;;) {
            if (buffer_.size() < 2) return;
            const unsigned char op = static_cast<unsigned char>(buffer_[0]) & 0x0f;
            size_t length = static_cast<unsigned char>(buffer_[1]) & 0x7f;
            size_t head = 2;
            if (length == 126) {
                if (buffer_.size() < 4) return;
                length = (static_cast<unsigned char>(buffer_[2]) << 8) |
                         static_cast<unsigned char>(buffer_[3]);
                head = 4;
            } else if (length == 127) {
                if (buffer_.size() < 10) return;
                length = 0;
                for (int i = 2; i < 10; i++)
                    length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
                head = 10;
            }
            if (buffer_.size() < head + length) return;
            if (op == 0x8) ended_ = true;
            if (op == 0x1 || op == 0x2 || op == 0x0) received.append(buffer_, head, length);
            buffer_.erase(0, head + length);
        }
    }

    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// shellinabox's browser side: one request that waits for the program's output (sent again as
// soon as it is answered) and one request for each key, on two kept-alive connections, as its
// page's script makes them; the output comes as a JSON string of bytes.
class ShellInABoxVisitor : public Visitor {
  public:
    explicit ShellInABoxVisitor(int port) : port_(port) {
        poll_ = connectLoopback(port);
        keys_ = connectLoopback(port);
        if (poll_ < 0 || keys_ < 0) fail("no connection to shellinabox");
        post(poll_,
             "width=80&height=50&rooturl=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2F");
        const auto start = Clock::now();
        std::string body;
        while (!response(poll_, pollBuffer_, body)) {
            if (msSince(start) > kStartMs) fail("no session from shellinabox");
        }
        session_ = field(body, "session");
        if (session_.empty()) fail("shellinabox gave no session: " + body);
        received += field(body, "data");
        nextPoll();
    }
    ~ShellInABoxVisitor() override {
        if (poll_ >= 0) close(poll_);
        if (keys_ >= 0) close(keys_);
    }

    void send(const std::string& keys) override {
        // Answered at once; the program's echo comes with the waiting request.
        static const char hex[] = "0123456789ABCDEF";
        std::string h;
        for (unsigned char c : keys) {
            h += hex[c >> 4];
            h += hex[c & 15];
        }
        post(keys_, "width=80&height=50&session=" + session_ + "&keys=" + h);
        keysPending_++;
    }

    bool pump(int ms) override {
        if (ended_) return false;
        pollfd p[2] = {{poll_, POLLIN, 0}, {keys_, POLLIN, 0}};
        if (::poll(p, 2, ms) <= 0) return true;
        std::string body;
        if (p[0].revents) {
            while (response(poll_, pollBuffer_, body, 0)) {
                if (body.find("\"session\"") == std::string::npos) {
                    ended_ = true;  // the session is gone
                    return false;
                }
                received += field(body, "data");
                nextPoll();
            }
        }
        if (p[1].revents) {
            while (keysPending_ > 0 && response(keys_, keysBuffer_, body, 0))
                keysPending_--;
        }
        return !ended_;
    }

  private:
    void post(int fd, const std::string& body) {
        const std::string request = "POST /? HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nContent-Type: application/x-www-form-urlencoded; "
                                    "charset=utf-8\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        writeAll(fd, request);
        wire += static_cast<long long>(request.size());
    }
    void nextPoll() { post(poll_, "width=80&height=50&session=" + session_); }

    // One whole response read from fd (waiting at most ms for more bytes), its body in body.
    bool response(int fd, std::string& buffer, std::string& body, int ms = 1000) {
        for (;;) {
            const size_t end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t cl = buffer.find("Content-Length: ");
                if (cl == std::string::npos || cl > end)
                    fail("shellinabox: a response without a length");
                const size_t length = std::strtoul(buffer.c_str() + cl + 16, nullptr, 10);
                if (buffer.size() >= end + 4 + length) {
                    body = buffer.substr(end + 4, length);
                    buffer.erase(0, end + 4 + length);
                    return true;
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, ms) != 1) return false;
            char buf[65536];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                ended_ = true;
                return false;
            }
            wire += n;
            buffer.append(buf, static_cast<size_t>(n));
        }
    }

    // A string field of the JSON answer, its escapes undone (\u00XX is a byte of the output).
    static std::string field(const std::string& json, const std::string& name) {
        const std::string key = "\"" + name + "\":\"";
        size_t at = json.find(key);
        if (at == std::string::npos) return {};
        std::string out;
        for (at += key.size(); at < json.size() && json[at] != '"'; at++) {
            if (json[at] != '\\') {
                out += json[at];
                continue;
            }
            const char e = json[++at];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u':
                    out += static_cast<char>(
                        std::strtoul(json.substr(at + 1, 4).c_str(), nullptr, 16));
                    at += 4;
                    break;
                default:
                    out += e;
            }
        }
        return out;
    }

    int port_;
    int poll_ = -1, keys_ = -1;
    std::string pollBuffer_, keysBuffer_, session_;
    int keysPending_ = 0;
    bool ended_ = false;
};

// The reference: the program on a local pty of 80x50, keys written to the master.
class LocalVisitor : public Visitor {
  public:
    LocalVisitor(const std::vector<std::string>& argv, const std::string& dir) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(master_);
        unlockpt(master_);
        winsize ws{};
        ws.ws_row = 50;
        ws.ws_col = 80;
        ioctl(master_, TIOCSWINSZ, &ws);
        const std::string slave = ptsname(master_);
        pid = fork();
        if (pid == 0) {
            setsid();
            const int s = open(slave.c_str(), O_RDWR);
            dup2(s, 0);
            dup2(s, 1);
            dup2(s, 2);
            if (chdir(dir.c_str()) != 0) _exit(127);
            std::vector<char*> args;
            for (auto a : argv)
                args.push_back(strdup(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~LocalVisitor() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(master_);
    }
    void send(const std::string& keys) override { writeAll(master_, keys); }
    bool pump(int ms) override {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return !ended_;
        char buf[65536];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {
            ended_ = true;
            int status = 0;
            if (waitpid(pid, &status, 0) == pid) pid = -1;
            return false;
        }
        received.append(buf, static_cast<size_t>(n));
        return true;
    }
    pid_t pid = -1;

  private:
    int master_ = -1;
    bool ended_ = false;
};

// Pumps until pred() or ms pass (every other open visitor's output is taken meanwhile).
void pumpUntil(Visitor& v, const std::function<bool()>& pred, int ms, const std::string& what) {
    const auto start = Clock::now();
    while (!pred()) {
        if (msSince(start) > ms) fail("waited " + std::to_string(ms) + " ms for " + what);
        v.pump(2);
        for (Visitor* o : open_)
            if (o != &v) o->pump(0);
    }
}

// Waits until the program waits for a key with all it has sent taken: in poll with a long limit
// and nothing more for 30 ms (a program blocked on a full terminal polls without a limit too).
void waitForKeyWait(Visitor& v, pid_t program, int ms, const std::string& what) {
    size_t seen = v.received.size();
    auto quietSince = Clock::now();
    pumpUntil(
        v,
        [&] {
            if (v.received.size() != seen) {
                seen = v.received.size();
                quietSince = Clock::now();
            }
            return msSince(quietSince) >= 30 && waitsForKey(program);
        },
        ms, what);
}

// The program of a visitor: the one that appeared since `before` was taken.
pid_t newProgram(const Server& s, const std::vector<pid_t>& before, Visitor& v) {
    pid_t found = 0;
    pumpUntil(
        v,
        [&] {
            for (pid_t p : s.programs())
                if (std::find(before.begin(), before.end(), p) == before.end()) found = p;
            return found != 0;
        },
        kStartMs, "the visitor's program on " + s.name);
    return found;
}

// ---- a whole application -------------------------------------------------------------------

// The artist's answers, with the board's, as the browser tests type them.
const std::vector<std::string> kAnswers = {
    "zed",           "zed zedson",   "zz",           "akron",   "usa",           "17",
    "03/04/77",      "216-555-0100", "216-555-0199", "4 years", "old group one", "old group two",
    "now group one", "now group two"};
const std::vector<std::string> kBoard = {"the dark side", "216-555-0123", "ulvo rulez"};
const std::vector<std::string> kLast = {"3 years", "ansi and ascii", "the best art",
                                        "the best people", "the best whq"};

// Types a whole artist application, every key when the program waits for one, and waits for the
// session to end.
void wholeApplication(Visitor& v, pid_t program) {
    auto key = [&](const std::string& k) {
        waitForKeyWait(v, program, kStepMs, "the program to wait for a key");
        v.send(k);
        v.pump(1);
    };
    auto answer = [&](const std::string& a) {
        for (char c : a)
            key(std::string(1, c));
        key("\r");
    };
    waitForKeyWait(v, program, kMenuMs, "the menu");
    key("a");
    key("\r");
    for (const auto& a : kAnswers)
        answer(a);
    key("y");
    for (const auto& a : kBoard)
        answer(a);
    for (const auto& a : kLast)
        answer(a);
    key("y");
    pumpUntil(
        v, [&] { return !v.pump(5); }, kStepMs, "the session's end");
}

// ---- figures ------------------------------------------------------------------------------

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// The program's own CPU time per pid, from bench_web_rusage's lines: (at its start, at its exit).
std::map<int, std::pair<long long, long long>> programCpu(const std::string& file) {
    std::map<int, std::pair<long long, long long>> out;
    std::ifstream in(file);
    int pid;
    long long start, end;
    while (in >> pid >> start >> end)
        out[pid] = {start, end};
    return out;
}

struct Options {
    int visitors = 10;
    int rounds = 3;
    int sessions = 4;
    int keys = 200;
    std::string lighttpd;  // lighttpd's backend, "unixserver" or "tcpserver"; empty: no lighttpd
};

constexpr const char* kUsage =
    "usage: bench_web [--visitors N] [--rounds N] [--sessions N] [--keys N] [--lighttpd] "
    "[--lighttpd-backend unixserver|tcpserver]";

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto text = [&] {
            if (i + 1 >= argc) fail(a + " needs a value");
            return std::string(argv[++i]);
        };
        auto value = [&] { return std::atoi(text().c_str()); };
        if (a == "--visitors")
            o.visitors = value();
        else if (a == "--rounds")
            o.rounds = value();
        else if (a == "--sessions")
            o.sessions = value();
        else if (a == "--keys")
            o.keys = value();
        else if (a == "--lighttpd" && o.lighttpd.empty())
            o.lighttpd = "unixserver";
        else if (a == "--lighttpd")
            continue;
        else if (a == "--lighttpd-backend") {
            o.lighttpd = text();
            if (o.lighttpd != "unixserver" && o.lighttpd != "tcpserver") fail(kUsage);
        } else
            fail(kUsage);
    }
    return o;
}

// A server measured: how to start it afresh (its own spool, `lines` sessions at once where it
// takes a limit) and how a visitor speaks to it.
struct Bridge {
    std::string name;
    int port;
    std::function<std::unique_ptr<Server>(const std::string& tag, int lines)> start;
    std::function<std::unique_ptr<Visitor>()> visit;
};

int run(const Options& o) {
    bench::printMachine();
    const fs::path work =
        fs::temp_directory_path() / ("ulvo-bench-web-" + std::to_string(getpid()));
    fs::create_directories(work / "local");
    std::remove(BENCH_WEB_RUSAGE_FILE);
    const std::string app = ULVO_APP_PATH;
    const std::string ovr = fs::path(app).parent_path() / "ulvo_app.ovr";
    const std::string wrapper = BENCH_WEB_APP_PATH;
    const std::string user = std::to_string(getuid()) + ":" + std::to_string(getgid());
    // The same program, the same options, behind each bridge, each with a spool of its own.
    auto spool = [&](const std::string& bridge, const std::string& tag) {
        const fs::path dir = work / ("spool-" + bridge + "-" + tag);
        fs::create_directories(dir);
        return dir.string();
    };
    auto options = [&](const std::string& dir) {
        return " --spool " + dir + " --screen-file " + ovr + " --idle 10 --output truecolor";
    };

    std::vector<Bridge> bridges;
    const int webPort = freePort();
    bridges.push_back(
        {"web/serve", webPort,
         [&, webPort](const std::string& tag, int lines) {
             return std::make_unique<Server>(
                 "web/serve",
                 std::vector<Command>{
                     {{ULVO_SOURCE_DIR "/web/serve", "--app", wrapper, "--screen-file", ovr,
                       "--sessions", std::to_string(lines), "--output", "truecolor",
                       spool("web", tag), std::to_string(webPort)}}},
                 webPort, app);
         },
         [webPort] { return std::make_unique<WebSocketVisitor>(webPort, "websocketd"); }});
    const int sibPort = freePort();
    bridges.push_back(
        {"shellinabox", sibPort,
         [&, sibPort](const std::string& tag, int) {
             return std::make_unique<Server>(
                 "shellinabox",
                 std::vector<Command>{
                     {{"shellinaboxd", "-t", "-q", "--localhost-only", "--disable-ssl-menu",
                       "--no-beep", "-p", std::to_string(sibPort), "-s",
                       "/:" + user + ":" + (work / "local").string() + ":" + wrapper +
                           options(spool("sib", tag))}}},
                 sibPort, app);
         },
         [sibPort] { return std::make_unique<ShellInABoxVisitor>(sibPort); }});
    if (!o.lighttpd.empty()) {
        // lighttpd's mod_wstunnel: the WebSocket at /session (binary frames, the page's origin
        // only), its payload to a backend socket; the backend (ucspi's unixserver on a socket
        // only we may open, or tcpserver on a loopback port) forks for each connection and runs
        // script with the connection as its input and output, which runs the program on a pty of
        // its own, in a clean environment, as web/visitor has it.
        const int ltPort = freePort();
        const int backendPort = freePort();
        const std::string backend = o.lighttpd;
        bridges.push_back(
            {"lighttpd", ltPort,
             [&, ltPort, backendPort, backend](const std::string& tag, int lines) {
                 const fs::path dir = work / ("lighttpd-" + tag);
                 fs::create_directories(dir / "site");
                 fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
                 const std::string sock = (dir / "session.sock").string();
                 const std::string limit = std::to_string(lines),
                                   bport = std::to_string(backendPort);
                 Command forking;  // the backend, forking for each connection
                 std::string target;
                 std::vector<std::string>& argv = forking.argv;
                 argv = {"env", "-i", "-C", dir.string(), "PATH=/usr/bin:/bin"};
                 if (backend == "tcpserver") {
                     argv.insert(argv.end(), {"tcpserver", "-q", "-R", "-H", "-l", "0", "-c", limit,
                                              "127.0.0.1", bport});
                     forking.ready = [backendPort] { return listensOnPort(backendPort); };
                     target = "\"host\" => \"127.0.0.1\", \"port\" => " + bport;
                 } else {
                     // "--": unixserver's options end there (GNU getopt would take script's).
                     argv.insert(argv.end(),
                                 {"unixserver", "-q", "-c", limit, "-p", "0600", "--", sock});
                     forking.ready = [sock] { return listensOnPath(sock); };
                     target = "\"socket\" => \"" + sock + "\"";
                 }
                 argv.insert(argv.end(),
                             {"env", "-i", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                              "TERM=xterm-256color", "SHELL=/bin/sh", "ULVO_WEB_VISITOR=", "script",
                              "--quiet", "--echo", "never", "--command",
                              "exec " + wrapper + options(spool("lighttpd", tag)), "/dev/null"});
                 const std::string port = std::to_string(ltPort);
                 const std::string conf = (dir / "lighttpd.conf").string();
                 std::ofstream(conf)
                     << "server.document-root = \"" << (dir / "site").string() << "\"\n"
                     << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
                     << "server.errorlog = \"" << (dir / "error.log").string()
                     << "\"\n"
                     // A WebSocket is ended after this long without a byte from the page (60 s
                     // by default): longer than the program's own --idle.
                     << "server.max-read-idle = 660\n"
                     << "server.modules = (\"mod_wstunnel\")\n"
                     << "$HTTP[\"url\"] == \"/session\" {\n"
                     << "  wstunnel.server = (\"\" => ((" << target << ")))\n"
                     << "  wstunnel.frame-type = \"binary\"\n"
                     << "  wstunnel.origins = (\"http://127.0.0.1:" << port << "\")\n}\n";
                 return std::make_unique<Server>(
                     "lighttpd", std::vector<Command>{forking, {{"lighttpd", "-D", "-f", conf}}},
                     ltPort, app);
             },
             [ltPort] { return std::make_unique<WebSocketVisitor>(ltPort, "lighttpd"); }});
    }
    const size_t sib = 1;  // the reference

    std::vector<std::unique_ptr<Server>> servers;
    for (auto& b : bridges)
        servers.push_back(b.start("main", o.visitors + 2));
    std::printf("web/serve (websocketd) on port %d, shellinabox on port %d", webPort, sibPort);
    if (!o.lighttpd.empty())
        std::printf(", lighttpd (mod_wstunnel, %s, script) on port %d", o.lighttpd.c_str(),
                    bridges[2].port);
    std::printf("; %d visitors at once, %d whole sessions each, %d keys each\n", o.visitors,
                o.sessions, o.keys);

    // Memory: Pss of everything each server runs but the programs, idle and with N visitors at
    // the menu; the servers in turn, --rounds times (the visitors of a round gone before the next:
    // what a server keeps of them shows in the next round's idle figure).
    std::printf("\nmemory: Pss of all but the program, KiB (processes)\n");
    std::printf("%-12s %10s %14s %16s\n", "bridge", "idle", "with visitors", "per visitor");
    for (int round = 0; round < o.rounds; round++) {
        for (size_t b = 0; b < bridges.size(); b++) {
            Server& s = *servers[b];
            const auto idleBy = s.bridgePssByName();
            const long idle = s.bridgePssKiB();
            const int idleProcs = s.bridgeProcesses();
            std::vector<std::unique_ptr<Visitor>> vs;
            std::vector<pid_t> programs;
            std::vector<std::unique_ptr<Opened>> opened;
            for (int i = 0; i < o.visitors; i++) {
                const auto before = s.programs();
                vs.push_back(bridges[b].visit());
                opened.push_back(std::make_unique<Opened>(vs.back().get()));
                programs.push_back(newProgram(s, before, *vs.back()));
            }
            for (size_t i = 0; i < vs.size(); i++)
                waitForKeyWait(*vs[i], programs[i], kMenuMs, "the menu");
            const auto settle = Clock::now();
            while (msSince(settle) < kSettleMs)
                for (auto& v : vs)
                    v->pump(1);
            const auto busyBy = s.bridgePssByName();
            const long busy = s.bridgePssKiB();
            const int busyProcs = s.bridgeProcesses();
            std::printf("%-12s %7ld (%d) %11ld (%d) %16.0f\n", s.name.c_str(), idle, idleProcs,
                        busy, busyProcs, static_cast<double>(busy - idle) / o.visitors);
            // The same by process: each name's Pss with the visitors, the change per visitor.
            std::string by = "  by process:";
            for (const auto& [exe, kib] : busyBy) {
                const auto was = idleBy.count(exe) ? idleBy.at(exe) : std::pair<long, int>{0, 0};
                char part[160];
                std::snprintf(part, sizeof part, " %s %ld (%d) %+.0f/visitor;", exe.c_str(),
                              kib.first, kib.second,
                              static_cast<double>(kib.first - was.first) / o.visitors);
                by += part;
            }
            std::printf("%s\n", by.c_str());
            opened.clear();
            vs.clear();  // the pages closed; neither shellinabox nor lighttpd's backend tells
            for (pid_t p : programs)  // the program at once:
                kill(p, SIGHUP);      // all hang up now
            const auto gone = Clock::now();
            while (!s.programs().empty() && msSince(gone) < 10000)
                usleep(50000);
        }
    }

    // A key's time from its send to its echo on the page, against the program on a local pty:
    // all at the same field (the artist's first answer), a key to each in turn.
    std::printf("\nkey to echo, ms (%d keys each, a letter then Backspace, in turn)\n", o.keys);
    {
        std::vector<std::string> argv = {
            app,        "--spool",  spool("local", "latency"), "--screen-file", ovr, "--idle", "10",
            "--output", "truecolor"};
        LocalVisitor local(argv, (work / "local").string());
        struct Side {
            std::string name;
            Visitor* v;
            pid_t program;
            std::vector<double> ms;
        };
        std::vector<Side> sides = {{"local pty", &local, local.pid, {}}};
        std::vector<std::unique_ptr<Visitor>> vs;
        std::vector<std::unique_ptr<Opened>> opened;
        opened.push_back(std::make_unique<Opened>(&local));
        for (size_t b = 0; b < bridges.size(); b++) {
            const auto before = servers[b]->programs();
            vs.push_back(bridges[b].visit());
            opened.push_back(std::make_unique<Opened>(vs.back().get()));
            sides.push_back({bridges[b].name,
                             vs.back().get(),
                             newProgram(*servers[b], before, *vs.back()),
                             {}});
        }
        for (auto& side : sides) {
            waitForKeyWait(*side.v, side.program, kMenuMs, "the menu");
            side.v->send("a");
            waitForKeyWait(*side.v, side.program, kStepMs, "the choice");
            side.v->send("\r");
            waitForKeyWait(*side.v, side.program, kStepMs, "the form");
        }
        const std::string letters = "abdefgiknoprstuvwxyz";  // none ends an escape sequence
        for (int k = 0; k < o.keys; k++) {
            for (auto& side : sides) {
                const char c = letters[static_cast<size_t>(k) % letters.size()];
                const size_t from = side.v->received.size();
                const auto t0 = Clock::now();
                side.v->send(std::string(1, c));
                pumpUntil(
                    *side.v, [&] { return side.v->received.find(c, from) != std::string::npos; },
                    kKeyWaitMs, "a key's echo on " + side.name);
                side.ms.push_back(msSince(t0));
                waitForKeyWait(*side.v, side.program, kKeyTimeoutMs, "the echo's end");
                const size_t at = side.v->received.size();
                side.v->send("\x7f");
                pumpUntil(
                    *side.v, [&] { return side.v->received.size() > at; }, kKeyWaitMs,
                    "Backspace's echo on " + side.name);
                waitForKeyWait(*side.v, side.program, kKeyTimeoutMs, "Backspace's end");
            }
        }
        const double base = median(sides[0].ms);
        std::printf("%-12s %8s %8s %8s %16s\n", "side", "median", "p10", "p90", "extra (median)");
        for (auto& side : sides)
            std::printf("%-12s %8.3f %8.3f %8.3f %+16.3f\n", side.name.c_str(), median(side.ms),
                        percentile(side.ms, 0.1), percentile(side.ms, 0.9), median(side.ms) - base);
        // The pages closed; then the programs hang up, as after the memory's rounds.
        opened.clear();
        vs.clear();
        for (size_t i = 1; i < sides.size(); i++)
            kill(sides[i].program, SIGHUP);
    }
    {
        const auto gone = Clock::now();
        auto left = [&] {
            for (auto& s : servers)
                if (!s->programs().empty()) return true;
            return false;
        };
        while (left() && msSince(gone) < 10000)
            usleep(50000);
    }
    for (auto& s : servers)
        s->stop();

    // Whole sessions, one at a time, the bridges in turn, on servers started afresh: the bytes on
    // the wire, and the CPU time of all each server ran (its tree, reaped by its runner) less the
    // programs' own (bench_web_rusage) and less what the same servers cost started, left idle as
    // long and stopped. The long-lived processes' own CPU (each server's daemons) is read before
    // they stop, to split the rest by process.
    std::printf("\nwhole sessions (an artist's application, %d a bridge, in turn)\n", o.sessions);
    const size_t n = bridges.size();
    std::vector<long long> wire(n), output(n), tree(n), idle(n);
    std::vector<std::map<std::string, long long>> ownBusy(n), ownIdle(n);
    std::vector<std::vector<int>> pids(n);
    const auto phase = Clock::now();
    {
        std::vector<std::unique_ptr<Server>> all;
        for (auto& b : bridges)
            all.push_back(b.start("sessions", 2));
        for (int i = 0; i < o.sessions; i++) {
            for (size_t b = 0; b < n; b++) {
                Server& s = *all[b];
                const auto before = s.programs();
                std::unique_ptr<Visitor> v = bridges[b].visit();
                const pid_t p = newProgram(s, before, *v);
                wholeApplication(*v, p);
                wire[b] += v->wire;
                output[b] += static_cast<long long>(v->received.size());
                pids[b].push_back(p);
            }
        }
        for (size_t b = 0; b < n; b++) {
            ownBusy[b] = all[b]->liveCpuByName();
            tree[b] = all[b]->stop();
        }
    }
    const double seconds = msSince(phase) / 1000.0;
    {
        std::vector<std::unique_ptr<Server>> all;
        for (auto& b : bridges)
            all.push_back(b.start("idle", 2));
        const auto t = Clock::now();
        while (msSince(t) < seconds * 1000.0)
            usleep(100000);
        for (size_t b = 0; b < n; b++) {
            ownIdle[b] = all[b]->liveCpuByName();
            idle[b] = all[b]->stop();
        }
    }
    const auto own = programCpu(BENCH_WEB_RUSAGE_FILE);
    std::printf("%-12s %11s %14s %13s %15s %15s %13s\n", "bridge", "wire bytes", "program bytes",
                "program ms", "tree ms", "idle ms", "bridge ms");
    std::vector<double> bridgeMs(n);
    const double count = o.sessions;
    for (size_t b = 0; b < n; b++) {
        long long programsOwn = 0;
        for (int p : pids[b]) {
            const auto it = own.find(p);
            if (it == own.end()) fail("no CPU line of program " + std::to_string(p));
            programsOwn += it->second.second - it->second.first;
        }
        bridgeMs[b] = static_cast<double>(tree[b] - idle[b] - programsOwn) / count / 1000.0;
        std::printf("%-12s %11lld %14lld %13.2f %15.2f %15.2f %13.2f\n", bridges[b].name.c_str(),
                    wire[b] / o.sessions, output[b] / o.sessions,
                    static_cast<double>(programsOwn) / count / 1000.0,
                    static_cast<double>(tree[b]) / count / 1000.0,
                    static_cast<double>(idle[b]) / count / 1000.0, bridgeMs[b]);
    }
    std::printf(
        "per session; tree: all the server ran (programs included) over the %.0f s, idle: the "
        "same servers idle as long; bridge = tree - idle - program\n",
        seconds);
    std::printf(
        "bridge ms by process, a session (the long-lived ones' own less idle; the rest: "
        "the processes of each visitor, and what ended before the stop):\n");
    for (size_t b = 0; b < n; b++) {
        std::string line = "  " + bridges[b].name + ":";
        double daemons = 0;
        for (const auto& [exe, us] : ownBusy[b]) {
            const long long was = ownIdle[b].count(exe) ? ownIdle[b].at(exe) : 0;
            const double ms = static_cast<double>(us - was) / count / 1000.0;
            daemons += ms;
            char part[96];
            std::snprintf(part, sizeof part, " %s %.2f,", exe.c_str(), ms);
            line += part;
        }
        char rest[64];
        std::snprintf(rest, sizeof rest, " the rest %.2f", bridgeMs[b] - daemons);
        std::printf("%s%s\n", line.c_str(), rest);
    }
    for (size_t b = 0; b < n; b++)
        if (b != sib)
            std::printf("%s against shellinabox: CPU %.2fx, wire bytes %.2fx\n",
                        bridges[b].name.c_str(), bridgeMs[b] / bridgeMs[sib],
                        static_cast<double>(wire[b]) / static_cast<double>(wire[sib]));
    fs::remove_all(work);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_web: %s\n", e.what());
        return 1;
    }
}
