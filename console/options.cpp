// The program's options as a table (name, value, help), their parser, and the choice of the output
// profile from the environment. Pure: no printing, no exiting, no terminal - the start-up hook
// (startup.cpp) acts on what the parser returns.
#include "options.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace console {

namespace {

constexpr const char* kProgram = "ulvo_app";
constexpr const char* kVersion = "1.0";
constexpr const char* kOutputVariable = "ULVO_OUTPUT";
constexpr const char* kProfileList = "truecolor, 256, 16 or cp437";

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
    p.text = std::string(kProgram) + ": " + line;
}

void setOutput(Parsed& p, std::string_view value) {
    if (const std::optional<Profile> prof = profileNamed(value)) {
        p.settings.output = *prof;
        return;
    }
    fail(p, "unknown output profile '" + std::string(value) + "' (give " + kProfileList + ")");
}

void askHelp(Parsed& p, std::string_view) {
    p.action = Parsed::Action::Help;
    p.text = usage();
}

void askVersion(Parsed& p, std::string_view) {
    p.action = Parsed::Action::Version;
    p.text = std::string(kProgram) + " " + kVersion + "\n";
}

// Every option. Add new ones here: the parser and --help take them from this table.
const Option kOptions[] = {
    {"--output", "PROFILE", "how the screen is drawn: truecolor, 256, 16 or cp437", setOutput},
    {"--help", nullptr, "print this help and exit", askHelp},
    {"--version", nullptr, "print the version and exit", askVersion},
};

const Option* find(std::string_view name) {
    for (const Option& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

// TERM names of the PC's ANSI terminals and of the BBS clients: they get raw CP437. Whole names,
// and families that go by the start of their names (pcansi-25, scoansi-new, ansi80x50, ...).
constexpr std::string_view kPcAnsiNames[] = {"ansi", "ansi-bbs", "ansisys", "nansisys"};
constexpr std::string_view kPcAnsiFamilies[] = {"ansi.sys", "ansisys-", "nansi.sys", "pcansi",
                                                "scoansi",  "ansi80x",  "syncterm"};

bool namesPcAnsi(std::string_view term) {
    for (std::string_view name : kPcAnsiNames)
        if (term == name) return true;
    for (std::string_view family : kPcAnsiFamilies)
        if (term.substr(0, family.size()) == family) return true;
    return false;
}

bool namesLinuxConsole(std::string_view term) {
    return term == "linux" || term.substr(0, 6) == "linux-";
}

}  // namespace

Settings& settings() {
    static Settings s;
    return s;
}

std::string usage() {
    std::string u = std::string("usage: ") + kProgram + " [OPTION]...\n" +
                    "The application form of ulvo, on an emulated PC text console.\n\n";
    for (const Option& o : kOptions) {
        std::string left = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
        constexpr size_t kHelpColumn = 20;  // where the help texts start
        left.resize(std::max(left.size() + 2, kHelpColumn), ' ');
        u += left + o.help + "\n";
    }
    u += "\nThe output profile: --output wins over ULVO_OUTPUT. Without either:\n"
         "  COLORTERM truecolor or 24bit                 truecolor\n"
         "  TERM ansi, ansi-bbs, pcansi, syncterm, ...   cp437 (raw CP437 for BBS clients)\n"
         "  TERM linux                                   16\n"
         "  TERM with 256color                           256\n"
         "  anything else                                truecolor\n";
    return u;
}

Parsed outputFromEnvironment(const EnvLookup& env) {
    Parsed p;
    if (const char* v = env(kOutputVariable)) {
        if (const std::optional<Profile> prof = profileNamed(v)) {
            p.settings.output = *prof;
        } else {
            fail(p, std::string(kOutputVariable) + "='" + v + "' names no output profile (give " +
                        kProfileList + ")");
        }
        return p;
    }
    const char* colorterm = env("COLORTERM");
    const std::string_view ct = colorterm ? colorterm : "";
    const char* termVar = env("TERM");
    std::string term = termVar ? termVar : "";  // telnet's terminal types come in capitals
    for (char& c : term)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ct == "truecolor" || ct == "24bit")
        p.settings.output = Profile::Truecolor;
    else if (namesPcAnsi(term))
        p.settings.output = Profile::Cp437;
    else if (namesLinuxConsole(term))
        p.settings.output = Profile::Ansi16;
    else if (term.find("256color") != std::string::npos)
        p.settings.output = Profile::Xterm256;
    else
        p.settings.output = Profile::Truecolor;
    return p;
}

Parsed parseOptions(int argc, const char* const* argv, const EnvLookup& env) {
    Parsed p;
    bool outputGiven = false;
    bool optionsEnd = false;
    for (int i = 1; i < argc && p.action == Parsed::Action::Run; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnd || arg.size() < 2 || arg.substr(0, 2) != "--") {
            fail(p, "unexpected argument '" + std::string(arg) + "' (see --help)");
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
            fail(p, "unknown option '" + std::string(name) + "' (see --help)");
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
    if (p.action != Parsed::Action::Run || outputGiven) return p;
    const Parsed fromEnv = outputFromEnvironment(env);
    if (fromEnv.action == Parsed::Action::Error) return fromEnv;
    p.settings.output = fromEnv.settings.output;
    return p;
}

}  // namespace console
