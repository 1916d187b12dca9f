// The spool's readers' case: the input as an application file (appfile::parse, the role its
// first byte says tried first), each of its lines as a log line (spoolformat::parseLogLine), as
// an application's name (spoolformat::parseName), and as the inbox's name index (its header and
// records). What each reads must be made again, byte for byte, by its writer; answers stay within
// their reads. Nothing here may touch a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "appfile.h"
#include "check.h"
#include "index.h"
#include "spoolformat.h"

namespace fuzzcase {

// The limits of the reads that take each answer, in the file's order.
constexpr int kAnswerLimits[appfile::kFieldCount] = {30, 30, 30, 30, 30, 30, 15, 20, 30, 30, 32,
                                                     32, 32, 32, 32, 32, 32, 32, 32, 80, 80, 80};

inline void nameCase(std::string_view name) {
    const std::optional<spoolformat::Name> n = spoolformat::parseName(name);
    if (!n) return;
    FUZZ_CHECK(n->role >= 0 && n->role < spoolformat::kRoleCount, "a role of the four");
    FUZZ_CHECK(spoolformat::makeName(n->utc, spoolformat::kRoles[n->role], n->id) == name,
               "a name read is made again as it was");
}

inline void logLineCase(std::string_view line) {
    const std::optional<spoolformat::LogLine> l = spoolformat::parseLogLine(line);
    if (!l) return;
    for (const std::string* w : {&l->time, &l->pid, &l->node, &l->role, &l->how})
        FUZZ_CHECK(w->find(' ') == std::string::npos, "a field is one word");
    FUZZ_CHECK(!l->how.empty() || l->address.empty(), "an address only in a via field");
    const std::string again = spoolformat::formatLogLine(*l);
    const std::optional<spoolformat::LogLine> r = spoolformat::parseLogLine(again);
    FUZZ_CHECK(r.has_value(), "a line read, written again, reads");
    FUZZ_CHECK(r->time == l->time && r->pid == l->pid && r->node == l->node && r->role == l->role &&
                   r->ending == l->ending && r->how == l->how && r->address == l->address &&
                   r->stored == l->stored,
               "a line read, written again, reads the same");
    FUZZ_CHECK(spoolformat::formatLogLine(*r) == again, "written the same again");
    if (!l->stored.empty()) nameCase(l->stored);
}

// The bytes as an index file of their size: a header that reads is written again as it was and
// fits the file; each record that reads (in the bucket the header puts it) likewise.
inline void indexCase(std::string_view bytes) {
    namespace ix = inbox::indexfile;
    const std::optional<ix::Header> h = ix::parseHeader(bytes, bytes.size());
    if (!h) return;
    FUZZ_CHECK(ix::encodeHeader(*h) == bytes.substr(0, ix::kHeaderSize),
               "a header read is written again as it was");
    FUZZ_CHECK(h->count <= ix::kMostRecords &&
                   ix::kHeaderSize + h->count * ix::kRecordSize == bytes.size(),
               "its records fill the file");
    for (size_t b = 0; b < ix::kBuckets; ++b) {
        FUZZ_CHECK(h->starts[b] <= h->starts[b + 1] && h->starts[b + 1] <= h->count,
                   "buckets in order, within the records");
        for (uint64_t r = h->starts[b]; r < h->starts[b + 1]; ++r) {
            const std::string_view rec =
                bytes.substr(ix::kHeaderSize + r * ix::kRecordSize, ix::kRecordSize);
            const std::optional<ix::Record> got = ix::parseRecord(rec, b);
            if (!got) continue;
            FUZZ_CHECK(got->id >> 24 == b && got->role < spoolformat::kRoleCount,
                       "a record of its bucket and of a role of the four");
            char again[ix::kRecordSize];
            ix::encodeRecord(*got, again);
            FUZZ_CHECK(std::string_view(again, sizeof again) == rec,
                       "a record read is written again as it was");
        }
    }
}

inline void spoolCase(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<appfile::Role> likely =
        size > 0 && data[0] < appfile::kRoleCount
            ? std::optional<appfile::Role>(static_cast<appfile::Role>(data[0]))
            : std::nullopt;
    if (const std::optional<appfile::Application> app = appfile::parse(bytes, likely)) {
        FUZZ_CHECK(appfile::form(*app) == bytes, "a file read forms back to its bytes");
        for (int f = 0; f < appfile::kFieldCount; ++f) {
            const std::string& raw = app->raw[static_cast<size_t>(f)];
            FUZZ_CHECK(raw.size() <= static_cast<size_t>(kAnswerLimits[f] - 1),
                       "an answer within its read");
            FUZZ_CHECK(raw.find('\n') == std::string::npos || raw.find('\n') + 1 == raw.size(),
                       "a newline only at an answer's end");
        }
        const std::optional<appfile::Application> plain = appfile::parse(bytes);
        FUZZ_CHECK(plain && appfile::form(*plain) == bytes, "read without the hint too");
    }
    for (size_t at = 0; at <= bytes.size();) {
        size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) end = bytes.size();
        logLineCase(bytes.substr(at, end - at));
        at = end + 1;
    }
    nameCase(bytes);
    indexCase(bytes);
}

}  // namespace fuzzcase
