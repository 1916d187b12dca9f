// The spool's names and log lines, made and read by one set of rules. Pure functions on text:
// nothing here opens a file, reads the clock or draws a random number.
#include "spoolformat.h"

#include <algorithm>
#include <cstdio>

namespace spoolformat {

namespace {

constexpr size_t kNameTime = 16;  // 20261224T134002Z
constexpr size_t kLogTime = 20;   // 2026-12-24T13:40:02Z

bool digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
    int n = 0;
    for (char c : s)
        n = n * 10 + (c - '0');
    return n;
}

// Reads a UTC time from its digits at the given places (year, month, day, hour, minute, second);
// nothing when a field is out of its range.
std::optional<time_t> utcOf(std::string_view t, const size_t (&at)[6]) {
    tm utc{};
    utc.tm_year = number(t.substr(at[0], 4)) - 1900;
    utc.tm_mon = number(t.substr(at[1], 2)) - 1;
    utc.tm_mday = number(t.substr(at[2], 2));
    utc.tm_hour = number(t.substr(at[3], 2));
    utc.tm_min = number(t.substr(at[4], 2));
    utc.tm_sec = number(t.substr(at[5], 2));
    if (utc.tm_mon < 0 || utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 ||
        utc.tm_hour > 23 || utc.tm_min > 59 || utc.tm_sec > 60)
        return std::nullopt;
    return timegm(&utc);
}

std::string utcText(time_t t, const char* format) {
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &utc);
    return buf;
}

// Splits off the first space-separated word of s.
std::string_view word(std::string_view* s) {
    const size_t sp = s->find(' ');
    std::string_view w = s->substr(0, sp);
    *s = sp == std::string_view::npos ? std::string_view() : s->substr(sp + 1);
    return w;
}

constexpr std::string_view kVia = " via ";
constexpr std::string_view kStored = "stored as ";

}  // namespace

int roleIndex(std::string_view word) {
    for (int i = 0; i < kRoleCount; ++i)
        if (word == kRoles[i]) return i;
    return -1;
}

std::string idText(uint32_t id) {
    char hex[kIdLength + 1];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(id));
    return hex;
}

std::string makeName(time_t utc, std::string_view role, uint32_t id) {
    return utcText(utc, "%Y%m%dT%H%M%SZ") + "-" + std::string(role) + "-" + idText(id) +
           std::string(kSuffix);
}

std::optional<Name> parseName(std::string_view name) {
    if (name.size() < kNameLength || name.substr(name.size() - kSuffix.size()) != kSuffix)
        return std::nullopt;
    const std::string_view t = name.substr(0, kNameTime);
    if (!digits(t.substr(0, 8)) || t[8] != 'T' || !digits(t.substr(9, 6)) || t[15] != 'Z' ||
        name[kNameTime] != '-')
        return std::nullopt;
    const std::string_view rest =
        name.substr(kNameTime + 1, name.size() - kNameTime - 1 - kSuffix.size());
    const size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos || rest.size() - dash - 1 != kIdLength) return std::nullopt;
    Name n;
    n.role = roleIndex(rest.substr(0, dash));
    if (n.role < 0) return std::nullopt;
    for (char c : rest.substr(dash + 1)) {
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return std::nullopt;
        n.id = n.id << 4 | static_cast<uint32_t>(v);
    }
    const std::optional<time_t> utc = utcOf(t, {0, 4, 6, 9, 11, 13});
    if (!utc) return std::nullopt;
    n.utc = *utc;
    return n;
}

std::string formatLogLine(const LogLine& l) {
    std::string line =
        l.time + " pid " + l.pid + " node " + l.node + " role " + l.role + " " + l.ending;
    // Last, so that every earlier field keeps its place for a reader splitting on spaces.
    if (!l.how.empty())
        line += std::string(kVia) + l.how + (l.address.empty() ? "" : " ") + l.address;
    return line;
}

std::optional<LogLine> parseLogLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    LogLine l;
    std::string_view rest = line;
    l.time = word(&rest);
    if (l.time.empty() || word(&rest) != "pid") return std::nullopt;
    l.pid = word(&rest);
    if (word(&rest) != "node") return std::nullopt;
    l.node = word(&rest);
    if (word(&rest) != "role") return std::nullopt;
    l.role = word(&rest);
    if (l.pid.empty() || l.node.empty() || l.role.empty() || rest.empty()) return std::nullopt;
    const size_t via = rest.rfind(kVia);
    if (via != std::string_view::npos) {
        std::string_view how = rest.substr(via + kVia.size());
        rest = rest.substr(0, via);
        l.how = word(&how);
        l.address = how;
    }
    l.ending = rest;
    if (rest.substr(0, kStored.size()) == kStored) {
        rest.remove_prefix(kStored.size());
        l.stored = word(&rest);
    }
    return l;
}

std::string storedAs(std::string_view name) {
    return std::string(kStored) + std::string(name);
}

std::string logTime(time_t utc) {
    return utcText(utc, "%Y-%m-%dT%H:%M:%SZ");
}

std::optional<time_t> parseLogTime(std::string_view t) {
    if (t.size() != kLogTime || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
        t[16] != ':' || t[19] != 'Z')
        return std::nullopt;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    return utcOf(t, {0, 5, 8, 11, 14, 17});
}

}  // namespace spoolformat
