// The web bridge side by side with Debian's shellinabox serving the same program, in one run:
// memory per visitor (Pss of everything but the program), a key's extra time over a local pty,
// CPU per whole session besides the program's own, and the bytes on the wire. Run by hand; never a
// test. Both servers listen on free loopback ports only, and every process it starts is ended.
//
// usage: bench_web [--visitors N] [--rounds N] [--sessions N] [--keys N]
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

// Runs argv as the child of a runner process that is the subreaper of everything the server
// starts: at the end it has reaped them all, and its children's CPU time is the server's whole
// tree's, programs included.
class Server {
  public:
    Server(std::string name, std::vector<std::string> argv, int port, std::string programExe)
        : name(std::move(name)), port(port), programExe_(std::move(programExe)) {
        int up[2];
        if (pipe2(up, O_CLOEXEC) != 0) fail("pipe");
        runner_ = fork();
        if (runner_ == 0) {
            close(up[0]);
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            const pid_t child = fork();
            if (child == 0) {
                setpgid(0, 0);
                const int devnull = open("/dev/null", O_RDWR);
                dup2(devnull, 0);
                dup2(devnull, 1);
                dup2(devnull, 2);
                std::vector<char*> args;
                for (auto& a : argv)
                    args.push_back(a.data());
                args.push_back(nullptr);
                execvp(args[0], args.data());
                _exit(127);
            }
            (void)!write(up[1], &child, sizeof child);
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
        if (read(fd_, &pid_, sizeof pid_) != sizeof pid_) fail(this->name + " did not start");
        const auto start = Clock::now();
        for (;;) {
            const int s = connectLoopback(port);
            if (s >= 0) {
                close(s);
                break;
            }
            if (msSince(start) > kStartMs) fail(this->name + " is not answering on its port");
            usleep(50000);
        }
    }
    ~Server() { stop(); }

    // Everything the server runs now but the programs, and their Pss summed.
    long bridgePssKiB() const {
        long sum = pssKiB(pid_);
        for (pid_t p : descendants(pid_))
            if (exeOf(p) != programExe_) sum += pssKiB(p);
        return sum;
    }
    int bridgeProcesses() const {
        int n = 1;
        for (pid_t p : descendants(pid_))
            if (exeOf(p) != programExe_) n++;
        return n;
    }
    std::vector<pid_t> programs() const {
        std::vector<pid_t> found;
        for (pid_t p : descendants(pid_))
            if (exeOf(p) == programExe_) found.push_back(p);
        return found;
    }

    // Stops the server (SIGTERM) and returns the CPU time of all it ran, in microseconds.
    long long stop() {
        if (fd_ < 0) return cpuMicros_;
        kill(pid_, SIGTERM);
        long long us = 0;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 15000) == 1 && read(fd_, &us, sizeof us) == sizeof us) {
            cpuMicros_ = us;
        } else {  // it did not stop: end its process group and what is left of the runner
            kill(-pid_, SIGKILL);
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
    pid_t pid_ = -1;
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

// A WebSocket to websocketd: the handshake, then binary frames both ways (ours masked, as a
// browser's are).
class WebSocketVisitor : public Visitor {
  public:
    explicit WebSocketVisitor(int port) {
        fd_ = connectLoopback(port);
        if (fd_ < 0) fail("no connection to websocketd");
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
            if (!readSome(1000) || msSince(start) > kStartMs) fail("no handshake from websocketd");
        }
        if (buffer_.rfind("HTTP/1.1 101", 0) != 0) fail("websocketd refused: " + buffer_);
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
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) fail(a + " needs a value");
            return std::atoi(argv[++i]);
        };
        if (a == "--visitors")
            o.visitors = value();
        else if (a == "--rounds")
            o.rounds = value();
        else if (a == "--sessions")
            o.sessions = value();
        else if (a == "--keys")
            o.keys = value();
        else
            fail("usage: bench_web [--visitors N] [--rounds N] [--sessions N] [--keys N]");
    }
    return o;
}

int run(const Options& o) {
    bench::printMachine();
    const fs::path work =
        fs::temp_directory_path() / ("ulvo-bench-web-" + std::to_string(getpid()));
    fs::create_directories(work / "spool-web");
    fs::create_directories(work / "spool-sib");
    fs::create_directories(work / "local");
    std::remove(BENCH_WEB_RUSAGE_FILE);
    const std::string app = ULVO_APP_PATH;
    const std::string ovr = fs::path(app).parent_path() / "ulvo_app.ovr";
    const std::string wrapper = BENCH_WEB_APP_PATH;
    const int webPort = freePort();
    const int sibPort = freePort();
    // The same program, the same options, behind each bridge.
    const std::string sessions = std::to_string(o.visitors + 2);
    Server web(
        "web/serve",
        {ULVO_SOURCE_DIR "/web/serve", "--app", wrapper, "--screen-file", ovr, "--sessions",
         sessions, "--output", "truecolor", (work / "spool-web").string(), std::to_string(webPort)},
        webPort, app);
    const std::string user = std::to_string(getuid()) + ":" + std::to_string(getgid());
    const std::string sibCommand = wrapper + " --spool " + (work / "spool-sib").string() +
                                   " --screen-file " + ovr + " --idle 10 --output truecolor";
    Server sib("shellinabox",
               {"shellinaboxd", "-t", "-q", "--localhost-only", "--disable-ssl-menu", "--no-beep",
                "-p", std::to_string(sibPort), "-s",
                "/:" + user + ":" + (work / "local").string() + ":" + sibCommand},
               sibPort, app);
    std::printf(
        "web/serve (websocketd) on port %d, shellinabox on port %d; %d visitors at once, "
        "%d whole sessions each, %d keys each\n",
        webPort, sibPort, o.visitors, o.sessions, o.keys);

    auto visitorOf = [&](Server& s) -> std::unique_ptr<Visitor> {
        if (&s == &web) return std::make_unique<WebSocketVisitor>(s.port);
        return std::make_unique<ShellInABoxVisitor>(s.port);
    };

    // Memory: Pss of everything each server runs but the programs, idle and with N visitors at
    // the menu; the servers in turn, --rounds times (the visitors of a round gone before the next:
    // what a server keeps of them shows in the next round's idle figure).
    std::printf("\nmemory: Pss of all but the program, KiB (processes)\n");
    std::printf("%-12s %10s %14s %16s\n", "bridge", "idle", "with visitors", "per visitor");
    for (int round = 0; round < o.rounds; round++) {
        for (Server* s : {&web, &sib}) {
            const long idle = s->bridgePssKiB();
            const int idleProcs = s->bridgeProcesses();
            std::vector<std::unique_ptr<Visitor>> vs;
            std::vector<pid_t> programs;
            std::vector<std::unique_ptr<Opened>> opened;
            for (int i = 0; i < o.visitors; i++) {
                const auto before = s->programs();
                vs.push_back(visitorOf(*s));
                opened.push_back(std::make_unique<Opened>(vs.back().get()));
                programs.push_back(newProgram(*s, before, *vs.back()));
            }
            for (size_t i = 0; i < vs.size(); i++)
                waitForKeyWait(*vs[i], programs[i], kMenuMs, "the menu");
            const auto settle = Clock::now();
            while (msSince(settle) < kSettleMs)
                for (auto& v : vs)
                    v->pump(1);
            const long busy = s->bridgePssKiB();
            const int busyProcs = s->bridgeProcesses();
            std::printf("%-12s %7ld (%d) %11ld (%d) %16.0f\n", s->name.c_str(), idle, idleProcs,
                        busy, busyProcs, static_cast<double>(busy - idle) / o.visitors);
            opened.clear();
            vs.clear();  // the pages closed; shellinabox notices only when a request times out:
            for (pid_t p : programs)
                kill(p, SIGHUP);  // both hang up now
            const auto gone = Clock::now();
            while (!s->programs().empty() && msSince(gone) < 10000)
                usleep(50000);
        }
    }

    // A key's time from its send to its echo on the page, against the program on a local pty:
    // the three at the same field (the artist's first answer), a key to each in turn.
    std::printf("\nkey to echo, ms (%d keys each, a letter then Backspace, in turn)\n", o.keys);
    {
        std::vector<std::string> argv = {app,
                                         "--spool",
                                         (work / "spool-web").string(),
                                         "--screen-file",
                                         ovr,
                                         "--idle",
                                         "10",
                                         "--output",
                                         "truecolor"};
        LocalVisitor local(argv, (work / "local").string());
        const auto wb = web.programs();
        auto wv = visitorOf(web);
        const pid_t wp = newProgram(web, wb, *wv);
        const auto sb = sib.programs();
        auto sv = visitorOf(sib);
        const pid_t sp = newProgram(sib, sb, *sv);
        struct Side {
            const char* name;
            Visitor* v;
            pid_t program;
            std::vector<double> ms;
        };
        std::vector<Side> sides = {{"local pty", &local, local.pid, {}},
                                   {"web/serve", wv.get(), wp, {}},
                                   {"shellinabox", sv.get(), sp, {}}};
        Opened o1(&local), o2(wv.get()), o3(sv.get());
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
                    kKeyWaitMs, std::string("a key's echo on ") + side.name);
                side.ms.push_back(msSince(t0));
                waitForKeyWait(*side.v, side.program, kKeyTimeoutMs, "the echo's end");
                const size_t at = side.v->received.size();
                side.v->send("\x7f");
                pumpUntil(
                    *side.v, [&] { return side.v->received.size() > at; }, kKeyWaitMs,
                    std::string("Backspace's echo on ") + side.name);
                waitForKeyWait(*side.v, side.program, kKeyTimeoutMs, "Backspace's end");
            }
        }
        const double base = median(sides[0].ms);
        std::printf("%-12s %8s %8s %8s %16s\n", "side", "median", "p10", "p90", "extra (median)");
        for (auto& side : sides)
            std::printf("%-12s %8.3f %8.3f %8.3f %+16.3f\n", side.name, median(side.ms),
                        percentile(side.ms, 0.1), percentile(side.ms, 0.9), median(side.ms) - base);
    }
    {
        // The latency's sessions end as hang-ups; wait for their programs to go.
        const auto gone = Clock::now();
        while ((!web.programs().empty() || !sib.programs().empty()) && msSince(gone) < 10000)
            usleep(50000);
    }

    web.stop();
    sib.stop();

    // Whole sessions, one at a time, the bridges in turn, on servers started afresh: the bytes on
    // the wire, and the CPU time of all each server ran (its tree, reaped by its runner) less the
    // programs' own (bench_web_rusage) and less what the same servers cost started, left idle as
    // long and stopped.
    std::printf("\nwhole sessions (an artist's application, %d a bridge, in turn)\n", o.sessions);
    auto startBoth = [&](const char* tag) {
        const std::string w = (work / (std::string("spool-web-") + tag)).string();
        const std::string b = (work / (std::string("spool-sib-") + tag)).string();
        fs::create_directories(w);
        fs::create_directories(b);
        std::vector<std::unique_ptr<Server>> both;
        both.push_back(std::make_unique<Server>(
            "web/serve",
            std::vector<std::string>{ULVO_SOURCE_DIR "/web/serve", "--app", wrapper,
                                     "--screen-file", ovr, "--sessions", "2", "--output",
                                     "truecolor", w, std::to_string(webPort)},
            webPort, app));
        both.push_back(std::make_unique<Server>(
            "shellinabox",
            std::vector<std::string>{
                "shellinaboxd", "-t", "-q", "--localhost-only", "--disable-ssl-menu", "--no-beep",
                "-p", std::to_string(sibPort), "-s",
                "/:" + user + ":" + (work / "local").string() + ":" + wrapper + " --spool " + b +
                    " --screen-file " + ovr + " --idle 10 --output truecolor"},
            sibPort, app));
        return both;
    };
    long long wire[2] = {0, 0}, output[2] = {0, 0}, tree[2] = {0, 0}, idle[2] = {0, 0};
    std::vector<int> pids[2];
    const auto phase = Clock::now();
    {
        auto both = startBoth("sessions");
        for (int i = 0; i < o.sessions; i++) {
            for (int b = 0; b < 2; b++) {
                Server& s = *both[static_cast<size_t>(b)];
                const auto before = s.programs();
                std::unique_ptr<Visitor> v;
                if (b == 0)
                    v = std::make_unique<WebSocketVisitor>(s.port);
                else
                    v = std::make_unique<ShellInABoxVisitor>(s.port);
                const pid_t p = newProgram(s, before, *v);
                wholeApplication(*v, p);
                wire[b] += v->wire;
                output[b] += static_cast<long long>(v->received.size());
                pids[b].push_back(p);
            }
        }
        for (int b = 0; b < 2; b++)
            tree[b] = both[static_cast<size_t>(b)]->stop();
    }
    const double seconds = msSince(phase) / 1000.0;
    {
        auto both = startBoth("idle");
        const auto t = Clock::now();
        while (msSince(t) < seconds * 1000.0)
            usleep(100000);
        for (int b = 0; b < 2; b++)
            idle[b] = both[static_cast<size_t>(b)]->stop();
    }
    const auto own = programCpu(BENCH_WEB_RUSAGE_FILE);
    std::printf("%-12s %11s %14s %13s %15s %15s %13s\n", "bridge", "wire bytes", "program bytes",
                "program ms", "tree ms", "idle ms", "bridge ms");
    double bridgeMs[2] = {0, 0};
    for (int b = 0; b < 2; b++) {
        long long programsOwn = 0;
        for (int p : pids[b]) {
            const auto it = own.find(p);
            if (it == own.end()) fail("no CPU line of program " + std::to_string(p));
            programsOwn += it->second.second - it->second.first;
        }
        const double n = o.sessions;
        bridgeMs[b] = static_cast<double>(tree[b] - idle[b] - programsOwn) / n / 1000.0;
        std::printf("%-12s %11lld %14lld %13.2f %15.2f %15.2f %13.2f\n",
                    b == 0 ? "web/serve" : "shellinabox", wire[b] / o.sessions,
                    output[b] / o.sessions, static_cast<double>(programsOwn) / n / 1000.0,
                    static_cast<double>(tree[b]) / n / 1000.0,
                    static_cast<double>(idle[b]) / n / 1000.0, bridgeMs[b]);
    }
    std::printf(
        "per session; tree: all the server ran (programs included) over the %.0f s, idle: the "
        "same servers idle as long; bridge = tree - idle - program\n",
        seconds);
    std::printf("web/serve against shellinabox: CPU %.2fx, wire bytes %.2fx\n",
                bridgeMs[0] / bridgeMs[1],
                static_cast<double>(wire[0]) / static_cast<double>(wire[1]));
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
