// The real program on a pseudo-terminal that reports no size (0x0), as a new pty is until someone
// sizes it (util-linux's script leaves it so): it must draw the whole 80x50 screen, not a viewport
// of nothing. Read back through libvterm at 80x50 (the browser terminal's size). Does not go
// through a browser.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "pty_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMenuMs = 60000;  // the start-up banner and the introduction at their pace
constexpr int kExitMs = 10000;
constexpr int kSliceMs = 20;
constexpr int kHintRow = 44;     // row 45: the menu's hint, written from column 12 ...
constexpr int kHintColumn = 21;  // ... after ten blanks
constexpr char kHint[] = "if you make a wrong choice. hit 'q'";

// The program on a new pty: a session of its own with the pty as its controlling terminal, the pty
// left at the size a new one has, which the test checks is 0x0.
class UnsizedRun {
  public:
    explicit UnsizedRun(const fs::path& spool) : term(80, 50) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        const std::string slave = ptsname(master_);
        winsize ws{};
        EXPECT_EQ(ioctl(master_, TIOCGWINSZ, &ws), 0);
        unsizedAtStart = ws.ws_col == 0 && ws.ws_row == 0;
        const std::string ovr = fs::path(ULVO_APP_PATH).parent_path() / "ulvo_app.ovr";
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int s = open(slave.c_str(), O_RDWR);  // the session's controlling terminal
            if (s < 0) _exit(127);
            dup2(s, 0);
            dup2(s, 1);
            dup2(s, 2);
            execl(ULVO_APP_PATH, "ulvo_app", "--spool", spool.c_str(), "--screen-file", ovr.c_str(),
                  "--output", "truecolor", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~UnsizedRun() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    void send(const std::string& keys) {
        EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Reads what the program sends until pred() holds or ms pass.
    template <class Pred>
    bool waitFor(Pred pred, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, kSliceMs) == 1) {
                char buf[4096];
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) {
                    received.append(buf, static_cast<size_t>(n));
                    term.feed(std::string_view(buf, static_cast<size_t>(n)));
                }
            }
            int ws = 0;
            if (!status_ && waitpid(pid_, &ws, WNOHANG) == pid_) status_ = ws;
        }
        return true;
    }
    std::optional<int> exitStatus() {
        waitFor([&] { return status_.has_value(); }, kExitMs);
        if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }
    bool stillUnsized() const {
        winsize ws{};
        return ioctl(master_, TIOCGWINSZ, &ws) == 0 && ws.ws_col == 0 && ws.ws_row == 0;
    }

    e2e::Terminal term;
    std::string received;
    bool unsizedAtStart = false;

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST(UnsizedPty, IsDrawnAsTheWhole80x50Screen) {
    const fs::path spool = fs::path(ULVO_BINARY_DIR_DEFAULT) / "tests" / "web" / "unsized-spool";
    fs::remove_all(spool);
    fs::create_directories(spool);
    UnsizedRun run(spool);
    ASSERT_TRUE(run.unsizedAtStart) << "a new pty reports 0x0";
    ASSERT_TRUE(run.waitFor(
        [&] { return run.term.rowText(kHintRow).find(kHint) != std::string::npos; }, kMenuMs))
        << "no menu; the screen's last rows:\n"
        << run.term.rowText(kHintRow) << "\n"
        << run.term.rowText(49);
    EXPECT_EQ(run.term.rowText(kHintRow).find(kHint), static_cast<size_t>(kHintColumn));
    EXPECT_EQ(run.term.rowText(49).find("Please make this window"), std::string::npos)
        << "no small-window notice on the last row";
    EXPECT_EQ(run.term.cursorRow(), 38) << "at the menu's key, row 39";
    EXPECT_EQ(run.term.cursorCol(), 39) << "column 40";
    EXPECT_EQ(run.received.find("\x1b[8;50;80t"), std::string::npos)
        << "a 0x0 window is not asked to grow";
    for (const std::string& p : e2e::hostStreamProblems(run.received))
        ADD_FAILURE() << p;
    EXPECT_TRUE(run.stillUnsized());
    run.send("qy");  // quit, and yes
    EXPECT_EQ(run.exitStatus(), 1);
    fs::remove_all(spool);
}

}  // namespace
