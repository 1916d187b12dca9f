// Tests of the telnet layer: the decoder over a table of byte streams, each fed whole, split at
// every point and a byte at a time; the escaping of output; the options' negotiation against
// the clients a door meets; and the telnet host itself on a socket pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "telnet.h"

namespace {

namespace telnet = terminal::telnet;
using telnet::Decoded;
using telnet::Decoder;
using telnet::Negotiation;

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

// Our view of what a stretch decoded to, to compare whole.
struct Seen {
    std::string data = {};
    std::vector<std::pair<int, int>> negotiations = {};
    std::vector<int> commands = {};
    std::optional<std::pair<int, int>> naws = {};
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
    *os << "data [";
    for (char c : s.data)
        *os << " " << (static_cast<int>(c) & 0xFF);
    *os << " ] negotiations [";
    for (auto [v, o] : s.negotiations)
        *os << " " << v << "/" << o;
    *os << " ] commands [";
    for (int c : s.commands)
        *os << " " << c;
    *os << " ]";
    if (s.naws) *os << " naws " << s.naws->first << "x" << s.naws->second;
}

std::vector<Negotiation> negotiationsOf(const Decoded& d) {
    std::vector<Negotiation> v;
    for (const telnet::Event& e : d.events)
        if (e.kind == telnet::Event::Kind::Negotiation) v.push_back(Negotiation{e.code, e.option});
    return v;
}

Seen seen(const Decoded& d) {
    Seen s;
    s.data = d.data();
    for (const Negotiation& n : negotiationsOf(d))
        s.negotiations.emplace_back(n.verb, n.option);
    for (const telnet::Event& e : d.events)
        if (e.kind == telnet::Event::Kind::Command) s.commands.push_back(e.code);
    if (const auto naws = d.naws()) s.naws = std::make_pair(naws->cols, naws->rows);
    return s;
}

// Feeds the pieces to one decoder, collecting everything.
Seen decode(const std::vector<std::string>& pieces) {
    Decoder dec;
    Decoded d;
    for (const std::string& p : pieces)
        dec.feed(p, d);
    return seen(d);
}

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, GA = 249, EL = 248,
              EC = 247, AYT = 246, AO = 245, IP = 244, BRK = 243, DM = 242, NOP = 241, SE = 240;
constexpr int BINARY = 0, ECHO = 1, SGA = 3, TM = 6, TTYPE = 24, NAWS = 31, LINEMODE = 34;

struct DecodeCase {
    const char* what;
    std::string in;
    Seen want;
};

const std::vector<DecodeCase>& decodeCases() {
    static const std::vector<DecodeCase> cases = {
        {"plain bytes", "abc", {"abc"}},
        {"IAC IAC is the data byte 255",
         "a" + bytes({IAC, IAC}) + "b",
         {"a\xff"
          "b"}},
        {"negotiations",
         bytes({IAC, WILL, ECHO, IAC, DO, NAWS, IAC, WONT, 200, IAC, DONT, 0}),
         {"", {{WILL, ECHO}, {DO, NAWS}, {WONT, 200}, {DONT, 0}}}},
        {"CR NUL is a bare CR", std::string("a\r\0b", 4), {"a\rb"}},
        {"CR LF is the line end: CR", "a\r\nb", {"a\rb"}},
        {"CR CR NUL", std::string("\r\r\0", 3), {"\r\r"}},
        {"LF and NUL alone stay", std::string("\n\0", 2), {std::string("\n\0", 2)}},
        {"a line end around a command", "\r" + bytes({IAC, NOP}) + "\n", {"\r", {}, {NOP}}},
        {"255 after a CR ends the line end",
         "\r" + bytes({IAC, IAC}) + std::string(1, '\0'),
         {std::string("\r\xff\0", 3)}},
        {"NAWS", bytes({IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE}), {"", {}, {}, {{80, 25}}}},
        {"NAWS with a 255 doubled and a width past 255",
         bytes({IAC, SB, NAWS, 1, IAC, IAC, 0, 50, IAC, SE}),
         {"", {}, {}, {{511, 50}}}},
        {"NAWS without a value",
         bytes({IAC, SB, NAWS, 0, 0, 0, 0, IAC, SE}),
         {"", {}, {}, {{0, 0}}}},
        {"the last of two NAWS",
         bytes({IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE}) + "k" +
             bytes({IAC, SB, NAWS, 0, 132, 0, 60, IAC, SE}),
         {"k", {}, {}, {{132, 60}}}},
        {"NAWS of the wrong length", bytes({IAC, SB, NAWS, 0, 80, 0, IAC, SE}) + "x", {"x"}},
        {"another option's sub-negotiation is no data",
         bytes({IAC, SB, TTYPE, 0}) + "ANSI" + bytes({IAC, SE}) + "x",
         {"x"}},
        {"a sub-negotiation too long is dropped whole",
         bytes({IAC, SB, NAWS}) + std::string(100, 'p') + bytes({IAC, SE}) + "x",
         {"x"}},
        {"a sub-negotiation cut short by a command",
         bytes({IAC, SB, NAWS, 0, 80, IAC, WILL, SGA}) + "z",
         {"z", {{WILL, SGA}}}},
        {"interrupt and erase character are Ctrl-C and Backspace",
         "ab" + bytes({IAC, IP, IAC, EC}),
         {"ab\x03\x08"}},
        {"the other commands are taken out",
         "q" + bytes({IAC, NOP, IAC, AYT, IAC, GA, IAC, DM, IAC, BRK, IAC, AO, IAC, EL, IAC, SE}) +
             "r",
         {"qr", {}, {NOP, AYT, GA, DM, BRK, AO, EL, SE}}},
        {"IAC before a byte that is no command", bytes({IAC, 'A'}) + "B", {"B", {}, {'A'}}},
        {"everything at once",
         std::string("z\r\0", 3) + bytes({IAC, DO, ECHO, IAC, SB, NAWS, 0, 80, 0, 50, IAC, SE}) +
             "e" + bytes({IAC, IAC}) + "d\r\n",
         {"z\re\xff"
          "d\r",
          {{DO, ECHO}},
          {},
          {{80, 50}}}},
    };
    return cases;
}

TEST(TelnetDecoder, EveryStreamWholeSplitAtEveryPointAndAByteAtATime) {
    for (const DecodeCase& c : decodeCases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode({c.in}), c.want) << "whole";
        for (size_t at = 0; at <= c.in.size(); ++at)
            EXPECT_EQ(decode({c.in.substr(0, at), c.in.substr(at)}), c.want) << "split at " << at;
        std::vector<std::string> single;
        for (char b : c.in)
            single.emplace_back(1, b);
        EXPECT_EQ(decode(single), c.want) << "a byte at a time";
    }
}

// The events one after another as text: D data, C command, N verb/option, S option[bytes].
std::string eventsOf(const std::string& in) {
    Decoder dec;
    Decoded d;
    dec.feed(in, d);
    std::string out;
    for (const telnet::Event& e : d.events) {
        switch (e.kind) {
            case telnet::Event::Kind::Data:
                out.append(" D").append(e.bytes);
                break;
            case telnet::Event::Kind::Command:
                out.append(" C").append(std::to_string(e.code));
                break;
            case telnet::Event::Kind::Negotiation:
                out.append(" N").append(std::to_string(e.code)).append("/");
                out.append(std::to_string(e.option));
                break;
            case telnet::Event::Kind::Subnegotiation:
                out.append(" S").append(std::to_string(e.option)).append("[");
                for (char c : e.bytes)
                    out.append(" ").append(std::to_string(static_cast<int>(c) & 0xFF));
                out.append(" ]");
                break;
        }
    }
    return out;
}

TEST(TelnetDecoder, EventsInTheOrderTheyCame) {
    struct Case {
        const char* what;
        std::string in;
        std::string events;
    } cases[] = {
        {"data around a negotiation and a command",
         bytes({'a', 'b', IAC, WILL, ECHO, 'c', IAC, NOP, 'd'}), " Dab N251/1 Dc C241 Dd"},
        {"a key typed before the window size, another after",
         bytes({'k', IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE, 'l'}), " Dk S31[ 0 80 0 25 ] Dl"},
        {"a line end, an interrupt and an erase stay data",
         bytes({'x', '\r', 0, IAC, IP, IAC, EC, IAC, IAC, 'y'}), " Dx\r\x03\x08\xffy"},
        {"another option's sub-negotiation, its 255 undoubled",
         bytes({IAC, SB, TTYPE, 0, 'A', IAC, IAC, IAC, SE, IAC, DONT, BINARY}),
         " S24[ 0 65 255 ] N254/0"},
        {"a sub-negotiation cut short: only the command",
         bytes({IAC, SB, NAWS, 0, 80, IAC, WILL, SGA}), " N251/3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(eventsOf(c.in), c.events) << c.what;
}

TEST(TelnetDecoder, WhatIsEscapedComesBackAsItWas) {
    // Any bytes without CR (whose line ends the decoder merges), escaped, split anywhere and
    // decoded: the same bytes, and nothing else.
    std::mt19937 rng(854);  // fixed: the same streams on every run
    for (int round = 0; round < 500; ++round) {
        std::string data(rng() % 64, '\0');
        for (char& c : data) {
            c = static_cast<char>(rng() % 4 == 0 ? IAC : rng() & 0xFF);
            if (c == '\r') c = 'r';
        }
        const std::string wire = telnet::escape(data, round % 2 == 0);
        const size_t at = rng() % (wire.size() + 1);
        const Seen s = decode({wire.substr(0, at), wire.substr(at)});
        ASSERT_EQ(s, Seen{data}) << "round " << round;
    }
}

// RFC 1091's answer, IAC SB TERMINAL-TYPE IS name IAC SE: the name, when it is one.
TEST(TelnetTerminalType, TheNameInAnAnswer) {
    const std::string is = bytes({IAC, SB, TTYPE, 0});
    const std::string end = bytes({IAC, SE});
    struct Case {
        const char* what;
        std::string in;
        std::optional<std::string> name;
    } cases[] = {
        {"a BBS client", is + "ANSI" + end, "ANSI"},
        {"Debian's telnet", is + "XTERM-256COLOR" + end, "XTERM-256COLOR"},
        {"forty characters", is + std::string(40, 'A') + end, std::string(40, 'A')},
        {"forty-one: no name", is + std::string(41, 'A') + end, std::nullopt},
        {"empty", is + end, std::nullopt},
        {"a space in it", is + "VT 100" + end, std::nullopt},
        {"a control byte in it", is + "VT\x1b" + end, std::nullopt},
        {"SEND is a request, no answer", bytes({IAC, SB, TTYPE, 1, IAC, SE}), std::nullopt},
        {"another option", bytes({IAC, SB, NAWS, 0}) + "ANSI" + end, std::nullopt},
    };
    for (const Case& c : cases) {
        Decoder dec;
        Decoded d;
        dec.feed(c.in, d);
        ASSERT_EQ(d.events.size(), 1u) << c.what;
        EXPECT_EQ(telnet::terminalTypeOf(d.events[0]), c.name) << c.what;
    }
    EXPECT_EQ(telnet::askTerminalType(), bytes({IAC, SB, TTYPE, 1, IAC, SE}));
}

TEST(TelnetEscape, IacDoubledAndABareCrGivenItsNul) {
    struct Case {
        const char* what;
        std::string in;
        bool binary;
        std::string out;
    } cases[] = {
        {"nothing", "", false, ""},
        {"plain", "abc\x1b[1m", false, "abc\x1b[1m"},
        {"255 doubled",
         "a\xff"
         "b\xff",
         true,
         "a\xff\xff"
         "b\xff\xff"},
        {"255 doubled outside binary too", "\xff", false, "\xff\xff"},
        {"CR LF stays", "\r\n", false, "\r\n"},
        {"a bare CR gets its NUL", "a\rb", false, std::string("a\r\0b", 4)},
        {"a CR that ends the bytes is bare", "a\r", false, std::string("a\r\0", 3)},
        {"CR CR LF", "\r\r\n", false, std::string("\r\0\r\n", 4)},
        {"binary: a CR as it is", "a\rb\r", true, "a\rb\r"},
        {"CP437 bytes pass", "\xdb\xb0\x80\xfe", false, "\xdb\xb0\x80\xfe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(telnet::escape(c.in, c.binary), c.out) << c.what;
}

// The options, as one side of a conversation: what each negotiation from the caller is answered
// with, in order.
std::string answers(telnet::Options& o, std::initializer_list<std::pair<int, int>> from) {
    std::string out;
    for (auto [verb, option] : from)
        out += o.receive(Negotiation{static_cast<uint8_t>(verb), static_cast<uint8_t>(option)});
    return out;
}

const std::string kOpening =
    bytes({IAC,    WILL, ECHO, IAC,  WILL, SGA, IAC,   WILL, BINARY, IAC, DO,
           BINARY, IAC,  DO,   NAWS, IAC,  DO,  TTYPE, IAC,  DO,     TM});

TEST(TelnetOptions, AClientThatAgreesToEverything) {
    telnet::Options o;
    EXPECT_EQ(o.open(), kOpening);
    EXPECT_FALSE(o.settled());
    // Answers are not answered again; the timing mark's answer settles it.
    EXPECT_EQ(
        answers(o,
                {{DO, ECHO}, {DO, SGA}, {DO, BINARY}, {WILL, BINARY}, {WILL, NAWS}, {WILL, TTYPE}}),
        "");
    EXPECT_FALSE(o.settled());
    o.sizeReported();
    EXPECT_EQ(answers(o, {{WILL, TM}}), "");
    EXPECT_TRUE(o.settled());
    EXPECT_TRUE(o.binaryOut());
    EXPECT_TRUE(o.naws());
    EXPECT_TRUE(o.terminalType());
    // Asked again (a confused client): already so, never answered twice.
    EXPECT_EQ(answers(o, {{DO, ECHO}, {WILL, NAWS}, {DO, BINARY}}), "");
}

TEST(TelnetOptions, AClientThatRefusesEverything) {
    telnet::Options o;
    o.open();
    EXPECT_EQ(answers(o, {{DONT, ECHO},
                          {DONT, SGA},
                          {DONT, BINARY},
                          {WONT, BINARY},
                          {WONT, NAWS},
                          {WONT, TTYPE},
                          {WONT, TM}}),
              "");
    EXPECT_TRUE(o.settled());
    EXPECT_FALSE(o.binaryOut()) << "a bare CR then goes as CR NUL";
    EXPECT_FALSE(o.naws());
    EXPECT_FALSE(o.terminalType());
}

// A board that negotiated with the client before the door ran: the client answers nothing it is
// already doing (RFC 1143), only the timing mark. What was asked is in force; the window size it
// reported to the board is asked for anew by turning NAWS off and on.
TEST(TelnetOptions, AClientTheBoardNegotiatedWithAlready) {
    telnet::Options o;
    o.open();
    EXPECT_EQ(answers(o, {{WILL, TM}}), bytes({IAC, DONT, NAWS}));
    EXPECT_TRUE(o.binaryOut());
    EXPECT_FALSE(o.settled()) << "NAWS is under way";
    EXPECT_EQ(answers(o, {{WONT, NAWS}}), bytes({IAC, DO, NAWS}));
    EXPECT_FALSE(o.settled());
    EXPECT_EQ(answers(o, {{WILL, NAWS}}), "");
    EXPECT_TRUE(o.settled());
    EXPECT_TRUE(o.naws());

    // With the size reported before the mark, nothing more is asked.
    telnet::Options known;
    known.open();
    known.sizeReported();
    EXPECT_EQ(answers(known, {{WILL, TM}}), "");
    EXPECT_TRUE(known.settled());
    // And a NAWS the client agreed to is not asked again however late its size comes.
    telnet::Options agreed;
    agreed.open();
    EXPECT_EQ(answers(agreed, {{WILL, NAWS}, {WILL, TM}}), "");
}

TEST(TelnetOptions, WhatTheCallerAsksForIsAgreedToOrRefusedOnce) {
    struct Case {
        const char* what;
        std::pair<int, int> from;
        std::string reply;
    } cases[] = {
        {"terminal type offered: agreed", {WILL, TTYPE}, bytes({IAC, DO, TTYPE})},
        {"asked for a terminal type: refused", {DO, TTYPE}, bytes({IAC, WONT, TTYPE})},
        {"line mode: refused", {WILL, LINEMODE}, bytes({IAC, DONT, LINEMODE})},
        {"a timing mark asked of us: refused", {DO, TM}, bytes({IAC, WONT, TM})},
        {"the client would echo our output: refused", {WILL, ECHO}, bytes({IAC, DONT, ECHO})},
        {"the client suppresses go-ahead: agreed", {WILL, SGA}, bytes({IAC, DO, SGA})},
        {"an unknown option", {DO, 200}, bytes({IAC, WONT, 200})},
        {"an unknown option stopped: it was never on", {WONT, 200}, ""},
    };
    for (const Case& c : cases) {
        telnet::Options o;
        EXPECT_EQ(answers(o, {c.from}), c.reply) << c.what;
    }
}

TEST(TelnetOptions, TurnedOffAndOnAgain) {
    telnet::Options o;
    o.open();
    answers(o, {{DO, ECHO}, {DO, BINARY}, {WILL, TM}});
    EXPECT_EQ(answers(o, {{DONT, BINARY}}), bytes({IAC, WONT, BINARY}));
    EXPECT_FALSE(o.binaryOut());
    EXPECT_EQ(answers(o, {{DONT, BINARY}}), "") << "already off";
    EXPECT_EQ(answers(o, {{DO, BINARY}}), bytes({IAC, WILL, BINARY}));
    EXPECT_TRUE(o.binaryOut());
    EXPECT_EQ(answers(o, {{DONT, ECHO}, {DO, ECHO}}), bytes({IAC, WONT, ECHO, IAC, WILL, ECHO}));
}

// Two sides that both run these options (a door talking to a door): their conversation ends.
TEST(TelnetOptions, TwoSidesNeverLoop) {
    telnet::Options a, b;
    Decoder da, db;
    std::string toB = a.open(), toA = b.open();
    int rounds = 0;
    for (; (!toA.empty() || !toB.empty()) && rounds < 100; ++rounds) {
        Decoded gotA, gotB;
        da.feed(toA, gotA);
        db.feed(toB, gotB);
        toA.clear();
        toB.clear();
        for (const Negotiation& n : negotiationsOf(gotA))
            toB += a.receive(n);
        for (const Negotiation& n : negotiationsOf(gotB))
            toA += b.receive(n);
    }
    EXPECT_LT(rounds, 10);
    EXPECT_TRUE(a.settled());
    EXPECT_TRUE(b.settled());
}

// The telnet host itself on a socket pair: the client's answers waiting before the door starts.
void sendAll(int fd, const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

std::string receiveFor(int fd, int ms) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, ms) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        ms = 50;  // then what follows at once
    }
    return got;
}

// Reads from the host until want bytes came (or a bounded number of reads).
std::string readHost(terminal::Host& h, size_t want) {
    std::string in;
    for (int i = 0; i < 20 && in.size() < want; ++i)
        EXPECT_TRUE(h.read(in, 100, 64));
    return in;
}

TEST(TelnetHost, SpeaksTelnetOnTheSocket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const int client = sv[1];
    sendAll(client,
            bytes({IAC,  DO,  ECHO, IAC,  DO, SGA, IAC, DO, BINARY, IAC, WILL, BINARY, IAC, WILL,
                   NAWS, IAC, SB,   NAWS, 0,  100, 0,   40, IAC,    SE,  IAC,  WILL,   TM}) +
                "k");
    {
        std::unique_ptr<terminal::Host> host = terminal::openTelnet(sv[0]);
        EXPECT_EQ(host->lineInputFd(), -1) << "standard input is never the caller's";

        // The opening, then our bytes with 255 doubled; binary: a CR goes as it is.
        host->write(
            "a\xff"
            "b\r");
        EXPECT_EQ(receiveFor(client, 1000), kOpening +
                                                "a\xff\xff"
                                                "b\r");
        EXPECT_EQ(host->size().cols, 100);
        EXPECT_EQ(host->size().rows, 40);

        // The key typed meanwhile, then keys with commands among them.
        EXPECT_EQ(readHost(*host, 1), "k");
        sendAll(client, bytes({'x', IAC, NOP, 'y', '\r', 0, 'z', IAC, IAC, IAC, WILL, LINEMODE}));
        EXPECT_EQ(readHost(*host, 5), "xy\rz\xff");
        EXPECT_EQ(receiveFor(client, 200), bytes({IAC, DONT, LINEMODE}));

        // Are you there: a bell, and no input.
        sendAll(client, bytes({IAC, AYT}));
        std::string none;
        EXPECT_TRUE(host->read(none, 200, 64));
        EXPECT_EQ(none, "");
        EXPECT_EQ(receiveFor(client, 200), "\a");

        // A resize: no input, the picture to be drawn again, the new size (a height only: the
        // width is the default's).
        host->takeRepaint();
        sendAll(client, bytes({IAC, SB, NAWS, 0, 0, 0, 30, IAC, SE}));
        EXPECT_TRUE(host->read(none, 1000, 64));
        EXPECT_EQ(none, "");
        EXPECT_TRUE(host->takeRepaint());
        EXPECT_FALSE(host->takeRepaint());
        EXPECT_EQ(host->size().cols, 80);
        EXPECT_EQ(host->size().rows, 30);

        // The caller goes: input has ended.
        close(client);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(host->read(none, 5000, 64));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
    close(sv[0]);
}

}  // namespace
