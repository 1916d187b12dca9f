// The key decoder: host terminal bytes -> PC key codes, fed a byte at a time and told the time,
// so a lone Esc is decided by a timeout that tests can drive. No I/O, no clock of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace console {

class KeyDecoder {
  public:
    // How long an Esc waits for the rest of a sequence before it counts as the Esc key.
    static constexpr uint64_t kEscTimeoutMs = 50;

    // One host byte, arrived at nowMs. Finished keys go to keys(): an ordinary key as its code,
    // an extended key as 0 followed by its scan code.
    void feed(uint8_t b, uint64_t nowMs);

    // Lets time pass: a sequence that has waited kEscTimeoutMs or more is decided now.
    void tick(uint64_t nowMs);

    // Whether bytes are held waiting for the rest of a sequence, and until when.
    bool pending() const;
    uint64_t deadline() const;

    // The type-ahead queue of decoded PC key codes, oldest first.
    std::deque<uint8_t>& keys() { return keys_; }

  private:
    std::deque<uint8_t> keys_;
    std::string held_;        // bytes of an unfinished escape sequence or UTF-8 character
    uint64_t heldSince_ = 0;  // when the first held byte arrived
};

}  // namespace console
