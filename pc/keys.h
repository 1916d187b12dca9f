// The key decoder: host terminal bytes -> PC key codes, fed a byte at a time and told the time,
// so a lone Esc is decided by a timeout that tests can drive. No I/O, no clock of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pc {

// A key as the type-ahead queue holds it: an ordinary key's code (0-255), or an extended key's
// scan code with kExtendedKey added.
using Key = uint16_t;
constexpr Key kExtendedKey = 0x100;

// The type-ahead queue: keys in the order they were typed, waiting for getch or the line editor.
// Bounded; the console takes no more bytes from the terminal while it is full, so typing beyond
// it waits in the terminal's own input buffer and nothing is lost. Every operation costs the same
// whatever the queue holds.
class TypeAhead {
  public:
    // Keys it holds at most. The PC's keyboard buffer held 15 and beeped when full; ours holds a
    // whole line of the line editor with its Enter, and makes the sender wait instead of dropping.
    static constexpr size_t kCapacity = 128;

    bool push(Key k);  // false (the key dropped) when full
    // The next PC key code: an extended key gives 0 now and its scan code on the next call, as
    // getch gives them.
    uint8_t take();
    bool empty() const { return size_ == 0 && !halfTaken_; }
    size_t size() const { return size_; }  // whole keys waiting (a half-taken one not counted)
    size_t room() const { return kCapacity - size_; }
    // Whether an ordinary Ctrl-C (code 3, not a scan code 3) waits in the queue.
    bool holdsInterrupt() const { return interrupts_ > 0; }
    void clear();
    // Every code waiting, as take() would give them (for tests and checks).
    std::vector<uint8_t> codes() const;

  private:
    std::array<Key, kCapacity> ring_{};
    size_t head_ = 0;
    size_t size_ = 0;
    size_t interrupts_ = 0;
    bool halfTaken_ = false;  // the 0 of an extended key was taken; its scan code is next
    uint8_t scan_ = 0;
};

class KeyDecoder {
  public:
    // How long an Esc waits for the rest of a sequence before it counts as the Esc key.
    static constexpr uint64_t kEscTimeoutMs = 50;

    // One host byte, arrived at nowMs. Finished keys go to keys(): an ordinary key as its code,
    // an extended key as 0 followed by its scan code.
    void feed(uint8_t b, uint64_t nowMs);

    // Lets time pass: a sequence that has waited kEscTimeoutMs or more is decided now.
    void tick(uint64_t nowMs);

    // Whether the terminal types raw code page 437 (a BBS client) rather than UTF-8: its bytes
    // 80h-FFh are then the characters themselves.
    void setCp437(bool on) { cp437_ = on; }

    // Whether Esc followed by a key that types something (a letter, a digit, punctuation, a
    // character) is the Esc key and then that key, rather than Alt with it. A door's caller:
    // telnet clients may hold an Esc back and send it with the next key, and Alt means nothing
    // to the program's fields or menu. Off (a terminal's own keys): Alt+letter is the PC's
    // extended key, as the terminal sends Esc the moment it is pressed (see escape()).
    void setEscThenKey(bool on) { escThenKey_ = on; }

    // Whether bytes are held waiting for the rest of an escape sequence, and until when; at the
    // deadline tick() decides them. (Half a UTF-8 character is not pending: only its next byte
    // can decide it, so it waits for that.)
    bool pending() const;
    uint64_t deadline() const;

    // The type-ahead queue of decoded keys, oldest first.
    TypeAhead& keys() { return keys_; }
    const TypeAhead& keys() const { return keys_; }

    // Most keys one byte can finish at once (with setEscThenKey, ESC O before a letter that
    // makes no key with them: the Esc key, O and that letter): the room the queue must have
    // before a byte is fed.
    static constexpr size_t kMaxKeysPerByte = 3;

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
    void key(uint8_t code);
    void escAndO();  // ESC O that makes no key: Alt+O, or with escThenKey_ Esc and O

    TypeAhead keys_;
    State state_ = State::Ground;
    std::string held_;        // bytes of an unfinished escape sequence (bounded)
    uint64_t heldSince_ = 0;  // when its ESC arrived
    char32_t codePoint_ = 0;  // the UTF-8 character so far
    int need_ = 0;            // its continuation bytes still to come
    uint8_t contFirst_ = 0;   // the range the next continuation byte must be in
    uint8_t contLast_ = 0;
    bool dropChar_ = false;    // the character follows an ESC (Alt): decode it, then drop it
    int mouseLeft_ = 0;        // raw mouse-report bytes still to skip
    bool afterCr_ = false;     // the last byte was a CR: a NUL or LF right after it is its own
    bool cp437_ = false;       // bytes 80h-FFh are CP437 characters, not UTF-8
    bool escThenKey_ = false;  // Esc before a key that types something is two keys
};

}  // namespace pc
