// The key decoder case: host bytes with time gaps between them. The queue stays bounded by what
// was fed, holds whole keys (0 only as the start of an extended key, with a known scan code),
// and comes out the same for every way of delivering the same bytes with the same gaps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "keys.h"

namespace fuzzcase {

// Every scan code an extended key may have, from the PC keyboard BIOS's tables: cursor and
// editing keys plain, with Ctrl and with Alt; F1-F12 plain and with Shift, Ctrl and Alt; Ctrl-@;
// Alt+letter.
inline bool knownScan(uint8_t s) {
    static const std::array<bool, 256> table = [] {
        std::array<bool, 256> t{};
        const int singles[] = {3,   71,  72,  73,  75,  77,  79,  80,  81,  82,  83,
                               115, 116, 117, 118, 119, 132, 141, 145, 146, 147, 151,
                               152, 153, 155, 157, 159, 160, 161, 162, 163};
        for (int s : singles)
            t[s] = true;
        const int ranges[][2] = {{59, 68}, {84, 113}, {133, 140}, {16, 25}, {30, 38}, {44, 50}};
        for (const auto& r : ranges)
            for (int s = r[0]; s <= r[1]; ++s)
                t[s] = true;
        return t;
    }();
    return table[s];
}

// Codes as getch hands them out: a 0 and its scan code, or one ordinary code.
inline void checkWholeKeys(const std::vector<uint8_t>& q, const char* where) {
    for (size_t i = 0; i < q.size(); ++i) {
        if (q[i] != 0) continue;
        FUZZ_CHECK(i + 1 < q.size(), std::string("a 0 without its scan code ") + where);
        FUZZ_CHECK(knownScan(q[i + 1]),
                   "unknown scan code " + std::to_string(q[i + 1]) + " " + where);
        ++i;
    }
}

// One host byte and the milliseconds since the byte before it.
struct TimedByte {
    uint8_t b;
    uint64_t gapMs;
};

// The last quarter of the data, read backwards, gives the gaps of the first bytes; the other
// bytes come at once after the byte before them.
inline std::vector<TimedByte> timedBytes(const uint8_t* data, size_t size) {
    const size_t gaps = size / 4;
    std::vector<TimedByte> v;
    for (size_t i = 0; i < size - gaps; ++i)
        v.push_back({data[i], i < gaps ? data[size - 1 - i] : 0u});
    return v;
}

struct KeysRun {
    std::vector<uint8_t> codes;  // everything that came out, in order
    bool pendingAtEnd;
};

// Feeds the bytes from start; with extraTicks the time is also told between bytes and after
// each, and keys are taken out as they come (as getch does). The decoder is finally given all
// the time it needs.
inline KeysRun runKeys(const std::vector<TimedByte>& in, uint64_t start, bool extraTicks,
                       bool escThenKey) {
    pc::KeyDecoder d;
    d.setEscThenKey(escThenKey);
    KeysRun run;
    uint64_t now = start;
    size_t fed = 0;
    auto drain = [&] {
        const std::vector<uint8_t> codes = d.keys().codes();
        checkWholeKeys(codes, "in the queue");
        run.codes.insert(run.codes.end(), codes.begin(), codes.end());
        d.keys().clear();
    };
    auto bounded = [&] {
        // No byte makes more than three codes on its own (ESC O then a control byte: Alt+O and
        // that byte; on a door's line ESC O h: Esc, O and h), and a timeout adds at most two.
        FUZZ_CHECK(run.codes.size() + d.keys().codes().size() <= 2 * fed + 2,
                   "queue out of bounds");
    };
    for (const TimedByte& t : in) {
        // As the console does: no byte is fed without room for what it may finish.
        if (d.keys().room() < pc::KeyDecoder::kMaxKeysPerByte) drain();
        if (extraTicks && t.gapMs > 1) d.tick(now + t.gapMs / 2);
        now += t.gapMs;
        d.feed(t.b, now);
        ++fed;
        bounded();
        if (!d.pending()) checkWholeKeys(d.keys().codes(), "after a byte");
        if (extraTicks) {
            d.tick(now);
            drain();
        }
    }
    run.pendingAtEnd = d.pending();
    if (d.pending()) FUZZ_CHECK(d.deadline() >= start, "deadline before the first byte");
    d.tick(now + pc::KeyDecoder::kEscTimeoutMs);
    FUZZ_CHECK(!d.pending(), "still pending after the timeout");
    bounded();
    drain();
    return run;
}

// On a terminal's keys and on a door's line (Esc and a key sent with it are two keys).
inline void keysCase(const uint8_t* data, size_t size) {
    const std::vector<TimedByte> in = timedBytes(data, size);
    for (const bool door : {false, true}) {
        const KeysRun plain = runKeys(in, 0, false, door);
        const KeysRun ticked = runKeys(in, 1'000'000'007, true, door);
        FUZZ_CHECK(plain.codes == ticked.codes, "other delivery, other keys");
        FUZZ_CHECK(plain.pendingAtEnd == ticked.pendingAtEnd,
                   "other delivery, other pending state");
    }
}

}  // namespace fuzzcase
