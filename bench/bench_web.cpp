// ulvo_web side by side with Debian's shellinabox serving the same program, in one run: memory
// per visitor (Pss of everything but the program) with 10 and 100 at once and what is kept after
// they went, a key's extra time over a local pty, CPU per whole session besides the program's own,
// the bytes on the wire, the same for ulvo_web built with permessage-deflate, and 1,000 visitors
// at once against one alone. Run by hand; never a test. Every server listens on a free loopback
// port only, and every process it starts is ended.
//
// usage: bench_web [--visitors N,N...] [--rounds N] [--sessions N] [--keys N] [--many N]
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
#include <zlib.h>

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

#include "answers.h"
#include "child.h"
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
constexpr int kGoneMs = 20000;   // the programs of visitors that left, all ended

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

// A process's memory, KiB: its Pss (its private pages, and its share of those it shares with
// others, the programs' libraries included), and its private pages alone (which the programs'
// sharing of the libraries does not move).
struct Memory {
    long pss = 0;
    long own = 0;
    int processes = 0;
};
Memory memoryOf(pid_t pid) {
    const std::string s = readFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const auto field = [&](const char* name) {
        const size_t at = s.find(std::string("\n") + name + ":");
        return at == std::string::npos ? 0 : std::atol(s.c_str() + at + std::strlen(name) + 2);
    };
    return {field("Pss"), field("Private_Clean") + field("Private_Dirty"), 1};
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

// The name of a process's program, without its folder ("ulvo_web", "shellinaboxd").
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

// Runs a server's command as the child of a runner process that is the subreaper of everything
// the server starts: at the end it has reaped them all, and its children's CPU time is the
// server's whole tree's, programs included.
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
            child::Options o;
            o.argv = argv;
            o.newGroup = true;
            o.in = o.out = o.err = child::Stream::null();
            const pid_t top = child::start(o);
            (void)!write(up[1], &top, sizeof top);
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
        if (read(fd_, &top_, sizeof top_) != sizeof top_ || top_ <= 0) {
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

    // The memory of everything the server runs now but the programs, summed; the same by the
    // processes' names.
    Memory bridgeMemory() const {
        Memory sum;
        for (const auto& [exe, m] : bridgeMemoryByName()) {
            sum.pss += m.pss;
            sum.own += m.own;
            sum.processes += m.processes;
        }
        return sum;
    }
    std::map<std::string, Memory> bridgeMemoryByName() const {
        std::map<std::string, Memory> by;
        if (fd_ < 0) return by;
        for (pid_t p : descendants(runner_)) {
            if (exeOf(p) == programExe_) continue;
            const Memory m = memoryOf(p);
            Memory& e = by[exeName(p)];
            e.pss += m.pss;
            e.own += m.own;
            e.processes++;
        }
        return by;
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

    // Stops the server (SIGTERM) and returns the CPU time of all it ran, in microseconds.
    long long stop() {
        if (fd_ < 0) return cpuMicros_;
        if (top_ > 0) kill(top_, SIGTERM);
        long long us = 0;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 30000) == 1 && read(fd_, &us, sizeof us) == sizeof us) {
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
    pid_t top_ = -1;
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

// A WebSocket to ulvo_web as the page opens it: the handshake, then binary frames both ways (ours
// masked, as a browser's are). With deflate it offers permessage-deflate as Chromium does, and
// inflates what comes compressed (the context kept from message to message).
class WebSocketVisitor : public Visitor {
  public:
    WebSocketVisitor(int port, const std::string& server, bool deflate = false,
                     const std::string& target = "/session") {
        fd_ = connectLoopback(port);
        if (fd_ < 0) fail("no connection to " + server);
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\nOrigin: " +
                              origin + "\r\n";
        if (deflate)
            request += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
        request += "\r\n";
        writeAll(fd_, request);
        wire += static_cast<long long>(request.size());
        const auto start = Clock::now();
        while (buffer_.find("\r\n\r\n") == std::string::npos) {
            if (!readSome(1000) || msSince(start) > kStartMs) fail("no handshake from " + server);
        }
        if (buffer_.rfind("HTTP/1.1 101", 0) != 0) fail(server + " refused: " + buffer_);
        const std::string head = buffer_.substr(0, buffer_.find("\r\n\r\n"));
        if (head.find("permessage-deflate") != std::string::npos) {
            inflating_ = true;
            inflateInit2(&z_, -15);  // raw deflate, the largest window
        }
        if (deflate && !inflating_) fail(server + " did not take permessage-deflate");
        buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
        frames();
    }
    ~WebSocketVisitor() override {
        if (fd_ >= 0) close(fd_);
        if (inflating_) inflateEnd(&z_);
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
    int fd() const { return fd_; }
    long long messages = 0;  // data messages received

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
            const auto byte = [&](size_t i) { return static_cast<unsigned char>(buffer_[i]); };
            const unsigned char op = byte(0) & 0x0f;
            size_t length = byte(1) & 0x7f;
            size_t head = 2;
            if (length == 126) {
                if (buffer_.size() < 4) return;
                length = (byte(2) << 8) | byte(3);
                head = 4;
            } else if (length == 127) {
                if (buffer_.size() < 10) return;
                length = 0;
                for (int i = 2; i < 10; i++)
                    length = (length << 8) | byte(static_cast<size_t>(i));
                head = 10;
            }
            if (buffer_.size() < head + length) return;
            if (op == 0x8) ended_ = true;
            if (op == 0x1 || op == 0x2 || op == 0x0) {
                if (op != 0x0) compressed_ = (byte(0) & 0x40) != 0;  // RSV1: this message
                std::string payload = buffer_.substr(head, length);
                if (compressed_) {
                    if (byte(0) & 0x80) payload += std::string("\0\0\xff\xff", 4);
                    received += inflated(payload);
                } else {
                    received += payload;
                }
                if (byte(0) & 0x80) messages++;
            }
            buffer_.erase(0, head + length);
        }
    }
    std::string inflated(const std::string& in) {
        std::string out;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        char buf[65536];
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buf);
            z_.avail_out = sizeof buf;
            const int r = inflate(&z_, Z_SYNC_FLUSH);
            if (r != Z_OK && r != Z_BUF_ERROR) fail("a compressed message that does not inflate");
            out.append(buf, sizeof buf - z_.avail_out);
        } while (z_.avail_in > 0 || z_.avail_out == 0);
        return out;
    }

    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
    bool inflating_ = false;
    bool compressed_ = false;
    z_stream z_{};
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
        child::Options o;
        o.argv = argv;
        o.terminal = ptsname(master_);
        o.err = child::Stream::terminal();
        o.cwd = dir;
        pid = child::start(o);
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

// Types a whole artist application (the fixture's answers, as the browser tests type them), every
// key when the program waits for one, and waits for the session to end.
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
    for (const auto& a : answers::kFirst)
        answer(a);
    key("y");
    for (const auto& a : answers::kBoard)
        answer(a);
    for (const auto& a : answers::kLast)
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

// ---- many visitors at once -------------------------------------------------------------------

// The menu's hint row, as the program sends it once the introduction is over.
constexpr char kMenuText[] = "if you make a wrong choice. hit 'q'";

// A visitor of the crowd: a WebSocket read in one poll() with all the others, its frames'
// payloads searched for the menu, nothing else kept.
struct Lean {
    int fd = -1;
    std::string pending;  // bytes of frames not yet whole
    std::string tail;     // the payloads' last bytes, searched for the menu
    Clock::time_point opened;
    double menuMs = -1;
};

// Opens a lean visitor (the handshake answered), or fails.
void openLean(Lean& l, int port) {
    l.fd = connectLoopback(port);
    if (l.fd < 0) fail("no connection for a visitor of the crowd");
    const std::string host = "127.0.0.1:" + std::to_string(port);
    writeAll(l.fd, "GET /session HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string answer;
    const auto start = Clock::now();
    while (answer.find("\r\n\r\n") == std::string::npos) {
        pollfd p{l.fd, POLLIN, 0};
        if (msSince(start) > kStartMs) fail("no handshake for a visitor of the crowd");
        if (poll(&p, 1, 100) != 1) continue;
        char buf[4096];
        const ssize_t n = read(l.fd, buf, sizeof buf);
        if (n <= 0) fail("a visitor of the crowd refused: " + answer);
        answer.append(buf, static_cast<size_t>(n));
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) fail("a visitor of the crowd refused: " + answer);
    l.opened = Clock::now();
    l.pending = answer.substr(answer.find("\r\n\r\n") + 4);
}

// Takes what has come for l; true once its menu has come.
bool takeLean(Lean& l, bool readNow) {
    if (readNow) {
        char buf[65536];
        const ssize_t n = read(l.fd, buf, sizeof buf);
        if (n <= 0) fail("a visitor of the crowd lost its connection");
        l.pending.append(buf, static_cast<size_t>(n));
    }
    for (;;) {
        if (l.pending.size() < 2) break;
        size_t length = static_cast<unsigned char>(l.pending[1]) & 0x7f, head = 2;
        if (length == 126) {
            if (l.pending.size() < 4) break;
            length = (static_cast<size_t>(static_cast<unsigned char>(l.pending[2])) << 8) |
                     static_cast<unsigned char>(l.pending[3]);
            head = 4;
        } else if (length == 127) {
            if (l.pending.size() < 10) break;
            length = 0;
            for (size_t i = 2; i < 10; i++)
                length = (length << 8) | static_cast<unsigned char>(l.pending[i]);
            head = 10;
        }
        if (l.pending.size() < head + length) break;
        l.tail.append(l.pending, head, length);
        l.pending.erase(0, head + length);
    }
    if (l.menuMs < 0 && l.tail.find(kMenuText) != std::string::npos) l.menuMs = msSince(l.opened);
    if (l.tail.size() > sizeof kMenuText) l.tail.erase(0, l.tail.size() - sizeof kMenuText);
    return l.menuMs >= 0;
}

// Waits until every visitor of the crowd has its menu, reading them all in one poll().
void untilMenus(std::vector<Lean>& crowd, int ms) {
    std::vector<pollfd> fds(crowd.size());
    const auto start = Clock::now();
    for (;;) {
        size_t left = 0;
        for (size_t i = 0; i < crowd.size(); i++) {
            fds[i] = {crowd[i].fd, static_cast<short>(crowd[i].menuMs < 0 ? POLLIN : 0), 0};
            left += crowd[i].menuMs < 0;
        }
        if (left == 0) return;
        if (msSince(start) > ms)
            fail(std::to_string(left) + " of " + std::to_string(crowd.size()) +
                 " visitors had no menu after " + std::to_string(ms) + " ms");
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t i = 0; i < crowd.size(); i++)
            if (fds[i].revents) takeLean(crowd[i], true);
    }
}

// The introduction's pace with `many` visitors at once against one alone, on one ulvo_web with
// --sessions many: each visitor's time from its WebSocket's opening to its menu.
void crowd(const std::function<std::unique_ptr<Server>(const std::string&, int)>& start, int many) {
    std::printf(
        "\n%d visitors at once (ulvo_web --sessions %d): from the WebSocket's opening to "
        "the menu, ms\n",
        many, many);
    std::unique_ptr<Server> s = start("crowd", many);
    std::vector<double> alone;
    for (int i = 0; i < 3; i++) {
        std::vector<Lean> one(1);
        openLean(one[0], s->port);
        untilMenus(one, kMenuMs);
        alone.push_back(one[0].menuMs);
        close(one[0].fd);
        const auto gone = Clock::now();
        while (!s->programs().empty() && msSince(gone) < kGoneMs)
            usleep(50000);
    }
    const Memory idle = s->bridgeMemory();
    std::vector<Lean> all(static_cast<size_t>(many));
    std::vector<pollfd> fds;
    const auto opening = Clock::now();
    for (auto& l : all) {
        openLean(l, s->port);
        takeLean(l, false);
        // The visitors opened so far are read meanwhile, as their pages would be.
        fds.clear();
        for (auto& o : all)
            if (o.fd >= 0 && o.menuMs < 0) fds.push_back({o.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 0) > 0)
            for (auto& p : fds)
                if (p.revents)
                    for (auto& o : all)
                        if (o.fd == p.fd) takeLean(o, true);
    }
    const double openMs = msSince(opening);
    untilMenus(all, kMenuMs + static_cast<int>(openMs));
    const Memory busy = s->bridgeMemory();
    std::vector<double> times;
    for (auto& l : all)
        times.push_back(l.menuMs);
    const double one = median(alone);
    std::printf("%-20s %9s %9s %9s %9s\n", "", "median", "p90", "slowest", "x alone");
    std::printf("%-20s %9.0f %9s %9.0f %9s\n", "one alone (3 times)", one, "",
                *std::max_element(alone.begin(), alone.end()), "");
    std::printf("%-20s %9.0f %9.0f %9.0f %8.3fx\n", (std::to_string(many) + " at once").c_str(),
                median(times), percentile(times, 0.9),
                *std::max_element(times.begin(), times.end()), median(times) / one);
    std::printf(
        "every one served (%d); all opened in %.0f ms; slowest %.3fx alone; ulvo_web "
        "idle %ld KiB Pss (%ld own), with them %ld (%ld): %.0f (%.0f) a visitor\n",
        many, openMs, *std::max_element(times.begin(), times.end()) / one, idle.pss, idle.own,
        busy.pss, busy.own, static_cast<double>(busy.pss - idle.pss) / many,
        static_cast<double>(busy.own - idle.own) / many);
    for (auto& l : all)
        close(l.fd);
    const auto gone = Clock::now();
    while (!s->programs().empty() && msSince(gone) < kGoneMs)
        usleep(100000);
    s->stop();
}

// ---- the run -------------------------------------------------------------------------------

struct Options {
    std::vector<int> visitors = {10, 100};
    int rounds = 3;
    int sessions = 4;
    int keys = 200;
    int many = 1000;
};

constexpr const char* kUsage =
    "usage: bench_web [--visitors N,N...] [--rounds N] [--sessions N] [--keys N] [--many N]";

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto text = [&] {
            if (i + 1 >= argc) fail(a + " needs a value");
            return std::string(argv[++i]);
        };
        auto value = [&] { return std::atoi(text().c_str()); };
        if (a == "--visitors") {
            o.visitors.clear();
            std::istringstream list(text());
            for (std::string n; std::getline(list, n, ',');)
                o.visitors.push_back(std::atoi(n.c_str()));
        } else if (a == "--rounds") {
            o.rounds = value();
        } else if (a == "--sessions") {
            o.sessions = value();
        } else if (a == "--keys") {
            o.keys = value();
        } else if (a == "--many") {
            o.many = value();
        } else {
            fail(kUsage);
        }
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
    // ulvo_web as shipped, and built with permessage-deflate (its visitor offers it, as
    // Chromium does).
    auto ulvoWeb = [&](const std::string& name, const std::string& path, bool deflate) {
        const int port = freePort();
        return Bridge{name, port,
                      [&, name, path, port](const std::string& tag, int lines) {
                          return std::make_unique<Server>(
                              name,
                              std::vector<std::string>{path, "--app", wrapper, "--screen-file", ovr,
                                                       "--sessions", std::to_string(lines),
                                                       "--idle", "10", "--output", "truecolor",
                                                       spool(name, tag), std::to_string(port)},
                              port, app);
                      },
                      [name, port, deflate] {
                          return std::make_unique<WebSocketVisitor>(port, name, deflate);
                      }};
    };
    std::vector<Bridge> bridges;
    bridges.push_back(ulvoWeb("ulvo_web", BENCH_ULVO_WEB_PATH, false));
    const int sibPort = freePort();
    bridges.push_back(
        {"shellinabox", sibPort,
         [&, sibPort](const std::string& tag, int) {
             return std::make_unique<Server>(
                 "shellinabox",
                 std::vector<std::string>{"shellinaboxd", "-t", "-q", "--localhost-only",
                                          "--disable-ssl-menu", "--no-beep", "-p",
                                          std::to_string(sibPort), "-s",
                                          "/:" + user + ":" + (work / "local").string() + ":" +
                                              wrapper + options(spool("sib", tag))},
                 sibPort, app);
         },
         [sibPort] { return std::make_unique<ShellInABoxVisitor>(sibPort); }});
    bridges.push_back(ulvoWeb("ulvo_web+pmd", BENCH_ULVO_WEB_DEFLATE_PATH, true));
    const size_t sib = 1;  // the reference
    const size_t n = bridges.size();
    const int most = *std::max_element(o.visitors.begin(), o.visitors.end());

    std::vector<std::unique_ptr<Server>> servers;
    for (auto& b : bridges)
        servers.push_back(b.start("main", most + 2));
    std::printf(
        "ulvo_web on port %d, shellinabox on port %d, ulvo_web with permessage-deflate "
        "(ulvo_web+pmd) on port %d; %d rounds, %d whole sessions each, %d keys each\n",
        bridges[0].port, sibPort, bridges[2].port, o.rounds, o.sessions, o.keys);

    // Memory: Pss of everything each server runs but the programs, idle and with N visitors at
    // the menu; the servers in turn, --rounds times for each N (the visitors of a round gone
    // before the next: what a server keeps of them shows in the next round's idle figure, and in
    // the idle figure at the end against the first).
    std::printf("\nmemory of all but the program, KiB: Pss (own: private pages), processes\n");
    std::printf("%-13s %8s %18s %22s %18s\n", "bridge", "visitors", "idle", "with visitors",
                "per visitor");
    std::vector<Memory> firstIdle(n);
    std::vector<bool> seen(n, false);
    for (int size : o.visitors) {
        for (int round = 0; round < o.rounds; round++) {
            for (size_t b = 0; b < n; b++) {
                Server& s = *servers[b];
                const auto idleBy = s.bridgeMemoryByName();
                const Memory idle = s.bridgeMemory();
                if (!seen[b]) firstIdle[b] = idle;
                seen[b] = true;
                std::vector<std::unique_ptr<Visitor>> vs;
                std::vector<pid_t> programs;
                std::vector<std::unique_ptr<Opened>> opened;
                for (int i = 0; i < size; i++) {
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
                const auto busyBy = s.bridgeMemoryByName();
                const Memory busy = s.bridgeMemory();
                std::printf("%-13s %8d %7ld (%5ld) %3d %8ld (%6ld) %4d %8.0f (%6.0f)\n",
                            s.name.c_str(), size, idle.pss, idle.own, idle.processes, busy.pss,
                            busy.own, busy.processes,
                            static_cast<double>(busy.pss - idle.pss) / size,
                            static_cast<double>(busy.own - idle.own) / size);
                std::string by = "  by process:";
                for (const auto& [exe, m] : busyBy) {
                    const Memory was = idleBy.count(exe) ? idleBy.at(exe) : Memory{};
                    char part[160];
                    std::snprintf(part, sizeof part, " %s %ld (%ld) x%d, %+.0f (%+.0f)/visitor;",
                                  exe.c_str(), m.pss, m.own, m.processes,
                                  static_cast<double>(m.pss - was.pss) / size,
                                  static_cast<double>(m.own - was.own) / size);
                    by += part;
                }
                std::printf("%s\n", by.c_str());
                opened.clear();
                vs.clear();  // the pages closed (shellinabox does not tell its programs):
                for (pid_t p : programs)
                    kill(p, SIGHUP);  // all hang up now
                const auto gone = Clock::now();
                while (!s.programs().empty() && msSince(gone) < kGoneMs)
                    usleep(50000);
            }
        }
    }
    std::printf("kept after the last %d came and went (idle now against idle at the start), KiB:\n",
                o.visitors.back());
    {
        const auto settle = Clock::now();
        while (msSince(settle) < kSettleMs)
            usleep(100000);
    }
    for (size_t b = 0; b < n; b++) {
        const Memory now = servers[b]->bridgeMemory();
        std::printf("  %-13s Pss %+ld (from %ld to %ld), own %+ld (from %ld to %ld)\n",
                    bridges[b].name.c_str(), now.pss - firstIdle[b].pss, firstIdle[b].pss, now.pss,
                    now.own - firstIdle[b].own, firstIdle[b].own, now.own);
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
        for (size_t b = 0; b < n; b++) {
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
        std::printf("%-13s %8s %8s %8s %16s\n", "side", "median", "p10", "p90", "extra (median)");
        for (auto& side : sides)
            std::printf("%-13s %8.3f %8.3f %8.3f %+16.3f\n", side.name.c_str(), median(side.ms),
                        percentile(side.ms, 0.1), percentile(side.ms, 0.9), median(side.ms) - base);
        for (size_t b = 0; b < n; b++)
            if (b != sib)
                std::printf("%s's extra against shellinabox's: %.2fx\n", bridges[b].name.c_str(),
                            (median(sides[b + 1].ms) - base) / (median(sides[sib + 1].ms) - base));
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
        while (left() && msSince(gone) < kGoneMs)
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
    std::printf("%-13s %11s %14s %13s %15s %15s %13s\n", "bridge", "wire bytes", "program bytes",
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
        std::printf("%-13s %11lld %14lld %13.2f %15.2f %15.2f %13.2f\n", bridges[b].name.c_str(),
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
            std::printf("%s against shellinabox: CPU %.2fx, wire bytes %.3fx\n",
                        bridges[b].name.c_str(), bridgeMs[b] / bridgeMs[sib],
                        static_cast<double>(wire[b]) / static_cast<double>(wire[sib]));

    if (o.many > 0) crowd(bridges[0].start, o.many);
    fs::remove_all(work);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, also into a file
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_web: %s\n", e.what());
        return 1;
    }
}
