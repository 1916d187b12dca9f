// The program's options as a table (name, value, help), their parser, the choice of the output
// profile from the environment, and the reading of a board's drop file. The parser is pure; only
// checkSettings looks at the file system. Nothing here prints, exits or touches the terminal -
// the start (start.cpp) acts on what they return.
#include "options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace service {

namespace {

constexpr const char* kOutputVariable = "ULVO_OUTPUT";
constexpr const char* kProfileList = "truecolor, 256, 16 or cp437";
// Where a session came from: the web bridge names its visitor (set, even empty, for every web
// session); sshd names its client as the first word of SSH_CONNECTION.
constexpr const char* kWebVisitorVariable = "ULVO_WEB_VISITOR";
constexpr const char* kSshVariable = "SSH_CONNECTION";
// The web bridge's page chose a window smaller than 80x50 itself (a phone held sideways).
constexpr const char* kSmallViewVariable = "ULVO_SMALL_VIEW";

// One option of the table: its name, the name of its value (nullptr for a flag), its help line,
// and what it does to the parse.
struct Option {
    const char* name;
    const char* value;
    const char* help;
    void (*apply)(Parsed& p, std::string_view value);
};

void fail(Parsed& p, const std::string& line) {
    p.action = Parsed::Action::Error;
    p.text = std::string(kProgramName) + ": " + line;
}

void setOutput(Parsed& p, std::string_view value) {
    if (const std::optional<terminal::Profile> prof = terminal::profileNamed(value)) {
        p.settings.output = *prof;
        return;
    }
    fail(p, "unknown output profile '" + quoted(value) + "' (give " + kProfileList + ")");
}

// A length of time: a whole number of minutes (a bare number, as the PC's sysops gave it, or
// with "m"), or of seconds with "s"; from one second to kMaxMinutes.
constexpr long kMaxMinutes = 100000;  // about ten weeks: more is a mistake, not a limit
constexpr long kSecondsPerMinute = 60;

bool setTimeSpan(Parsed& p, const char* option, std::string_view value, long* seconds) {
    const std::optional<long> s = timeSpan(value);
    if (!s) {
        fail(p, badTimeSpan(option, value));
        return false;
    }
    *seconds = *s;
    return true;
}

void setIdle(Parsed& p, std::string_view value) {
    setTimeSpan(p, "--idle", value, &p.settings.idleSeconds);
}

void setTimeLimit(Parsed& p, std::string_view value) {
    setTimeSpan(p, "--time-limit", value, &p.settings.timeLimitSeconds);
}

void setSpool(Parsed& p, std::string_view value) {
    p.settings.spool = value;
}

void setScreenFile(Parsed& p, std::string_view value) {
    p.settings.screenFile = value;
}

void setDoor32(Parsed& p, std::string_view value) {
    p.settings.door32 = value;
}

void askHelp(Parsed& p, std::string_view) {
    p.action = Parsed::Action::Help;
    p.text = usage();
}

void askVersion(Parsed& p, std::string_view) {
    p.action = Parsed::Action::Version;
    p.text = std::string(kProgramName) + " " + kProgramVersion + "\n";
}

// Every option. Add new ones here: the parser and --help take them from this table.
const Option kOptions[] = {
    {"--output", "PROFILE", "how the screen is drawn: truecolor, 256, 16 or cp437", setOutput},
    {"--screen-file", "PATH", "the screen file (default: ulvo_app.ovr in this folder)",
     setScreenFile},
    {"--spool", "DIR", "store applications in DIR, each under its own name", setSpool},
    {"--idle", "TIME", "end the session after TIME without a key", setIdle},
    {"--time-limit", "TIME", "end the session after TIME in all", setTimeLimit},
    {"--door32", "FILE", "run as a door: the caller's line from a DOOR32.SYS", setDoor32},
    {"--help", nullptr, "print this help and exit", askHelp},
    {"--version", nullptr, "print the version and exit", askVersion},
};

const Option* find(std::string_view name) {
    for (const Option& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

// Terminal names and the profile each says, first match wins: a whole name, a family (names
// that begin so: pcansi-25, scoansi-new, xterm-kitty, ...) or a part of the name. The PC's ANSI
// terminals and the BBS clients get raw CP437; the Linux console its 16 colours; a name with
// 256color the 256 profile, and so does GNU screen by any of its names (screen 4 passes no 24-bit
// colour on; only COLORTERM, looked at first, says a screen does); the terminals known to read
// UTF-8 (by the names they give as TERM or as a telnet terminal type) truecolor, as does anything
// else in TERM.
struct TerminalName {
    enum class Match : uint8_t { Whole, Family, Part };
    std::string_view name;
    Match match;
    terminal::Profile profile;
};
using M = TerminalName::Match;
constexpr TerminalName kTerminalNames[] = {
    {"ansi", M::Whole, terminal::Profile::Cp437},
    {"ansi-bbs", M::Whole, terminal::Profile::Cp437},
    {"ansisys", M::Whole, terminal::Profile::Cp437},
    {"nansisys", M::Whole, terminal::Profile::Cp437},
    {"ansi.sys", M::Family, terminal::Profile::Cp437},
    {"ansisys-", M::Family, terminal::Profile::Cp437},
    {"nansi.sys", M::Family, terminal::Profile::Cp437},
    {"pcansi", M::Family, terminal::Profile::Cp437},
    {"scoansi", M::Family, terminal::Profile::Cp437},
    {"ansi80x", M::Family, terminal::Profile::Cp437},
    {"syncterm", M::Family, terminal::Profile::Cp437},
    {"linux", M::Whole, terminal::Profile::Ansi16},
    {"linux-", M::Family, terminal::Profile::Ansi16},
    {"256color", M::Part, terminal::Profile::Xterm256},
    {"screen", M::Family, terminal::Profile::Xterm256},  // screen, screen.xterm-new, SCREEN, ...
    {"xterm", M::Family, terminal::Profile::Truecolor},
    {"vt100", M::Family, terminal::Profile::Truecolor},
    {"vt102", M::Family, terminal::Profile::Truecolor},
    {"vt220", M::Family, terminal::Profile::Truecolor},
    {"vt320", M::Family, terminal::Profile::Truecolor},
    {"vt420", M::Family, terminal::Profile::Truecolor},
    {"vt520", M::Family, terminal::Profile::Truecolor},
    {"tmux", M::Family, terminal::Profile::Truecolor},
    {"rxvt", M::Family, terminal::Profile::Truecolor},
    {"putty", M::Family, terminal::Profile::Truecolor},
    {"st", M::Whole, terminal::Profile::Truecolor},
    {"st-", M::Family, terminal::Profile::Truecolor},
    {"alacritty", M::Family, terminal::Profile::Truecolor},
    {"kitty", M::Family, terminal::Profile::Truecolor},
    {"foot", M::Family, terminal::Profile::Truecolor},
    {"gnome", M::Family, terminal::Profile::Truecolor},
    {"konsole", M::Family, terminal::Profile::Truecolor},
    {"mlterm", M::Family, terminal::Profile::Truecolor},
    {"wezterm", M::Family, terminal::Profile::Truecolor},
    {"iterm", M::Family, terminal::Profile::Truecolor},
    {"contour", M::Family, terminal::Profile::Truecolor},
    {"ms-terminal", M::Family, terminal::Profile::Truecolor},
};

std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

Settings& settings() {
    static Settings* s = new Settings;  // never destroyed: exit handlers still read it
    return *s;
}

std::string usage() {
    std::string u = std::string("usage: ") + kProgramName + " [OPTION]...\n" +
                    "The application form of ulvo, on an emulated PC text console.\n\n";
    for (const Option& o : kOptions) {
        std::string left = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
        constexpr size_t kHelpColumn = 24;  // where the help texts start
        left.resize(std::max(left.size() + 2, kHelpColumn), ' ');
        u += left + o.help + "\n";
    }
    u += "\nTIME is minutes (10 or 10m) or seconds (90s).\n"
         "\nThe output profile: --output wins over ULVO_OUTPUT. Without either:\n"
         "  COLORTERM truecolor or 24bit                 truecolor\n"
         "  TERM ansi, ansi-bbs, pcansi, syncterm, ...   cp437 (raw CP437 for BBS clients)\n"
         "  TERM linux                                   16\n"
         "  TERM with 256color, or screen...             256\n"
         "  anything else                                truecolor\n"
         "\nAs a door (--door32): comm type 0 runs on this terminal, 2 on the telnet socket\n"
         "the board passed, in the profile of the caller's terminal type (as for TERM),\n"
         "else of a probe (a UTF-8 glyph one column wide: truecolor, else cp437), unless\n"
         "--output or ULVO_OUTPUT says; a caller whose terminal is plain ASCII is told so\n"
         "and the door ends with status 71.\n"
         "\n";
    // The exit statuses, as many to a line as fit.
    constexpr size_t kHelpWidth = 79;
    std::string line = "Exit status:";
    for (size_t i = 0; i < std::size(kExitStatuses); ++i) {
        const std::string item = std::to_string(kExitStatuses[i].status) + " " +
                                 kExitStatuses[i].help +
                                 (i + 1 < std::size(kExitStatuses) ? "," : ".");
        if (line.size() + 1 + item.size() > kHelpWidth) {
            u += line + "\n";
            line = item;
        } else {
            line += " " + item;
        }
    }
    return u + line + "\n";
}

Parsed outputFromEnvironment(const EnvLookup& env) {
    Parsed p;
    if (const char* v = env(kOutputVariable)) {
        if (const std::optional<terminal::Profile> prof = terminal::profileNamed(v)) {
            p.settings.output = *prof;
        } else {
            fail(p, std::string(kOutputVariable) + "='" + quoted(v) +
                        "' names no output profile (give " + kProfileList + ")");
        }
        return p;
    }
    const char* colorterm = env("COLORTERM");
    const std::string_view ct = colorterm ? colorterm : "";
    const char* term = env("TERM");
    if (ct == "truecolor" || ct == "24bit")
        p.settings.output = terminal::Profile::Truecolor;
    else
        p.settings.output =
            profileOfTerminal(term ? term : "").value_or(terminal::Profile::Truecolor);
    return p;
}

std::optional<terminal::Profile> profileOfTerminal(std::string_view name) {
    const std::string term = lowerCase(name);  // telnet's terminal types come in capitals
    for (const TerminalName& t : kTerminalNames) {
        const bool matches = t.match == M::Whole    ? term == t.name
                             : t.match == M::Family ? term.substr(0, t.name.size()) == t.name
                                                    : term.find(t.name) != std::string::npos;
        if (matches) return t.profile;
    }
    return std::nullopt;
}

std::optional<terminal::Profile> profileForCaller(const terminal::CallerTerminal& t) {
    for (const std::string& type : t.types)
        if (const std::optional<terminal::Profile> p = profileOfTerminal(type)) return p;
    switch (t.glyph) {
        case terminal::CallerTerminal::Glyph::NotAsked:
            return std::nullopt;
        case terminal::CallerTerminal::Glyph::OneColumn:
            return terminal::Profile::Truecolor;
        case terminal::CallerTerminal::Glyph::Otherwise:
        case terminal::CallerTerminal::Glyph::NoAnswer:
            return terminal::Profile::Cp437;
    }
    return terminal::Profile::Cp437;
}

std::string quoted(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        char shown[5] = {c, '\0'};
        if (b < 0x20 || b > 0x7e) std::snprintf(shown, sizeof shown, "\\x%02X", b);
        if (out.size() + std::strlen(shown) > kQuotedChars) return out + "...";
        out += shown;
    }
    return out;
}

std::string ipLiteral(std::string_view text) {
    const std::string s(text);
    in6_addr a6{};
    in_addr a4{};
    if (inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1)
        return s;
    return {};
}

namespace {

std::string viaFromEnvironment(const EnvLookup& env) {
    if (const char* visitor = env(kWebVisitorVariable)) {
        const std::string address = ipLiteral(visitor);
        return address.empty() ? "web" : "web " + address;
    }
    if (const char* ssh = env(kSshVariable)) {
        const std::string_view words = ssh;
        const std::string address = ipLiteral(words.substr(0, words.find(' ')));
        return address.empty() ? "ssh" : "ssh " + address;
    }
    return "terminal";
}

// The peer of a door's socket as an address literal (empty for a socket without one).
std::string peerOf(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
    return text;
}

// Whether fd is a caller's line: a stream socket connected to a peer (not a listening, an
// unconnected or a datagram socket, nor anything that is no socket).
bool connectedStream(int fd) {
    struct stat st {};
    int type = 0;
    socklen_t typeLen = sizeof type;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
           getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_STREAM &&
           getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0;
}

}  // namespace

std::optional<long> timeSpan(std::string_view value) {
    long unit = kSecondsPerMinute;
    std::string_view digits = value;
    if (!digits.empty() && (digits.back() == 's' || digits.back() == 'm')) {
        unit = digits.back() == 's' ? 1 : kSecondsPerMinute;
        digits.remove_suffix(1);
    }
    long n = 0;
    bool ok = !digits.empty();
    for (const char c : digits)
        ok = ok && c >= '0' && c <= '9' &&
             (n = n * 10 + (c - '0')) <= kMaxMinutes * kSecondsPerMinute;
    if (!ok || n == 0 || n * unit > kMaxMinutes * kSecondsPerMinute) return std::nullopt;
    return n * unit;
}

std::string badTimeSpan(const char* option, std::string_view value) {
    return std::string(option) + " takes minutes (10 or 10m) or seconds (90s), from 1s to " +
           std::to_string(kMaxMinutes) + "m, not '" + quoted(value) + "'";
}

Parsed parseOptions(int argc, const char* const* argv, const EnvLookup& env) {
    Parsed p;
    bool outputGiven = false;
    bool optionsEnd = false;
    for (int i = 1; i < argc && p.action == Parsed::Action::Run; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnd || arg.size() < 2 || arg.substr(0, 2) != "--") {
            fail(p, "unexpected argument '" + quoted(arg) + "' (see --help)");
            break;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        const size_t eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        const Option* o = find(name);
        if (!o) {
            fail(p, "unknown option '" + quoted(name) + "' (see --help)");
            break;
        }
        std::string_view value;
        if (o->value) {
            if (eq != std::string_view::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                fail(p, std::string(o->name) + " needs a value: " + o->value);
                break;
            }
            if (value.empty()) {
                fail(p, std::string(o->name) + " needs a value: " + o->value);
                break;
            }
        } else if (eq != std::string_view::npos) {
            fail(p, std::string(o->name) + " takes no value");
            break;
        }
        o->apply(p, value);
        if (o->apply == setOutput) outputGiven = true;
    }
    p.settings.outputGiven = outputGiven || env(kOutputVariable) != nullptr;
    p.settings.via = viaFromEnvironment(env);
    if (const char* v = env(kSmallViewVariable); v && *v && p.action == Parsed::Action::Run) {
        if (std::string_view(v) != "1") {
            fail(p, std::string(kSmallViewVariable) + "='" + quoted(v) + "' takes 1 or nothing");
            return p;
        }
        p.settings.smallViewMeant = true;
    }
    if (p.action != Parsed::Action::Run || outputGiven) return p;
    const Parsed fromEnv = outputFromEnvironment(env);
    if (fromEnv.action == Parsed::Action::Error) return fromEnv;
    p.settings.output = fromEnv.settings.output;
    return p;
}

std::string parseDoor32(const std::string& text, Door* door) {
    // Revision 1, a line each: comm type (0 local, 1 serial, 2 telnet), comm or socket handle,
    // baud rate, BBS software, user record, real name, handle, security level, minutes left,
    // emulation (0 ASCII, 1 ANSI, 2 Avatar, 3 RIP, 4 MaxGfx), node number.
    constexpr size_t kLines = 11;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size() && lines.size() < kLines) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    if (lines.size() < kLines)
        return "the drop file has " + std::to_string(lines.size()) + " of its 11 lines";
    auto number = [&](size_t line, const char* what, long lo, long hi, long* out) -> std::string {
        const std::string& v = lines[line - 1];
        long n = 0;
        bool ok = !v.empty() && v.size() <= 9;
        for (char c : v)
            ok = ok && c >= '0' && c <= '9' && ((n = n * 10 + (c - '0')), true);
        if (!ok || n < lo || n > hi)
            return "line " + std::to_string(line) + " of the drop file (" + what + ") is '" +
                   quoted(v) + "', not a number from " + std::to_string(lo) + " to " +
                   std::to_string(hi);
        *out = n;
        return {};
    };
    long comm = 0, handle = 0, left = 0, emulation = 0, node = 0;
    constexpr long kMaxNumber = 999999999;
    std::string err;
    if (!(err = number(1, "comm type", 0, 2, &comm)).empty()) return err;
    if (!(err = number(2, "comm handle", 0, kMaxNumber, &handle)).empty()) return err;
    if (!(err = number(9, "minutes left", 0, kMaxNumber, &left)).empty()) return err;
    if (!(err = number(10, "emulation", 0, 4, &emulation)).empty()) return err;
    if (!(err = number(11, "node", 0, kMaxNumber, &node)).empty()) return err;
    if (comm == static_cast<long>(Door::Comm::Serial))
        return "the drop file names a serial line (comm type 1): only local (0) and telnet (2) "
               "lines are served";
    door->comm = static_cast<Door::Comm>(comm);
    door->handle = static_cast<int>(handle);
    door->ansi = emulation != 0;  // ANSI, and the emulations built on it
    door->minutesLeft = static_cast<int>(left);
    door->node = static_cast<int>(node);
    return {};
}

std::string checkSettings(Settings& s) {
    if (!s.spool.empty()) {
        struct stat st {};
        if (stat(s.spool.c_str(), &st) != 0)
            return "--spool " + s.spool + ": " + std::strerror(errno);
        if (!S_ISDIR(st.st_mode)) return "--spool " + s.spool + ": not a folder";
        // Whether a file can be made in it is the delivery's check (checkDelivery).
    }
    if (!s.door32.empty()) {
        constexpr size_t kMaxDropFile = 64 * 1024;  // eleven short lines; more is no drop file
        const int fd = open(s.door32.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return "--door32 " + s.door32 + ": " + std::strerror(errno);
        struct stat st {};
        std::string text;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<size_t>(st.st_size) > kMaxDropFile) {
            close(fd);
            return "--door32 " + s.door32 + ": not a drop file (no regular file of at most 64 KiB)";
        }
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxDropFile;)
            text.append(buf, static_cast<size_t>(n));
        close(fd);
        if (const std::string err = parseDoor32(text, &s.door); !err.empty())
            return "--door32 " + s.door32 + ": " + err;
        if (s.door.comm == Door::Comm::Telnet && !connectedStream(s.door.handle))
            return "--door32 " + s.door32 + ": line 2 of the drop file (comm handle) is " +
                   std::to_string(s.door.handle) +
                   ", not a connected stream socket of this program";
        s.node = s.door.node;
        if (s.door.comm == Door::Comm::Telnet) {
            const std::string peer = peerOf(s.door.handle);
            s.via = peer.empty() ? "door" : "door " + peer;
        }
        // The caller's minutes left on the board bound the session, with --time-limit if shorter.
        const long left = static_cast<long>(s.door.minutesLeft) * kSecondsPerMinute;
        if (left > 0 && (s.timeLimitSeconds == 0 || left < s.timeLimitSeconds))
            s.timeLimitSeconds = left;
        if (!s.outputGiven && s.door.comm == Door::Comm::Telnet)
            s.output = terminal::Profile::Cp437;
    }
    return {};
}

}  // namespace service
