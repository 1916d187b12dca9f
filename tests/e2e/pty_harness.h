// End-to-end harness: runs a real program on a pseudo-terminal, types into it, and reads what it
// shows through libvterm (an independent terminal emulator), or for raw CP437 output through a
// small reader of the ANSI-BBS stream of its own, as CP437 glyphs and VGA colours. It knows
// nothing of the console's insides; tests of any program built on console/ can use it.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render.h"

struct VTerm;
struct VTermScreen;

namespace e2e {

class BbsScreen;

// How a terminal reads what it is sent: UTF-8 (libvterm, as xterm-like terminals do), or raw
// CP437 bytes with the ANSI-BBS sequences (as a BBS client does; CTerm's documented behaviour).
enum class Reading { Utf8, Cp437 };

// An independent terminal emulator with the questions our tests ask of it.
class Terminal {
  public:
    Terminal(int cols, int rows, Reading reading = Reading::Utf8);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void feed(std::string_view bytes);
    void resize(int cols, int rows);
    // From now on a cursor position past the screen (CUP to a row or column it has not) leaves the
    // cursor where it was, as some BBS clients do, rather than stopping it at the edge (raw CP437
    // reading only).
    void ignoreMovesOffTheScreen();
    int cols() const { return cols_; }
    int rows() const { return rows_; }

    // The CP437 byte whose glyph is shown at (col, row), 0-based; blank cells read as 20h, a
    // character outside CP437 as -1.
    int glyph(int col, int row) const;
    // The VGA colour number (0-15) of a cell's foreground / background; -1 for the terminal's
    // default colour or any colour off the VGA palette. An indexed colour reads as the VGA colour
    // it stands for: 0-15 the ANSI colours (in ANSI order), 16-255 the VGA colour within a few
    // steps of the entry of xterm's 256-colour table.
    int fg(int col, int row) const;
    int bg(int col, int row) const;
    bool blink(int col, int row) const;
    // A row's glyphs as CP437 bytes ('?' for anything else), trailing blanks kept.
    std::string rowText(int row) const;
    // Whether the screen shows text (CP437 bytes) anywhere.
    bool contains(std::string_view cp437) const;

    int cursorCol() const;
    int cursorRow() const;
    bool cursorVisible() const;
    int cursorShape() const;  // libvterm's VTERM_PROP_CURSORSHAPE_*: 1 block, 2 underline
    int bells() const;
    int linesScrolledOff() const;  // rows pushed off the top
    const std::string& title() const { return title_; }
    // Bytes the emulator would have sent back (answers to queries): none should ever be asked.
    const std::string& answers() const { return answers_; }

  private:
    friend struct TerminalCallbacks;
    std::unique_ptr<BbsScreen> bbs_;  // set when reading raw CP437
    VTerm* vt_;
    VTermScreen* screen_;
    int cols_;
    int rows_;
    bool cursorVisible_ = true;
    int cursorShape_ = 0;
    int bells_ = 0;
    int scrolledOff_ = 0;
    std::string title_;
    std::string answers_;
    std::string partial_;  // the start of a UTF-8 character whose rest has not come yet
};

// How a child ended.
struct Exit {
    bool exited = false;  // by exit(): status holds its status
    int status = 0;
    int signal = 0;  // killed by this signal (0 when it exited)
};

struct RunOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::string cwd;                // empty: the current directory
    int cols = 80;
    int rows = 50;
    bool noTty = false;               // run in a new session with no controlling terminal at all
    Reading reading = Reading::Utf8;  // how the terminal reads what the program sends
    // Run as a shell with job control runs a command: the program in a process group of its own,
    // the terminal's foreground group, under a parent that stays in the session and waits for it
    // (so a SIGTSTP stops it, as at a shell's prompt; without this its group is orphaned and the
    // kernel drops SIGTSTP). The run ends as the program ends.
    bool jobControl = false;
    // The child's environment: the harness's own terminal variables (TERM=xterm-256color,
    // COLORTERM=truecolor, no ULVO_OUTPUT: a terminal like libvterm), then these on top; a
    // variable without a value is removed.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// A program running on a pseudo-terminal whose master side we hold.
class PtyRun {
  public:
    explicit PtyRun(const RunOptions& options);
    ~PtyRun();  // kills the child if it still runs
    PtyRun(const PtyRun&) = delete;
    PtyRun& operator=(const PtyRun&) = delete;

    // Types bytes into the terminal.
    void send(std::string_view bytes);
    // Reads what the program sends for up to ms milliseconds, feeding the terminal.
    void pump(int ms);
    // Reads until pred() holds (checked after each read) or timeoutMs passes; returns pred().
    // The time is the clock's: a pump returns as soon as output came, so a count of pumps would
    // run ahead of it while the program writes.
    template <class Pred>
    bool waitFor(Pred pred, int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            pump(kPumpSliceMs);
        }
        return true;
    }
    bool waitForText(std::string_view cp437, int timeoutMs = 5000) {
        return waitFor([&] { return term.contains(cp437); }, timeoutMs);
    }
    // Waits up to timeoutMs until the program has sent something, reading none of it (a
    // terminal that takes nothing meanwhile); whether anything came.
    bool waitUnread(int timeoutMs);
    // Changes the window size (the program gets SIGWINCH).
    void resize(int cols, int rows);
    void kill(int sig);
    // Closes our side of the terminal: a hang-up for the program.
    void closeMaster();
    // Waits up to timeoutMs for the child to end, reading its output meanwhile.
    std::optional<Exit> wait(int timeoutMs);

    // The terminal's modes now, and as they were set before the program started.
    termios modes() const;
    const termios& modesBefore() const { return before_; }

    pid_t pid() const { return program_; }  // the program's process (kill() signals it)
    Terminal term;
    std::string received;  // every byte the program sent to the terminal
    std::string errors;    // what it wrote on standard error (a pipe, not the terminal)

    static constexpr int kPumpSliceMs = 10;

  private:
    void drainErrors();
    // In the child, with jobControl: becomes the job's parent; returns only in the job.
    static void runAsJob(const int report[2]);
    int master_ = -1;
    int slave_ = -1;  // held open so the modes outlive the program
    int errPipe_ = -1;
    pid_t pid_ = -1;      // our child: the program, or with jobControl its parent
    pid_t program_ = -1;  // the program itself
    std::optional<Exit> exit_;
    termios before_{};
};

// Whether two sets of terminal modes agree in everything a program may change.
bool sameModes(const termios& a, const termios& b);

// Everything in a host stream that is not on the list of what the output profile may send
// (docs/output-profiles.md), on a terminal of cols x rows, one line per problem (the first few);
// empty when the stream is clean. The stream is read by hoststream::Checker (fuzz/hoststream.h),
// the fuzz targets' checker, every glyph one of the 256 of CP437.
std::vector<std::string> hostStreamProblems(
    std::string_view stream, terminal::Profile profile = terminal::Profile::Truecolor,
    int cols = 80, int rows = 50);

// The path of a built program next to the tests (ULVO_BINARY_DIR/tests/e2e/name).
std::string builtProgram(const std::string& name);

}  // namespace e2e
