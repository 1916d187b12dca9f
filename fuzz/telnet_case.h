// The telnet case: a caller's bytes to a door's line. The same events in the same order however
// the bytes are split into reads; a terminal type's name short and printable; our escaping of
// the data decodes to itself; every negotiation answered at most once, never in a loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "telnet.h"

namespace fuzzcase {

namespace tn = terminal::telnet;

inline bool sameDecoded(const tn::Decoded& a, const tn::Decoded& b) {
    if (a.events.size() != b.events.size()) return false;
    for (size_t i = 0; i < a.events.size(); ++i) {
        const tn::Event &x = a.events[i], &y = b.events[i];
        if (x.kind != y.kind || x.bytes != y.bytes || x.code != y.code || x.option != y.option)
            return false;
    }
    return true;
}

// Replies are whole IAC verb option triples.
inline void checkReply(const std::string& reply) {
    FUZZ_CHECK(reply.size() % 3 == 0 && reply.size() <= 6, "a reply of odd shape");
    for (size_t i = 0; i < reply.size(); i += 3) {
        const auto verb = static_cast<uint8_t>(reply[i + 1]);
        FUZZ_CHECK(static_cast<uint8_t>(reply[i]) == tn::kIac, "a reply without IAC");
        FUZZ_CHECK(verb >= tn::kWill && verb <= tn::kDont, "a reply that negotiates nothing");
    }
}

inline void telnetCase(const uint8_t* data, size_t size) {
    if (size == 0) return;
    // The first byte chooses the reads' lengths (1 to 16 bytes each), the rest is the line.
    const unsigned pattern = data[0];
    const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);

    tn::Decoder whole;
    tn::Decoded all;
    whole.feed(line, all);

    tn::Decoder pieces;
    tn::Decoded split;
    for (size_t at = 0, n = 0; at < line.size(); ++n) {
        const size_t len = std::min(line.size() - at, size_t{1} + ((pattern >> (n % 4)) & 15));
        pieces.feed(line.substr(at, len), split);
        at += len;
    }
    FUZZ_CHECK(sameDecoded(all, split), "other reads, other meaning");
    const std::string decodedData = all.data();
    FUZZ_CHECK(decodedData.size() <= line.size(), "more data than bytes");
    if (const std::optional<tn::Naws> naws = all.naws()) {
        FUZZ_CHECK(naws->cols >= 0 && naws->cols <= 65535, "a width out of range");
        FUZZ_CHECK(naws->rows >= 0 && naws->rows <= 65535, "a height out of range");
    }
    for (const tn::Event& e : all.events)
        FUZZ_CHECK(e.kind != tn::Event::Kind::Subnegotiation ||
                       e.bytes.size() <= tn::Decoder::kMaxSubnegotiation,
                   "a sub-negotiation longer than its bound");
    for (const tn::Event& e : all.events)
        if (const std::optional<std::string> name = tn::terminalTypeOf(e)) {
            FUZZ_CHECK(!name->empty() && name->size() <= tn::kMaxTerminalType,
                       "a terminal type's name out of bounds");
            for (char c : *name)
                FUZZ_CHECK(c > ' ' && c <= '~', "a terminal type's name not printable");
        }

    // The data goes back on the line escaped and comes out the same (a CR is the Enter key:
    // what follows it on the line is its own, so the data is compared without them).
    std::string plain;
    for (char c : decodedData)
        if (c != '\r') plain += c;
    tn::Decoder again;
    tn::Decoded back;
    again.feed(tn::escape(plain, true), back);
    FUZZ_CHECK(back.data() == plain, "escaped data does not decode to itself");
    FUZZ_CHECK(back.events.size() <= 1 &&
                   (back.events.empty() || back.events[0].kind == tn::Event::Kind::Data),
               "escaped data holds commands");

    // Every negotiation gets at most one reply, and replying never goes on by itself.
    tn::Options opts;
    opts.open();
    for (const tn::Event& e : all.events)
        if (e.kind == tn::Event::Kind::Negotiation)
            checkReply(opts.receive(tn::Negotiation{e.code, e.option}));
}

}  // namespace fuzzcase
