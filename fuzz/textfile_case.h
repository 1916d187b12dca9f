// The text-mode file case: the data's start is a file, opened "r+"; the rest is a list of
// reads, seeks, tells and writes, each checked against a model of the C runtime's text mode
// (CRs dropped, 1Ah ends the data until a seek, stored offsets, "\n" written as CR LF).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "check.h"
#include "textfile.h"

namespace fuzzcase {

// The file as the model sees it: its bytes, where reading stands, whether the data has ended.
struct TextModel {
    std::string bytes;
    long pos = 0;
    bool ended = false;
    bool sure = true;  // false between a write and the next seek: reading on is not defined
    long lastSeek = 0;

    // fgets in text mode; nothing when the data has ended.
    bool gets(std::string& out, int n) {
        out.clear();
        if (n < 2 || ended) return false;
        const size_t limit = static_cast<size_t>(n) - 1;
        while (out.size() < limit) {
            if (pos >= static_cast<long>(bytes.size())) {
                ended = true;
                break;
            }
            const char c = bytes[static_cast<size_t>(pos)];
            if (c == '\r') {
                ++pos;
                continue;
            }
            if (c == '\x1a') {  // stays on it
                ended = true;
                break;
            }
            out += c;
            ++pos;
            if (c == '\n') break;
        }
        return !out.empty();
    }

    int seek(long off, int whence) {
        __int128 target;
        if (whence == SEEK_SET) {
            target = off;
        } else if (whence == SEEK_CUR) {
            target = static_cast<__int128>(pos) + off;
        } else if (whence == SEEK_END) {
            target = static_cast<__int128>(bytes.size()) + off;
        } else {
            return -1;
        }
        if (target < 0 || target > LONG_MAX) return -1;
        pos = static_cast<long>(target);
        lastSeek = pos;
        ended = false;
        sure = true;
        return 0;
    }
};

// Writes beyond this offset are left out: the model keeps every byte.
constexpr long kModelMaxOffset = 1 << 20;

// An offset from one byte: small ones either side of 0, or an edge value with a sign.
inline long offsetFrom(uint8_t b) {
    constexpr uint8_t kEdge = 0x80;
    constexpr long kSmallBias = 0x40;
    const long edges[16] = {0,    1,     2,     511,      512,      513,      1023,     1024,
                            4095, 65535, 65536, 1L << 31, 1L << 32, 1L << 40, LONG_MAX, LONG_MIN};
    if (b < kEdge) return static_cast<long>(b) - kSmallBias;
    const long v = edges[b & 0x0F];
    return (b & 0x10) && v != LONG_MIN ? -v : v;
}

inline void textfileCase(const uint8_t* data, size_t size) {
    if (size < 2) return;
    size_t fileLen = static_cast<size_t>(data[0] | data[1] << 8);
    data += 2;
    size -= 2;
    fileLen = std::min(fileLen, size);

    const int mfd = memfd_create("fuzz_textfile", MFD_CLOEXEC);
    FUZZ_CHECK(mfd >= 0, "memfd_create failed");
    FUZZ_CHECK(::write(mfd, data, fileLen) == static_cast<ssize_t>(fileLen), "setup write failed");
    const std::string path = "/proc/self/fd/" + std::to_string(mfd);
    pc::TextFile* f = pc::TextFile::open(path.c_str(), "r+");
    FUZZ_CHECK(f != nullptr, "open r+ failed");

    TextModel m;
    m.bytes.assign(reinterpret_cast<const char*>(data), fileLen);
    std::string want;
    size_t i = fileLen;
    auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        const uint8_t op = next();
        switch (op % 8) {
            case 0:
            case 1: {  // gets
                const uint8_t nb = next();
                const int n = nb < 0xF0 ? nb : 200 + (nb - 0xF0) * 100;
                std::unique_ptr<char[]> buf(new char[std::max(n, 1)]);
                std::memset(buf.get(), 0x55, static_cast<size_t>(std::max(n, 1)));
                const bool got = f->gets(buf.get(), n);
                const bool sure = m.sure;
                const bool pastEnd = m.pos > static_cast<long>(m.bytes.size());
                const bool modelGot = m.gets(want, n);
                if (got) {
                    const size_t len = strnlen(buf.get(), static_cast<size_t>(n));
                    FUZZ_CHECK(len < static_cast<size_t>(n), "gets filled its limit");
                    const std::string_view s(buf.get(), len);
                    FUZZ_CHECK(s.find('\r') == s.npos, "gets delivered a CR");
                    FUZZ_CHECK(s.find('\x1a') == s.npos, "gets delivered a 1Ah");
                    const size_t nl = s.find('\n');
                    FUZZ_CHECK(nl == s.npos || nl == len - 1, "gets read past a newline");
                    // A zero byte in the file ends the string early; compare what is seen.
                    if (sure)
                        FUZZ_CHECK(s == std::string_view(want).substr(0, len),
                                   "gets delivered other text than the file holds");
                }
                if (sure) FUZZ_CHECK(got == modelGot, "gets delivered when it should not, or not");
                if (!got && n > 0) FUZZ_CHECK(buf[0] == 0x55, "failed gets wrote");
                if (sure && pastEnd) FUZZ_CHECK(!got, "a read past the end delivered");
                if (!sure) m.pos = f->tell();
                break;
            }
            case 2:
            case 3:
            case 4:
            case 6: {  // seek; 6 with a whence that does not exist
                const int whence = op % 8 == 2   ? SEEK_SET
                                   : op % 8 == 3 ? SEEK_CUR
                                   : op % 8 == 4 ? SEEK_END
                                                 : 7;
                const long off = offsetFrom(next());
                const int r = f->seek(off, whence);
                const int mr = m.seek(off, whence);
                FUZZ_CHECK(r == mr, "seek succeeded where it should fail, or the other way");
                break;
            }
            case 5: {  // write a few bytes of the data
                const size_t len = std::min<size_t>(next() % 16, size - i);
                if (m.pos > kModelMaxOffset) {
                    i += len;
                    break;
                }
                f->write(reinterpret_cast<const char*>(data + i), len);
                std::string stored;
                for (size_t k = 0; k < len; ++k) {
                    if (data[i + k] == '\n') stored += '\r';
                    stored += static_cast<char>(data[i + k]);
                }
                i += len;
                if (!stored.empty() && static_cast<size_t>(m.pos) > m.bytes.size())
                    m.bytes.resize(static_cast<size_t>(m.pos), '\0');  // the hole reads as zeros
                if (!stored.empty())
                    m.bytes.replace(static_cast<size_t>(m.pos),
                                    std::min(stored.size(), m.bytes.size() - m.pos), stored);
                m.pos += static_cast<long>(stored.size());
                m.sure = false;
                break;
            }
            case 7:  // tell alone
                break;
        }
        const long t = f->tell();
        FUZZ_CHECK(t == m.pos, "tell " + std::to_string(t) + ", expected " + std::to_string(m.pos));
        FUZZ_CHECK(t >= 0 && t <= std::max(static_cast<long>(m.bytes.size()), m.lastSeek),
                   "tell out of range");
    }
    FUZZ_CHECK(pc::TextFile::close(f), "close failed");

    // What is stored is what the model wrote.
    const off_t stored = lseek(mfd, 0, SEEK_END);
    FUZZ_CHECK(stored == static_cast<off_t>(m.bytes.size()), "file size differs from the model");
    std::string back(m.bytes.size(), '\0');
    FUZZ_CHECK(pread(mfd, back.data(), back.size(), 0) == static_cast<ssize_t>(back.size()),
               "reading the file back failed");
    FUZZ_CHECK(back == m.bytes, "file contents differ from the model");
    ::close(mfd);
}

}  // namespace fuzzcase
