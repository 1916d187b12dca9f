// ulvo_inbox: the group's staff's command for the spool the program fills: list the applications,
// show one safely, mark one read and back, check the spool's health, and watch for new ones. It
// never writes into an application or the log, and never prints a byte of one as it stands.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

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
#include "index.h"
#include "spool.h"
#include "watch.h"

namespace {

using inbox::glyphs;

using inbox::kFailed;
using inbox::kIoError;
using inbox::kNoInput;
using inbox::kOk;
using inbox::kUsage;

// Looked up in main when no --spool was given; a value that is set but empty counts as no spool
// named.
constexpr const char* kSpoolVariable = "ULVO_SPOOL";

// Printed for --help when no known command is named, and also when no command is given at all,
// with status 64 then. The statuses it lists are the constants in spool.h, so the two change
// together.
const char* const kUsageText =
    "usage: ulvo_inbox [--spool DIR] COMMAND [ARGS]      (ulvo_inbox COMMAND --help for each)\n"
    "       ulvo_inbox --help | --version\n"
    "\n"
    "  list [--new] [--json|--ids]  one line per application, oldest first\n"
    "  show ID... [--raw]       applications as UTF-8 text, every byte its PC glyph\n"
    "  done ID...               marks applications read: moves them into DIR/read/\n"
    "  undone ID...             makes them new again: moves them back from DIR/read/\n"
    "  check                    the spool's health, one line per finding\n"
    "  watch --exec PROGRAM     runs PROGRAM for each new application as it arrives\n"
    "\n"
    "The spool is the folder DIR of --spool (or --spool=DIR, before or after COMMAND), else the\n"
    "one named in the environment variable ULVO_SPOOL. ID is the random part of an application's\n"
    "name (9f3a2c1b in 20261224T134002Z-artist-9f3a2c1b.asc), a unique prefix of it (9f3a), or\n"
    "the file's name or path; '-' reads IDs from standard input, one a line (list --ids). With\n"
    "several IDs each is done in turn, and the status is the worst of them.\n"
    "\n"
    "Exit statuses: 0 done; 1 check found problems, or an ID names no application, more than\n"
    "one, or one that is already where done/undone would move it; 64 a bad option, value or\n"
    "argument, or no spool named; 66 the spool is missing or cannot be read; 74 an application\n"
    "could not be read or moved, or the spool could not be watched.\n";

// list writes its JSON answers under the names appfile::fieldKey gives. The names spelled out here
// are a copy of those, to be kept in step by hand.
const char* const kListHelp =
    "usage: ulvo_inbox list [--new] [--json | --ids]\n"
    "\n"
    "One line per application, new and read, oldest first: its ID, the time it was stored (local\n"
    "time, as TZ says), new or read, the role, the handle, city and country, the board's name\n"
    "('-' for none), and how it came: ssh, door, web or terminal, with the caller's address\n"
    "where the log has one ('-' when the log does not say). The first line names the columns.\n"
    "On a terminal each line is cut to its width. An application that cannot be read shows '?'\n"
    "and is named on standard error.\n"
    "  --new    only the new ones (not marked read)\n"
    "  --ids    their IDs only, one a line, for show, done and undone to read with '-'\n"
    "  --json   a JSON array instead, one object a line per application, UTF-8: id, file,\n"
    "           status, time (UTC), local_time, role, how, address (null when unknown), and\n"
    "           every answer as a field of its own (handle, real_name, acronym, city, country,\n"
    "           age, dob, voice_number, data_number, years_bbsin, current_1, current_2, past_1,\n"
    "           past_2, board_name, board_number, board_nup_info, how_long, specialty,\n"
    "           reason_1, reason_2, reason_3); \"error\" instead of the answers when it cannot\n"
    "           be read.\n";

const char* const kShowHelp =
    "usage: ulvo_inbox show ID... [--raw]\n"
    "\n"
    "Shows each application as UTF-8 text: where and when it was stored and how it came, then\n"
    "every answer under the file's own labels. Every byte of an answer is shown as its PC glyph\n"
    "(01h the smiley, 0Eh the note, 1Bh the left arrow, ...), so nothing in an application can\n"
    "act on your terminal. A file that is not in the program's layout is shown whole, every byte\n"
    "its glyph, line by line. Several are shown one after the other, a blank line between.\n"
    "  --raw    the file's bytes unchanged (code page 437, CR LF), for redirecting into a file or\n"
    "           a pipe; refused when standard output is a terminal\n";

// One text for both directions: main's table of helps points done and undone here.
const char* const kDoneHelp =
    "usage: ulvo_inbox done ID...\n"
    "       ulvo_inbox undone ID...\n"
    "\n"
    "done marks applications read: each is moved into DIR/read/ (made when missing, with the\n"
    "spool's group and mode). undone moves them back. Any member of the spool's group may do\n"
    "it; no root is needed. Nothing is ever overwritten: when the other folder holds a file of\n"
    "that name already, nothing is moved and the status is 1. Of two running done on one\n"
    "application at once, one moves it, the other says it is already read (status 1).\n"
    "  ulvo_inbox list --new --ids | ulvo_inbox done -     marks every new one read\n";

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
    "  - hidden files (writers' temporaries) older than an hour, and files but the index in\n"
    "    .ulvo_inbox.index/ so old: a writer that was killed;\n"
    "  - an application older than an hour that no log line says was stored, and a 'stored as'\n"
    "    line whose file is in neither the spool nor DIR/read/;\n"
    "  - the watcher's mark (where a watcher runs): a new application named after it stored\n"
    "    over an hour ago (the watcher has stopped, or is far behind).\n"
    "With nothing found it says so in one line, status 0. It changes nothing.\n";

const char* const kWatchHelp =
    "usage: ulvo_inbox watch --exec PROGRAM\n"
    "\n"
    "Waits for new applications in the spool (inotify: no polling) and runs PROGRAM once for\n"
    "each, with the application's path as its only argument: no shell, one at a time, in the\n"
    "order they arrived, each once the session's line is in the log (a few seconds at most), so\n"
    "that PROGRAM finds how it came. PROGRAM is found on PATH unless it holds a '/'; it gets\n"
    "/dev/null as standard input, no signal blocked, and ULVO_SPOOL set to the spool. A PROGRAM\n"
    "that exits 75 (a temporary failure) is run again after 1 s, 2 s, 4 s ... (at most 60 s,\n"
    "7 runs in all); any other failure is said on standard error and the next one goes on. An\n"
    "application put back with undone is not new again; a FIFO or a link with an application's\n"
    "name is skipped, and said so. It says on standard error when it has begun to watch.\n"
    "It keeps a mark in the spool (.ulvo_inbox.watch, mode 0660, the spool's group): the last\n"
    "application it ran PROGRAM for. Started again, it first runs PROGRAM for every new one\n"
    "named after the mark; the first start runs it for none of those already there.\n"
    "SIGTERM, SIGINT or SIGHUP stop it cleanly, status 0: PROGRAM running then is let finish,\n"
    "and what was still waiting is named on standard error (and run for when it starts again).\n"
    "Status 66 when the spool folder goes away.\n";

// Hands back kUsage so that a caller can say what is wrong and leave in one statement. what is
// printed as it stands, which is why the callers put words from the command line through
// inbox::quoted first.
int usage(const std::string& what) {
    std::fprintf(stderr, "ulvo_inbox: %s (ulvo_inbox --help says how)\n", what.c_str());
    return kUsage;
}

// Standard output, written a piece at a time (a listing of many is never held whole), from room
// taken once.
class Out {
  public:
    // Room for one whole piece; since add() flushes before a text would go past kPiece, the buffer
    // does not have to grow.
    Out() { text_.reserve(kPiece); }
    // A last resort for text still held: a destructor can't report a failure, so the commands end
    // with an explicit flush() and turn its answer into the exit status.
    ~Out() { flush(); }
    void add(std::string_view s) {
        // What is held goes out first, so order is kept even for a text too long to hold. With
        // 16,000 bytes held, 500 more would pass 16,384: the 16,000 are written and the 500 start
        // a new piece. A text of 20,000 bytes is written straight after them.
        if (text_.size() + s.size() > kPiece) flush();
        if (s.size() > kPiece) {
            write(s);
        } else {
            text_.append(s);
        }
    }
    // failed_ stays set once a write has gone wrong, so the flush at a command's end also answers
    // for the pieces written long before it.
    bool flush() {
        write(text_);
        text_.clear();
        if (std::fflush(stdout) != 0) failed_ = true;
        return !failed_;
    }

  private:
    static constexpr size_t kPiece = 16 * 1024;
    void write(std::string_view s) {
        if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) failed_ = true;
    }
    std::string text_;
    bool failed_ = false;
};

// Goes to stdio directly, past any Out. An Out holds text back, so a command that used both would
// have to flush the Out first to keep its lines in order.
void out(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
}

// The longest format passed here gives 25 characters ("2026-12-24 14:40:02 +0100"), well inside
// buf. strftime leaves the buffer's contents unspecified when the result does not fit, so a much
// longer format needs more room.
std::string localTime(time_t t, const char* format) {
    tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &local);
    return buf;
}

// The Z in the format is a plain letter, true because the fields come from gmtime_r. A year of
// four digits makes 20 characters.
std::string utcTime(time_t t) {
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

// An application read from the spool: its answers, or why there are none.
struct Read {
    // Set exactly when why is empty; readApplication keeps the two exclusive, and list chooses
    // between answers and error by testing either one.
    std::optional<appfile::Application> app;
    std::string why;  // empty when app holds the answers
};

// Reads the application name in the folder `at` (a descriptor), into bytes (kept for the next).
Read readApplication(const inbox::Listing& l, const inbox::Entry& e, const std::string& name,
                     int at, std::string* bytes) {
    Read r;
    // The path is the bare name, resolved against the open folder, so the spool's path is not
    // walked again for each file. e.regular passes on what the folder said of the file's kind,
    // which spares a stat.
    const int err = inbox::readFile(name, appfile::kMaxFileSize, bytes, at, e.regular);
    if (err == EFBIG) {
        r.why = "too large for an application";
    } else if (err != 0) {
        r.why = std::string("cannot be read: ") + std::strerror(err);
    } else {
        // The bytes were read but may still not parse; the role the file's name says goes along to
        // parse, and is empty for a name that is not the program's.
        r.app = appfile::parse(*bytes, l.likelyRole(e));
        if (!r.app) r.why = "not an application in the program's layout";
    }
    return r;
}

// The name's role wins over the file's, so an application with a name of the program's shows its
// role even when it could not be read. ours() has to be tested first: role is -1 for other names
// and would index before kRoles.
const char* roleOf(const inbox::Entry& e, const std::optional<appfile::Application>& app) {
    return e.ours() ? spoolformat::kRoles[e.role] : app ? appfile::roleName(app->role) : "?";
}

// ---- list

enum class Shape { Table, Json, Ids };

// The answers list shows, as code page 437 bytes, kept for each row until the columns' widths are
// known: each row its entry's index, the role its file was read as, and four cells, each its
// length and bytes (a length of kUnread: the application could not be read). Past kHeld bytes
// they go on into an unnamed file of the spool's own (as sort(1) spills to disk), so that a
// listing of many holds little; where no such file can be made, all stay in memory.
class Rows {
  public:
    // In the order of the table's columns 4 to 7: list adds 4 to an index in here to get the
    // column's width and cell. The four is also built into Row::cells, kLongestRow and decode.
    static constexpr appfile::Field kCells[] = {appfile::Handle, appfile::City, appfile::Country,
                                                appfile::BoardName};
    // Stands in the role's byte as well as in a cell's length byte, so a row can hold answers of
    // at most 254 bytes and role values below 255.
    static constexpr uint8_t kUnread = 0xFF;

    // The cells are views into the buffer being decoded, or literals. They hold good just for the
    // call that receives the row; anything kept longer has to be copied.
    struct Row {
        uint32_t entry = 0;
        std::optional<appfile::Role> role;  // as the file was read; none when it was not
        std::string_view cells[4];          // as shown: "?" unread, "-" empty
    };

    // add() spills after the row that reaches kHeld, so the buffer may go past kHeld by part of
    // one row. With the longest row's room added, it need not be moved while rows still go to the
    // file.
    explicit Rows(const std::string& folder) : folder_(folder) {
        held_.reserve(kHeld + kLongestRow);
    }
    // The file has no name in the folder, so closing it is all it takes to give its space back.
    ~Rows() {
        if (file_ >= 0) close(file_);
    }

    // Packs a row without padding: four bytes of entry, one of role, then a length byte and the
    // bytes for each cell. A handle of "ABC" takes 4 bytes (3, A, B, C) and an empty answer 1 (0);
    // an unread application takes 4 + 1 + 4 = 9 in all.
    void add(uint32_t entry, const std::optional<appfile::Application>& app) {
        held_.append(reinterpret_cast<const char*>(&entry), sizeof entry);
        held_ += static_cast<char>(app ? static_cast<uint8_t>(app->role) : kUnread);
        for (appfile::Field f : kCells) {
            const std::string_view a = app ? app->answer(f) : std::string_view();
            held_ += static_cast<char>(app ? static_cast<uint8_t>(a.size()) : kUnread);
            held_.append(a);
        }
        // Tested after the whole row is in. Once inMemory_ is set no spill is tried again and
        // held_ simply grows.
        if (held_.size() >= kHeld && !inMemory_) spill();
    }

    // Each row in the order added: those in the file, then those held.
    template <class F>
    void each(F f) {
        // Also carries a row cut between the file's end and held_, which happens when a write to
        // the file stopped partway.
        std::string rest;  // a row begun at the end of a piece
        if (file_ >= 0) {
            // Sends the last held rows after the others. If that write comes up short, what is
            // left stays in held_ and is joined on below.
            if (!inMemory_) spill();
            // decode takes every whole row, so what it leaves is shorter than one row; the
            // leftover and a read of kHeld bytes fit together.
            std::string piece(kHeld + kLongestRow, '\0');
            for (off_t at = 0;;) {
                std::memcpy(piece.data(), rest.data(), rest.size());
                // Reads at an offset of its own, behind the leftover copied to the front, so that
                // got is one unbroken run of rows.
                const ssize_t n = pread(file_, piece.data() + rest.size(), kHeld, at);
                if (n <= 0) break;
                at += n;
                const std::string_view got(piece.data(), rest.size() + static_cast<size_t>(n));
                // The rows are handed to f while they still lie in piece. After that rest is
                // overwritten with the undecoded tail, which is possible because got looks into
                // piece and not into rest.
                rest.assign(got.substr(decode(got, f)));
            }
        }
        // With no file, rest is empty here and this is the whole table.
        rest += held_;
        decode(rest, f);
    }

  private:
    static constexpr size_t kHeld = 16 * 1024;
    // Entry, role, and four cells of a length byte and at most 255 bytes: 1,029 bytes. Both
    // buffers above are sized by it, so a change to the row's layout has to be made here too.
    static constexpr size_t kLongestRow = 4 + 1 + 4 * 256;

    // Moves held_ to the end of the file, as far as there is room. The file is made at the first
    // spill, so a short listing makes none.
    void spill() {
        // O_TMPFILE takes the folder's path and gives a file without a name in it: no listing of
        // the spool meets it, and it is gone once closed, even if the process is killed. Not every
        // filesystem offers this.
        if (file_ < 0) file_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (file_ < 0) {
            inMemory_ = true;  // no such file here: kept in memory
            return;
        }
        size_t written = 0;
        while (written < held_.size()) {
            const ssize_t n = write(file_, held_.data() + written, held_.size() - written);
            // A signal before anything was written is no failure: the same bytes are tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // the disk is full: what is written stays there, the rest here
                inMemory_ = true;
                break;
            }
            written += static_cast<size_t>(n);
        }
        // Drops just what reached the file, so held_ begins at the very byte where the file ends,
        // even in the middle of a row.
        held_.erase(0, written);
    }

    // Decodes the whole rows of bytes, each to f; how many bytes they took.
    template <class F>
    static size_t decode(std::string_view bytes, F f) {
        // at stays on the start of the current row while p looks ahead; at moves on only when the
        // row proved whole. Given rows of 30 and 40 bytes and 12 bytes of a third, f is called
        // twice and 70 comes back.
        size_t at = 0;
        for (;;) {
            Row r;
            // The first five bytes, entry and role, have to be there before the cells are looked
            // at.
            size_t p = at + sizeof r.entry + 1;
            if (p > bytes.size()) return at;
            bool whole = true;
            std::string_view cells[4];
            for (std::string_view& c : cells) {
                if (p >= bytes.size()) {
                    whole = false;
                    break;
                }
                const uint8_t len = static_cast<uint8_t>(bytes[p++]);
                const size_t size = len == kUnread ? 0 : len;
                // Checked before substr, which would otherwise quietly give a shortened cell at
                // the end of a piece.
                if (p + size > bytes.size()) {
                    whole = false;
                    break;
                }
                // The length alone tells the cases apart: kUnread has no bytes after it and
                // becomes "?", 0 becomes "-".
                c = len == kUnread ? "?" : len == 0 ? "-" : bytes.substr(p, size);
                p += size;
            }
            if (!whole) return at;
            // Copied rather than read through a pointer, since rows start at any byte and the
            // number may not be aligned. It is in the machine's own byte order, as add() wrote it.
            std::memcpy(&r.entry, bytes.data() + at, sizeof r.entry);
            const uint8_t role = static_cast<uint8_t>(bytes[at + sizeof r.entry]);
            if (role != kUnread) r.role = static_cast<appfile::Role>(role);
            for (int i = 0; i < 4; ++i)
                r.cells[i] = cells[i];
            f(r);
            at = p;
        }
    }

    std::string folder_;
    std::string held_;
    int file_ = -1;
    bool inMemory_ = false;  // no file, or no room in it: the rest stays in held_
};

// IDs are printed from the names alone. JSON is written object by object as each file is read. The
// table takes two passes: the first reads the files, measures the columns and keeps the cells in
// Rows, the second prints them. What can't be read is said on standard error and leaves the status
// alone; failing to write the output makes it 74.
int list(const inbox::Spool& spool, bool onlyNew, Shape shape) {
    std::vector<std::string> problems;
    int logError = 0;
    // The log is read just for the shapes that show how an application came; a list of IDs does
    // without it.
    const inbox::Listing all = spool.applications(&problems, shape != Shape::Ids, &logError);
    for (const std::string& p : problems)
        std::fprintf(stderr, "ulvo_inbox: %s\n", p.c_str());
    // A log that does not exist yet is no problem to report: each application then shows as come
    // by an unknown way.
    if (logError != 0 && logError != ENOENT)
        std::fprintf(stderr, "ulvo_inbox: %s: %s: how each came is not known\n",
                     inbox::quoted(spool.logPath()).c_str(), std::strerror(logError));
    if (all.tooManyVias)
        std::fprintf(stderr,
                     "ulvo_inbox: %s: sessions came in more than %u ways: the rest are shown "
                     "as unknown\n",
                     inbox::quoted(spool.logPath()).c_str(), inbox::Listing::kMostVias);
    Out o;
    if (shape == Shape::Ids) {
        // Done before either folder is opened for reading files: the IDs come from the listing
        // alone.
        for (const inbox::Entry& e : all.entries)
            if (!onlyNew || !e.read) o.add(glyphs(all.id(e)) + "\n");
        return o.flush() ? kOk : kIoError;
    }
    // Indexed by Entry::read, so the spool's folder has to be first and DIR/read/ second.
    // DIR/read/ may be missing, which leaves -1 there.
    const int folders[2] = {
        ::open(spool.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
        ::open(spool.readPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    const char* const heads[] = {"ID",   "TIME",    "STATUS", "ROLE", "HANDLE",
                                 "CITY", "COUNTRY", "BOARD",  "VIA"};
    // Starting from the headings' lengths means that no column can be narrower than its title,
    // which the padding below relies on.
    size_t width[9];
    for (size_t c = 0; c < 9; ++c)
        width[c] = std::strlen(heads[c]);
    width[1] = std::max(width[1], size_t(16));  // 2026-12-24 14:40
    Rows rows(spool.dir());
    std::string bytes, object;
    bool first = true;
    if (shape == Shape::Json) o.add("[");
    for (size_t i = 0; i < all.entries.size(); ++i) {
        const inbox::Entry& e = all.entries[i];
        if (onlyNew && e.read) continue;
        const std::string name = all.name(e);
        const Read r = readApplication(all, e, name, folders[e.read], &bytes);
        if (!r.why.empty())
            std::fprintf(stderr, "ulvo_inbox: %s: %s\n",
                         inbox::quoted(spool.pathOf(all, e)).c_str(), r.why.c_str());
        const char* status = e.read ? "read" : "new";
        if (shape == Shape::Json) {
            // Written as it goes, every text its glyphs (the keys and words are plain ASCII).
            object.assign(first ? "\n{" : ",\n{");
            // The separator stands before an object, not after it, so the last one has no comma
            // behind it whichever entries --new left out.
            first = false;
            // A brace at the end can only be the object's own opening one, as a text is closed by
            // a quote before the next key; so the first key gets no comma and the later ones do.
            auto key = [&object](const char* k) {
                if (object.back() != '{') object += ',';
                object.append("\"").append(k).append("\":");
            };
            auto text = [&](const char* k, std::string_view cp437) {
                key(k);
                object += '"';
                inbox::appendGlyphs(object, cp437, true);
                object += '"';
            };
            // Puts w in as it stands, so it is for words made by this program: a status, a time, a
            // role, a reason. Anything taken from a file, its name or the log goes through text
            // instead.
            auto word = [&](const char* k, const std::string& w) {
                key(k);
                object.append("\"").append(w).append("\"");
            };
            const std::string& via = all.via(e);
            const size_t space = via.find(' ');
            text("id", all.id(e));
            text("file", name);
            word("status", status);
            word("time", utcTime(all.when(e)));
            word("local_time", localTime(all.when(e), "%Y-%m-%d %H:%M:%S %z"));
            word("role", roleOf(e, r.app));
            if (via.empty()) {
                key("how");
                object += "null";
            } else {
                text("how", std::string_view(via).substr(0, space));
            }
            if (space == std::string::npos) {
                key("address");
                object += "null";
            } else {
                text("address", std::string_view(via).substr(space + 1));
            }
            if (r.app) {
                // Every field in the order of the enum, empty answers included, so each readable
                // application has the same keys.
                for (int f = 0; f < appfile::kFieldCount; ++f)
                    text(appfile::fieldKey(static_cast<appfile::Field>(f)),
                         r.app->answer(static_cast<appfile::Field>(f)));
            } else {
                word("error", r.why);
            }
            object += '}';
            o.add(object);
            continue;
        }
        // Every byte is one glyph, one cell: a cell's width is its length in bytes.
        rows.add(static_cast<uint32_t>(i), r.app);
        // TIME and STATUS are not measured here: a time in the table's format is 16 wide already,
        // and "read" is shorter than its heading.
        width[0] = std::max(width[0], all.id(e).size());
        width[3] = std::max(width[3], std::strlen(roleOf(e, r.app)));
        for (size_t c = 0; c < 4; ++c) {
            // An unread cell shows as "?" and an empty one as "-", so both count as one wide.
            const size_t shown = r.app ? r.app->answer(Rows::kCells[c]).size() : 1;
            width[4 + c] = std::max(width[4 + c], std::max(shown, size_t(1)));
        }
        width[8] = std::max(width[8], all.via(e).empty() ? size_t(1) : all.via(e).size());
    }
    // The files have all been read; the second pass works from Rows and the listing.
    for (int fd : folders)
        if (fd >= 0) close(fd);
    if (shape == Shape::Json) {
        // Closes the array on its own line, or as "[]" when nothing was listed.
        o.add(first ? "]\n" : "\n]\n");
        return o.flush() ? kOk : kIoError;
    }
    // Columns as wide as their widest cell, two spaces apart; on a terminal, lines cut to fit.
    size_t columns = 0;
    winsize ws{};
    // columns stays 0 when the output is no terminal or its width is unknown, and 0 means uncut: a
    // pipe or a file gets whole lines.
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        columns = ws.ws_col;
    auto line = [&](const std::string(&cells)[9]) {
        std::string l;
        for (size_t c = 0; c < 9; ++c) {
            l += cells[c];
            // A glyph may take several bytes in UTF-8, so the padding counts cells, not bytes.
            // With an ID column 8 wide, the heading "ID" gets 8 - 2 + 2 = 8 spaces and an ID of 8
            // letters gets 2. The subtraction is unsigned: a cell wider than its column would wrap
            // round to a huge count, so whatever is printed must have been measured first. The
            // last column gets no spaces.
            if (c + 1 < 9) l += std::string(width[c] - inbox::cellsOf(cells[c]) + 2, ' ');
        }
        o.add(columns ? inbox::cutTo(l, columns) : std::string_view(l));
        o.add("\n");
    };
    std::string cells[9];
    for (size_t c = 0; c < 9; ++c)
        cells[c] = heads[c];
    line(cells);
    // A row holds its entry's index in all.entries, so that vector must not be sorted or changed
    // between the two passes.
    rows.each([&](const Rows::Row& row) {
        const inbox::Entry& e = all.entries[row.entry];
        cells[0] = glyphs(all.id(e));
        cells[1] = localTime(all.when(e), "%Y-%m-%d %H:%M");
        cells[2] = e.read ? "read" : "new";
        // The same choice as roleOf, made from the role kept in the row since the parsed file is
        // gone. It has to agree with roleOf, which measured this column.
        cells[3] = e.ours()   ? spoolformat::kRoles[e.role]
                   : row.role ? appfile::roleName(*row.role)
                              : "?";
        for (size_t c = 0; c < 4; ++c)
            cells[4 + c] = glyphs(row.cells[c]);
        cells[8] = all.via(e).empty() ? "-" : glyphs(all.via(e));
        line(cells);
    });
    return o.flush() ? kOk : kIoError;
}

// ---- show, done, undone: applications by their IDs

// The applications IDs name, looked up once for them all: by name where an ID is a file's name
// or path; for a few IDs, each in the name index where it is current; else in one listing of
// the folders (no file is opened or statted for it), which makes the index again.
class Lookup {
  public:
    // For a few IDs each has a look of its own at the folders (for the names it may name); for
    // more, one listing serves them all.
    Lookup(const inbox::Spool& spool, size_t ids) : spool_(spool), few_(ids <= kFew) {
        // Entry::via starts at 0, so even a listing that knows no ways needs its empty first one
        // for Listing::via to index.
        names_.vias.emplace_back();
    }

    // The application id names, or nothing with the message said and *status set (1). from: for
    // done (new, 0) and undone (read, 1), which of two of one name is meant: the one it moves.
    std::optional<inbox::Entry> operator()(const std::string& id, int* status, int from = -1) {
        // An empty result means that the ID needs a listing; a result without candidates is an
        // answer too. The name index is allowed for few IDs only.
        std::optional<inbox::Found> byName = inbox::findByName(spool_, &names_, id, few_);
        // With few IDs, each one that gets here has a fresh look and listed_ stays false. With
        // more, the first such ID makes the listing and the rest reuse it, though files may have
        // moved since; moving one then reports that by its errno.
        if (!byName && (few_ || !listed_)) {
            // The folders listed, and the name index made again from what they hold (where both
            // could be read whole).
            inbox::IndexWriter index(spool_);
            const inbox::Spool::EachName every = [&index](const spoolformat::Name& n, bool read) {
                index.add(n, read);
            };
            // No callback is passed when the index can't be written, so the scan doesn't call out
            // for every name in vain.
            const inbox::Spool::EachName each = index.writing() ? every : nullptr;
            std::vector<std::string> problems;
            if (few_) {
                // Replaces the listing of the ID before, so an entry from an earlier call no
                // longer belongs to it: the callers finish with one ID before they look up the
                // next.
                listing_ = spool_.mayName(id, each, &problems);
            } else {
                // Left unsorted, as the few candidates are sorted below and nothing else here
                // depends on order.
                listing_ = spool_.applications(&problems, false, nullptr,
                                               inbox::Spool::Order::AsFound, each);
                listed_ = true;
            }
            // Finished only after a full look: an index made from a folder read halfway would lack
            // names, and an ID looked up in it could seem to name nothing.
            if (problems.empty()) index.finish();
        }
        inbox::Found f = byName ? std::move(*byName) : inbox::find(spool_, listing_, id);
        // An entry holds indices into its own listing's others and farTimes, so it must be read
        // with the listing it came from, never with the other one.
        const inbox::Listing& l = byName ? names_ : listing_;
        // Puts the names in an "is ambiguous" message oldest first, whatever order the folders
        // gave them in.
        std::sort(f.candidates.begin(), f.candidates.end(),
                  [&l](const inbox::Entry& a, const inbox::Entry& b) { return l.before(a, b); });
        // Set before the first return, so that listing() fits the entry handed back.
        listingOf_ = &l;
        if (f.candidates.size() == 1) return f.candidates[0];
        // For show, from is -1, and one name in both folders counts as ambiguous; the message then
        // tells the two apart by "read/". Two different names are ambiguous for done and undone as
        // well.
        if (from >= 0 && f.candidates.size() == 2 &&
            l.name(f.candidates[0]) == l.name(f.candidates[1])) {
            // One name, in the spool and in DIR/read/ both: the one that would move.
            for (const inbox::Entry& e : f.candidates)
                if (static_cast<int>(e.read) == from) return e;
        }
        *status = std::max(*status, kFailed);
        // Tested before the empty case, so that a path outside the spool is answered with its own
        // reason and not with "no application".
        if (!f.notInSpool.empty()) {
            std::fprintf(stderr, "ulvo_inbox: %s\n", f.notInSpool.c_str());
        } else if (f.candidates.empty()) {
            std::fprintf(stderr, "ulvo_inbox: no application %s in %s\n", inbox::quoted(id).c_str(),
                         inbox::quoted(spool_.dir()).c_str());
        } else {
            std::string names;
            for (const inbox::Entry& e : f.candidates)
                names += (names.empty() ? "" : ", ") +
                         inbox::quoted(e.read ? "read/" + l.name(e) : l.name(e));
            std::fprintf(stderr, "ulvo_inbox: %s is ambiguous: it names %zu applications (%s)\n",
                         inbox::quoted(id).c_str(), f.candidates.size(), names.c_str());
        }
        return std::nullopt;
    }
    // The listing the last entry found belongs to (its name, its ID).
    const inbox::Listing& listing() const { return *listingOf_; }

  private:
    // Eight IDs still have a look each; a ninth makes it one listing for all.
    static constexpr size_t kFew = 8;
    // A reference, so the Spool has to outlive the Lookup.
    const inbox::Spool& spool_;
    const bool few_;
    inbox::Listing names_;  // entries found by name
    inbox::Listing listing_;
    bool listed_ = false;
    // Points at a member of this same object, so a Lookup should not be copied: the copy would
    // point into the first one.
    const inbox::Listing* listingOf_ = &names_;
};

// Walks the fields in the enum's order. An inline field is one line, label and answer; the others
// are indented under a heading they share. Fields of one heading have to be neighbours in the
// enum, or the heading would be printed again.
void showAnswers(const appfile::Application& app, Out& o) {
    using namespace appfile;
    std::string text;
    const char* heading = "";
    for (int i = 0; i < kFieldCount; ++i) {
        const Field f = static_cast<Field>(i);
        const std::string answer = glyphs(app.answer(f));
        if (labelKind(f) == LabelKind::Inline) {
            // Forgets the heading, so that a group after an inline field prints its own even when
            // the words are the same.
            heading = "";
            text += std::string(fieldLabel(app.role, f)) + ": " + answer + "\n";
            continue;
        }
        if (std::strcmp(heading, fieldHeading(app.role, f)) != 0) {
            heading = fieldHeading(app.role, f);
            text += std::string(heading) + ":";
            if (f == BoardName && !app.hasBoard()) {
                text += " none\n";
                // The loop's ++i then goes on to the field after BoardNup. This relies on the
                // board's fields standing together in the enum, from BoardName to BoardNup.
                i = BoardNup;  // the board's answers are all empty
                continue;
            }
            text += "\n";
        }
        const std::string label = fieldLabel(app.role, f);
        // A field may have no label of its own under its heading; its answer then stands alone on
        // the indented line.
        text += "    " + (label.empty() ? "" : label + ": ") + answer + "\n";
    }
    o.add(text);
}

// A file that is not in the program's layout, whole, every byte its glyph, line by line.
void showBytes(std::string_view bytes, Out& o) {
    std::string text;
    // For "AB", CR, LF, "C" (5 bytes) the first turn ends at 3, drops the CR and moves to 4; the
    // second takes "C" up to 5 and moves to 6, which ends the loop. After a final line feed one
    // more turn runs on an empty piece and adds nothing.
    for (size_t at = 0; at <= bytes.size();) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos) end = bytes.size();
        size_t len = end - at;
        // A CR is dropped only right before a line feed; any other is part of the line and shows
        // as its glyph, including one that ends the file.
        if (len > 0 && end < bytes.size() && bytes[end - 1] == '\r') --len;  // CR LF
        text += glyphs(bytes.substr(at, len));
        if (end < bytes.size()) text += '\n';
        at = end + 1;
    }
    // Ends the last line when the file did not, so that what follows starts on a new one; an empty
    // file adds nothing.
    o.add(text + (text.empty() || text.back() == '\n' ? "" : "\n"));
}

int show(const inbox::Spool& spool, const std::vector<std::string>& ids, bool raw) {
    // Refused before any ID is looked up, so nothing of a file reaches the terminal.
    if (raw && isatty(STDOUT_FILENO)) {
        std::fprintf(stderr,
                     "ulvo_inbox: show --raw writes the file's bytes as they are: not to a "
                     "terminal (redirect it into a file or a pipe)\n");
        return kUsage;
    }
    Lookup lookUp(spool, ids.size());
    Out o;
    // Raised with std::max along the way. That gives the worst status because the exit codes grow
    // with their gravity here: 0, then 1, then 74.
    int status = kOk;
    bool shown = false;
    for (const std::string& id : ids) {
        const std::optional<inbox::Entry> e = lookUp(id, &status);
        if (!e) continue;
        const inbox::Listing& l = lookUp.listing();
        const std::string name = l.name(*e);
        const std::string path = spool.pathOf(l, *e);
        std::string bytes;
        // A limit of its own, 64 × 1,048,576 = 67,108,864 bytes, instead of the kMaxFileSize that
        // list uses, because a file that is no application is shown too. The kind of file is
        // checked here, and EINVAL is how readFile says it is not a regular one.
        if (const int err = inbox::readFile(path, size_t(64) << 20, &bytes); err != 0) {
            std::fprintf(stderr, "ulvo_inbox: %s cannot be read: %s\n", inbox::quoted(path).c_str(),
                         err == EINVAL ? "it is no regular file" : std::strerror(err));
            status = std::max(status, kIoError);
            continue;
        }
        // Nothing is put before, between or after the files: the output is their bytes, joined in
        // the order of the IDs.
        if (raw) {
            o.add(bytes);
            continue;
        }
        const std::optional<appfile::Application> app = appfile::parse(bytes, l.likelyRole(*e));
        inbox::LogLine line;
        // The entry's time tells storedLine where in the log to look first. line is meaningful
        // only when it returns true, so otherwise a null goes to cameBy, which makes it "-".
        const bool logged = spool.storedLine(name, l.when(*e), &line);
        // The ID and the path pass through glyphs like the answers do, since a file's name can
        // hold any byte but a slash and a null. The blank line comes before each application but
        // the first one shown, so a failed ID leaves no gap.
        o.add(std::string(shown ? "\n" : "") + "application " + glyphs(l.id(*e)) + ": " +
              roleOf(*e, app) + ", " + (e->read ? "read" : "new") + "\nfile:    " + glyphs(path) +
              "\nstored:  " + localTime(l.when(*e), "%Y-%m-%d %H:%M:%S %z") +
              "\ncame by: " + glyphs(inbox::cameBy(logged ? &line : nullptr)) + "\n\n");
        shown = true;
        if (app) {
            showAnswers(*app, o);
        } else {
            // The notice goes to standard error and the status stays as it was: a file in another
            // layout has still been shown.
            std::fprintf(stderr,
                         "ulvo_inbox: %s is not in the program's layout: shown byte by byte\n",
                         inbox::quoted(path).c_str());
            showBytes(bytes, o);
        }
    }
    // Output that could not be written outranks whatever the IDs came to.
    return o.flush() ? status : kIoError;
}

// Looks up and moves one ID at a time; a failure is said and the next ID still gets its turn. The
// same ID given twice is moved once, and the second time is reported as already done.
int mark(const inbox::Spool& spool, const std::vector<std::string>& ids, bool read) {
    Lookup lookUp(spool, ids.size());
    int status = kOk;
    for (const std::string& id : ids) {
        // Of two files of one name, done means the one in the spool (0) and undone the one in
        // DIR/read/ (1).
        const std::optional<inbox::Entry> e = lookUp(id, &status, read ? 0 : 1);
        if (!e) continue;
        const std::string name = lookUp.listing().name(*e);
        const int err = read ? spool.markRead(name) : spool.markNew(name);
        const std::string target = (read ? spool.readPath() : spool.dir()) + "/" + name;
        if (err == 0) {
            // Both formats take the same two arguments, the name and then the folder, so a change
            // to one must keep that order in the other.
            std::printf(read ? "%s: marked read (moved into %s/)\n"
                             : "%s: new again (moved back from %s/)\n",
                        glyphs(name).c_str(), inbox::kReadFolder);
            continue;
        }
        const std::string shown = inbox::quoted(name);
        // These three outcomes are about where the file is, and fall through to status 1 below;
        // any other errno is a failed move and makes it 74.
        if (err == EALREADY) {
            std::fprintf(stderr,
                         read ? "ulvo_inbox: %s is already read (in read/)\n"
                              : "ulvo_inbox: %s is not marked read\n",
                         shown.c_str());
        } else if (err == ENOENT) {
            std::fprintf(stderr, "ulvo_inbox: %s is no longer in the spool (moved or removed)\n",
                         shown.c_str());
        } else if (err == EEXIST) {
            std::fprintf(stderr, "ulvo_inbox: %s exists already: nothing was moved\n",
                         inbox::quoted(target).c_str());
        } else {
            std::fprintf(stderr, "ulvo_inbox: %s could not be moved to %s: %s\n", shown.c_str(),
                         inbox::quoted(target).c_str(), std::strerror(err));
            status = std::max(status, kIoError);
            continue;
        }
        status = std::max(status, kFailed);
    }
    // The messages may still sit in stdio's buffer, so a full disk or a closed pipe can first show
    // here.
    return std::fflush(stdout) == 0 ? status : kIoError;
}

int checkSpool(const inbox::Spool& spool) {
    // The time is read once and passed in, so every age in one check is measured from the same
    // moment.
    const std::vector<std::string> findings = inbox::check(spool, time(nullptr));
    std::string text;
    for (const std::string& f : findings)
        text += glyphs(f) + "\n";
    // Counted only for the line that says all is well, in a look of its own at the folders.
    if (findings.empty()) {
        size_t fresh = 0, read = 0;
        // The loop binds to a member of the temporary listing, which keeps the whole listing alive
        // until the loop ends. An accessor returning a reference would not do that.
        for (const inbox::Entry& e :
             spool.applications(nullptr, false, nullptr, inbox::Spool::Order::AsFound).entries)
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
    // Whatever main's first pass did not take itself; judged later, once the command is known.
    std::vector<std::string> args;  // the command's own, in order
    std::string spool;
    // Tells an empty --spool= , which is an error, from no --spool at all, which sends main to the
    // environment variable.
    bool spoolGiven = false;
    bool help = false;
};

}  // namespace

// The first pass takes --spool, --help and the command's name from wherever they stand; the second
// reads what is left by the command's own rules. The spool is opened only after both, so a mistake
// in the arguments is reported without touching it.
int main(int argc, char** argv) {
    Command c;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--spool" || a.rfind("--spool=", 0) == 0) {
            if (a == "--spool" && i + 1 >= argc) return usage("--spool needs a folder");
            // 8 is the length of "--spool=". Given more than once, the last one counts.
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
    // Also the list of commands there are: a name without a row here is refused as unknown.
    const struct {
        const char* name;
        const char* help;
    } helps[] = {{"list", kListHelp},   {"show", kShowHelp},   {"done", kDoneHelp},
                 {"undone", kDoneHelp}, {"check", kCheckHelp}, {"watch", kWatchHelp}};
    const char* help = nullptr;
    for (const auto& h : helps)
        if (c.name == h.name) help = h.help;
    // --help is answered even beside a wrong command name, with the general text then.
    if (c.help || c.name.empty()) {
        out(help ? help : kUsageText);
        return c.help ? kOk : kUsage;
    }
    // Past this line the name is one of the six in the table, which is why the end of main can
    // take what is left to be watch.
    if (!help) return usage("unknown command " + inbox::quoted(c.name));

    // The command's own arguments, before anything is looked at.
    const bool takesIds = c.name == "show" || c.name == "done" || c.name == "undone";
    bool onlyNew = false, raw = false, fromInput = false, allIds = false;
    Shape shape = Shape::Table;
    std::vector<std::string> ids;
    std::string program;
    for (size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        // After "--" everything is an ID, so a file whose name begins with a dash can be named
        // too.
        if (allIds || (takesIds && !a.empty() && a[0] != '-')) {
            ids.push_back(a);
        } else if (takesIds && a == "-") {
            // Standard input can be read to its end just once, so a second '-' would have nothing
            // to stand for.
            if (fromInput) return usage(c.name + ": '-' given twice");
            fromInput = true;
            // Kept as a placeholder to hold its position: show A - B with C and D on standard
            // input shows A, C, D, B.
            ids.push_back(a);
        } else if (takesIds && a == "--") {
            allIds = true;
        } else if (c.name == "list" && a == "--new") {
            onlyNew = true;
        } else if (c.name == "list" && (a == "--json" || a == "--ids")) {
            const Shape asked = a == "--json" ? Shape::Json : Shape::Ids;
            // Giving the same one twice is harmless; only the two together are refused.
            if (shape != Shape::Table && shape != asked)
                return usage("list: --json and --ids are one or the other");
            shape = asked;
        } else if (c.name == "show" && a == "--raw") {
            raw = true;
        } else if (c.name == "watch" && (a == "--exec" || a.rfind("--exec=", 0) == 0)) {
            if (a == "--exec" && i + 1 >= c.args.size()) return usage("--exec needs a program");
            // 7 is the length of "--exec=". The program is a single word: arguments for it have no
            // place here.
            program = a == "--exec" ? c.args[++i] : a.substr(7);
        } else {
            return usage(c.name + ": unexpected " +
                         (a.empty() ? "empty argument" : inbox::quoted(a)));
        }
    }
    if (takesIds && ids.empty()) return usage(c.name + " needs the ID of an application");
    if (fromInput) {
        // '-': the IDs on standard input, one a line (as list --ids writes them), in its place.
        std::vector<std::string> given;
        for (const std::string& id : ids) {
            if (id != "-") {
                given.push_back(id);
                continue;
            }
            std::string text;
            char buf[4096];
            // Reads to the end before any ID is acted on, so in list --ids | ulvo_inbox done - the
            // list is complete before the first file moves.
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;)
                text.append(buf, n);
            // Takes lines ending in LF or CR LF, and a last one without either; empty lines are
            // skipped. "9f3a", CR, LF, LF, "77b0" gives the two IDs 9f3a and 77b0.
            for (size_t at = 0; at < text.size();) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos) end = text.size();
                std::string line = text.substr(at, end - at);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) given.push_back(line);
                at = end + 1;
            }
        }
        ids = std::move(given);
        // Status 0, so that marking every new one read succeeds when there is none. The spool has
        // not been looked at by then.
        if (ids.empty()) return kOk;  // nothing to do: an empty list
    }
    if (c.name == "watch" && program.empty()) return usage("watch needs --exec PROGRAM");
    std::string found;
    // Looked for before the watch begins, so a mistyped name is refused at once and not when the
    // first application arrives. The path found is what watch is given.
    if (c.name == "watch" && (found = inbox::findProgram(program)).empty()) {
        std::fprintf(stderr, "ulvo_inbox: watch --exec %s: no executable program of that name\n",
                     inbox::quoted(program).c_str());
        return kUsage;
    }

    if (!c.spoolGiven) {
        const char* env = std::getenv(kSpoolVariable);
        if (env == nullptr || *env == '\0')
            return usage("no spool: name its folder with --spool DIR or in ULVO_SPOOL");
        c.spool = env;
    }
    // Reached with an empty name only from --spool itself, as an empty variable was refused above.
    if (c.spool.empty()) return usage("--spool needs a folder");
    inbox::Spool spool(c.spool);
    // Has to come before any command: it proves the folder can be read and is where the Spool
    // learns the folder's details that folder() hands out.
    if (const int err = spool.open(); err != 0) {
        std::fprintf(stderr, "ulvo_inbox: the spool %s: %s\n", inbox::quoted(c.spool).c_str(),
                     std::strerror(err));
        return kNoInput;
    }
    if (c.name == "list") return list(spool, onlyNew, shape);
    if (c.name == "show") return show(spool, ids, raw);
    if (c.name == "done") return mark(spool, ids, true);
    if (c.name == "undone") return mark(spool, ids, false);
    if (c.name == "check") return checkSpool(spool);
    return inbox::watch(spool, found);
}
