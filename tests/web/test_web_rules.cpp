// The web bridge's rules as tables: which origins may start a session, the visitor's address,
// what a request's target names, and the command line (the program's values checked by the
// program's own rule). Pure functions: nothing is started.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rules.h"
#include "settings.h"

namespace {

using web::normalOrigin;

TEST(WebOrigins, AreComparedWholeAsBrowsersSerialiseThem) {
    const struct {
        const char* text;
        const char* origin;  // nullptr: no origin
    } cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"HTTP://Example.ORG", "http://example.org"},
        {"https://example.org/", "https://example.org"},
        {"https://example.org:443", "https://example.org"},
        {"http://example.org:80", "http://example.org"},
        {"http://example.org:0080", "http://example.org"},
        {"https://example.org:8443", "https://example.org:8443"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://[::1]", "http://[::1]"},
        {"null", nullptr},
        {"", nullptr},
        {"ftp://example.org", nullptr},
        {"https://", nullptr},
        {"https://example.org:", nullptr},
        {"https://example.org:0", nullptr},
        {"https://example.org:65536", nullptr},
        {"https://example.org/apply", nullptr},
        {"https://example.org//", nullptr},
        {"https://user@example.org", nullptr},
        {"https://example.org?x", nullptr},
        {"http://[::1", nullptr},
        {"http://[nonsense]:80", nullptr},
        {"http://exa mple.org", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<std::string> o = normalOrigin(c.text);
        if (c.origin)
            EXPECT_EQ(o.value_or("(none)"), c.origin);
        else
            EXPECT_FALSE(o) << *o;
    }
}

// Without --origin, the address listened on names the page: the request's Host never counts, so
// a page of a name that points at us (DNS rebinding) names its own origin and is refused.
TEST(WebOrigins, ThePagesOwnWhenNoneIsGiven) {
    EXPECT_EQ(web::ownOrigins("127.0.0.1", 8080),
              (std::vector<std::string>{"http://127.0.0.1:8080", "http://localhost:8080"}));
    EXPECT_EQ(web::ownOrigins("::1", 8080),
              (std::vector<std::string>{"http://[::1]:8080", "http://localhost:8080"}));
    EXPECT_EQ(web::ownOrigins("192.0.2.1", 80), (std::vector<std::string>{"http://192.0.2.1"}));
    EXPECT_TRUE(web::ownOrigins("0.0.0.0", 8080).empty());
    EXPECT_TRUE(web::ownOrigins("::", 8080).empty());
    const std::vector<std::string> own = web::ownOrigins("127.0.0.1", 8080);
    const struct {
        const char* header;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:8080", true},
        {"http://localhost:8080", true},
        {"HTTP://LOCALHOST:8080/", true},
        {"https://127.0.0.1:8080", false},
        {"http://127.0.0.1:8081", false},
        {"http://127.0.0.1", false},
        {"http://evil.example:8080", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web::originAllowed(c.header, own), c.allowed) << c.header;
}

TEST(WebVisitor, ThePeerOrTheProxysLastEntry) {
    const std::vector<std::string> none, proxy = {"192.0.2.10"};
    const struct {
        const char* peer;
        std::vector<std::string> forwarded;
        bool behindProxy;
        const std::vector<std::string>& proxies;
        const char* visitor;
    } cases[] = {
        {"127.0.0.1", {"203.0.113.66"}, false, none, "127.0.0.1"},
        {"198.51.100.7", {"203.0.113.66"}, false, none, "198.51.100.7"},
        {"127.0.0.1", {"203.0.113.66, 198.51.100.7"}, true, none, "198.51.100.7"},
        {"127.0.0.1", {"203.0.113.66", "198.51.100.7"}, true, none, "198.51.100.7"},
        {"127.0.0.1", {" 2001:db8::7 "}, true, none, "2001:db8::7"},
        {"::1", {"198.51.100.7"}, true, none, "198.51.100.7"},
        {"127.0.0.2", {"198.51.100.7"}, true, none, "198.51.100.7"},
        {"127.0.0.1", {}, true, none, ""},
        {"127.0.0.1", {"198.51.100.7,"}, true, none, ""},
        {"127.0.0.1", {"198.51.100.7 role artist stored as x"}, true, none, ""},
        {"127.0.0.1", {"203.0.113.66, \x1b]0;owned\x07"}, true, none, ""},
        // A peer that is neither loopback nor a named proxy cannot speak for anyone else.
        {"203.0.113.5", {"198.51.100.7"}, true, none, "203.0.113.5"},
        {"192.0.2.10", {"198.51.100.7"}, true, proxy, "198.51.100.7"},
        {"192.0.2.11", {"198.51.100.7"}, true, proxy, "192.0.2.11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer + std::string(" ") + (c.forwarded.empty() ? "" : c.forwarded[0]));
        EXPECT_EQ(web::visitorAddress(c.peer, c.forwarded, c.behindProxy, c.proxies), c.visitor);
    }
}

TEST(WebTargets, NameAFileOfTheListOrTheSession) {
    using K = web::Target::Kind;
    const struct {
        const char* target;
        K kind;
        const char* file;
        int rows;
    } cases[] = {
        {"/", K::File, "index.html", 50},
        {"/?x=1", K::File, "index.html", 50},
        {"/ulvo.js", K::File, "ulvo.js", 50},
        {"/page/index.html", K::File, "page/index.html", 50},  // no file of the list
        {"/session", K::Session, "", 50},
        {"/session?rows=25", K::Session, "", 25},
        {"/session?rows=24", K::Session, "", 50},
        {"/session?rows=25&x", K::Session, "", 50},
        {"/session/", K::File, "session/", 50},
        {"session", K::Unknown, "", 50},
        {"http://127.0.0.1/", K::Unknown, "", 50},
        {"*", K::Unknown, "", 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const web::Target t = web::targetOf(c.target);
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_EQ(t.file, c.file);
        EXPECT_EQ(t.rows, c.rows);
    }
}

web::Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "ulvo_web");
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    return web::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// The command line: what each option sets, and every bad value said in one line. --idle and
// --time-limit are the program's own, taken and refused by the program's own rule.
TEST(WebCommandLine, SettingsAndMistakes) {
    const web::Parsed p = parse({"--bind",        "::1",
                                 "--origin",      "HTTPS://Example.org/",
                                 "--origin",      "https://b.example:8443",
                                 "--proxy",       "192.0.2.10",
                                 "--sessions",    "1000",
                                 "--idle",        "90s",
                                 "--time-limit",  "30m",
                                 "--ping",        "2m",
                                 "--output",      "16",
                                 "--app",         "/x/ulvo_app",
                                 "--screen-file", "/x/u.ovr",
                                 "/spool",        "8080"});
    ASSERT_EQ(p.action, web::Parsed::Action::Run) << p.text;
    const web::Settings& s = p.settings;
    EXPECT_EQ(s.bind, "::1");
    EXPECT_EQ(s.origins,
              (std::vector<std::string>{"https://example.org", "https://b.example:8443"}));
    EXPECT_TRUE(s.behindProxy);
    EXPECT_EQ(s.proxies, (std::vector<std::string>{"192.0.2.10"}));
    EXPECT_EQ(s.sessions, 1000);
    EXPECT_EQ(s.idle, "90s");  // the program's own forms, passed on as given
    EXPECT_EQ(s.timeLimit, "30m");
    EXPECT_EQ(s.pingSeconds, 120);
    EXPECT_EQ(s.output, "16");
    EXPECT_EQ(s.app, "/x/ulvo_app");
    EXPECT_EQ(s.screenFile, "/x/u.ovr");
    EXPECT_EQ(s.spool, "/spool");
    EXPECT_EQ(s.port, 8080);
    const web::Settings d = parse({"/spool", "8080"}).settings;
    EXPECT_EQ(d.bind, "127.0.0.1");
    EXPECT_TRUE(d.origins.empty());
    EXPECT_FALSE(d.behindProxy);
    EXPECT_EQ(d.sessions, 8);
    EXPECT_EQ(d.idle, "10");
    EXPECT_EQ(d.timeLimit, "");
    EXPECT_EQ(d.pingSeconds, 30);
    EXPECT_EQ(parse({"--ping", "30", "/s", "1"}).settings.pingSeconds, 1800);  // minutes, as --idle
    EXPECT_EQ(d.output, "truecolor");

    const struct {
        std::vector<std::string> args;
        const char* error;
    } mistakes[] = {
        {{"/spool"},
         "ulvo_web: give the spool folder and the port: ulvo_web SPOOL PORT (see --help)"},
        {{"/spool", "0"}, "ulvo_web: PORT takes a whole number from 1 to 65535, not '0'"},
        {{"/spool", "80x"}, "ulvo_web: PORT takes a whole number from 1 to 65535, not '80x'"},
        {{"--sessions", "1001", "/s", "1"},
         "ulvo_web: --sessions takes a whole number from 1 to 1000, not '1001'"},
        {{"--idle", "0", "/s", "1"},
         "ulvo_web: --idle takes minutes (10 or 10m) or seconds (90s), from 1s to 100000m, not "
         "'0'"},
        {{"--time-limit", "x", "/s", "1"},
         "ulvo_web: --time-limit takes minutes (10 or 10m) or seconds (90s), from 1s to 100000m, "
         "not 'x'"},
        {{"--ping", "0s", "/s", "1"},
         "ulvo_web: --ping takes minutes (10 or 10m) or seconds (90s), from 1s to 100000m, not "
         "'0s'"},
        {{"--output", "cp437", "/s", "1"},
         "ulvo_web: --output takes truecolor, 256 or 16 for the page, not 'cp437'"},
        {{"--output", "mono", "/s", "1"},
         "ulvo_web: unknown output profile 'mono' (give truecolor, 256, 16 or cp437)"},
        {{"--bind", "localhost", "/s", "1"},
         "ulvo_web: --bind takes an IP address, not 'localhost'"},
        {{"--bind", "0.0.0.0", "/s", "1"},
         "ulvo_web: --bind 0.0.0.0 listens on every address: name the page's origin with "
         "--origin"},
        {{"--origin", "https://example.org/apply", "/s", "1"},
         "ulvo_web: --origin takes a scheme and a host, as https://example.org or "
         "http://host:8080, not 'https://example.org/apply'"},
        {{"--proxy", "proxy.example", "/s", "1"},
         "ulvo_web: --proxy takes the proxy's IP address, not 'proxy.example'"},
        {{"--idle", "/s", "1"},
         "ulvo_web: --idle takes minutes (10 or 10m) or seconds (90s), from 1s to 100000m, not "
         "'/s'"},
        {{"--idle"}, "ulvo_web: --idle needs a value: TIME (see --help)"},
        {{"--behind-proxy=1", "/s", "1"}, "ulvo_web: --behind-proxy takes no value"},
        {{"--serve", "/s", "1"}, "ulvo_web: unknown option '--serve' (see --help)"},
    };
    for (const auto& m : mistakes) {
        const web::Parsed e = parse(m.args);
        EXPECT_EQ(e.action, web::Parsed::Action::Error) << m.error;
        EXPECT_EQ(e.text, m.error);
    }
    EXPECT_EQ(parse({"--help"}).action, web::Parsed::Action::Help);
    EXPECT_EQ(parse({"--version"}).text, "ulvo_web 1.0\n");
}

}  // namespace
