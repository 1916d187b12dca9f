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

    // Whether bytes are held waiting for the rest of an escape sequence, and until when; at the
    // deadline tick() decides them. (Half a UTF-8 character is not pending: only its next byte
    // can decide it, so it waits for that.)
    bool pending() const;
    uint64_t deadline() const;

    // The type-ahead queue of decoded PC key codes, oldest first.
    std::deque<uint8_t>& keys() { return keys_; }

  private:
    enum class State : uint8_t {
        Ground,   // nothing held
        Utf8,     // inside a UTF-8 character: waits for its next byte, however long
        Escape,   // ESC alone
        Csi,      // ESC [ and what followed
        Ss3,      // ESC O and what followed
        LinuxFn,  // ESC [ [: the Linux console's F1-F5
        Discard,  // a sequence too long for any key, dropped up to its final byte
        Mouse,    // the raw bytes after ESC [ M
    };

    void ground(uint8_t b, uint64_t nowMs);
    void utf8(uint8_t b, uint64_t nowMs);
    void escape(uint8_t b, uint64_t nowMs);
    void sequence(uint8_t b, uint64_t nowMs);
    void hold(State s, uint8_t b, uint64_t nowMs);
    void extended(uint8_t scan);

    std::deque<uint8_t> keys_;
    State state_ = State::Ground;
    std::string held_;        // bytes of an unfinished escape sequence (bounded)
    uint64_t heldSince_ = 0;  // when its ESC arrived
    char32_t codePoint_ = 0;  // the UTF-8 character so far
    int need_ = 0;            // its continuation bytes still to come
    uint8_t contFirst_ = 0;   // the range the next continuation byte must be in
    uint8_t contLast_ = 0;
    bool dropChar_ = false;  // the character follows an ESC (Alt): decode it, then drop it
    int mouseLeft_ = 0;      // raw mouse-report bytes still to skip
};

}  // namespace console
