// ulvo_inbox: the group's staff's command for the spool the program fills: list the applications,
// show one safely, mark one read and back, check the spool's health, and watch for new ones. It
// never writes into an application or the log, and never prints a byte of one as it stands.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appfile.h"
#include "check.h"
#include "glyphs.h"
#include "spool.h"
#include "watch.h"

namespace {

using inbox::glyphs;

using inbox::kFailed;
using inbox::kIoError;
using inbox::kNoInput;
using inbox::kOk;
using inbox::kUsage;

constexpr const char* kSpoolVariable = "ULVO_SPOOL";

const char* const kUsageText =
    "usage: ulvo_inbox [--spool DIR] COMMAND [ARGS]      (ulvo_inbox COMMAND --help for each)\n"
    "       ulvo_inbox --help | --version\n"
    "\n"
    "  list [--new] [--json]    one line per application, oldest first\n"
    "  show ID [--raw]          an application as UTF-8 text, every byte its PC glyph\n"
    "  done ID                  marks an application read: moves it into DIR/read/\n"
    "  undone ID                makes it new again: moves it back from DIR/read/\n"
    "  check                    the spool's health, one line per finding\n"
    "  watch --exec PROGRAM     runs PROGRAM for each new application as it arrives\n"
    "\n"
    "The spool is the folder DIR of --spool (or --spool=DIR, before or after COMMAND), else the\n"
    "one named in the environment variable ULVO_SPOOL. ID is the random part of an application's\n"
    "name (9f3a2c1b in 20261224T134002Z-artist-9f3a2c1b.asc), a unique prefix of it (9f3a), or\n"
    "the file's name or path.\n"
    "\n"
    "Exit statuses: 0 done; 1 check found problems, or an ID names no application, more than\n"
    "one, or one that is already where done/undone would move it; 64 a bad option, value or\n"
    "argument, or no spool named; 66 the spool is missing or cannot be read; 74 an application\n"
    "could not be read or moved, or the spool could not be watched.\n";

const char* const kListHelp =
    "usage: ulvo_inbox list [--new] [--json]\n"
    "\n"
    "One line per application, new and read, oldest first: its ID, the time it was stored (local\n"
    "time, as TZ says), new or read, the role, the handle, city and country, the board's name\n"
    "('-' for none), and how it came: ssh, door, web or terminal, with the caller's address\n"
    "where the log has one ('-' when the log does not say). The first line names the columns.\n"
    "On a terminal each line is cut to its width. An application that cannot be read shows '?'\n"
    "and is named on standard error.\n"
    "  --new    only the new ones (not marked read)\n"
    "  --json   a JSON array instead, one object a line per application, UTF-8: id, file,\n"
    "           status, time (UTC), local_time, role, how, address (null when unknown), and\n"
    "           every answer as a field of its own (handle, real_name, acronym, city, country,\n"
    "           age, dob, voice_number, data_number, years_bbsin, current_1, current_2, past_1,\n"
    "           past_2, board_name, board_number, board_nup_info, how_long, specialty,\n"
    "           reason_1, reason_2, reason_3); \"error\" instead of the answers when it cannot\n"
    "           be read.\n";

const char* const kShowHelp =
    "usage: ulvo_inbox show ID [--raw]\n"
    "\n"
    "Shows an application as UTF-8 text: where and when it was stored and how it came, then\n"
    "every answer under the file's own labels. Every byte of an answer is shown as its PC glyph\n"
    "(01h the smiley, 0Eh the note, 1Bh the left arrow, ...), so nothing in an application can\n"
    "act on your terminal. A file that is not in the program's layout is shown whole, every byte\n"
    "its glyph, line by line.\n"
    "  --raw    the file's bytes unchanged (code page 437, CR LF), for redirecting into a file or\n"
    "           a pipe; refused when standard output is a terminal\n";

const char* const kDoneHelp =
    "usage: ulvo_inbox done ID\n"
    "       ulvo_inbox undone ID\n"
    "\n"
    "done marks an application read: it is moved into DIR/read/ (made when missing, with the\n"
    "spool's group and mode). undone moves it back. Any member of the spool's group may do it;\n"
    "no root is needed. Nothing is ever overwritten: when the other folder holds a file of that\n"
    "name already, nothing is moved and the status is 1.\n";

const char* const kCheckHelp =
    "usage: ulvo_inbox check\n"
    "\n"
    "Looks the spool over and prints one line per finding; the status is 1 when there is any:\n"
    "  - the spool's folder and DIR/read/: mode 2770 (setgid, group-writable, nothing for others)\n"
    "    and the spool's group (the folder's own);\n"
    "  - the log ulvo_app.log: a regular file, mode 0660, the spool's group (else a service\n"
    "    account of the group could not append to it);\n"
    "  - each application: a regular file, mode 0640, the spool's group, a name the program\n"
    "    gives, in the program's layout, of the role its name says;\n"
    "  - hidden files (writers' temporaries) older than an hour: a writer that was killed;\n"
    "  - an application older than an hour that no log line says was stored, and a 'stored as'\n"
    "    line whose file is in neither the spool nor DIR/read/.\n"
    "With nothing found it says so in one line, status 0. It changes nothing.\n";

const char* const kWatchHelp =
    "usage: ulvo_inbox watch --exec PROGRAM\n"
    "\n"
    "Waits for new applications in the spool (inotify: no polling) and runs PROGRAM once for\n"
    "each, with the application's path as its only argument: no shell, one at a time, in the\n"
    "order they arrived. PROGRAM is found on PATH unless it holds a '/'; it gets /dev/null as\n"
    "standard input and ULVO_SPOOL set to the spool. A PROGRAM that fails is said on standard\n"
    "error and the next one goes on. An application put back with undone is not new again.\n"
    "It says on standard error when it has begun to watch.\n"
    "Applications stored while no watcher runs are not run for: see list --new.\n"
    "SIGTERM, SIGINT or SIGHUP stop it: PROGRAM running then is let finish, and what was still\n"
    "waiting is named on standard error; status 0. Status 66 when the spool folder goes away.\n";

int usage(const std::string& what) {
    std::fprintf(stderr, "ulvo_inbox: %s (ulvo_inbox --help says how)\n", what.c_str());
    return kUsage;
}

void out(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
}

std::string localTime(time_t t, const char* format) {
    tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &local);
    return buf;
}

std::string utcTime(time_t t) {
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

std::string idOf(const inbox::Entry& e) {
    return e.spoolName ? e.spoolName->id : e.name.substr(0, e.name.size() - 4);
}

// An application read from the spool: its answers, or why there are none.
struct Read {
    std::optional<appfile::Application> app;
    std::string why;  // empty when app holds the answers
};

Read readApplication(const inbox::Spool& spool, const inbox::Entry& e) {
    Read r;
    std::string bytes;
    const int err = inbox::readFile(spool.pathOf(e), appfile::kMaxFileSize, &bytes);
    if (err == EFBIG) {
        r.why = "too large for an application";
    } else if (err != 0) {
        r.why = std::string("cannot be read: ") + std::strerror(err);
    } else {
        r.app = appfile::parse(bytes, inbox::likelyRole(e));
        if (!r.app) r.why = "not an application in the program's layout";
    }
    return r;
}

// ---- list

int list(const inbox::Spool& spool, bool onlyNew, bool json) {
    std::vector<std::string> problems;
    const std::vector<inbox::Entry> all = spool.applications(&problems);
    for (const std::string& p : problems)
        std::fprintf(stderr, "ulvo_inbox: %s\n", glyphs(p).c_str());
    const inbox::Log log = spool.readLog();
    if (log.error != 0 && log.error != ENOENT)
        std::fprintf(stderr, "ulvo_inbox: %s/%s: %s: how each came is not known\n",
                     glyphs(spool.dir()).c_str(), inbox::kLogName, std::strerror(log.error));
    using Row = std::vector<std::string>;
    std::vector<Row> rows = {
        {"ID", "TIME", "STATUS", "ROLE", "HANDLE", "CITY", "COUNTRY", "BOARD", "VIA"}};
    bool first = true;
    if (json) out("[");
    for (const inbox::Entry& e : all) {
        if (onlyNew && e.read) continue;
        const Read r = readApplication(spool, e);
        if (!r.why.empty())
            std::fprintf(stderr, "ulvo_inbox: %s: %s\n", glyphs(spool.pathOf(e)).c_str(),
                         r.why.c_str());
        const inbox::LogLine* line = log.storing(e.name);
        const char* role = e.spoolName ? appfile::roleName(e.spoolName->role)
                           : r.app     ? appfile::roleName(r.app->role)
                                       : "?";
        const char* status = e.read ? "read" : "new";
        if (json) {
            std::string o = first ? "\n{" : ",\n{";
            first = false;
            auto field = [&o](const char* key, const std::string& value, bool comma = true) {
                o += inbox::jsonString(key) + ":" + value + (comma ? "," : "");
            };
            auto text = [](std::string_view cp437) { return inbox::jsonString(glyphs(cp437)); };
            field("id", text(idOf(e)));
            field("file", text(e.name));
            field("status", inbox::jsonString(status));
            field("time", inbox::jsonString(utcTime(e.when())));
            field("local_time", inbox::jsonString(localTime(e.when(), "%Y-%m-%d %H:%M:%S %z")));
            field("role", inbox::jsonString(role));
            const bool known = line != nullptr && !line->how.empty();
            field("how", known ? text(line->how) : "null");
            field("address", known && !line->address.empty() ? text(line->address) : "null", false);
            if (r.app) {
                for (int i = 0; i < appfile::kFieldCount; ++i) {
                    const appfile::Field f = static_cast<appfile::Field>(i);
                    o.append(",").append(inbox::jsonString(appfile::fieldKey(f)));
                    o.append(":").append(text(r.app->answer(f)));
                }
            } else {
                o.append(",\"error\":").append(inbox::jsonString(r.why));
            }
            out(o + "}");
            continue;
        }
        auto cell = [&r](appfile::Field f) {
            if (!r.app) return std::string("?");
            const std::string_view a = r.app->answer(f);
            return a.empty() ? std::string("-") : glyphs(a);
        };
        rows.push_back({glyphs(idOf(e)), localTime(e.when(), "%Y-%m-%d %H:%M"), status, role,
                        cell(appfile::Handle), cell(appfile::City), cell(appfile::Country),
                        cell(appfile::BoardName), glyphs(inbox::cameBy(line))});
    }
    if (json) {
        out(first ? "]\n" : "\n]\n");
        return kOk;
    }
    // Columns as wide as their widest cell, two spaces apart; on a terminal, lines cut to fit.
    std::vector<size_t> width(rows[0].size(), 0);
    for (const Row& row : rows)
        for (size_t c = 0; c < row.size(); ++c)
            width[c] = std::max(width[c], inbox::cellsOf(row[c]));
    size_t columns = 0;
    winsize ws{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        columns = ws.ws_col;
    std::string text;
    for (const Row& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(width[c] - inbox::cellsOf(row[c]) + 2, ' ');
        }
        text += std::string(columns ? inbox::cutTo(line, columns) : std::string_view(line));
        text += '\n';
    }
    out(text);
    return kOk;
}

// ---- show, done, undone: one application by its ID

// The application an ID names. from: for done (new) and undone (read), which of several of one
// name is meant: the one it would move.
const inbox::Entry* lookUp(const inbox::Spool& spool, const std::vector<inbox::Entry>& all,
                           const std::string& id, int* status, int from = -1) {
    const inbox::Found f = inbox::find(spool, all, id);
    if (f.entry) return f.entry;
    if (from >= 0 && f.candidates.size() > 1) {
        // One name, in the spool and in DIR/read/ both: the one that would move.
        const inbox::Entry* movable = nullptr;
        bool oneName = true;
        for (const inbox::Entry* e : f.candidates) {
            oneName = oneName && e->name == f.candidates[0]->name;
            if (static_cast<int>(e->read) == from) movable = e;
        }
        if (oneName && movable) return movable;
    }
    *status = kFailed;
    if (!f.notInSpool.empty()) {
        std::fprintf(stderr, "ulvo_inbox: %s\n", f.notInSpool.c_str());
    } else if (f.candidates.empty()) {
        std::fprintf(stderr, "ulvo_inbox: no application %s in %s\n", id.c_str(),
                     spool.dir().c_str());
    } else {
        std::string names;
        for (const inbox::Entry* e : f.candidates)
            names += (names.empty() ? "" : ", ") + glyphs(e->read ? "read/" + e->name : e->name);
        std::fprintf(stderr, "ulvo_inbox: %s is ambiguous: it names %zu applications (%s)\n",
                     id.c_str(), f.candidates.size(), names.c_str());
    }
    return nullptr;
}

void showAnswers(const appfile::Application& app) {
    using namespace appfile;
    std::string text;
    const char* heading = "";
    for (int i = 0; i < kFieldCount; ++i) {
        const Field f = static_cast<Field>(i);
        const std::string answer = glyphs(app.answer(f));
        if (labelKind(f) == LabelKind::Inline) {
            heading = "";
            text += std::string(fieldLabel(app.role, f)) + ": " + answer + "\n";
            continue;
        }
        if (std::strcmp(heading, fieldHeading(app.role, f)) != 0) {
            heading = fieldHeading(app.role, f);
            text += std::string(heading) + ":";
            if (f == BoardName && !app.hasBoard()) {
                text += " none\n";
                i = BoardNup;  // the board's answers are all empty
                continue;
            }
            text += "\n";
        }
        const std::string label = fieldLabel(app.role, f);
        text += "    " + (label.empty() ? "" : label + ": ") + answer + "\n";
    }
    out(text);
}

int show(const inbox::Spool& spool, const std::string& id, bool raw) {
    if (raw && isatty(STDOUT_FILENO)) {
        std::fprintf(stderr,
                     "ulvo_inbox: show --raw writes the file's bytes as they are: not to a "
                     "terminal (redirect it into a file or a pipe)\n");
        return kUsage;
    }
    const std::vector<inbox::Entry> all = spool.applications(nullptr);
    int status = kOk;
    const inbox::Entry* e = lookUp(spool, all, id, &status);
    if (!e) return status;
    const std::string path = spool.pathOf(*e);
    std::string bytes;
    if (const int err = inbox::readFile(path, size_t(64) << 20, &bytes); err != 0) {
        std::fprintf(stderr, "ulvo_inbox: %s cannot be read: %s\n", glyphs(path).c_str(),
                     std::strerror(err));
        return kIoError;
    }
    if (raw) {
        out(bytes);
        return std::fflush(stdout) == 0 ? kOk : kIoError;
    }
    const std::optional<appfile::Application> app = appfile::parse(bytes, inbox::likelyRole(*e));
    const inbox::Log log = spool.readLog();
    const char* role = e->spoolName ? appfile::roleName(e->spoolName->role)
                       : app        ? appfile::roleName(app->role)
                                    : "?";
    out("application " + glyphs(idOf(*e)) + ": " + role + ", " + (e->read ? "read" : "new") +
        "\nfile:    " + glyphs(path) +
        "\nstored:  " + localTime(e->when(), "%Y-%m-%d %H:%M:%S %z") +
        "\ncame by: " + glyphs(inbox::cameBy(log.storing(e->name))) + "\n\n");
    if (app) {
        showAnswers(*app);
    } else {
        std::fprintf(stderr, "ulvo_inbox: %s is not in the program's layout: shown byte by byte\n",
                     glyphs(path).c_str());
        std::string text;
        for (size_t at = 0; at <= bytes.size();) {
            size_t end = bytes.find('\n', at);
            if (end == std::string::npos) end = bytes.size();
            size_t len = end - at;
            if (len > 0 && end < bytes.size() && bytes[end - 1] == '\r') --len;  // CR LF
            text += glyphs(std::string_view(bytes).substr(at, len));
            if (end < bytes.size()) text += '\n';
            at = end + 1;
        }
        out(text + (text.empty() || text.back() == '\n' ? "" : "\n"));
    }
    return std::fflush(stdout) == 0 ? kOk : kIoError;
}

int mark(const inbox::Spool& spool, const std::string& id, bool read) {
    const std::vector<inbox::Entry> all = spool.applications(nullptr);
    int status = kOk;
    const inbox::Entry* e = lookUp(spool, all, id, &status, read ? 0 : 1);
    if (!e) return status;
    const std::string name = glyphs(e->name);
    const int err = read ? spool.markRead(*e) : spool.markNew(*e);
    if (err == 0) {
        std::printf(read ? "%s: marked read (moved into %s/)\n"
                         : "%s: new again (moved back "
                           "from %s/)\n",
                    name.c_str(), inbox::kReadFolder);
        return kOk;
    }
    if (err == EALREADY) {
        std::fprintf(stderr,
                     read ? "ulvo_inbox: %s is marked read already\n"
                          : "ulvo_inbox: %s is not marked read\n",
                     name.c_str());
        return kFailed;
    }
    const std::string target =
        read ? spool.readPath() + "/" + e->name : spool.dir() + "/" + e->name;
    if (err == EEXIST) {
        std::fprintf(stderr, "ulvo_inbox: %s exists already: nothing was moved\n",
                     glyphs(target).c_str());
        return kFailed;
    }
    std::fprintf(stderr, "ulvo_inbox: %s could not be moved to %s: %s\n", name.c_str(),
                 glyphs(target).c_str(), std::strerror(err));
    return kIoError;
}

int checkSpool(const inbox::Spool& spool) {
    const std::vector<std::string> findings = inbox::check(spool, time(nullptr));
    std::string text;
    for (const std::string& f : findings)
        text += glyphs(f) + "\n";
    if (findings.empty()) {
        size_t fresh = 0, read = 0;
        for (const inbox::Entry& e : spool.applications(nullptr))
            ++(e.read ? read : fresh);
        text = glyphs(spool.dir()) + ": all is well (" + std::to_string(fresh) + " new, " +
               std::to_string(read) + " read)\n";
    }
    out(text);
    return findings.empty() ? kOk : kFailed;
}

// ---- the command line

struct Command {
    std::string name;
    std::vector<std::string> args;  // the command's own, in order
    std::string spool;
    bool spoolGiven = false;
    bool help = false;
};

}  // namespace

int main(int argc, char** argv) {
    Command c;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--spool" || a.rfind("--spool=", 0) == 0) {
            if (a == "--spool" && i + 1 >= argc) return usage("--spool needs a folder");
            c.spool = a == "--spool" ? argv[++i] : a.substr(8);
            c.spoolGiven = true;
        } else if (a == "--help" || a == "-h") {
            c.help = true;
        } else if (a == "--version" && c.name.empty()) {
            out("ulvo_inbox " ULVO_VERSION "\n");
            return kOk;
        } else if (c.name.empty() && !a.empty() && a[0] != '-') {
            c.name = a;
        } else {
            c.args.push_back(a);
        }
    }
    const struct {
        const char* name;
        const char* help;
    } helps[] = {{"list", kListHelp},   {"show", kShowHelp},   {"done", kDoneHelp},
                 {"undone", kDoneHelp}, {"check", kCheckHelp}, {"watch", kWatchHelp}};
    const char* help = nullptr;
    for (const auto& h : helps)
        if (c.name == h.name) help = h.help;
    if (c.help || c.name.empty()) {
        out(help ? help : kUsageText);
        return c.help ? kOk : kUsage;
    }
    if (!help) return usage("unknown command " + c.name);

    // The command's own arguments, before anything is looked at.
    bool onlyNew = false, json = false, raw = false;
    std::string id, program;
    for (size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (c.name == "list" && a == "--new") {
            onlyNew = true;
        } else if (c.name == "list" && a == "--json") {
            json = true;
        } else if (c.name == "show" && a == "--raw") {
            raw = true;
        } else if (c.name == "watch" && (a == "--exec" || a.rfind("--exec=", 0) == 0)) {
            if (a == "--exec" && i + 1 >= c.args.size()) return usage("--exec needs a program");
            program = a == "--exec" ? c.args[++i] : a.substr(7);
        } else if ((c.name == "show" || c.name == "done" || c.name == "undone") && id.empty() &&
                   (a.empty() || a[0] != '-')) {
            id = a;
        } else if (a == "--" && i + 1 < c.args.size() && id.empty()) {
            id = c.args[++i];
        } else {
            return usage(c.name + ": unexpected " + (a.empty() ? "empty argument" : a));
        }
    }
    if ((c.name == "show" || c.name == "done" || c.name == "undone") && id.empty())
        return usage(c.name + " needs the ID of an application");
    if (c.name == "watch" && program.empty()) return usage("watch needs --exec PROGRAM");
    std::string found;
    if (c.name == "watch" && (found = inbox::findProgram(program)).empty()) {
        std::fprintf(stderr, "ulvo_inbox: watch --exec %s: no executable program of that name\n",
                     program.c_str());
        return kUsage;
    }

    if (!c.spoolGiven) {
        const char* env = std::getenv(kSpoolVariable);
        if (env == nullptr || *env == '\0')
            return usage("no spool: name its folder with --spool DIR or in ULVO_SPOOL");
        c.spool = env;
    }
    if (c.spool.empty()) return usage("--spool needs a folder");
    inbox::Spool spool(c.spool);
    if (const int err = spool.open(); err != 0) {
        std::fprintf(stderr, "ulvo_inbox: the spool %s: %s\n", c.spool.c_str(), std::strerror(err));
        return kNoInput;
    }
    if (c.name == "list") return list(spool, onlyNew, json);
    if (c.name == "show") return show(spool, id, raw);
    if (c.name == "done") return mark(spool, id, true);
    if (c.name == "undone") return mark(spool, id, false);
    if (c.name == "check") return checkSpool(spool);
    return inbox::watch(spool, found);
}
