// The real program on a pty under faults: signals at every stage, hang-ups, stop and resume,
// resizes, files it cannot write, screen files it cannot trust. Each case: the terminal comes
// back, no data is lost, the status is right; none may rely on timing finer than a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_pty.h"
#include "unprivileged.h"

namespace {

using namespace apppty;
using e2e::Exit;

const std::string kEarlier = "earlier application\r\n";  // a file from an earlier run

// Where a run stands when the fault comes.
enum class Stage {
    Pause,      // the three seconds after the banner
    Intro,      // the introduction being drawn
    Menu,       // the menu waiting for a key
    Form,       // half-way through the artist's form, an answer half typed
    Question,   // the confirmation question waiting
    Confirmed,  // at once after the 'y' that writes the file
};

const char* stageName(Stage s) {
    switch (s) {
        case Stage::Pause:
            return "pause";
        case Stage::Intro:
            return "intro";
        case Stage::Menu:
            return "menu";
        case Stage::Form:
            return "form";
        case Stage::Question:
            return "question";
        case Stage::Confirmed:
            return "confirmed";
    }
    return "?";
}

void PrintTo(Stage s, std::ostream* os) {
    *os << stageName(s);
}

// Brings a fresh run of the program in dir to the stage; false (with a failure) if it never got
// there.
bool reach(PtyRun& run, Stage stage) {
    if (!waitBanner(run)) {
        ADD_FAILURE() << "no banner: " << run.errors;
        return false;
    }
    if (stage == Stage::Pause) return true;
    if (stage == Stage::Intro) {
        const bool drawing =
            run.waitFor([&] { return at(run.term, 0, 0, 21) != kBanner; }, kMenuMs) && !atMenu(run);
        EXPECT_TRUE(drawing) << "the introduction was not caught being drawn";
        return drawing;
    }
    if (!waitMenu(run)) {
        ADD_FAILURE() << "no menu";
        return false;
    }
    if (stage == Stage::Menu) return true;
    run.send("a" + kEnter);
    if (!waitForm(run, 'a')) {
        ADD_FAILURE() << "no form";
        return false;
    }
    if (stage == Stage::Form) {
        run.send(lines({kFirst[0], kFirst[1], kFirst[2]}) + "akr");
        const bool typed = run.waitForText("akr", kStepMs);
        EXPECT_TRUE(typed);
        return typed;
    }
    run.send(form('y', true));
    if (!waitQuestion(run)) {
        ADD_FAILURE() << "no confirmation question";
        return false;
    }
    if (stage == Stage::Confirmed) run.send("y");
    return true;
}

// A signal at a stage.
struct Kill {
    int signal;
    Stage stage;
};

std::string killName(const Kill& k) {
    const char* abbrev = sigabbrev_np(k.signal);
    const std::string sig = abbrev ? abbrev : "RT" + std::to_string(k.signal - SIGRTMIN);
    return sig + "_at_" + stageName(k.stage);
}

void PrintTo(const Kill& k, std::ostream* os) {
    *os << killName(k);
}

// The common signals that end the program, and a crash, at every stage where one can come;
// every other signal whose default ends a process where the program waits for answers.
std::vector<Kill> kills() {
    std::vector<Kill> v;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV})
        for (Stage s : {Stage::Pause, Stage::Intro, Stage::Form, Stage::Question, Stage::Confirmed})
            v.push_back({sig, s});
    for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGRTMIN + 3})
        for (Stage s : {Stage::Form, Stage::Question})
            v.push_back({sig, s});
    return v;
}

class Killed : public ::testing::TestWithParam<Kill> {};

TEST_P(Killed, TheTerminalComesBackAndNoFileIsHalfWritten) {
    const Kill& k = GetParam();
    const fs::path dir = folder("kill-" + killName(k));
    std::ofstream(dir / "ulvo_app.asc", std::ios::binary) << kEarlier;
    PtyRun run(app(dir));
    ASSERT_TRUE(reach(run, k.stage));
    run.kill(k.signal);
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running after the signal";
    // Once confirmed, the program may have stored the application and ended on its own before
    // the signal came (the test held up for a moment between the key and the kill).
    const bool endedFirst = k.stage == Stage::Confirmed && e->exited && e->status == 0;
    if (!endedFirst) {
        EXPECT_FALSE(e->exited) << "exited with " << e->status;
        EXPECT_EQ(e->signal, k.signal) << "dies of the signal it got, for the shell to see";
    }
    expectHandedBack(run, killName(k));
    // Killed at once after its 'y', the program may not have read the key: the terminal's modes,
    // put back with their echo, then echo it after the hand-back (as a shell's terminal shows a
    // key typed ahead), and the last byte on the line is the kernel's.
    const bool echoed = k.stage == Stage::Confirmed && !endedFirst && run.received.ends_with('y');
    expectClean(run, echoed ? 1 : 0);
    // The file is the earlier one, or, once confirmed, the whole new one: never a part of it.
    const std::string f = apptest::slurp(dir / "ulvo_app.asc");
    if (endedFirst) {
        EXPECT_EQ(f, fixture("artist"));
    } else if (k.stage == Stage::Confirmed) {
        EXPECT_TRUE(f == kEarlier || f == fixture("artist")) << f.size() << " bytes";
    } else {
        EXPECT_EQ(f, kEarlier);
    }
    // A signal that ends the program is acted on between writes, never inside the file's; only
    // a crash may leave the temporary file behind.
    if (k.signal != SIGSEGV) {
        EXPECT_TRUE(apptest::temporaries(dir).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, Killed, ::testing::ValuesIn(kills()),
                         [](const auto& info) { return killName(info.param); });

// Signals the program shrugs off: a file grown past its limit and a pipe without a reader make
// their writes fail instead (told like any failed write); the run goes on.
TEST(IgnoredSignals, SigpipeAndSigxfszChangeNothing) {
    const fs::path dir = folder("ignored-signals");
    PtyRun run(app(dir));
    ASSERT_TRUE(reach(run, Stage::Question));
    run.kill(SIGPIPE);
    run.kill(SIGXFSZ);
    run.pump(300);
    run.send("y");
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited) << "killed by " << e->signal;
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(apptest::slurp(dir / "ulvo_app.asc"), fixture("artist"));
    expectHandedBack(run);
    expectClean(run);
}

// Where the program waits on something that never comes (standard input from a pipe nobody
// writes to), one terminating signal, Ctrl-C or the terminal closing still ends it at once.
struct Stuck {
    const char* name;
    void (*end)(PtyRun& run);
    int signal;  // what it dies of
};
const Stuck kStucks[] = {
    {"sigterm", [](PtyRun& r) { r.kill(SIGTERM); }, SIGTERM},
    {"sigint", [](PtyRun& r) { r.kill(SIGINT); }, SIGINT},
    {"ctrl_c", [](PtyRun& r) { r.send("\x03"); }, SIGINT},
    {"hangup", [](PtyRun& r) { r.closeMaster(); }, SIGHUP},
};

void PrintTo(const Stuck& s, std::ostream* os) {
    *os << s.name;
}

class StuckInput : public ::testing::TestWithParam<Stuck> {};

TEST_P(StuckInput, OneSignalEndsTheWait) {
    const Stuck& s = GetParam();
    const fs::path dir = folder(std::string("stuck-") + s.name);
    const fs::path fifo = dir / "answers";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // held open, never written
    ASSERT_GE(writer, 0);
    RunOptions o = app(dir);
    o.argv = {"/bin/sh", "-c", std::string("exec '") + ULVO_APP_PATH + "' < answers"};
    PtyRun run(o);
    ASSERT_TRUE(waitMenu(run));
    run.send("a" + kEnter);
    ASSERT_TRUE(waitForm(run, 'a'));  // waiting for the handle from the pipe
    run.pump(200);
    s.end(run);
    auto e = run.wait(kStepMs);
    close(writer);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->signal, s.signal) << "status " << e->status;
    if (s.signal != SIGHUP) {
        expectHandedBack(run, s.name);
        expectClean(run);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, StuckInput, ::testing::ValuesIn(kStucks),
                         [](const auto& info) { return std::string(info.param.name); });

// The terminal closed under the program: it ends within a second and spends no CPU meanwhile.
// (The terminal's modes are not looked at: there is no terminal left to restore.)
class HungUp : public ::testing::TestWithParam<Stage> {};

TEST_P(HungUp, EndsWithinASecondWithoutSpinning) {
    const Stage stage = GetParam();
    const fs::path dir = folder(std::string("hangup-") + stageName(stage));
    std::ofstream(dir / "ulvo_app.asc", std::ios::binary) << kEarlier;
    const long childrenBefore = childrenCpuMs();
    PtyRun run(app(dir));
    ASSERT_TRUE(reach(run, stage));
    const long cpuBefore = cpuMs(run.pid());
    const auto start = std::chrono::steady_clock::now();
    run.closeMaster();
    auto e = run.wait(1000);
    ASSERT_TRUE(e) << "still running a second after the hang-up";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(e->signal == SIGHUP || (e->exited && e->status == 129))
        << "status " << e->status << " signal " << e->signal;
    const long cpuAfter = childrenCpuMs() - childrenBefore - cpuBefore;
    EXPECT_LT(cpuAfter, 300) << "ms of CPU between the hang-up and the end";
    EXPECT_EQ(apptest::slurp(dir / "ulvo_app.asc"), kEarlier);
}

INSTANTIATE_TEST_SUITE_P(Stages, HungUp,
                         ::testing::Values(Stage::Pause, Stage::Intro, Stage::Menu, Stage::Form),
                         [](const auto& info) { return std::string(stageName(info.param)); });

// Stopped and continued at the menu: the raw mode is taken again and the whole screen drawn
// again, whatever the terminal was left with meanwhile. Stopped by SIGTSTP (Ctrl-Z at a shell),
// the program hands the terminal back first: while it is stopped the terminal has the modes it
// had before the program started.
struct Stop {
    const char* name;
    int signal;
    bool jobControl;  // run as a shell with job control runs it
    bool stops;       // SIGTSTP in a group without job control (a session of its own, its
                      // parent outside it) is dropped by the kernel: the program hands the
                      // terminal back, is not stopped, and takes the terminal again at once
};
const Stop kStops[] = {{"sigstop", SIGSTOP, false, true},
                       {"sigtstp", SIGTSTP, true, true},
                       {"sigtstp_no_job_control", SIGTSTP, false, false}};

void PrintTo(const Stop& s, std::ostream* os) {
    *os << s.name;
}

class Stopped : public ::testing::TestWithParam<Stop> {};

bool raw(const termios& t) {
    return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

TEST_P(Stopped, ResumesInRawModeAndRepaints) {
    const Stop& s = GetParam();
    const apptest::Result menu = scripted("");
    const fs::path dir = folder(std::string("stop-") + s.name);
    RunOptions o = app(dir);
    o.jobControl = s.jobControl;
    PtyRun run(o);
    ASSERT_TRUE(reach(run, Stage::Menu));
    ASSERT_TRUE(raw(run.modes()));
    const size_t sentBefore = run.received.size();
    run.kill(s.signal);
    if (s.stops) {
        ASSERT_TRUE(run.waitFor([&] { return procState(run.pid()) == 'T'; }, kStepMs));
        if (s.signal == SIGTSTP) {
            // (SIGSTOP cannot be caught: there a shell puts its own modes back, as below.)
            EXPECT_TRUE(e2e::sameModes(run.modes(), run.modesBefore()))
                << "stopped with the terminal's modes not restored";
            run.pump(100);
            EXPECT_TRUE(run.term.cursorVisible()) << "stopped with the cursor hidden";
        }
        // Meanwhile a shell takes the terminal back: its own modes, its own screen.
        char slave[64] = {};
        const std::string link = "/proc/" + std::to_string(run.pid()) + "/fd/0";
        ASSERT_GT(readlink(link.c_str(), slave, sizeof slave - 1), 0);
        const int fd = open(slave, O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        tcsetattr(fd, TCSANOW, &run.modesBefore());
        close(fd);
        run.term.feed("\x1b[0m\x1b[H\x1b[2Jshell was here\r\n");
        run.kill(SIGCONT);
    } else {
        // The terminal was handed back (cursor shown) before the program took it again.
        ASSERT_TRUE(run.waitFor(
            [&] { return run.received.find("\x1b[?25h", sentBefore) != std::string::npos; },
            kStepMs));
        run.term.feed("\x1b[0m\x1b[H\x1b[2Jshell was here\r\n");
        run.kill(SIGWINCH);  // the repaint after the hand-back went to the screen just cleared
    }
    ASSERT_TRUE(run.waitFor([&] { return differentCells(run.term, menu, false) == 0; }, kStepMs))
        << "not repainted";
    EXPECT_EQ(differentCells(run.term, menu), 0);
    EXPECT_TRUE(raw(run.modes())) << "raw mode not taken again";
    EXPECT_NE(procState(run.pid()), 'T');
    run.send("qy");
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "keys not taken after the resume";
    EXPECT_EQ(e->status, 1);
    expectHandedBack(run);
    expectClean(run);
}

INSTANTIATE_TEST_SUITE_P(Signals, Stopped, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

// The bytes a process has written so far, to all its descriptors together (/proc/PID/io; the
// process being our child), or -1.
long written(pid_t pid) {
    std::istringstream in(apptest::slurp("/proc/" + std::to_string(pid) + "/io"));
    std::string key;
    long value = 0;
    while (in >> key >> value)
        if (key == "wchar:") return value;
    return -1;
}

// A signal while a write waits for a terminal that takes nothing: at the menu the whole screen
// is drawn again (SIGWINCH) and again, none of it read, until a drawing is caught unfinished (a
// pseudo-terminal holds less than two); then the signal, and the terminal reads again. It is
// acted on between whole writes: the terminal gets the whole picture, then the farewell, and
// nothing of that write after it (never half a picture, nor half a sequence, before it). A stop
// hands the terminal back the same way, and the resumed program draws its picture again.
struct MidWrite {
    const char* name;
    int signal;
    bool stops;  // a stop (run under job control), else the end
};
const MidWrite kMidWrites[] = {{"sighup", SIGHUP, false},
                               {"sigterm", SIGTERM, false},
                               {"sigint", SIGINT, false},
                               {"sigtstp", SIGTSTP, true}};

void PrintTo(const MidWrite& m, std::ostream* os) {
    *os << m.name;
}

class SignalInAWrite : public ::testing::TestWithParam<MidWrite> {};

TEST_P(SignalInAWrite, TheWriteIsWholeBeforeTheFarewell) {
    const MidWrite& m = GetParam();
    const apptest::Result menu = scripted("");
    RunOptions o = app(folder(std::string("mid-write-") + m.name));
    o.jobControl = m.stops;
    PtyRun run(o);
    ASSERT_TRUE(reach(run, Stage::Menu));
    // One drawing read whole, for its size: it ends in the cursor shown at the menu's key. The
    // program wrote one byte less for each LF in it (the terminal's ONLCR made it CR LF).
    const std::string shown = "\x1b[?25h";
    const size_t from = run.received.size();
    run.kill(SIGWINCH);
    ASSERT_TRUE(
        run.waitFor([&] { return run.received.find(shown, from) != std::string::npos; }, kStepMs));
    const std::string drawing =
        run.received.substr(from, run.received.find(shown, from) + shown.size() - from);
    long picture = static_cast<long>(drawing.size());
    if (run.modesBefore().c_oflag & ONLCR)
        picture -= std::count(drawing.begin(), drawing.end(), '\n');
    // From here nothing is read. Each signal writes a byte on the program's own pipe too.
    const long start = written(run.pid());
    ASSERT_GE(start, 0);
    bool caught = false;
    for (long n = 1; n <= 8 && !caught; ++n) {
        run.kill(SIGWINCH);
        const long earlier = (n - 1) * picture + n, whole = n * picture + n;
        long w = 0;
        for (int i = 0; i < 1000 && (w = written(run.pid()) - start) <= earlier; ++i)
            usleep(10 * 1000);
        ASSERT_GT(w, earlier) << "drawing " << n << " never began";
        caught = w < whole;
    }
    ASSERT_TRUE(caught) << "the terminal took eight drawings of " << picture << " bytes unread";
    run.kill(m.signal);
    if (m.stops) {
        ASSERT_TRUE(run.waitFor([&] { return procState(run.pid()) == 'T'; }, kStepMs))
            << "not stopped";
    } else {
        auto e = run.wait(kStepMs);
        ASSERT_TRUE(e) << "still running after the signal";
        EXPECT_EQ(e->signal, m.signal) << "status " << e->status;
    }
    // What the terminal showed before the farewell (default colours, the whole terminal
    // scrolling, autowrap on, ...): the whole menu, the cursor at its key.
    const size_t farewell = run.received.rfind("\x1b[0m\x1b[r\x1b[?7h");
    ASSERT_NE(farewell, std::string::npos);
    e2e::Terminal shownThen(80, 50);
    shownThen.feed(std::string_view(run.received).substr(0, farewell));
    EXPECT_EQ(differentCells(shownThen, menu), 0) << "the drawing before the farewell is not whole";
    EXPECT_TRUE(shownThen.cursorVisible() && shownThen.cursorCol() == kMenuKeyCol &&
                shownThen.cursorRow() == kMenuKeyRow)
        << "the drawing before the farewell is not whole";
    if (m.stops) {
        run.kill(SIGCONT);
        ASSERT_TRUE(run.waitFor(
            [&] { return atMenu(run) && differentCells(run.term, menu, false) == 0; }, kStepMs))
            << "not drawn again after the resume";
        run.send("qy");
        auto e = run.wait(kStepMs);
        ASSERT_TRUE(e) << "keys not taken after the resume";
        EXPECT_EQ(e->status, 1);
    }
    expectHandedBack(run, m.name);
    expectClean(run);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalInAWrite, ::testing::ValuesIn(kMidWrites),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Resized, FiftyTimesInASecondDuringTheIntroAndAtTheMenu) {
    const apptest::Result menu = scripted("");
    const fs::path dir = folder("resize-storm");
    PtyRun run(app(dir));
    ASSERT_TRUE(reach(run, Stage::Intro));
    // Sizes a user dragging a window's corner goes through: smaller, larger, one off, and back.
    const int sizes[][2] = {{60, 24}, {100, 60}, {79, 49}, {132, 43}, {80, 25}, {81, 51}, {40, 10}};
    auto storm = [&] {
        for (int i = 0; i < 50; ++i) {
            const auto& sz = sizes[i % std::size(sizes)];
            run.resize(sz[0], sz[1]);
            run.pump(20);
        }
        run.resize(80, 50);
    };
    storm();
    ASSERT_TRUE(waitMenu(run));
    ASSERT_TRUE(run.waitFor([&] { return differentCells(run.term, menu, false) == 0; }, kStepMs));
    storm();
    ASSERT_TRUE(run.waitFor([&] { return differentCells(run.term, menu, false) == 0; }, kStepMs));
    EXPECT_EQ(differentCells(run.term, menu), 0);
    EXPECT_TRUE(atMenu(run));
    run.send("qy");
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->status, 1);
    expectHandedBack(run);
    expectClean(run);
}

// The application file cannot be written: the applicant is told the cause, may try again once
// it is mended, or gives up with 74; an earlier file stays whole and no part of the new one, nor
// any temporary, is left.
struct FileFault {
    const char* name;
    bool needsNonRoot;  // root writes into read-only folders
    void (*prepare)(const fs::path&);
    bool limitFileSize;       // the program's file size limit is set at the question, lifted after
    bool readOnlyAtQuestion;  // the folder made read-only at the question (at the start: 73)
    const char* reason;       // shown on row 46
    const char* keys;         // typed at the retry question
    int status;
    bool written;  // the application file is the fixture at the end (else the earlier one)
};

const FileFault kFileFaults[] = {
    {"file_size_limit_then_retry", false, [](const fs::path&) {}, true, false, "File too large",
     "r", 0, true},
    {"file_size_limit_given_up", false, [](const fs::path&) {}, true, false, "File too large", "xq",
     74, false},
    {"read_only_folder", true, [](const fs::path&) {}, false, true, "Permission denied", "q", 74,
     false},
};

void PrintTo(const FileFault& f, std::ostream* os) {
    *os << f.name;
}

class FileFaults : public ::testing::TestWithParam<FileFault> {};

void limitFileSize(pid_t pid, rlim_t bytes) {
    rlimit lim{bytes, RLIM_INFINITY};
    ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &lim, nullptr), 0) << strerror(errno);
}

TEST_P(FileFaults, ToldThenRetriedOrGivenUpWithoutAPartialFile) {
    const FileFault& f = GetParam();
    if (f.needsNonRoot) {
        ULVO_RUN_UNPRIVILEGED();  // root writes into read-only folders
    }
    const fs::path dir = folder(std::string("file-") + f.name);
    std::ofstream(dir / "ulvo_app.asc", std::ios::binary) << kEarlier;
    f.prepare(dir);
    PtyRun run(app(dir));
    ASSERT_TRUE(reach(run, Stage::Question));
    if (f.limitFileSize) limitFileSize(run.pid(), 100);
    if (f.readOnlyAtQuestion) fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    run.send("y");
    ASSERT_TRUE(run.waitForText("could not be written", kStepMs));
    std::string folderRow = "   the folder: " + dir.string();  // cut where the row ends
    folderRow.resize(80, ' ');
    EXPECT_EQ(run.term.rowText(44), folderRow);
    EXPECT_NE(run.term.rowText(45).find(f.reason), std::string::npos) << run.term.rowText(45);
    EXPECT_NE(run.term.rowText(46).find("try again"), std::string::npos);
    EXPECT_FALSE(run.term.contains("upload the file"));
    EXPECT_TRUE(apptest::temporaries(dir).empty()) << "a temporary left while the question waits";
    if (f.limitFileSize) limitFileSize(run.pid(), RLIM_INFINITY);
    fs::permissions(dir, fs::perms::owner_all);
    run.send(f.keys);
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, f.status);
    EXPECT_EQ(run.term.bells(), f.status == 74 ? static_cast<int>(strlen(f.keys)) - 1 : 0);
    EXPECT_EQ(apptest::slurp(dir / "ulvo_app.asc"), f.written ? fixture("artist") : kEarlier);
    EXPECT_TRUE(apptest::temporaries(dir).empty());
    EXPECT_EQ(run.term.contains("upload the file"), f.written);
    expectHandedBack(run, f.name);
    expectClean(run);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileFaults, ::testing::ValuesIn(kFileFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the application would go cannot take a file: said at the start, in one line naming the
// folder, status 73, before anything reaches the terminal (no introduction played for nothing).
struct NoRoom {
    const char* name;
    bool spool;  // the spool is read-only (else the current folder)
};

const NoRoom kNoRooms[] = {{"read_only_current_folder", false}, {"read_only_spool", true}};

void PrintTo(const NoRoom& n, std::ostream* os) {
    *os << n.name;
}

class StartUpFolder : public ::testing::TestWithParam<NoRoom> {};

TEST_P(StartUpFolder, ThatTakesNoFileIsOneLineAndStatus73) {
    ULVO_RUN_UNPRIVILEGED();  // root writes into read-only folders
    const NoRoom& n = GetParam();
    const fs::path dir = folder(std::string("noroom-") + n.name);
    const fs::path spool = dir / "spool";
    fs::create_directory(spool);
    const fs::path readOnly = n.spool ? spool : dir;
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    RunOptions o = app(dir);
    if (n.spool) o.argv.insert(o.argv.end(), {"--spool", spool.string()});
    PtyRun run(o);
    auto e = run.wait(kStepMs);
    fs::permissions(readOnly, fs::perms::owner_all);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 73);
    const std::string want = n.spool ? "ulvo_app: --spool " + spool.string() +
                                           ": no file can be created in it: Permission denied\n"
                                     : "ulvo_app: no file can be created in the current folder " +
                                           dir.string() + ": Permission denied\n";
    EXPECT_EQ(run.errors, want);
    EXPECT_EQ(run.received, "") << "the terminal was touched";
    EXPECT_TRUE(fs::is_empty(spool));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUpFolder, ::testing::ValuesIn(kNoRooms),
                         [](const auto& info) { return std::string(info.param.name); });

// Screen files that are not what the program expects. Whatever they hold, the program replays
// what it can read and takes the whole application; it never crashes, never lets the file's
// bytes reach the terminal unchecked, and hands the terminal back. (A missing screen file:
// test_app_pty's start-up cases.)
struct BadScreen {
    const char* name;
    std::string (*content)();
};

std::string realScreenFile() {
    return apptest::slurp(apptest::sourceDir() / "screens" / "ulvo_app.ovr");
}

const BadScreen kBadScreens[] = {
    {"empty", [] { return std::string(); }},
    // Cut inside the introduction: its last line is replayed until its count is reached, and
    // every form's seek lands past the end.
    {"truncated", [] { return realScreenFile().substr(0, 20000); }},
    {"binary_garbage",
     [] {
         std::mt19937 rng(626);  // fixed: the same garbage on every run
         std::string s(65536, '\0');
         for (char& c : s)
             c = static_cast<char>(rng() & 0xFF);
         return s;
     }},
    {"one_line_of_a_megabyte",
     [] {
         std::string s;
         for (int i = 0; s.size() < (1u << 20); ++i)
             s += "\x1b[1;3" + std::to_string(i % 8) + "m\xdb\xb2\xb1\xb0 ulvo ";
         return s;
     }},
};

void PrintTo(const BadScreen& b, std::ostream* os) {
    *os << b.name;
}

class BadScreenFile : public ::testing::TestWithParam<BadScreen> {};

TEST_P(BadScreenFile, TheApplicationIsStillTaken) {
    const BadScreen& b = GetParam();
    const fs::path dir = folder(std::string("screen-") + b.name, false);
    std::ofstream(dir / "ulvo_app.ovr", std::ios::binary) << b.content();
    PtyRun run(app(dir));
    ASSERT_TRUE(waitBanner(run)) << run.errors;
    run.send("a" + kEnter + form('y', true) + "y");  // typed ahead: no picture to wait for
    auto e = run.wait(2 * kMenuMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited) << "killed by signal " << e->signal << "\n" << run.errors;
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(apptest::slurp(dir / "ulvo_app.asc"), fixture("artist"));
    EXPECT_TRUE(run.term.contains("upload the file"));
    expectHandedBack(run, b.name);
    expectClean(run);
}

INSTANTIATE_TEST_SUITE_P(Files, BadScreenFile, ::testing::ValuesIn(kBadScreens),
                         [](const auto& info) { return std::string(info.param.name); });

// A terminal nobody reads any more, resized again and again (each time a whole picture drawn
// again): the program's output waits, with a deadline. The line that took nothing for the stall
// bound (a minute, or --idle's or --time-limit's time where shorter; here 3 seconds by --idle,
// which cannot run out itself, for no key is awaited while the introduction is drawn) is a
// hang-up; --time-limit ends it when the time is up, as at a question. Logged, nothing stored, the
// modes put back. (The minute without limits: test_conio's ConioStall, on the virtual clock.)
struct Unread {
    const char* name;
    std::vector<std::string> limits;
    int boundS;          // the session ends this long after its output stopped / it started
    bool fromStart;      // the bound counts from the start (a time limit), not from the stall
    const char* logged;  // the log line's ending
    int status;          // exit status, or 0 for a death by SIGHUP
};
const Unread kUnreads[] = {
    {"stall", {"--idle", "3s"}, 3, false, " role - hang-up", 0},
    {"time_limit", {"--time-limit", "6s"}, 6, true, " role - time limit", 124},
};

void PrintTo(const Unread& u, std::ostream* os) {
    *os << u.name;
}

class UnreadTerminal : public ::testing::TestWithParam<Unread> {};

TEST_P(UnreadTerminal, EndsWithinTheBound) {
    using Clock = std::chrono::steady_clock;
    const Unread& u = GetParam();
    const fs::path dir = folder(std::string("unread-") + u.name);
    const fs::path spool = dir.parent_path() / (std::string("unread-spool-") + u.name);
    fs::remove_all(spool);
    fs::create_directories(spool);
    RunOptions o = app(dir);
    o.argv.insert(o.argv.end(), {"--spool", spool.string()});
    o.argv.insert(o.argv.end(), u.limits.begin(), u.limits.end());
    const auto started = Clock::now();
    PtyRun run(o);
    ASSERT_TRUE(waitBanner(run));
    LastOutput output(run.pid());
    // From here on nothing is read: only resizes, until the program is gone (a zombie).
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        run.resize(i % 2 ? 100 : 80, 50);
        for (int look = 0; look < 10 && !ended; ++look) {
            usleep(10 * 1000);
            output.look();
            ended = procState(run.pid()) == 'Z';
        }
    }
    const auto end = Clock::now();
    ASSERT_TRUE(ended) << "still running after 30 s";
    expectEndedWithinBound(end - (u.fromStart ? started : output.at()), u.boundS);
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e);
    if (u.status == 0)
        EXPECT_EQ(e->signal, SIGHUP) << "status " << e->status;
    else
        EXPECT_EQ(e->status, u.status) << "signal " << e->signal;
    EXPECT_TRUE(e2e::sameModes(run.modes(), run.modesBefore())) << "modes not put back";
    EXPECT_FALSE(has(dir, "ulvo_app.asc"));
    const std::string log = apptest::slurp(spool / "ulvo_app.log");
    EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
    EXPECT_NE(log.find(std::string(u.logged) + " via terminal"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Limits, UnreadTerminal, ::testing::ValuesIn(kUnreads),
                         [](const auto& info) { return std::string(info.param.name); });

// 64 KB pasted during the introduction by a writer that reads nothing until its keys are taken
// (a bridge that blocks writing the keys): the program, its output waiting, takes the keys in
// meanwhile (what it has no room for dropped with the bell), so neither side blocks the other
// for good, and the session goes on to a whole application.
TEST(Pasted, SixtyFourKilobytesDuringTheIntroduction) {
    const fs::path dir = folder("paste-64k");
    PtyRun run(app(dir));
    ASSERT_TRUE(reach(run, Stage::Intro));
    std::atomic<bool> sent{false};
    std::thread paste([&] {
        run.send(std::string(64 * 1024, 'x'));  // wrong keys at the menu: each rings the bell
        sent = true;
    });
    for (int i = 0; i < 200 && !sent; ++i)
        usleep(100 * 1000);  // nothing read meanwhile
    const bool took = sent;
    if (!took) {
        ADD_FAILURE() << "the paste was not taken in 20 s: both sides blocked";
        while (!sent)
            run.pump(100);  // unblocks the program, so that the paste can end
    }
    paste.join();
    if (!took) return;
    ASSERT_TRUE(waitMenu(run, kMenuMs));
    run.pump(500);  // the pasted keys the program kept, rung at the menu as wrong keys
    ASSERT_TRUE(atMenu(run));
    run.send("a" + kEnter);
    ASSERT_TRUE(waitForm(run, 'a', kStepMs));
    run.send(form('y', true) + "y");
    auto e = run.wait(kMenuMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(apptest::slurp(dir / "ulvo_app.asc"), fixture("artist"));
    EXPECT_GT(run.term.bells(), 0);
    expectHandedBack(run);
}

}  // namespace
