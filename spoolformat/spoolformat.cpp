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

// Days from 1970-01-01 to a day of the proleptic Gregorian calendar (a day past its month's end
// counts on into the next, as timegm has it), in a few steps of arithmetic: a listing reads the
// time of every name.
int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int daysIn(int year, int month) {
    constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads a UTC time from its digits at the given places (year, month, day, hour, minute, second);
// nothing when it is no time a clock shows (a 31st of February, a 60th second): what is read is
// exactly what is made.
std::optional<time_t> utcOf(std::string_view t, const size_t (&at)[6]) {
    const int year = number(t.substr(at[0], 4)), month = number(t.substr(at[1], 2)),
              day = number(t.substr(at[2], 2)), hour = number(t.substr(at[3], 2)),
              minute = number(t.substr(at[4], 2)), second = number(t.substr(at[5], 2));
    if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    return static_cast<time_t>(daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                               second);
}

// The day of a count of days from 1970-01-01 (the way back of daysFromCivil).
void civilFromDays(int64_t z, int64_t* y, int* m, int* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// A UTC time as the names (20261224T134002Z) or the log's lines (2026-12-24T13:40:02Z) say it,
// digit by digit (a listing makes a name for every row); a year of other than four digits as
// strftime says it.
std::string utcText(time_t t, bool inName) {
    int64_t days = t / 86400, secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    int64_t year;
    int month, day;
    civilFromDays(days, &year, &month, &day);
    if (year < 0 || year > 9999) {
        tm utc{};
        gmtime_r(&t, &utc);
        char buf[48];
        std::strftime(buf, sizeof buf, inName ? "%Y%m%dT%H%M%SZ" : "%Y-%m-%dT%H:%M:%SZ", &utc);
        return buf;
    }
    const int fields[6] = {static_cast<int>(year),
                           month,
                           day,
                           static_cast<int>(secs / 3600),
                           static_cast<int>(secs / 60 % 60),
                           static_cast<int>(secs % 60)};
    const char* const between = inName ? "\0\0T\0\0" : "--T::";
    std::string out;
    out.reserve(20);
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && between[i - 1]) out += between[i - 1];
        const int v = fields[i];
        if (i == 0) {
            out += static_cast<char>('0' + v / 1000);
            out += static_cast<char>('0' + v / 100 % 10);
        }
        out += static_cast<char>('0' + v / 10 % 10);
        out += static_cast<char>('0' + v % 10);
    }
    return out + 'Z';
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
    std::string hex(kIdLength, '0');
    for (size_t i = kIdLength; i-- > 0; id >>= 4)
        hex[i] = "0123456789abcdef"[id & 0xF];
    return hex;
}

std::string makeName(time_t utc, std::string_view role, uint32_t id) {
    std::string name = utcText(utc, true);
    name.append("-").append(role).append("-").append(idText(id)).append(kSuffix);
    return name;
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
    // What an editor may leave at a line's end (CRs, spaces) is no part of its last field.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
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
    // A via field names how in a word of its own; " via " before no word is the ending's.
    const size_t via = rest.rfind(kVia);
    if (via != std::string_view::npos && via + kVia.size() < rest.size() &&
        rest[via + kVia.size()] != ' ') {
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
    return utcText(utc, false);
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
