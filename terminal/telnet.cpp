// The telnet protocol as data: the decoder of the caller's bytes, the escaping of ours and the
// options' state (RFC 1143's Q method). Pure: it reads, writes and waits for nothing; the telnet
// host (telnethost.cpp) puts it on the socket.
#include "telnet.h"

namespace terminal::telnet {

namespace {

constexpr uint8_t kNul = 0x00;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kCtrlC = 0x03;      // what IAC IP stands for
constexpr uint8_t kBackspace = 0x08;  // ... and IAC EC
constexpr size_t kNawsBytes = 4;      // width and height, two bytes each, high byte first
constexpr int kByteBits = 8;

std::string command3(uint8_t verb, uint8_t option) {
    return std::string{static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

}  // namespace

void Decoder::feed(std::string_view bytes, Decoded& out) {
    for (char c : bytes) {
        const uint8_t b = static_cast<uint8_t>(c);
        switch (state_) {
            case State::Data:
                if (b == kIac)
                    state_ = State::Iac;
                else
                    data(b, out);
                break;
            case State::Iac:
                command(b, out);
                break;
            case State::Verb:
                event(out, Event::Kind::Negotiation, verb_, b);
                state_ = State::Data;
                break;
            case State::SbOption:
                sbOption_ = b;
                sb_.clear();
                sbTooLong_ = false;
                state_ = State::Sb;
                break;
            case State::Sb:
                if (b == kIac) {
                    state_ = State::SbIac;
                } else if (sb_.size() < kMaxSubnegotiation) {
                    sb_ += static_cast<char>(b);
                } else {
                    sbTooLong_ = true;
                }
                break;
            case State::SbIac:
                if (b == kSe) {
                    endSubnegotiation(out);
                } else if (b == kIac) {  // IAC IAC: a 255 of the sub-negotiation's own
                    if (sb_.size() < kMaxSubnegotiation)
                        sb_ += static_cast<char>(b);
                    else
                        sbTooLong_ = true;
                    state_ = State::Sb;
                } else {  // a command inside it: the sub-negotiation was cut short
                    command(b, out);
                }
                break;
        }
    }
}

void Decoder::data(uint8_t b, Decoded& out) {
    const bool afterCr = afterCr_;
    afterCr_ = b == kCr;
    if (afterCr && (b == kNul || b == kLf)) return;  // CR NUL, CR LF: the CR alone
    if (out.events.empty() || out.events.back().kind != Event::Kind::Data)
        out.events.push_back(Event{Event::Kind::Data, {}, 0, 0});
    out.events.back().bytes += static_cast<char>(b);
}

void Decoder::event(Decoded& out, Event::Kind kind, uint8_t code, uint8_t option) {
    out.events.push_back(Event{kind, {}, code, option});
}

void Decoder::command(uint8_t b, Decoded& out) {
    state_ = State::Data;
    switch (b) {
        case kIac:  // IAC IAC: the data byte 255
            data(b, out);
            break;
        case kWill:
        case kWont:
        case kDo:
        case kDont:
            verb_ = b;
            state_ = State::Verb;
            break;
        case kSb:
            state_ = State::SbOption;
            break;
        case kIp:
            data(kCtrlC, out);
            break;
        case kEc:
            data(kBackspace, out);
            break;
        default:  // NOP, DM, BRK, AO, AYT, EL, GA, a stray SE, or no command at all
            event(out, Event::Kind::Command, b, 0);
            break;
    }
}

void Decoder::endSubnegotiation(Decoded& out) {
    state_ = State::Data;
    if (sbTooLong_) return;
    out.events.push_back(Event{Event::Kind::Subnegotiation, sb_, 0, sbOption_});
}

std::optional<Naws> nawsOf(const Event& e) {
    if (e.kind != Event::Kind::Subnegotiation || e.option != kNaws || e.bytes.size() != kNawsBytes)
        return std::nullopt;
    auto word = [&](size_t at) {
        return static_cast<uint8_t>(e.bytes[at]) << kByteBits |
               static_cast<uint8_t>(e.bytes[at + 1]);
    };
    return Naws{word(0), word(2)};
}

std::optional<std::string> terminalTypeOf(const Event& e) {
    if (e.kind != Event::Kind::Subnegotiation || e.option != kTerminalType || e.bytes.size() < 2 ||
        e.bytes.size() > kMaxTerminalType + 1 ||
        static_cast<uint8_t>(e.bytes[0]) != kTerminalTypeIs)
        return std::nullopt;
    std::string name = e.bytes.substr(1);
    for (char c : name)
        if (c <= ' ' || c > '~') return std::nullopt;
    return name;
}

std::string askTerminalType() {
    return std::string{static_cast<char>(kIac),          static_cast<char>(kSb),
                       static_cast<char>(kTerminalType), static_cast<char>(kTerminalTypeSend),
                       static_cast<char>(kIac),          static_cast<char>(kSe)};
}

std::string Decoded::data() const {
    std::string out;
    for (const Event& e : events)
        if (e.kind == Event::Kind::Data) out += e.bytes;
    return out;
}

std::optional<Naws> Decoded::naws() const {
    std::optional<Naws> last;
    for (const Event& e : events)
        if (const std::optional<Naws> n = nawsOf(e)) last = n;
    return last;
}

std::string escape(std::string_view bytes, bool binary) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 16);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(bytes[i]);
        out += static_cast<char>(b);
        if (b == kIac) {
            out += static_cast<char>(kIac);
        } else if (b == kCr && !binary &&
                   (i + 1 == bytes.size() || static_cast<uint8_t>(bytes[i + 1]) != kLf)) {
            out += static_cast<char>(kNul);
        }
    }
    return out;
}

Policy Options::policy(bool ours, uint8_t option) {
    for (const Telopt& t : kTelopts)
        if (t.option == option) return ours ? t.us : t.him;
    return Policy::Refused;
}

std::string Options::open() {
    std::string out;
    for (const bool ours : {true, false})
        for (const Telopt& t : kTelopts)
            if ((ours ? t.us : t.him) == Policy::Asked) out += ask(ours, t.option, true);
    out += command3(kDo, kTimingMark);
    markSent_ = true;
    return out;
}

// RFC 1143's request to enable or disable an option: sent only when it changes something.
std::string Options::ask(bool ours, uint8_t option, bool enable) {
    Side& s = ours ? us_[option] : him_[option];
    const uint8_t yes = ours ? kWill : kDo, no = ours ? kWont : kDont;
    switch (s.state) {
        case Q::No:
            if (!enable) return {};
            s.state = Q::WantYes;
            return command3(yes, option);
        case Q::Yes:
            if (enable) return {};
            s.state = Q::WantNo;
            return command3(no, option);
        case Q::WantNo:
            s.opposite = enable;
            return {};
        case Q::WantYes:
            s.opposite = !enable;
            return {};
    }
    return {};
}

std::string Options::receive(Negotiation n) {
    const bool enable = n.verb == kWill || n.verb == kDo;
    const bool ours = n.verb == kDo || n.verb == kDont;
    if (n.option == kTimingMark && !ours && markSent_ && !markAnswered_) return timingMark();
    if (enable) return enabled(ours, n.option, policy(ours, n.option) != Policy::Refused);
    return disabled(ours, n.option);
}

// WILL (for the caller's side) or DO (for ours) came.
std::string Options::enabled(bool ours, uint8_t option, bool want) {
    Side& s = ours ? us_[option] : him_[option];
    const uint8_t yes = ours ? kWill : kDo, no = ours ? kWont : kDont;
    switch (s.state) {
        case Q::No:  // asked of us: agreed to or refused
            if (!want) return command3(no, option);
            s.state = Q::Yes;
            return command3(yes, option);
        case Q::Yes:  // already so: never answered again
            return {};
        case Q::WantNo:  // our disable answered by an enable: taken as it stands
            s.state = s.opposite ? Q::Yes : Q::No;
            s.opposite = false;
            return {};
        case Q::WantYes:  // our request agreed to
            if (s.opposite) {
                s.state = Q::WantNo;
                s.opposite = false;
                return command3(no, option);
            }
            s.state = Q::Yes;
            return {};
    }
    return {};
}

// WONT (for the caller's side) or DONT (for ours) came.
std::string Options::disabled(bool ours, uint8_t option) {
    Side& s = ours ? us_[option] : him_[option];
    const uint8_t yes = ours ? kWill : kDo, no = ours ? kWont : kDont;
    switch (s.state) {
        case Q::No:
            return {};
        case Q::Yes:  // turned off: acknowledged
            s.state = Q::No;
            return command3(no, option);
        case Q::WantNo:
            if (s.opposite) {  // off as asked, and on again as queued
                s.state = Q::WantYes;
                s.opposite = false;
                return command3(yes, option);
            }
            s.state = Q::No;
            return {};
        case Q::WantYes:  // refused
            s.state = Q::No;
            s.opposite = false;
            return {};
    }
    return {};
}

// The timing mark's answer: every request still unanswered was already in force. A window size
// the caller reported to the board before us is not known here: NAWS is turned off and on again,
// which makes the client report it anew.
std::string Options::timingMark() {
    markAnswered_ = true;
    const bool nawsUnanswered = him_[kNaws].state == Q::WantYes && !him_[kNaws].opposite;
    for (auto* side : {&us_, &him_})
        for (Side& s : *side)
            if (s.state == Q::WantYes && !s.opposite) s.state = Q::Yes;
    if (!nawsUnanswered || sizeKnown_) return {};
    std::string out = ask(false, kNaws, false);
    ask(false, kNaws, true);
    return out;
}

bool Options::settled() const {
    if (!markAnswered_) return false;
    for (const auto* side : {&us_, &him_})
        for (const Side& s : *side)
            if (s.state == Q::WantYes || s.state == Q::WantNo) return false;
    return true;
}

}  // namespace terminal::telnet
