// The web bridge's event loop, on Boost.Beast (HTTP and WebSocket) over Asio: one thread, one
// io_context for the listening socket, the visitors' connections, their ptys, one timer and the
// signals. HTTP and WebSocket are the library's to parse; this file decides what a request may
// have, moves bytes between a visitor's WebSocket and its program's pty, and bounds everything a
// visitor can hold (time, bytes, connections). It never reads a file after the start.
#include "bridge.h"

// Asio's awaitable.hpp uses std::exchange without including <utility> (Boost 1.74, C++20).
#include <utility>

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "launch.h"
#include "rules.h"

namespace web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// What a visitor may hold, and for how long.
constexpr size_t kHeadMax = 8 * 1024;       // a request's line and headers
constexpr size_t kMessageMax = 64 * 1024;   // a message of keys; a larger one closes (1009)
constexpr size_t kOutputMax = 64 * 1024;    // the pty's output sent in one frame at most
constexpr size_t kBufferKept = 4 * 1024;    // a session's buffers are given back above this
constexpr int kPendingMax = 512;            // connections that are not sessions, in all ...
constexpr int kPendingPerAddress = 32;      // ... and from one address (not the site's proxy)
constexpr auto kRequestTime = seconds(10);  // a request, or a WebSocket's opening, whole
constexpr auto kAnswerTime = seconds(120);  // a file's answer taken by the visitor (xterm.js
                                            // is 0.5 MB: 5 KB/s, a slow phone's line)
constexpr auto kStallTime = seconds(60);    // output the page does not take (as the program's
                                            // own stall bound): the page is closed
constexpr auto kHangUpTime = seconds(5);    // a program hung up ends within this (it hands its
                                            // terminal back within 2 s), else it is killed
constexpr auto kCloseTime = seconds(5);     // the program's last output and the closing
constexpr auto kSweepEvery = seconds(1);    // how often the bounds above are looked at
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);  // after an accept failed (EMFILE)
constexpr char kRetryAfter[] = "2";  // every line taken: the page asks again (it does every 2 s)

class Bridge;

// An HTTP connection: requests for the page's files, kept alive, until one opens a session
// (its socket then becomes the session's) or a bound ends it.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Bridge& bridge, tcp::socket socket, std::string peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() { readRequest(); }
    void sweep(Clock::time_point now);
    void close();
    const std::string& peer() const { return peer_; }

  private:
    void readRequest();
    void onRequest(beast::error_code ec);
    void answer(http::status status, std::string_view text, bool head, bool keepAlive);
    void send(bool keepAlive);
    void openSession(int rows);

    Bridge& bridge_;
    tcp::socket socket_;
    std::string peer_;
    beast::flat_buffer buffer_{kHeadMax};
    std::optional<http::request_parser<http::empty_body>> parser_;
    http::response<http::span_body<const char>> answer_;
    Clock::time_point deadline_;
};

// A visitor's session: the WebSocket and the program on its pty. The program's output goes out
// as it comes (all the pty holds, up to kOutputMax, a frame), the next read of the pty only once
// the page took the last frame; keys go into the pty a message at a time, the next message read
// only once the pty took the last. So a page that reads nothing stops the program's output (and
// its own stall bound ends it), and a program that takes no keys stops the page's.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Bridge& bridge, tcp::socket socket, std::string visitor, int rows);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start(http::request<http::empty_body> request);
    void sweep(Clock::time_point now);
    void programEnded();
    void stop();  // the bridge stops: the program is hung up, the page told at the end

  private:
    Clock::duration pingTime() const;  // --ping: quiet this long, pinged; as long again, gone
    void onAccepted(beast::error_code ec);
    void readPty();
    void onPtyReadable(beast::error_code ec);
    void onWritten(beast::error_code ec);
    void readKeys();
    void onKeys(beast::error_code ec);
    void onKeysWritten();
    void heard();
    void hangUp();
    void pageGone();
    void ptyEnded();
    void startClose(websocket::close_code code);
    void closeSocket();
    void finishIfDone();

    Bridge& bridge_;
    websocket::stream<tcp::socket> ws_;
    asio::posix::stream_descriptor pty_;
    std::string visitor_;
    int rows_;
    pid_t pid_ = -1;
    beast::flat_buffer keys_;  // the message being read or written into the pty
    std::string output_;       // the frame being written to the page
    bool handshaking_ = true;
    bool pageOpen_ = true;  // the socket is ours to use
    bool running_ = false;  // the program runs (not yet reaped)
    bool ptyOpen_ = false;
    bool writing_ = false;
    bool reading_ = false;
    bool pinging_ = false;
    bool closing_ = false;
    bool hungUp_ = false;
    bool finished_ = false;
    Clock::time_point deadline_;  // of the handshake, or of the closing
    Clock::time_point writeSince_, lastHeard_, pingSent_, killAt_;
};

class Bridge {
  public:
    Bridge(const Served& served, const Page& page) : served_(served), page_(page) {}

    bool listen(std::string* error);
    void run();

    asio::io_context& io() { return io_; }
    const Served& served() const { return served_; }
    const Page& page() const { return page_; }
    bool stopping() const { return stopping_; }
    char* scratch() { return scratch_.get(); }

    void added(Connection* c);
    void removed(Connection* c);
    // A line for a session: false when every one is taken (or the bridge stops).
    bool takeLine();
    void freeLine() { --lines_; }
    void added(std::shared_ptr<Session> s);
    void finished(Session* s);
    void started(pid_t pid, Session* s) { programs_[pid] = s; }

  private:
    void accept();
    void onAccepted(beast::error_code ec, tcp::socket socket);
    void waitForChildren();
    void reap();
    void waitForStop();
    void stop();
    void armSweep();
    void sweep();
    void stopIfDone();
    bool trustedProxy(const std::string& peer) const;

    const Served& served_;
    const Page& page_;
    asio::io_context io_{1};
    tcp::acceptor acceptor_{io_};
    asio::signal_set children_{io_, SIGCHLD};
    asio::signal_set stops_{io_, SIGINT, SIGTERM, SIGHUP};
    asio::steady_timer sweepTimer_{io_};
    asio::steady_timer acceptRetry_{io_};
    bool sweeping_ = false;
    bool stopping_ = false;
    int lines_ = 0;
    std::unordered_set<Connection*> connections_;
    std::map<std::string, int> pendingFrom_;
    std::unordered_map<Session*, std::shared_ptr<Session>> sessions_;
    std::unordered_map<pid_t, Session*> programs_;
    // One buffer for every pty's output: read into inside a handler, copied out before it ends.
    std::unique_ptr<char[]> scratch_{new char[kOutputMax]};
};

std::string_view text(beast::string_view v) {
    return {v.data(), v.size()};
}

std::string addressOf(const tcp::endpoint& e) {
    asio::ip::address a = e.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

// ---- the HTTP connection ---------------------------------------------------------------------

Connection::Connection(Bridge& bridge, tcp::socket socket, std::string peer)
    : bridge_(bridge), socket_(std::move(socket)), peer_(std::move(peer)) {
    bridge_.added(this);
}

Connection::~Connection() {
    bridge_.removed(this);
}

void Connection::close() {
    beast::error_code ec;
    socket_.close(ec);
}

void Connection::sweep(Clock::time_point now) {
    if (now >= deadline_) close();
}

void Connection::readRequest() {
    parser_.emplace();
    parser_->header_limit(kHeadMax);
    deadline_ = Clock::now() + kRequestTime;  // the next request whole, or the line goes
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
}

// A request whole: a file of the page (GET or HEAD), or a session's WebSocket. Anything else is
// answered and the connection closed; a request the library could not read (too long, a body,
// not HTTP, too slow) is closed without more.
void Connection::onRequest(beast::error_code ec) {
    if (ec || bridge_.stopping()) {
        close();
        return;
    }
    const http::request<http::empty_body>& req = parser_->get();
    const bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head) {
        answer_.set(http::field::allow, "GET, HEAD");
        answer(http::status::method_not_allowed, "only GET and HEAD\n", false, false);
        return;
    }
    const Target t = targetOf(text(req.target()));
    if (t.kind == Target::Kind::Session) {
        if (!websocket::is_upgrade(req))
            answer(http::status::bad_request, "a WebSocket only\n", head, false);
        else if (!originAllowed(text(req[http::field::origin]), bridge_.served().origins))
            answer(http::status::forbidden, "not from this page's origin\n", false, false);
        else if (!bridge_.takeLine()) {
            answer_.set(http::field::retry_after, kRetryAfter);
            answer(http::status::too_many_requests, "every line is taken\n", false, false);
        } else
            openSession(t.rows);
        return;
    }
    const PageFile* f = t.kind == Target::Kind::File ? bridge_.page().find(t.file) : nullptr;
    if (!f) {
        answer(http::status::not_found, "not here\n", head, req.keep_alive());
        return;
    }
    answer_.set(http::field::content_type, f->type);
    answer_.set(http::field::cache_control, "no-cache");
    answer(http::status::ok, f->body, head, req.keep_alive());
}

void Connection::answer(http::status status, std::string_view text, bool head, bool keepAlive) {
    answer_.result(status);
    answer_.version(11);
    answer_.set(http::field::server, kBridgeName);
    answer_.set("X-Content-Type-Options", "nosniff");
    if (answer_.find(http::field::content_type) == answer_.end())
        answer_.set(http::field::content_type, "text/plain; charset=utf-8");
    answer_.content_length(text.size());
    answer_.body() = head ? http::span_body<const char>::value_type()
                          : http::span_body<const char>::value_type(text.data(), text.size());
    send(keepAlive);
}

void Connection::send(bool keepAlive) {
    answer_.keep_alive(keepAlive);
    deadline_ = Clock::now() + kAnswerTime;
    http::async_write(socket_, answer_,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                          self->answer_ = {};
                          if (ec || !keepAlive || self->bridge_.stopping())
                              self->close();
                          else
                              self->readRequest();
                      });
}

// The session takes the socket and the request; this connection ends here.
void Connection::openSession(int rows) {
    const http::request<http::empty_body>& req = parser_->get();
    std::vector<std::string> forwarded;
    const auto [from, to] = req.equal_range("X-Forwarded-For");
    for (auto f = from; f != to; ++f)
        forwarded.emplace_back(text(f->value()));
    const Settings& s = bridge_.served().settings;
    auto session =
        std::make_shared<Session>(bridge_, std::move(socket_),
                                  visitorAddress(peer_, forwarded, s.behindProxy, s.proxies), rows);
    bridge_.added(session);
    session->start(parser_->release());
}

// ---- the session -----------------------------------------------------------------------------

Session::Session(Bridge& bridge, tcp::socket socket, std::string visitor, int rows)
    : bridge_(bridge),
      ws_(std::move(socket)),
      pty_(bridge.io()),
      visitor_(std::move(visitor)),
      rows_(rows) {}

void Session::start(http::request<http::empty_body> request) {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kBridgeName); }));
    ws_.read_message_max(kMessageMax);
    ws_.binary(true);
    ws_.auto_fragment(false);
#if ULVO_WEB_DEFLATE
    websocket::permessage_deflate deflate;  // measured in bench_web: see bench/README.md
    deflate.server_enable = true;
    ws_.set_option(deflate);
#endif
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) heard();
    });
    deadline_ = Clock::now() + kRequestTime;
    ws_.async_accept(request,
                     [self = shared_from_this()](beast::error_code ec) { self->onAccepted(ec); });
}

// The page's WebSocket is open: the program starts on a pty of its own, in the run folder.
void Session::onAccepted(beast::error_code ec) {
    handshaking_ = false;
    if (ec || !pageOpen_) {
        bridge_.freeLine();
        closeSocket();
        finishIfDone();
        return;
    }
    const Served& served = bridge_.served();
    Launch l;
    l.folder = served.runFolder;
    l.argv = served.programArgv;
    l.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm-256color",
             "ULVO_WEB_VISITOR=" + visitor_};
    if (rows_ < 50) l.env.push_back("ULVO_SMALL_VIEW=1");  // the page chose the small view
    l.rows = rows_;
    const Started started = startOnPty(l);
    if (started.pid < 0) {
        std::fprintf(stderr, "%s: a visitor's session cannot start: %s\n", kBridgeName,
                     started.error.c_str());
        bridge_.freeLine();
        startClose(websocket::close_code::internal_error);
        return;
    }
    pid_ = started.pid;
    running_ = true;
    bridge_.started(pid_, this);
    if (bridge_.stopping()) hangUp();
    pty_.assign(started.master);
    ptyOpen_ = true;
    heard();
    readPty();
    readKeys();
}

void Session::readPty() {
    pty_.async_wait(asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](beast::error_code ec) { self->onPtyReadable(ec); });
}

void Session::onPtyReadable(beast::error_code ec) {
    if (ec || !ptyOpen_) return;
    char* scratch = bridge_.scratch();
    const ssize_t n = ::read(pty_.native_handle(), scratch, kOutputMax);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        readPty();
        return;
    }
    if (n <= 0) {  // EIO: the program's side of the pty is closed
        ptyEnded();
        return;
    }
    if (!pageOpen_ || closing_) {  // nobody to show it to: taken and dropped
        readPty();
        return;
    }
    output_.assign(scratch, static_cast<size_t>(n));
    writing_ = true;
    writeSince_ = Clock::now();
    ws_.async_write(
        asio::buffer(output_),
        [self = shared_from_this()](beast::error_code e, size_t) { self->onWritten(e); });
}

void Session::onWritten(beast::error_code ec) {
    writing_ = false;
    if (output_.capacity() > kBufferKept) output_ = std::string();
    if (ec) {
        pageGone();
        return;
    }
    if (ptyOpen_)
        readPty();
    else if (!running_)
        startClose(bridge_.stopping() ? websocket::close_code::going_away
                                      : websocket::close_code::normal);
}

void Session::readKeys() {
    reading_ = true;
    ws_.async_read(keys_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onKeys(ec); });
}

// A message of keys (a larger one than kMessageMax the library refuses by its header, closing
// with 1009, before reading it): into the pty, then the next.
void Session::onKeys(beast::error_code ec) {
    reading_ = false;
    if (ec) {
        pageGone();
        return;
    }
    heard();
    if (!running_ || !ptyOpen_) {  // no program to take them: dropped
        keys_.clear();
        if (!closing_) readKeys();
        return;
    }
    asio::async_write(pty_, keys_.data(), [self = shared_from_this()](beast::error_code, size_t) {
        self->onKeysWritten();
    });
}

void Session::onKeysWritten() {
    keys_.clear();
    if (keys_.capacity() > kBufferKept) keys_.shrink_to_fit();
    if (pageOpen_ && !closing_) readKeys();
}

void Session::heard() {
    lastHeard_ = Clock::now();
    pinging_ = false;
}

// The program gets the hang-up of a dropped line; it ends as after any (its log says hang-up).
void Session::hangUp() {
    if (!running_ || hungUp_) return;
    hungUp_ = true;
    killAt_ = Clock::now() + kHangUpTime;
    kill(pid_, SIGHUP);
}

// The page has gone (closed, a failed write, a bound passed): the program is hung up, and what
// it still writes is taken and dropped until it ends.
void Session::pageGone() {
    closeSocket();
    hangUp();
}

void Session::ptyEnded() {
    ptyOpen_ = false;
    beast::error_code ec;
    pty_.close(ec);
    if (pageOpen_ && !writing_ && !running_)
        startClose(bridge_.stopping() ? websocket::close_code::going_away
                                      : websocket::close_code::normal);
    finishIfDone();
}

// The program was reaped: its line is free at once, whatever the page does. Its last output is
// still sent, then the WebSocket closed.
void Session::programEnded() {
    running_ = false;
    bridge_.freeLine();
    deadline_ = Clock::now() + kCloseTime;
    if (!ptyOpen_ && pageOpen_ && !writing_)
        startClose(bridge_.stopping() ? websocket::close_code::going_away
                                      : websocket::close_code::normal);
    finishIfDone();
}

void Session::stop() {
    if (handshaking_)
        closeSocket();
    else
        hangUp();
}

void Session::startClose(websocket::close_code code) {
    if (closing_ || !pageOpen_) return;
    closing_ = true;
    deadline_ = Clock::now() + kCloseTime;
    ws_.async_close(code, [self = shared_from_this()](beast::error_code) { self->closeSocket(); });
}

void Session::closeSocket() {
    if (!pageOpen_) return;
    pageOpen_ = false;
    beast::error_code ec;
    ws_.next_layer().close(ec);
    finishIfDone();
}

void Session::finishIfDone() {
    if (finished_ || pageOpen_ || running_ || handshaking_) return;
    finished_ = true;
    beast::error_code ec;
    pty_.close(ec);
    ptyOpen_ = false;
    bridge_.finished(this);
}

Clock::duration Session::pingTime() const {
    return seconds(bridge_.served().settings.pingSeconds);
}

void Session::sweep(Clock::time_point now) {
    if ((handshaking_ || closing_ || (!running_ && !ptyOpen_)) && now >= deadline_) closeSocket();
    if (!running_ && ptyOpen_ && now >= deadline_) ptyEnded();  // a pty some other process holds
    if (pageOpen_ && writing_ && now - writeSince_ >= kStallTime) pageGone();
    if (pageOpen_ && !handshaking_ && !closing_) {
        if (!reading_) {
            heard();  // keys wait for the pty: the page is not asked meanwhile
        } else if (pinging_ && now - pingSent_ >= pingTime()) {
            pageGone();  // no answer: the visitor is gone without a word
        } else if (!pinging_ && now - lastHeard_ >= pingTime()) {
            pinging_ = true;
            pingSent_ = now;
            ws_.async_ping({}, [self = shared_from_this()](beast::error_code) {});
        }
    }
    if (running_ && hungUp_ && now >= killAt_) {
        std::fprintf(stderr, "%s: program %d did not end after its hang-up: killed\n", kBridgeName,
                     static_cast<int>(pid_));
        kill(pid_, SIGKILL);
        killAt_ = now + kHangUpTime;
    }
}

// ---- the bridge ------------------------------------------------------------------------------

bool Bridge::listen(std::string* error) {
    const Settings& s = served_.settings;
    beast::error_code ec;
    const tcp::endpoint at(asio::ip::make_address(s.bind, ec), static_cast<uint16_t>(s.port));
    if (!ec) acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *error =
            "cannot listen on " + s.bind + " port " + std::to_string(s.port) + ": " + ec.message();
        return false;
    }
    return true;
}

void Bridge::run() {
    accept();
    waitForChildren();
    waitForStop();
    io_.run();
}

void Bridge::accept() {
    acceptor_.async_accept(
        [this](beast::error_code ec, tcp::socket socket) { onAccepted(ec, std::move(socket)); });
}

bool Bridge::trustedProxy(const std::string& peer) const {
    const Settings& s = served_.settings;
    return s.behindProxy && (loopback(peer) || std::find(s.proxies.begin(), s.proxies.end(),
                                                         peer) != s.proxies.end());
}

// A new connection, unless there are too many that are not sessions, in all or from its
// address (the site's proxy speaks for many, so only the total counts for it).
void Bridge::onAccepted(beast::error_code ec, tcp::socket socket) {
    if (stopping_) return;
    if (ec) {  // out of descriptors, say: a moment later
        acceptRetry_.expires_after(kAcceptRetry);
        acceptRetry_.async_wait([this](beast::error_code e) {
            if (!e && !stopping_) accept();
        });
        return;
    }
    beast::error_code e;
    const std::string peer = addressOf(socket.remote_endpoint(e));
    const auto from = pendingFrom_.find(peer);
    const int pending = from == pendingFrom_.end() ? 0 : from->second;
    if (!e && static_cast<int>(connections_.size()) < kPendingMax &&
        (trustedProxy(peer) || pending < kPendingPerAddress)) {
        socket.set_option(tcp::no_delay(true), e);  // a key's echo is sent as it comes
        std::make_shared<Connection>(*this, std::move(socket), peer)->start();
    } else {
        socket.close(e);
    }
    accept();
}

void Bridge::added(Connection* c) {
    connections_.insert(c);
    ++pendingFrom_[c->peer()];
    armSweep();
}

void Bridge::removed(Connection* c) {
    connections_.erase(c);
    if (--pendingFrom_[c->peer()] <= 0) pendingFrom_.erase(c->peer());
    stopIfDone();
}

bool Bridge::takeLine() {
    if (stopping_ || lines_ >= served_.settings.sessions) return false;
    ++lines_;
    return true;
}

void Bridge::added(std::shared_ptr<Session> s) {
    sessions_.emplace(s.get(), std::move(s));
    armSweep();
}

void Bridge::finished(Session* s) {
    // Dropped after this handler: the session may be on the stack below us.
    asio::post(io_, [this, s] {
        sessions_.erase(s);
        // The last visitor gone: the heap the sessions grew is given back to the system, so
        // that a bridge idle again is as small as it started.
        if (sessions_.empty()) malloc_trim(0);
        stopIfDone();
    });
}

void Bridge::waitForChildren() {
    children_.async_wait([this](beast::error_code ec, int) {
        if (ec) return;
        reap();
        waitForChildren();
    });
}

void Bridge::reap() {
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        const auto it = programs_.find(pid);
        if (it == programs_.end()) continue;
        Session* s = it->second;
        programs_.erase(it);
        s->programEnded();
    }
}

void Bridge::waitForStop() {
    stops_.async_wait([this](beast::error_code ec, int) {
        if (!ec) stop();
    });
}

// Ctrl-C, SIGTERM, SIGHUP: nothing new is taken, every session is hung up, and the loop ends
// once every program is reaped and every page told.
void Bridge::stop() {
    if (stopping_) return;
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    acceptRetry_.cancel();
    for (Connection* c : connections_)
        c->close();
    for (auto& [p, s] : sessions_)
        s->stop();
    armSweep();
    stopIfDone();
}

void Bridge::stopIfDone() {
    if (!stopping_ || !connections_.empty() || !sessions_.empty()) return;
    stops_.cancel();
    children_.cancel();
    sweepTimer_.cancel();
    io_.stop();
}

void Bridge::armSweep() {
    if (sweeping_) return;
    sweeping_ = true;
    sweepTimer_.expires_after(kSweepEvery);
    sweepTimer_.async_wait([this](beast::error_code ec) {
        sweeping_ = false;
        if (!ec) sweep();
    });
}

void Bridge::sweep() {
    const Clock::time_point now = Clock::now();
    // Copies: a sweep may end connections and sessions.
    const std::vector<Connection*> connections(connections_.begin(), connections_.end());
    for (Connection* c : connections)
        c->sweep(now);
    std::vector<std::shared_ptr<Session>> sessions;
    for (auto& [p, s] : sessions_)
        sessions.push_back(s);
    for (auto& s : sessions)
        s->sweep(now);
    if (!connections_.empty() || !sessions_.empty()) armSweep();
}

}  // namespace

int serve(const Served& served, const Page& page, const std::function<void()>& listening,
          std::string* error) {
    Bridge bridge(served, page);  // its signal sets take the stop signals from here on
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    if (!bridge.listen(error)) return 1;
    listening();
    bridge.run();
    return 0;
}

}  // namespace web
