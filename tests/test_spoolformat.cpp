// The spool's format as the program writes it and the inbox reads it: names made and read back,
// names that are none of the program's, log lines written and read (their via field), lines of
// an older program. The inbox's own tests read spools the real program filled.
#include <gtest/gtest.h>

#include <vector>

#include "spoolformat.h"

namespace {

constexpr time_t kChristmas = 1798119602;  // 2026-12-24T13:40:02Z

TEST(SpoolFormat, NamesMadeAndReadBack) {
    const struct {
        const char* role;
        uint32_t id;
        const char* name;
    } cases[] = {
        {"artist", 0x9f3a2c1b, "20261224T134002Z-artist-9f3a2c1b.asc"},
        {"courier", 0x0000000a, "20261224T134002Z-courier-0000000a.asc"},
        {"distro", 0xffffffff, "20261224T134002Z-distro-ffffffff.asc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spoolformat::makeName(kChristmas, c.role, c.id), c.name);
        const std::optional<spoolformat::Name> n = spoolformat::parseName(c.name);
        ASSERT_TRUE(n) << c.name;
        EXPECT_EQ(n->utc, kChristmas);
        EXPECT_STREQ(spoolformat::kRoles[n->role], c.role);
        EXPECT_EQ(n->id, c.id);
        EXPECT_EQ(spoolformat::idText(n->id), std::string(c.name).substr(strlen(c.name) - 12, 8));
    }
}

// The names' and lines' times are made and read digit by digit: against the C library's calendar,
// over days that trip calendars (leap days, centuries, the ends of years and months).
TEST(SpoolFormat, TimesAsTheCalendarHasThem) {
    std::vector<time_t> times = {0, 951782400, 951868799, 4107456000, 4107542399, 253402300799};
    for (time_t t = 0; t < 4102444800; t += 86400 * 37 + 3671)  // 1970 to 2100, odd steps
        times.push_back(t);
    for (const time_t t : times) {
        tm utc{};
        gmtime_r(&t, &utc);
        char name[32], line[32];
        strftime(name, sizeof name, "%Y%m%dT%H%M%SZ", &utc);
        strftime(line, sizeof line, "%Y-%m-%dT%H:%M:%SZ", &utc);
        const std::string made = spoolformat::makeName(t, "coder", 1);
        EXPECT_EQ(made.substr(0, 16), name) << t;
        EXPECT_EQ(spoolformat::logTime(t), line) << t;
        EXPECT_EQ(spoolformat::parseName(made)->utc, t) << made;
        EXPECT_EQ(spoolformat::parseLogTime(line), t) << line;
    }
}

TEST(SpoolFormat, NamesThatAreNoneOfTheProgramsOwn) {
    for (const char* name : {
             "", "zed.asc", "20261224T134002Z-artist-9f3a2c1b",
             "20261224T134002Z-artist-9f3a2c1b.txt",
             "20261224T134002Z-artist-9F3A2C1B.asc",   // upper-case digits
             "20261224T134002Z-artist-9f3a2c1.asc",    // seven digits
             "20261224T134002Z-artist-9f3a2c1bb.asc",  // nine
             "20261224T134002Z-painter-9f3a2c1b.asc",  // no role of the program's
             "20261224T134002Z--9f3a2c1b.asc",         // no role at all
             "20261324T134002Z-artist-9f3a2c1b.asc",   // month 13
             "20260024T134002Z-artist-9f3a2c1b.asc",   // month 0
             "20261224T244002Z-artist-9f3a2c1b.asc",   // hour 24
             "20261224 134002Z-artist-9f3a2c1b.asc",   // no T
             "2026122AT134002Z-artist-9f3a2c1b.asc",   // a letter in the date
             ".20261224T134002Z-artist-9f3a2c1b.asc",  // a hidden one
         })
        EXPECT_FALSE(spoolformat::parseName(name)) << name;
}

TEST(SpoolFormat, LogLinesWrittenAndRead) {
    spoolformat::LogLine l{spoolformat::logTime(kChristmas),
                           std::string("4242"),
                           std::string("-"),
                           std::string("artist"),
                           spoolformat::storedAs("20261224T134002Z-artist-9f3a2c1b.asc"),
                           {},
                           {},
                           {}};
    const struct {
        const char* how;
        const char* address;
        const char* line;
    } cases[] = {
        {"door", "192.0.2.1",
         "2026-12-24T13:40:02Z pid 4242 node - role artist stored as "
         "20261224T134002Z-artist-9f3a2c1b.asc via door 192.0.2.1"},
        {"terminal", "",
         "2026-12-24T13:40:02Z pid 4242 node - role artist stored as "
         "20261224T134002Z-artist-9f3a2c1b.asc via terminal"},
        {"", "",  // an older program's line: no via field
         "2026-12-24T13:40:02Z pid 4242 node - role artist stored as "
         "20261224T134002Z-artist-9f3a2c1b.asc"},
    };
    for (const auto& c : cases) {
        l.how = c.how;
        l.address = c.address;
        EXPECT_EQ(spoolformat::formatLogLine(l), c.line);
        const std::optional<spoolformat::LogLine> r = spoolformat::parseLogLine(c.line);
        ASSERT_TRUE(r) << c.line;
        EXPECT_EQ(r->time, l.time);
        EXPECT_EQ(spoolformat::parseLogTime(r->time), kChristmas);
        EXPECT_EQ(r->how, c.how);
        EXPECT_EQ(r->address, c.address);
        EXPECT_EQ(r->ending, l.ending);
        EXPECT_EQ(r->stored, "20261224T134002Z-artist-9f3a2c1b.asc");
        EXPECT_EQ(spoolformat::formatLogLine(*r), c.line);
    }
}

TEST(SpoolFormat, LogLinesOfEveryEnding) {
    const struct {
        const char* line;
        const char* ending;
        const char* how;
    } cases[] = {
        {"2026-12-24T13:40:02Z pid 1 node 2 role - quit via ssh 203.0.113.5", "quit", "ssh"},
        {"2026-12-24T13:40:02Z pid 1 node - role coder signal SIGTERM via web", "signal SIGTERM",
         "web"},
        {"2026-12-24T13:40:02Z pid 1 node - role coder gave up (the application could not be "
         "stored) via terminal",
         "gave up (the application could not be stored)", "terminal"},
        {"2026-12-24T13:40:02Z pid 1 node - role coder time limit\r", "time limit", ""},
    };
    for (const auto& c : cases) {
        const std::optional<spoolformat::LogLine> r = spoolformat::parseLogLine(c.line);
        ASSERT_TRUE(r) << c.line;
        EXPECT_EQ(r->ending, c.ending);
        EXPECT_EQ(r->how, c.how);
        EXPECT_EQ(r->stored, "");
    }
    for (const char* bad :
         {"", "2026-12-24T13:40:02Z", "2026-12-24T13:40:02Z pid 1 node - role",
          "2026-12-24T13:40:02Z pid 1 node - role artist",
          "2026-12-24T13:40:02Z pid 1 nod - role artist quit", "a line of some other program"})
        EXPECT_FALSE(spoolformat::parseLogLine(bad)) << bad;
    for (const char* bad : {"2026-12-24 13:40:02Z", "2026-13-24T13:40:02Z", "2026-12-24T13:40:02",
                            "2026-04-31T13:40:02Z", "2026-12-24T13:4a:02Z"})
        EXPECT_FALSE(spoolformat::parseLogTime(bad)) << bad;
}

}  // namespace
