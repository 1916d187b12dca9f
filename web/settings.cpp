// The web bridge's command line: its options as a table, read into the settings. What is passed
// on to the program is checked by the program's own parser (service::parseOptions), so that the
// bridge takes exactly the forms the program takes and says no to the same ones.
#include "settings.h"

#include <algorithm>
#include <string_view>

#include "identity.h"
#include "options.h"
#include "rules.h"

namespace web {

namespace {

// Sets the action as well as the text, and that is how a failure travels: the setters return
// nothing, and parseCommandLine stops its loop once the action is no longer Run. A later call
// would replace the earlier message.
void fail(Parsed& p, const std::string& line) {
    p.action = Parsed::Action::Error;
    p.text = std::string(kBridgeName) + ": " + line;
}

// A whole number from lo to hi, or a failure naming what it is for.
bool number(Parsed& p, const char* what, std::string_view value, int lo, int hi, int* out) {
    long n = 0;
    // Six characters at most keep n below a million, so the sum cannot overflow. A sign or a space
    // is no digit and is refused.
    bool ok = !value.empty() && value.size() <= 6;
    for (char c : value)
        ok = ok && c >= '0' && c <= '9' && ((n = n * 10 + (c - '0')), true);
    if (!ok || n < lo || n > hi) {
        fail(p, std::string(what) + " takes a whole number from " + std::to_string(lo) + " to " +
                    std::to_string(hi) + ", not '" + service::quoted(value) + "'");
        // out is left as it was, so the setting keeps its default.
        return false;
    }
    *out = static_cast<int>(n);
    return true;
}

// A value the program takes: checked by the program's own parser, its error said as ours.
void programValue(Parsed& p, const char* option, std::string_view value, std::string* out) {
    // A string_view need not end in a NUL, and argv needs C strings, so the value is copied first.
    const std::string v(value);
    const char* argv[] = {service::kProgramName, option, v.c_str()};
    const service::Parsed checked =
        service::parseOptions(3, argv, [](const char*) -> const char* { return nullptr; });
    if (checked.action == service::Parsed::Action::Error) {
        // The program's error starts with its own name; that is cut off here because fail puts the
        // bridge's name in front. The rfind from 0 matches at the very start only.
        std::string line = checked.text;
        const std::string prefix = std::string(service::kProgramName) + ": ";
        if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
        fail(p, line);
        return;
    }
    *out = v;
}

void setBind(Parsed& p, std::string_view v) {
    if (service::ipLiteral(v).empty()) {
        fail(p, "--bind takes an IP address, not '" + service::quoted(v) + "'");
        return;
    }
    // Kept as typed; ownOrigins later adds the brackets an IPv6 address needs in an origin.
    p.settings.bind = v;
}

void setOrigin(Parsed& p, std::string_view v) {
    const std::optional<std::string> o = normalOrigin(v);
    if (!o) {
        fail(p,
             "--origin takes a scheme and a host, as https://example.org or "
             "http://host:8080, not '" +
                 service::quoted(v) + "'");
        return;
    }
    // Each --origin adds to the list, already normalised as originAllowed needs it.
    p.settings.origins.push_back(*o);
}

void setBehindProxy(Parsed& p, std::string_view) {
    p.settings.behindProxy = true;
}

void setProxy(Parsed& p, std::string_view v) {
    const std::string a = service::ipLiteral(v);
    if (a.empty()) {
        fail(p, "--proxy takes the proxy's IP address, not '" + service::quoted(v) + "'");
        return;
    }
    // The form ipLiteral returned is stored, not the typed text, because visitorAddress compares
    // the peer with this list as strings.
    p.settings.proxies.push_back(a);
    p.settings.behindProxy = true;
}

void setSessions(Parsed& p, std::string_view v) {
    // The result of number can be ignored: on failure it has already set the Error action.
    number(p, "--sessions", v, 1, kMaxSessions, &p.settings.sessions);
}

void setIdle(Parsed& p, std::string_view v) {
    programValue(p, "--idle", v, &p.settings.idle);
}

void setTimeLimit(Parsed& p, std::string_view v) {
    programValue(p, "--time-limit", v, &p.settings.timeLimit);
}

// The bridge's own option, not passed on, so it is read with timeSpan and kept in seconds. By the
// TIME rule in the help a bare 2 means two minutes, stored as 120, while the default of 30 in
// Settings is already seconds.
void setPing(Parsed& p, std::string_view v) {
    const std::optional<long> s = service::timeSpan(v);
    if (!s) {
        fail(p, service::badTimeSpan("--ping", v));
        return;
    }
    p.settings.pingSeconds = *s;
}

// Taken unchecked, as is the screen file: the parser never looks at the file system.
void setApp(Parsed& p, std::string_view v) {
    p.settings.app = v;
}

void setScreenFile(Parsed& p, std::string_view v) {
    p.settings.screenFile = v;
}

void setOutput(Parsed& p, std::string_view v) {
    if (v == "cp437") {  // the page's terminal reads UTF-8
        fail(p, "--output takes truecolor, 256 or 16 for the page, not 'cp437'");
        return;
    }
    programValue(p, "--output", v, &p.settings.output);
}

// Leaving Run ends the parsing, so what follows --help is not read and no operands are asked for;
// a bad option before it still wins.
void askHelp(Parsed& p, std::string_view) {
    p.action = Parsed::Action::Help;
    p.text = usage();
}

void askVersion(Parsed& p, std::string_view) {
    p.action = Parsed::Action::Version;
    p.text = std::string(kBridgeName) + " " + service::kProgramVersion + "\n";
}

// One row drives both usage and parseCommandLine, so a new option needs only a row and its setter.
struct Option {
    const char* name;
    // Besides being shown in the help, a name here makes the parser demand a value; with nullptr
    // it refuses one, and apply gets an empty view.
    const char* value;  // nullptr: a flag
    const char* help;
    void (*apply)(Parsed& p, std::string_view value);
};

// Every option, as --help lists them.
const Option kOptions[] = {
    {"--bind", "ADDRESS",
     "the address to listen on (default 127.0.0.1: put the site's HTTPS proxy in front)", setBind},
    {"--origin", "ORIGIN",
     "the page's origin as visitors' browsers name it, e.g. https://example.org (more than "
     "one may be given): only pages from there may start a session (default: the address "
     "listened on, http://127.0.0.1:PORT and http://localhost:PORT)",
     setOrigin},
    {"--behind-proxy", nullptr,
     "the visitor's address is the last entry of X-Forwarded-For, which the site's proxy adds, "
     "when the connection comes from loopback or a --proxy (default: the connection's peer)",
     setBehindProxy},
    {"--proxy", "ADDRESS",
     "the site's proxy at another address than loopback (implies --behind-proxy; more than one "
     "may be given)",
     setProxy},
    {"--sessions", "N", "how many sessions at once, 1 to 1000 (default 8)", setSessions},
    {"--idle", "TIME", "the program's --idle: a session without a key ends (default 10)", setIdle},
    {"--time-limit", "TIME", "the program's --time-limit (default: none)", setTimeLimit},
    {"--ping", "TIME",
     "a page heard nothing from that long is pinged, and hung up as gone when it does not "
     "answer within as long again (default 30s)",
     setPing},
    {"--app", "PATH", "the program (default: ulvo_app beside ulvo_web)", setApp},
    {"--screen-file", "PATH",
     "its screen file (default: ulvo_app.ovr beside the program, else its install's)",
     setScreenFile},
    {"--output", "PROFILE", "how the program draws for the page: truecolor (default), 256 or 16",
     setOutput},
    {"--help", nullptr, "print this help and exit", askHelp},
    {"--version", nullptr, "print the version and exit", askVersion},
};

}  // namespace

std::string usage() {
    std::string u = std::string("usage: ") + kBridgeName +
                    " [OPTION]... SPOOL PORT\n"
                    "Serves the application form on http://127.0.0.1:PORT/ (a WebSocket on the "
                    "same port), each\nvisitor a fresh ulvo_app on a pty of its own, every "
                    "application stored in the folder SPOOL.\nCtrl-C, SIGTERM or SIGHUP hang "
                    "every session up and end it with status 0.\n\n";
    constexpr size_t kHelpColumn = 24;
    constexpr size_t kWidth = 79;
    for (const Option& o : kOptions) {
        std::string line = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
        // The name needs two spaces before the help column: "--screen-file PATH" with its indent
        // takes 20, and 22 is within 24, so the help starts beside it.
        if (line.size() + 2 > kHelpColumn) {  // a long name on a line of its own
            u += line + "\n";
            line.clear();
        }
        for (std::string_view help = o.help; !help.empty();) {  // wrapped at a word
            // 79 - 24 leaves 55 characters a line. Longer text is cut at the last space at or
            // before position 55; if there is none, cut is npos and the rest goes out whole, which
            // also ends the loop.
            const size_t cut = help.size() <= kWidth - kHelpColumn
                                   ? help.size()
                                   : help.rfind(' ', kWidth - kHelpColumn);
            // Pads the name up to the column on the first line, and makes the whole indent on
            // later ones, where line has been cleared.
            line.resize(kHelpColumn, ' ');
            u += line + std::string(help.substr(0, cut)) + "\n";
            line.clear();
            // Steps over the space at the cut, so no line starts with it.
            help = cut < help.size() ? help.substr(cut + 1) : std::string_view();
        }
    }
    return u +
           "\nTIME is minutes (10 or 10m) or seconds (90s), as the program takes it.\n"
           "Exit status: 0 stopped by a signal (every session hung up), 64 a bad option,\n"
           "1 the port cannot be listened on or another failure at the start.\n";
}

// Options are applied in the order given, so a repeated single value is replaced by the later one
// while --origin and --proxy add up. The checks that need several settings together wait until the
// loop is done.
Parsed parseCommandLine(int argc, const char* const* argv) {
    Parsed p;
    std::vector<std::string_view> operands;
    bool optionsEnd = false;
    for (int i = 1; i < argc && p.action == Parsed::Action::Run; ++i) {
        const std::string_view arg = argv[i];
        // Only two dashes make an option: a lone "-" or "-x" counts as an operand.
        if (optionsEnd || arg.size() < 2 || arg.substr(0, 2) != "--") {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            // From here everything is an operand, so a spool folder whose name starts with "--"
            // can still be given.
            optionsEnd = true;
            continue;
        }
        // "--idle=5" splits into "--idle" and "5"; without '=' eq is npos and name is the whole
        // argument.
        const size_t eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        const Option* o = nullptr;
        for (const Option& each : kOptions)
            if (name == each.name) o = &each;
        if (!o) {
            fail(p, "unknown option '" + service::quoted(name) + "' (see --help)");
            break;
        }
        std::string_view value;
        // The value follows '=' or is the next argument, which is consumed whatever it looks like,
        // even with leading dashes. A missing value, "--idle=" and an empty argument all end in
        // the same error.
        if (o->value) {
            if (eq != std::string_view::npos)
                value = arg.substr(eq + 1);
            else if (i + 1 < argc)
                value = argv[++i];
            if (value.empty()) {
                fail(p, std::string(o->name) + " needs a value: " + o->value + " (see --help)");
                break;
            }
        } else if (eq != std::string_view::npos) {
            fail(p, std::string(o->name) + " takes no value");
            break;
        }
        o->apply(p, value);
    }
    // Help, Version and an earlier error leave here, before the operand check could replace their
    // text.
    if (p.action != Parsed::Action::Run) return p;
    if (operands.size() != 2) {
        fail(p, "give the spool folder and the port: ulvo_web SPOOL PORT (see --help)");
        return p;
    }
    p.settings.spool = operands[0];
    number(p, "PORT", operands[1], 1, 65535, &p.settings.port);
    if (p.action == Parsed::Action::Run && p.settings.origins.empty() &&
        ownOrigins(p.settings.bind, p.settings.port).empty())
        fail(p, "--bind " + p.settings.bind +
                    " listens on every address: name the page's origin with --origin");
    return p;
}

}  // namespace web
