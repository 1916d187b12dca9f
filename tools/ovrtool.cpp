// ovrtool: the screen-file maker's command line: check a screen file against the program's
// screen table and form places, show or dump a picture as the program draws it, build a screen
// file from a manifest. It reports and exits; it never edits a screen file or a source.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conio.h"
#include "host.h"
#include "options.h"
#include "ovrfile.h"
#include "ovrlayout.h"
#include "ovrplay.h"

extern char** environ;

namespace {

// Exit statuses: all is well, the file or picture is not as it must be, the command was wrong.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

const char* const kDefaultFile = "ulvo_app.ovr";

const char* const kUsage =
    "usage: ovrtool COMMAND [ARGS]      (ovrtool COMMAND --help for each)\n"
    "       ovrtool --help | --version\n"
    "\n"
    "  check [FILE]                     checks a screen file against the program\n"
    "  show [FILE] PICTURE [--fast] [--output PROFILE]\n"
    "                                   draws a picture on the terminal as the program does\n"
    "  show --ans ART [--fast] [--output PROFILE]\n"
    "                                   ... or any ANSI art file\n"
    "  dump [FILE] PICTURE OUTPUTS      writes the screen a picture leaves (--vga, --text, --png)\n"
    "  build MANIFEST -o OUT            lays pictures out into a screen file\n"
    "\n"
    "FILE is ulvo_app.ovr in the current folder unless given. Every file ovrtool reads (screen\n"
    "file, art, manifest, source) must be a regular file of at most 1 MiB (1048576 bytes).\n";

const char* const kCheckHelp =
    "usage: ovrtool check [FILE]\n"
    "\n"
    "Plays FILE (default ulvo_app.ovr) as the program does: the introduction, then for each form\n"
    "its first showing, an answer typed into every place, and its redisplay. Prints a row a\n"
    "picture (where its showings start and end, their reads) and under it what is off, by how\n"
    "many bytes or reads:\n"
    "  - the introduction must end at byte 115750, where the artist form starts;\n"
    "  - every showing must start where its picture starts, and its picture must not go on\n"
    "    past the showing's reads or into the next picture's room;\n"
    "  - the first showing and the redisplay of a form must leave the same screen, the same\n"
    "    standard-output colour (black background) and line wrap, outside any escape sequence;\n"
    "  - the menu's key place (40,39) and the hint row (row 45, columns 12-68) must be blank,\n"
    "    and so must every input place of the forms.\n"
    "FILE must be a regular file of at most 1 MiB (1048576 bytes).\n"
    "Exits 0 when all is well, 1 when anything is off.\n";

const char* const kShowHelp =
    "usage: ovrtool show [FILE] PICTURE [--fast] [--output PROFILE]\n"
    "       ovrtool show --ans ART [--fast] [--output PROFILE]\n"
    "\n"
    "Draws PICTURE of FILE (default ulvo_app.ovr) on this terminal through the emulated PC\n"
    "console, line by line at the pace of a PC of the time (--fast: at once), in the output\n"
    "profile the program would draw in: --output PROFILE (or --output=PROFILE: truecolor, 256,\n"
    "16 or cp437), else ULVO_OUTPUT, else what COLORTERM and TERM say. Then it waits for a\n"
    "key, saying \"press any key to leave the picture\" on the row under the picture when the\n"
    "terminal has a free row there. The key takes the words away; the picture stays.\n"
    "PICTURE is one of: intro, artist, coder, distro, courier, or artist-redisplay,\n"
    "coder-redisplay, distro-redisplay, courier-redisplay. The showings before it are read, not\n"
    "drawn. --ans ART draws any ANSI art file instead (a trailing SAUCE record and everything\n"
    "after a 1Ah byte left out; bare LF line ends are taken as CR LF). FILE and ART must be\n"
    "regular files of at most 1 MiB (1048576 bytes).\n"
    "Needs a terminal of 80x50 to show the whole screen.\n";

const char* const kDumpHelp =
    "usage: ovrtool dump [FILE] PICTURE OUTPUTS\n"
    "       ovrtool dump --ans ART OUTPUTS\n"
    "\n"
    "Plays the program's way to PICTURE (as in show; the showings before it drawn too) on an\n"
    "emulated console and writes the 80x50 screen it leaves. OUTPUTS, at least one:\n"
    "  --vga OUT    the PC's text memory: 8000 bytes, for each cell its CP437 byte and its\n"
    "               attribute, row after row\n"
    "  --text OUT   the glyphs as UTF-8 text, 50 lines of 80\n"
    "  --png OUT    a picture, drawn by ansilove (Debian package ansilove) from the text memory\n"
    "FILE and ART must be regular files of at most 1 MiB (1048576 bytes).\n";

const char* const kBuildHelp =
    "usage: ovrtool build MANIFEST -o OUT\n"
    "\n"
    "Lays the pictures named in MANIFEST (in file order, each with the slot it fills: intro,\n"
    "artist, coder, distro, courier) into the screen file OUT. Line ends become CR LF, SAUCE\n"
    "records are dropped, and every picture is padded with no-op reads so that it starts, plays\n"
    "and ends where the program reads it. A picture too large for its room is refused, with how\n"
    "many bytes or reads it is over. The file laid out is then checked as `check` does, in a\n"
    "new file of its own beside OUT, which replaces OUT only when the check passes (else it is\n"
    "removed and OUT stays as it was). The manifest and its sources must be regular files of at\n"
    "most 1 MiB (1048576 bytes) each.\n"
    "It prints a row a picture: where it starts and ends, its bytes and reads, the padding\n"
    "added, and room-left, the bytes free before the next picture's room (\"-\" for the\n"
    "courier, the last: nothing comes after it).\n"
    "The manifest format is described in docs/screen-files.md and ovrtool(1).\n";

bool isHelp(const char* a) {
    return std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0;
}

int usageError(const char* cmd, const std::string& msg, const char* help) {
    std::fprintf(stderr, "ovrtool %s: %s\n\n%s", cmd, msg.c_str(), help);
    return kUsageError;
}

bool spill(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    return static_cast<bool>(f);
}

// A new file of our own in the folder of `out`, created exclusively (never a file that was there
// before), for build's output until it has passed the check. Removed unless renamed over `out`.
class FileBeside {
  public:
    explicit FileBeside(const std::string& out) {
        namespace fs = std::filesystem;
        const fs::path o(out);
        const fs::path dir = o.parent_path().empty() ? fs::path(".") : o.parent_path();
        // ".NAME.ovrtool-PID-N", built up in place (GCC 12 at -O3 takes "." + a string for an
        // overlapping copy)
        std::string stem(1, '.');
        stem += o.filename().string();
        stem += ".ovrtool-" + std::to_string(getpid()) + "-";
        for (int n = 0; n < kTries && fd_ < 0; ++n) {
            path_ = (dir / (stem + std::to_string(n))).string();
            do {
                fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kMode);
            } while (fd_ < 0 && errno == EINTR);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) path_.clear();
    }
    ~FileBeside() {
        const int e = errno;  // the caller's message still tells the first failure
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
        errno = e;
    }
    FileBeside(const FileBeside&) = delete;
    FileBeside& operator=(const FileBeside&) = delete;

    const std::string& path() const { return path_; }

    // Writes all of `bytes`, to the disk, and closes the file; false with errno set when it
    // cannot (or when the file could not be made).
    bool write(const std::string& bytes) {
        if (fd_ < 0) return false;
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            done += static_cast<size_t>(n);
        }
        const bool ok = ::fsync(fd_) == 0;
        const int closed = ::close(fd_);
        fd_ = -1;
        return ok && closed == 0;
    }

    // Puts the written file in the place of `out`; false with errno set when it cannot.
    bool renameOver(const std::string& out) {
        if (path_.empty() || fd_ >= 0 || ::rename(path_.c_str(), out.c_str()) != 0) return false;
        path_.clear();
        return true;
    }

  private:
    static constexpr int kTries = 100;     // names tried when one is taken
    static constexpr mode_t kMode = 0666;  // before the umask, as any new file
    int fd_ = -1;
    std::string path_;
};

// What show and dump draw: a picture of a screen file, or an art file.
struct Picture {
    std::string file = kDefaultFile;
    ovr::Target target;
    std::string art;       // --ans: the art file's path
    std::string artBytes;  // ... and what it holds, read before anything is drawn
    bool fast = false;
    std::optional<std::string> output;                         // show: --output PROFILE
    std::vector<std::pair<std::string, std::string>> outputs;  // dump: kind, path
};

// Parses [FILE] PICTURE | --ans ART, and the options of show or dump.
bool parsePicture(const char* cmd, int argc, char** argv, bool dump, Picture* p, std::string* err) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--ans" && i + 1 < argc) {
            p->art = argv[++i];
        } else if (!dump && a == "--fast") {
            p->fast = true;
        } else if (!dump && a == "--output" && i + 1 < argc) {
            p->output = argv[++i];
        } else if (!dump && a.rfind("--output=", 0) == 0) {
            p->output = a.substr(std::strlen("--output="));
        } else if (dump && (a == "--vga" || a == "--text" || a == "--png") && i + 1 < argc) {
            p->outputs.push_back({a, argv[++i]});
        } else if (!a.empty() && a[0] == '-') {
            *err = "unexpected '" + a + "'";
            return false;
        } else {
            words.push_back(a);
        }
    }
    (void)cmd;
    if (dump && p->outputs.empty()) {
        *err = "needs at least one of --vga OUT, --text OUT, --png OUT";
        return false;
    }
    if (!p->art.empty()) {
        if (!words.empty()) {
            *err = "--ans takes no screen file or picture";
            return false;
        }
        return true;
    }
    if (words.empty() || words.size() > 2) {
        *err = "needs [FILE] PICTURE";
        return false;
    }
    if (words.size() == 2) p->file = words[0];
    if (!ovr::parseTarget(words.back(), &p->target)) {
        *err = "no picture '" + words.back() + "' (" + ovr::kTargetNames + ")";
        return false;
    }
    return true;
}

// Reads the art file, or makes sure the screen file can be read, before the console is taken (so
// that a message can be read); false with a message when it cannot be.
bool openPicture(const char* cmd, Picture* p) {
    try {
        if (!p->art.empty())
            p->artBytes = ovr::readInput(p->art);
        else
            ::close(ovr::openInput(p->file));
    } catch (const ovr::Error& e) {
        std::fprintf(stderr, "ovrtool %s: cannot read %s\n", cmd, e.what());
        return false;
    }
    return true;
}

// Draws the picture on the process's console; false with a message when its file is unreadable.
bool drawPicture(const char* cmd, const Picture& p, ovr::Before before) {
    if (!p.art.empty()) {
        _setcursortype(0);
        ovr::playArt(ovr::loadArt(p.artBytes));
        return true;
    }
    try {
        ovr::replay(p.file, p.target, before);
    } catch (const ovr::Error& e) {
        std::fprintf(stderr, "ovrtool %s: %s\n", cmd, e.what());
        return false;
    }
    return true;
}

int checkCommand(int argc, char** argv) {
    std::string file = kDefaultFile;
    for (int i = 0; i < argc; ++i) {
        if (isHelp(argv[i])) return std::fputs(kCheckHelp, stdout), kOk;
        if (argv[i][0] == '-' || i > 0)
            return usageError("check", "unexpected '" + std::string(argv[i]) + "'", kCheckHelp);
        file = argv[i];
    }
    try {
        ovr::CheckReport r = ovr::check(file);
        std::fputs(ovr::formatReport(r).c_str(), stdout);
        if (!r.ok()) {
            long n = 0;
            for (const ovr::CheckRow& row : r.rows)
                n += static_cast<long>(row.problems.size());
            std::fprintf(stderr, "ovrtool check: %s: %s\n", file.c_str(),
                         ovr::counted(n, "problem").c_str());
            return kFailed;
        }
        std::printf("%s: fits the program\n", file.c_str());
    } catch (const ovr::Error& e) {
        std::fprintf(stderr, "ovrtool check: %s\n", e.what());
        return kFailed;
    }
    return kOk;
}

// The real terminal without the PC's pace: output is drawn as fast as it comes.
class UnpacedHost : public terminal::Host {
  public:
    explicit UnpacedHost(std::unique_ptr<terminal::Host> inner) : inner_(std::move(inner)) {
        // The terminal's own way out (a signal, a hang-up) says the farewell the console gave us.
        inner_->farewell = [this] { return farewell ? farewell() : std::string(); };
    }
    bool read(std::string& out, int timeoutMs, size_t maxBytes) override {
        return inner_->read(out, timeoutMs, maxBytes);
    }
    void write(std::string_view bytes) override { inner_->write(bytes); }
    uint64_t nowMs() override { return inner_->nowMs(); }
    terminal::WindowSize size() override { return inner_->size(); }
    bool takeRepaint() override { return inner_->takeRepaint(); }
    bool paced() const override { return false; }
    void restore() override { inner_->restore(); }
    [[noreturn]] void interrupt() override {
        inner_->interrupt();
        std::abort();  // not reached: the terminal's interrupt ends the program
    }
    [[noreturn]] void hangup() override {
        inner_->hangup();
        std::abort();  // not reached
    }

  private:
    std::unique_ptr<terminal::Host> inner_;
};

// What show says while the picture stands, in the VGA's light grey on black (the profile's own
// pen for the power-on attribute), so the row stays as black as the picture's own blanks.
const char* const kKeyHint = "press any key to leave the picture";
// The renderer's cursor and pen kept while the hint is written, and given back: DECSC and DECRC;
// a BBS client (cp437) knows ANSI.SYS's CSI s and CSI u, which keep the cursor's place only (the
// renderer sends nothing more until the key, and the farewell starts with SGR 0).
const char* const kSaveCursor =
    "\x1b"
    "7";
const char* const kRestoreCursor =
    "\x1b"
    "8";
const char* const kSaveCursorBbs = "\x1b[s";
const char* const kRestoreCursorBbs = "\x1b[u";
const char* const kEraseRow = "\x1b[2K";   // EL 2: the whole row, in the pen's background
constexpr uint8_t kBackgroundBits = 0x70;  // a cell's background colour in its attribute

// The terminal row (from 0) under everything the picture shows, where the hint covers none of it;
// -1 when there is none: the picture reaches the terminal's last row, or the window is under
// 80x50 and its last row holds the renderer's notice.
int hintRow(const pc::Screen& s, terminal::WindowSize w) {
    if (w.cols < pc::kCols || w.rows < pc::kRows) return -1;
    int below = 0;
    for (int r = 0; r < pc::kRows; ++r) {
        for (int c = 0; c < pc::kCols; ++c) {
            const pc::Cell& k = s.at(c, r);
            const bool blank = k.ch == ' ' || k.ch == 0 || k.ch == 0xFF;
            if (!blank || (k.attr & kBackgroundBits) != 0) {
                below = r + 1;
                break;
            }
        }
    }
    return below < w.rows ? below : -1;
}

// The bytes that write `what` at column 1 of terminal row `row` (from 0) in the profile and put
// the cursor and pen back as the renderer left them.
std::string onRow(terminal::Profile profile, int row, const std::string& what) {
    const bool bbs = profile == terminal::Profile::Cp437;
    return std::string(bbs ? kSaveCursorBbs : kSaveCursor) + "\x1b[" + std::to_string(row + 1) +
           "H" + terminal::spelling(profile).startPen + what +
           (bbs ? kRestoreCursorBbs : kRestoreCursor);
}

// The output profile show draws in, as the program chooses it: --output, else the environment
// (ULVO_OUTPUT, COLORTERM, TERM); false with a message for a name that is no profile.
bool showProfile(const Picture& p, terminal::Profile* profile, std::string* err) {
    if (p.output) {
        const std::optional<terminal::Profile> named = terminal::profileNamed(*p.output);
        if (!named) {
            *err = "no output profile '" + service::quoted(*p.output) +
                   "' (truecolor, 256, 16 or cp437)";
            return false;
        }
        *profile = *named;
        return true;
    }
    const service::Parsed env =
        service::outputFromEnvironment([](const char* name) { return std::getenv(name); });
    if (env.action == service::Parsed::Action::Error) {
        *err = env.text;
        return false;
    }
    *profile = env.settings.output;
    return true;
}

int showCommand(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (isHelp(argv[i])) return std::fputs(kShowHelp, stdout), kOk;
    Picture p;
    std::string err;
    terminal::Profile profile = terminal::Profile::Truecolor;
    if (!parsePicture("show", argc, argv, false, &p, &err) || !showProfile(p, &profile, &err))
        return usageError("show", err, kShowHelp);
    if (!openPicture("show", &p)) return kFailed;
    console::Setup drawing;  // the console made below draws and reads keys in the profile
    drawing.profile = profile;
    drawing.cp437Keys = profile == terminal::Profile::Cp437;
    console::configure(drawing);
    std::unique_ptr<terminal::Host> terminal = terminal::openTerminal();
    if (!terminal) {
        std::fprintf(stderr, "ovrtool show: no terminal to show it on\n");
        return kFailed;
    }
    if (p.fast)
        console::useHost(std::make_unique<UnpacedHost>(std::move(terminal)));
    else
        console::useHost(std::move(terminal));
    console::Console& con = console::current();  // the real terminal, paced, unless --fast
    if (!drawPicture("show", p, ovr::Before::Skip)) return kFailed;
    // The picture stands until a key; the hint says so under it, and goes before the terminal is
    // handed back, however that happens.
    con.sync();
    const int row = hintRow(con.screen, con.host->size());
    std::string unsay;
    if (row >= 0) {
        con.host->write(onRow(profile, row, kKeyHint));
        unsay = onRow(profile, row, kEraseRow);
        con.host->farewell = [unsay, farewell = con.host->farewell] {
            return unsay + (farewell ? farewell() : std::string());
        };
    }
    getch();
    if (!unsay.empty()) con.host->write(unsay);
    return kOk;
}

// Runs ansilove on a file of text memory; false with a message when it cannot.
bool ansilove(const std::string& vgaPath, const std::string& png) {
    const char* args[] = {"ansilove",      "-q", "-f",        "80x50", "-t", "bin", "-c", "80",
                          vgaPath.c_str(), "-o", png.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "ansilove", &fa, nullptr, const_cast<char* const*>(args), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc == ENOENT) {
        std::fprintf(stderr,
                     "ovrtool dump: --png needs ansilove, which is not installed "
                     "(Debian: apt-get install ansilove); --vga writes what it would draw\n");
        return false;
    }
    if (rc != 0) {
        std::fprintf(stderr, "ovrtool dump: cannot run ansilove: %s\n", std::strerror(rc));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ovrtool dump: ansilove failed on %s\n", png.c_str());
        return false;
    }
    return true;
}

int dumpCommand(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (isHelp(argv[i])) return std::fputs(kDumpHelp, stdout), kOk;
    Picture p;
    std::string err;
    if (!parsePicture("dump", argc, argv, true, &p, &err))
        return usageError("dump", err, kDumpHelp);
    if (!openPicture("dump", &p)) return kFailed;
    console::useHost(std::make_unique<terminal::ScriptedHost>());
    if (!drawPicture("dump", p, ovr::Before::Draw)) return kFailed;
    const ovr::ScreenState st = ovr::consoleState();
    for (const auto& [kind, path] : p.outputs) {
        bool ok = true;
        if (kind == "--vga") {
            ok = spill(path, ovr::vgaMemory(st));
        } else if (kind == "--text") {
            ok = spill(path, ovr::utf8Text(st));
        } else {
            // ansilove knows the text-memory format by the name ending in .bin
            char tmp[] = "/tmp/ovrtool-XXXXXX.bin";
            int fd = mkstemps(tmp, 4);
            if (fd < 0) {
                ok = false;
            } else {
                close(fd);
                bool drawn = spill(tmp, ovr::vgaMemory(st)) && ansilove(tmp, path);
                unlink(tmp);
                if (!drawn) return kFailed;
            }
        }
        if (!ok) {
            std::fprintf(stderr, "ovrtool dump: cannot write %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return kFailed;
        }
    }
    return kOk;
}

int buildCommand(int argc, char** argv) {
    const char* manifest = nullptr;
    const char* out = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (isHelp(argv[i])) return std::fputs(kBuildHelp, stdout), kOk;
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else if (!manifest && argv[i][0] != '-') {
            manifest = argv[i];
        } else {
            return usageError("build", "unexpected '" + std::string(argv[i]) + "'", kBuildHelp);
        }
    }
    if (!manifest || !out) return usageError("build", "needs MANIFEST and -o OUT", kBuildHelp);
    ovr::BuildResult r;
    try {
        r = ovr::buildFile(manifest);
    } catch (const ovr::Error& e) {
        std::fprintf(stderr, "ovrtool build: %s\n", e.what());
        return kFailed;
    }
    std::printf("%-8s %8s %8s %9s %7s %9s %7s %9s\n", "picture", "start", "end", "bytes", "reads",
                "pad-bytes", "pad", "room-left");
    for (const ovr::SlotReport& s : r.slots) {
        const std::string left = s.roomLeft ? std::to_string(*s.roomLeft) : "-";
        std::printf("%-8s %8ld %8ld %9ld %7ld %9ld %7ld %9s\n", ovr::place(s.slot).name, s.start,
                    s.end, s.contentBytes, s.contentReads, s.padBytes, s.padReads, left.c_str());
    }
    std::fflush(stdout);  // the table before any message of the check
    // What is written must play as the program plays it (the same check as `check`) before it
    // may take the place of OUT.
    FileBeside f(out);
    if (!f.write(r.bytes)) {
        std::fprintf(stderr, "ovrtool build: cannot write %s: %s\n", out, std::strerror(errno));
        return kFailed;
    }
    try {
        ovr::CheckReport c = ovr::check(f.path());
        if (!c.ok()) {
            std::fputs(ovr::formatReport(c).c_str(), stderr);
            std::fprintf(stderr,
                         "ovrtool build: what was laid out does not pass the check, so %s "
                         "was not written\n",
                         out);
            return kFailed;
        }
    } catch (const ovr::Error& e) {
        std::fprintf(stderr, "ovrtool build: %s\n", e.what());
        return kFailed;
    }
    if (!f.renameOver(out)) {
        std::fprintf(stderr, "ovrtool build: cannot write %s: %s\n", out, std::strerror(errno));
        return kFailed;
    }
    std::printf("%s: %zu bytes\n", out, r.bytes.size());
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kUsageError;
    }
    const std::string cmd = argv[1];
    if (isHelp(argv[1])) return std::fputs(kUsage, stdout), kOk;
    if (cmd == "--version") return std::fputs("ovrtool " ULVO_VERSION "\n", stdout), kOk;
    int (*run)(int, char**) = cmd == "check"   ? checkCommand
                              : cmd == "show"  ? showCommand
                              : cmd == "dump"  ? dumpCommand
                              : cmd == "build" ? buildCommand
                                               : nullptr;
    if (!run) {
        std::fprintf(stderr, "ovrtool: no command '%s'\n\n%s", cmd.c_str(), kUsage);
        return kUsageError;
    }
    try {
        return run(argc - 2, argv + 2);
    } catch (const std::exception& e) {
        // Whatever a command did not foresee still ends as a message and a failure.
        std::fprintf(stderr, "ovrtool %s: %s\n", cmd.c_str(), e.what());
        return kFailed;
    }
}
