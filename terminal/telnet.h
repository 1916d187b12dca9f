// The telnet protocol of a door's line (RFC 854 and 855, with 856 BINARY, 857 ECHO, 858
// SUPPRESS-GO-AHEAD, 860 TIMING-MARK and 1073 NAWS; negotiation by RFC 1143's Q method): a pure
// decoder of the caller's bytes, the escaping of ours, and the option state. No I/O, no clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace terminal::telnet {

// RFC 854's commands: each follows IAC.
constexpr uint8_t kIac = 255;   // interpret as command (doubled: the data byte 255)
constexpr uint8_t kDont = 254;  // asks the other side to stop an option, or refuses one
constexpr uint8_t kDo = 253;    // asks the other side to start an option, or agrees to one
constexpr uint8_t kWont = 252;  // refuses or stops an option of our own
constexpr uint8_t kWill = 251;  // offers or agrees to an option of our own
constexpr uint8_t kSb = 250;    // sub-negotiation of an option, up to IAC SE
constexpr uint8_t kGa = 249;    // go ahead
constexpr uint8_t kEl = 248;    // erase line
constexpr uint8_t kEc = 247;    // erase character
constexpr uint8_t kAyt = 246;   // are you there
constexpr uint8_t kAo = 245;    // abort output
constexpr uint8_t kIp = 244;    // interrupt process
constexpr uint8_t kBrk = 243;   // break
constexpr uint8_t kDm = 242;    // data mark (of a Synch)
constexpr uint8_t kNop = 241;   // no operation
constexpr uint8_t kSe = 240;    // end of a sub-negotiation

// Options (the assigned numbers).
constexpr uint8_t kBinary = 0;         // RFC 856: 8-bit data, no NVT rules for CR
constexpr uint8_t kEcho = 1;           // RFC 857: the side that WILL echoes the other's input
constexpr uint8_t kSga = 3;            // RFC 858: no go-aheads (with ECHO: a character at a time)
constexpr uint8_t kTimingMark = 6;     // RFC 860: answered once everything before it was handled
constexpr uint8_t kTerminalType = 24;  // RFC 1091: the caller names its terminal when asked
constexpr uint8_t kNaws = 31;          // RFC 1073: the client reports its window size
constexpr uint8_t kLinemode = 34;      // RFC 1184 (refused: the door edits its own lines)

// RFC 1091's sub-negotiation codes: the caller's answer, and our request.
constexpr uint8_t kTerminalTypeIs = 0;
constexpr uint8_t kTerminalTypeSend = 1;
// RFC 1091's bound on a terminal type's name.
constexpr size_t kMaxTerminalType = 40;

// A window size a client reported (RFC 1073); 0 where it gave no value.
struct Naws {
    int cols = 0;
    int rows = 0;
};

// One WILL, WONT, DO or DONT with its option.
struct Negotiation {
    uint8_t verb;
    uint8_t option;
};

// One thing the caller's bytes held, as libtelnet's events are: a run of data, a command, a
// negotiation or a whole sub-negotiation.
struct Event {
    enum class Kind : uint8_t { Data, Command, Negotiation, Subnegotiation };
    Kind kind;
    std::string bytes;   // Data: the caller's own bytes (keys); Subnegotiation: its bytes
    uint8_t code = 0;    // Command: the command (NOP, AYT, GA, ...); Negotiation: the verb
    uint8_t option = 0;  // Negotiation, Subnegotiation: the option
};

// What a stretch of the caller's bytes holds, in the order it came (data that follows data is
// one event).
struct Decoded {
    std::vector<Event> events;

    std::string data() const;          // the data events' bytes, joined
    std::optional<Naws> naws() const;  // the last window size reported
};

// The window size of a NAWS sub-negotiation (four bytes); nothing for any other event.
std::optional<Naws> nawsOf(const Event& e);

// The name in a TERMINAL-TYPE IS sub-negotiation (printable ASCII, at most kMaxTerminalType
// characters); nothing for any other event or a name that is none.
std::optional<std::string> terminalTypeOf(const Event& e);

// IAC SB TERMINAL-TYPE SEND IAC SE: asks the caller for its terminal type (each time the next
// of its list, RFC 1091).
std::string askTerminalType();

// The caller's bytes -> events, a byte at a time, its state kept between feeds (a command may be
// split across reads anywhere). In the data:
//   IAC IAC       the data byte 255
//   CR NUL, CR LF CR alone: RFC 854's bare CR and its line end, both the Enter key (also in
//                 binary mode, where clients still send them for Enter)
//   IAC IP        03h, Ctrl-C: what an interrupt is on the PC's keyboard
//   IAC EC        08h, Backspace: the line editor's erase
// IAC SB ... IAC SE is one event (IAC IAC inside it a 255 of its own); a sub-negotiation longer
// than kMaxSubnegotiation is dropped whole. An IAC inside one followed by anything but SE or IAC
// ends it unfinished, and the command stands.
class Decoder {
  public:
    static constexpr size_t kMaxSubnegotiation = 64;  // more than any option we take needs

    void feed(std::string_view bytes, Decoded& out);

  private:
    enum class State : uint8_t { Data, Iac, Verb, SbOption, Sb, SbIac };
    void data(uint8_t b, Decoded& out);
    void command(uint8_t b, Decoded& out);
    static void event(Decoded& out, Event::Kind kind, uint8_t code, uint8_t option);
    void endSubnegotiation(Decoded& out);

    State state_ = State::Data;
    uint8_t verb_ = 0;
    uint8_t sbOption_ = 0;
    std::string sb_;
    bool sbTooLong_ = false;
    bool afterCr_ = false;  // the last data byte was a CR
};

// Our bytes as they go on the line: every 255 doubled; unless the output is binary, a CR that
// is not followed by LF within the bytes is sent as CR NUL (RFC 854's bare CR).
std::string escape(std::string_view bytes, bool binary);

// The option policy, a row an option, as libtelnet's telnet_telopt_t: what a full-screen door
// does with it on our side (WILL) and on the caller's (DO). Asked: requested at the opening (in
// the table's order) and agreed to; Agreed: agreed to when the other side asks; Refused: refused.
// An option without a row is refused on both sides.
enum class Policy : uint8_t { Refused, Agreed, Asked };
struct Telopt {
    uint8_t option;
    Policy us;   // WILL: the option on our side
    Policy him;  // DO: the option on the caller's side
};
constexpr Telopt kTelopts[] = {
    {kEcho, Policy::Asked, Policy::Refused},  // we draw what is typed; the caller echoes nothing
    {kSga, Policy::Asked, Policy::Agreed},    // no go-aheads: a character at a time
    {kBinary, Policy::Asked, Policy::Asked},  // 8-bit both ways: CP437 glyphs, the keys' bytes
    {kNaws, Policy::Refused, Policy::Asked},  // the caller's window size
    {kTerminalType, Policy::Refused, Policy::Asked},  // the caller's terminal, by its name
};

// The options of one connection, RFC 1143's Q method (no request for a state already in force,
// none answered twice, so no loops), by the policy of kTelopts.
class Options {
  public:
    // The requests that open a session, then DO TIMING-MARK: its answer comes after the answers
    // to everything asked before it (RFC 860), so an option asked for and not answered by then
    // was already in force (the board negotiated it; RFC 1143 forbids answering it again).
    std::string open();

    // One negotiation from the caller: the bytes of our answer (empty when none is due).
    std::string receive(Negotiation n);

    // A window size report came.
    void sizeReported() { sizeKnown_ = true; }

    // Whether the timing mark was answered and no request of ours waits for an answer: the
    // options are as they will stay.
    bool settled() const;

    // Our output is binary (not refused): a CR goes as it is.
    bool binaryOut() const { return us_[kBinary].state != Q::No; }
    bool naws() const { return him_[kNaws].state == Q::Yes; }
    bool terminalType() const { return him_[kTerminalType].state == Q::Yes; }

  private:
    enum class Q : uint8_t { No, Yes, WantNo, WantYes };
    struct Side {
        Q state = Q::No;
        bool opposite = false;  // RFC 1143's queue: ask for the opposite once this is answered
    };
    static Policy policy(bool ours, uint8_t option);
    std::string ask(bool ours, uint8_t option, bool enable);
    std::string enabled(bool ours, uint8_t option, bool want);  // WILL / DO came
    std::string disabled(bool ours, uint8_t option);            // WONT / DONT came
    std::string timingMark();

    std::array<Side, 256> us_{};   // options on our side (WILL / WONT from us)
    std::array<Side, 256> him_{};  // options on the caller's side (DO / DONT from us)
    bool markSent_ = false;
    bool markAnswered_ = false;
    bool sizeKnown_ = false;
};

}  // namespace terminal::telnet
