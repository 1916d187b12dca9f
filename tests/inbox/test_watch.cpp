// ulvo_inbox watch end to end: applications stored by the real program (the scripted console)
// while it runs give a run of a recording program each, in order, one at a time, without a shell;
// failing programs, SIGTERM, the spool going away; and the inbox guide's mail recipe delivering a
// mail per application through Debian's msmtp to an SMTP sink the test runs on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "inbox_test.h"

namespace {

using inboxtest::Clock;
using inboxtest::Form;
using inboxtest::linesOf;
using inboxtest::withHandle;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ulvo_inbox watch running in the background, its standard error read as it comes.
class Watching {
  public:
    // Returns once the watcher has said that it watches, so what a test stores after this counts
    // as new. Env is set in the child alone; the test's own environment stays as it was.
    Watching(const inboxtest::Spool& spool, const std::string& program,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
        // O_CLOEXEC closes both pipe ends in the child at exec; the copy dup2 makes on descriptor
        // 2 does not inherit the flag, so standard error is the one way the watcher keeps to the
        // pipe.
        int e[2];
        if (pipe2(e, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(e[1], 2);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            for (const auto& [k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            const std::string inbox = inboxtest::inboxProgram().string();
            const std::string dir = spool.dir().string();
            // The program's path is a single argument, so spaces or shell signs in it reach the
            // watcher unchanged.
            execl(inbox.c_str(), inbox.c_str(), "--spool", dir.c_str(), "watch", "--exec",
                  program.c_str(), static_cast<char*>(nullptr));
            // Reached when exec failed. _exit skips the exit handlers and buffered output the
            // child copied from the test process; 127 is the shell's usual status for a command
            // that could not be run.
            _exit(127);
        }
        // The parent's write end has to go: while it is open, read() in waitErr would not see the
        // end of the pipe after the watcher has ended.
        close(e[1]);
        err_ = e[0];
        EXPECT_TRUE(waitErr("for new applications")) << "it never said it was watching: " << said;
    }
    // A test that fails half way leaves the watcher running, so it is killed and reaped here.
    // After stop() has reaped it the pid may belong to another process, hence the check of ended_.
    ~Watching() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) close(err_);
    }

    // Reads standard error until it holds text, for at most ms.
    bool waitErr(const std::string& text, int ms = 10000) {
        const auto until = Clock::now() + milliseconds(ms);
        // The search covers all that was read since the start, so text that came during an earlier
        // wait, or was split between two reads, is found too.
        while (said.find(text) == std::string::npos && Clock::now() < until) {
            pollfd p{err_, POLLIN, 0};
            // Waits in slices of 50 ms so that the deadline is looked at again. A closed pipe also
            // makes poll return 1; read then gives 0 and the loop ends early instead of spinning.
            if (poll(&p, 1, 50) == 1) {
                char buf[4096];
                const ssize_t n = read(err_, buf, sizeof buf);
                if (n <= 0) break;
                said.append(buf, static_cast<size_t>(n));
            }
        }
        return said.find(text) != std::string::npos;
    }

    // Sends sig and waits (at most ms) for it to end: its status, -1 when it did not end.
    int stop(int sig = SIGTERM, int ms = 10000) {
        // With sig 0 nothing is sent and the call just waits, for a watcher that has to end by
        // itself.
        if (sig) kill(pid_, sig);
        const auto until = Clock::now() + milliseconds(ms);
        int ws = 0;
        while (Clock::now() < until) {
            // A text the watcher is not expected to print makes this a pause of up to 20 ms that
            // also empties the pipe; a watcher blocked on a full pipe could not end.
            waitErr("\x01", 20);  // keeps reading what it says meanwhile
            if (waitpid(pid_, &ws, WNOHANG) == pid_) {
                ended_ = true;
                // Its last words may still be in the pipe after it was reaped, and the tests look
                // at said next.
                waitErr("\x01", 50);
                // Death by a signal gives 128 plus its number, for example 137 for SIGKILL (9), so
                // it cannot pass for exit status 0.
                return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            }
        }
        // ended_ stays false here, so the destructor still kills the process.
        return -1;
    }

    // Grows only inside waitErr (and so stop), never by itself: a check that some text is absent
    // means most after stop() has read the rest.
    std::string said;

  private:
    pid_t pid_ = -1;
    int err_ = -1;
    bool ended_ = false;
};

// Writes an executable shell script (the PROGRAM the watcher runs).
fs::path script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement. Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
}

// Waits (at most ms) until the file has n lines.
std::vector<std::string> waitLines(const fs::path& file, size_t n, int ms = 20000) {
    const auto until = Clock::now() + milliseconds(ms);
    std::vector<std::string> lines;
    // Past the deadline the lines found so far are returned, fewer than n, and the caller's
    // comparison fails with them in view.
    while ((lines = linesOf(apptest::slurp(file))).size() < n && Clock::now() < until)
        usleep(20000);
    return lines;
}

// The watcher hands out resolved paths, so expected ones are resolved as well, in case the test
// folder lies behind a symbolic link. The path must exist: canonical throws otherwise.
std::string real(const fs::path& p) {
    return fs::canonical(p).string();
}

TEST(Watch, OneRunPerArrivalInOrderWithoutAShell) {
    inboxtest::Spool spool("watch-order");
    // Stored before the watcher starts and left out of want: a run for it would put unexpected
    // lines in the record.
    spool.store(withHandle('a', "there before"));
    // A PROGRAM in a folder whose name a shell would act on: it must be run as it is.
    const fs::path folder = spool.root() / "the $(touch owned) `touch owned`; folder";
    const fs::path record = spool.root() / "record";
    // $# shows that exactly one argument came. The sleep between the start and end lines makes
    // overlapping runs visible, as two starts in a row.
    const fs::path program = script(folder / "record it",
                                    "echo \"start $# $1 $ULVO_SPOOL\" >> \"$RECORD\"\n"
                                    "sleep 0.2\n"
                                    "echo \"end $1\" >> \"$RECORD\"\n");
    Watching w(spool, program.string(), {{"RECORD", record.string()}});
    // Three stored while it runs (faster than it runs the program), and what is no arrival:
    // a writer's temporary, the log, a file of another name, one put back from read/.
    std::vector<std::string> stored;
    for (char role : {'d', 'b', 'c'})
        stored.push_back(spool.store(withHandle(role, "zed")));
    std::ofstream(spool.dir() / ".ulvo_app.asc.Ab12Cd") << "half";
    std::ofstream(spool.dir() / "notes.txt") << "x";
    std::ofstream(spool.dir() / "not-its-name.asc") << "x";
    // Three runs of two lines each. A wrong run for one of the other files could still come later;
    // the count after the pause below covers that.
    const std::vector<std::string> lines = waitLines(record, 6);
    std::vector<std::string> want;
    const std::string dir = real(spool.dir());
    for (const std::string& name : stored) {
        want.push_back("start 1 " + dir + "/" + name + " " + dir);
        want.push_back("end " + dir + "/" + name);
    }
    EXPECT_EQ(lines, want);
    ASSERT_EQ(spool.inbox({"done", inboxtest::idOf(stored[0])}).status, 0);
    ASSERT_EQ(spool.inbox({"undone", inboxtest::idOf(stored[0])}).status, 0);
    // The script writes its start line before it sleeps, so half a second is enough for an
    // unwanted run to show as a seventh line.
    usleep(500 * 1000);
    EXPECT_EQ(linesOf(apptest::slurp(record)).size(), 6u) << "an application put back is not new";
    EXPECT_EQ(w.stop(), 0) << w.said;
    EXPECT_FALSE(fs::exists(folder / "owned"));
    EXPECT_FALSE(fs::exists(spool.root() / "owned"));
    EXPECT_EQ(w.said.find("failed"), std::string::npos) << w.said;
}

TEST(Watch, AProgramThatFailsIsSaidAndTheNextGoesOn) {
    inboxtest::Spool spool("watch-fails");
    const fs::path record = spool.root() / "record";
    // Each run records its argument before it fails. $$ is the script's own pid, so the second
    // dies by a signal; a name that matches no pattern leaves the case with status 0.
    const fs::path program = script(spool.root() / "fails.sh",
                                    "echo \"$1\" >> \"$RECORD\"\n"
                                    "case $1 in\n"
                                    "*-artist-*) exit 3 ;;\n"
                                    "*-coder-*) kill -KILL $$ ;;\n"
                                    "esac\n");
    Watching w(spool, program.string(), {{"RECORD", record.string()}});
    std::vector<std::string> stored;
    for (char role : {'a', 'b', 'd'})
        stored.push_back(spool.store(withHandle(role, "zed")));
    EXPECT_EQ(waitLines(record, 3).size(), 3u);
    // This message is the one to wait for: the runs go in order, so the first failure has been
    // reported by then and a plain search finds it.
    EXPECT_TRUE(w.waitErr("failed for " + stored[1] + ": killed by SIGKILL")) << w.said;
    EXPECT_NE(w.said.find("failed for " + stored[0] + ": exit status 3"), std::string::npos)
        << w.said;
    // A run that succeeds is not mentioned at all.
    EXPECT_EQ(w.said.find(stored[2]), std::string::npos) << w.said;
    EXPECT_EQ(w.stop(), 0);
}

TEST(Watch, SigtermLetsTheRunningProgramFinish) {
    inboxtest::Spool spool("watch-sigterm");
    const fs::path record = spool.root() / "record";
    const fs::path program = script(spool.root() / "slow.sh",
                                    "echo \"start $1\" >> \"$RECORD\"\n"
                                    "sleep 1\n"
                                    "echo \"done $1\" >> \"$RECORD\"\n");
    Watching w(spool, program.string(), {{"RECORD", record.string()}});
    const std::string first = spool.store(withHandle('a', "first"));
    const std::string second = spool.store(withHandle('b', "second"));
    // The start line shows that the first run is in its one-second sleep. A signal sent sooner
    // could arrive before any run had begun.
    ASSERT_EQ(waitLines(record, 1).size(), 1u);
    EXPECT_EQ(w.stop(SIGTERM), 0) << w.said;
    const std::vector<std::string> lines = linesOf(apptest::slurp(record));
    // Start and done of the first run and nothing else: the watcher waited for it, and the second
    // was not begun.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("done "), std::string::npos);
    EXPECT_NE(lines[1].find(first), std::string::npos);
    EXPECT_NE(w.said.find("stopped before running " + program.string() + " for " + second),
              std::string::npos)
        << w.said;
}

TEST(Watch, TheSpoolGoingAway) {
    inboxtest::Spool spool("watch-gone");
    const fs::path program = script(spool.root() / "nothing.sh", "exit 0\n");
    Watching w(spool, program.string());
    fs::remove_all(spool.dir());
    // No signal is sent: the watcher has to notice the loss and end with 66, the same status it
    // gives below when the folder is missing from the start.
    EXPECT_EQ(w.stop(0), 66);
    EXPECT_NE(w.said.find(" is gone"), std::string::npos) << w.said;
    const inboxtest::Ran missing =
        spool.inbox({"watch", "--exec", program.string()});  // the folder is missing now
    EXPECT_EQ(missing.status, 66);
}

// A new application put into the spool as the program puts it (written under a hidden name, then
// linked to its own): the bytes of one stored before, under a fresh name of the program's.
std::string plant(const inboxtest::Spool& spool, const std::string& from, const std::string& id) {
    const std::string name = from.substr(0, from.size() - 12) + id + ".asc";
    const fs::path temp = spool.dir() / ".ulvo_app.XXtest";
    std::ofstream(temp, std::ios::binary) << apptest::slurp(spool.dir() / "read" / from);
    chmod(temp.c_str(), 0640);
    if (link(temp.c_str(), (spool.dir() / name).c_str()) != 0) ADD_FAILURE() << strerror(errno);
    unlink(temp.c_str());
    return name;
}

// The program writes an application's log line just after the file: PROGRAM is run once the
// line is there (so that the mail says how it came), and for a file whose line never comes, a
// few seconds later all the same.
TEST(Watch, TheProgramFindsHowTheApplicationCame) {
    inboxtest::Spool spool("watch-via");
    const std::string stored = spool.store(withHandle('a', "zed"));
    ASSERT_EQ(spool.inbox({"done", stored}).status, 0);
    const fs::path record = spool.root() / "record";
    const fs::path program = script(spool.root() / "came-by.sh",
                                    "\"$INBOX\" show \"$1\" | grep '^came by:' >> \"$RECORD\"\n");
    Watching w(spool, program.string(),
               {{"RECORD", record.string()}, {"INBOX", inboxtest::inboxProgram().string()}});
    const std::string late = plant(spool, stored, "1a7e1a7e");
    usleep(1000 * 1000);  // the line comes a second after the file
    std::ofstream(spool.log(), std::ios::app)
        << "2026-12-24T13:40:02Z pid 7 node 1 role artist stored as " << late
        << " via door 192.0.2.1\n";
    EXPECT_EQ(waitLines(record, 1), std::vector<std::string>{"came by: door 192.0.2.1"});
    plant(spool, stored, "00000000");  // no line ever
    const auto t0 = Clock::now();
    EXPECT_EQ(waitLines(record, 2).size(), 2u) << w.said;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15)) << "the wait is bounded";
    EXPECT_EQ(linesOf(apptest::slurp(record)).back(), "came by: -");
    EXPECT_EQ(w.stop(), 0) << w.said;
}

// Started again, the watcher runs PROGRAM for what arrived while it was down: a mark of the last
// one it ran for, kept in the spool in the spool's group and mode.
TEST(Watch, CatchesUpWithItsMark) {
    inboxtest::Spool spool("watch-mark");
    const std::string before = spool.store(withHandle('a', "before any watcher"));
    const fs::path record = spool.root() / "record";
    const fs::path program = script(spool.root() / "record.sh", "echo \"$1\" >> \"$RECORD\"\n");
    const fs::path mark = spool.dir() / ".ulvo_inbox.watch";
    {
        Watching first(spool, program.string(), {{"RECORD", record.string()}});
        EXPECT_EQ(first.stop(), 0) << first.said;
    }
    EXPECT_FALSE(fs::exists(record)) << "a first start runs nothing for what was there";
    EXPECT_EQ(apptest::slurp(mark), before + "\n");
    struct stat st {};
    ASSERT_EQ(stat(mark.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, spool.group());
    // Two stored while no watcher runs, one of them marked read meanwhile.
    std::vector<std::string> meanwhile;
    for (char role : {'b', 'c', 'd'})
        meanwhile.push_back(spool.store(withHandle(role, "meanwhile")));
    ASSERT_EQ(spool.inbox({"done", meanwhile[1]}).status, 0);
    std::sort(meanwhile.begin(), meanwhile.end());
    const std::string dir = real(spool.dir());
    std::vector<std::string> want, names;
    for (const std::string& n : meanwhile) {
        if (!fs::exists(spool.dir() / n)) continue;
        want.push_back(dir + "/" + n);
        names.push_back(n);
    }
    {
        Watching again(spool, program.string(), {{"RECORD", record.string()}});
        EXPECT_EQ(waitLines(record, 2), want);
        EXPECT_NE(again.said.find("catching up: 2 new applications named after its mark"),
                  std::string::npos)
            << again.said;
        EXPECT_EQ(again.stop(), 0) << again.said;
    }
    EXPECT_EQ(apptest::slurp(mark), names.back() + "\n") << "the last it ran for";
    {
        Watching third(spool, program.string(), {{"RECORD", record.string()}});
        usleep(300 * 1000);
        EXPECT_EQ(third.stop(), 0);
        EXPECT_EQ(third.said.find("catching up"), std::string::npos) << third.said;
    }
    EXPECT_EQ(linesOf(apptest::slurp(record)).size(), 2u) << "nothing run twice";
}

// A PROGRAM that fails for now (75, as sendmail's interface says) is run again after a pause
// that grows, the others waiting their turn; it runs with no signal blocked. SIGTERM in a pause
// stops the watcher at once, status 0, and names what it did not run.
TEST(Watch, ATemporaryFailureIsTriedAgainLater) {
    inboxtest::Spool spool("watch-retry");
    const fs::path record = spool.root() / "record";
    const fs::path program =
        script(spool.root() / "flaky.sh",
               "n=$(grep -c \"$1\" \"$RECORD\" 2>/dev/null || true)\n"
               "echo \"$1 $(grep '^SigBlk' /proc/self/status)\" >> \"$RECORD\"\n"
               "case $1 in *-artist-*) [ \"$n\" -ge 2 ] || exit 75 ;; esac\n"
               "case $1 in *-courier-*) exit 75 ;; esac\n");
    Watching w(spool, program.string(), {{"RECORD", record.string()}});
    const std::string first = spool.store(withHandle('a', "flaky"));
    const std::string second = spool.store(withHandle('b', "steady"));
    const std::vector<std::string> lines = waitLines(record, 4);
    ASSERT_EQ(lines.size(), 4u) << w.said;
    const std::string dir = real(spool.dir()) + "/";
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].rfind(dir + (i < 3 ? first : second), 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find("SigBlk:\t0000000000000000"), std::string::npos) << lines[i];
    }
    EXPECT_TRUE(w.waitErr("failed for " + first +
                          ": exit status 75 (a temporary failure): run again in 1 s"))
        << w.said;
    EXPECT_TRUE(w.waitErr("run again in 2 s")) << w.said;
    EXPECT_EQ(w.said.find("failed for " + second), std::string::npos) << w.said;
    // One that always fails so: stopped in its pause.
    const std::string always = spool.store(withHandle('d', "always"));
    ASSERT_TRUE(w.waitErr(always + ": exit status 75 (a temporary failure): run again in 1 s"))
        << w.said;
    const auto t0 = Clock::now();
    EXPECT_EQ(w.stop(SIGTERM), 0) << w.said;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_NE(w.said.find("stopped before running " + program.string() + " for " + always),
              std::string::npos)
        << w.said;
}

// A FIFO or a symbolic link with an application's name is no application: skipped, and said so.
TEST(Watch, AFifoOrALinkIsSkippedAndSaidSo) {
    inboxtest::Spool spool("watch-kinds");
    const fs::path record = spool.root() / "record";
    const fs::path program = script(spool.root() / "record.sh", "echo \"$1\" >> \"$RECORD\"\n");
    Watching w(spool, program.string(), {{"RECORD", record.string()}});
    const std::string fifo = "20261224T134002Z-artist-0000f1f0.asc";
    const std::string link = "20261224T134002Z-coder-00001111.asc";
    ASSERT_EQ(mkfifo((spool.dir() / fifo).c_str(), 0640), 0);
    fs::create_symlink("/etc/passwd", spool.dir() / link);
    EXPECT_TRUE(w.waitErr(fifo + " is a FIFO, not an application: skipped")) << w.said;
    EXPECT_TRUE(w.waitErr(link + " is a symbolic link, not an application: skipped")) << w.said;
    const std::string real = spool.store(withHandle('c', "zed"));
    EXPECT_EQ(waitLines(record, 1).size(), 1u) << w.said;
    EXPECT_EQ(linesOf(apptest::slurp(record))[0].find(real) != std::string::npos, true);
    EXPECT_EQ(w.stop(), 0) << w.said;
}

// ---- the mail recipe

// An SMTP sink on 127.0.0.1 (a free port): takes every message whole, answers 250 to all, and
// keeps what it was told. Stopped by its destructor; every wait in it is bounded.
class SmtpSink {
  public:
    struct Message {
        std::string from;
        std::vector<std::string> to;
        std::string data;  // dot-unstuffed, CR LF as it came
    };

    // The port is left at 0 so the kernel picks a free one, which getsockname then writes into a.
    // Listening starts before the thread does, so an early client waits in the queue instead of
    // being refused. On failure port_ stays 0 and no thread runs.
    SmtpSink() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "no loopback port: " << strerror(errno);
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: serve() polls listener_ until it sees stop_, at most about 50 ms later
    // when idle, so the descriptor is closed after the join. The thread is not joinable if the
    // constructor failed.
    ~SmtpSink() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    int port() const { return port_; }

    // Gives a copy taken under the lock, with fewer than n messages once the time is up. The lock
    // is released before the sleep so that the serving thread can add to the list.
    std::vector<Message> waitMessages(size_t n, int ms) {
        const auto until = Clock::now() + milliseconds(ms);
        for (;;) {
            {
                std::lock_guard<std::mutex> l(mutex_);
                if (messages_.size() >= n || Clock::now() >= until) return messages_;
            }
            usleep(20000);
        }
    }

  private:
    static constexpr int kLifetimeMs = 60000;  // it serves no longer than this, whatever comes

    // One client at a time; others wait in the listen queue. The same deadline is handed to
    // talk(), so a silent client cannot hold the thread, and with it the destructor, beyond it.
    void serve() {
        const auto until = Clock::now() + milliseconds(kLifetimeMs);
        while (!stop_ && Clock::now() < until) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            talk(c, until);
            close(c);
        }
    }

    // One line from the client (without CR LF), or nothing at the end or past the time.
    std::optional<std::string> line(int c, std::string& buf, Clock::time_point until) {
        for (;;) {
            // One read may bring several lines or part of one. With "QUIT\r\nX" in buf, at is 4,
            // "QUIT" is returned and "X" stays for the next call, so one conversation must use the
            // same buf throughout.
            const size_t at = buf.find("\r\n");
            if (at != std::string::npos) {
                std::string l = buf.substr(0, at);
                buf.erase(0, at + 2);
                return l;
            }
            if (stop_ || Clock::now() >= until) return std::nullopt;
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            char b[4096];
            const ssize_t n = read(c, b, sizeof b);
            if (n <= 0) return std::nullopt;
            buf.append(b, static_cast<size_t>(n));
        }
    }

    static void say(int c, const std::string& s) {
        if (write(c, s.data(), s.size()) < 0) {
            // the client went away: its lines end too
        }
    }

    void talk(int c, Clock::time_point until) {
        std::string buf;
        Message m;
        say(c, "220 sink.test ESMTP\r\n");
        while (std::optional<std::string> l = line(c, buf, until)) {
            // substr takes a line shorter than four characters as it is. SMTP commands may come in
            // either case, hence the upper-casing.
            std::string verb = l->substr(0, 4);
            for (char& ch : verb)
                ch = static_cast<char>(toupper(ch));
            if (verb == "EHLO" || verb == "HELO") {
                // A reply of one line offers no extensions, so the client is given neither
                // STARTTLS nor AUTH to use.
                say(c, "250 sink.test\r\n");
            } else if (verb == "MAIL") {
                // A client may send several mails over one connection; a fresh Message keeps the
                // recipients and text of the previous one out.
                m = Message{};
                m.from = *l;
                say(c, "250 ok\r\n");
            } else if (verb == "RCPT") {
                m.to.push_back(*l);
                say(c, "250 ok\r\n");
            } else if (verb == "DATA") {
                say(c, "354 end with a dot\r\n");
                while (std::optional<std::string> d = line(c, buf, until)) {
                    if (*d == ".") break;
                    // SMTP senders double a dot that begins a line: "..x" is stored as ".x". The
                    // lone dot that ends the mail was handled just above. CR LF is put back
                    // because line() removed it.
                    m.data += (d->rfind(".", 0) == 0 ? d->substr(1) : *d) + "\r\n";
                }
                {
                    // Stored before the 250 goes out, so a client that has been told its mail is
                    // queued can count on waitMessages finding it.
                    std::lock_guard<std::mutex> g(mutex_);
                    messages_.push_back(m);
                }
                say(c, "250 queued\r\n");
            } else if (verb == "QUIT") {
                say(c, "221 bye\r\n");
                return;
            } else {
                say(c, "250 ok\r\n");  // RSET, NOOP
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Atomic because the destructor sets it while the serving thread reads it. messages_ is shared
    // between the threads too and is touched only under mutex_.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Message> messages_;
};

TEST(Watch, TheMailRecipeMailsEachApplication) {
    const char* const kMsmtp = "/usr/bin/msmtp";
    if (access(kMsmtp, X_OK) != 0) GTEST_SKIP() << "needs Debian's msmtp (.ci/run installs it)";
    inboxtest::Spool spool("watch-mail");
    // Declared before the watcher and so destroyed after it: the sink outlives the process that
    // has mails sent to it.
    SmtpSink sink;
    // msmtp as the system's sendmail, told to hand mails to the sink.
    const fs::path home = spool.root() / "home";
    fs::create_directories(home);
    const fs::path rc = home / ".msmtprc";
    std::ofstream(rc) << "defaults\nauth off\ntls off\naccount default\nhost 127.0.0.1\nport "
                      << sink.port() << "\nfrom inbox@example.org\n";
    // msmtp can reject a configuration file of the user's that others may read.
    chmod(rc.c_str(), 0600);
    const fs::path recipe = apptest::binaryDir() / "app" / "ulvo_inbox_mail";
    Watching w(spool, recipe.string(),
               {{"HOME", home.string()},
                {"SENDMAIL", kMsmtp},
                {"ULVO_MAIL_TO", "staff@example.org"},
                {"ULVO_MAIL_FROM", "inbox@example.org"}});
    Form typed = withHandle('b',
                            "\x01z\xc3\xa9"
                            "d\x0e");
    std::vector<std::string> stored;
    for (const Form& f : {typed, withHandle('c', "second")})
        stored.push_back(spool.store(f));
    // Thirty seconds stay well within the minute the sink serves.
    const std::vector<SmtpSink::Message> got = sink.waitMessages(2, 30000);
    ASSERT_EQ(got.size(), 2u) << w.said;
    // The watcher runs one program at a time in order of arrival, so mail i belongs to stored[i].
    for (size_t i = 0; i < got.size(); ++i) {
        const SmtpSink::Message& m = got[i];
        const std::string name = stored[i];
        EXPECT_NE(m.from.find("<inbox@example.org>"), std::string::npos) << m.from;
        ASSERT_EQ(m.to.size(), 1u);
        EXPECT_NE(m.to[0].find("<staff@example.org>"), std::string::npos) << m.to[0];
        const size_t end = m.data.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << m.data;
        // The first empty line ends the header. end + 2 keeps the CR LF of the last header line,
        // so searches that end in CR LF match there too; the body begins at end + 4.
        const std::string head = m.data.substr(0, end + 2);
        // The subject carries the name without its last four characters, the length of ".asc". The
        // CR LF in front ties the match to the start of a line.
        EXPECT_NE(
            head.find("\r\nSubject: new application " + name.substr(0, name.size() - 4) + "\r\n"),
            std::string::npos)
            << head;
        EXPECT_NE(head.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
        std::string body;
        // Mail lines end in CR LF and show's output in LF, so one CR is taken off each line before
        // comparing. The test for empty comes first because back() needs a character.
        for (const std::string& l : linesOf(m.data.substr(end + 4)))
            body += (l.empty() || l.back() != '\r' ? l : l.substr(0, l.size() - 1)) + "\n";
        const inboxtest::Ran show = spool.inbox({"show", (spool.dir() / name).string()});
        EXPECT_EQ(body, show.out) << "the mail is what show prints";
        EXPECT_EQ(inboxtest::controlBytes(body), "");
    }
    // Byte 0x01 arrives as a smiling face and 0x0E as a pair of notes, their code page 437 glyphs
    // in UTF-8, while the two bytes of the accented letter pass unchanged.
    EXPECT_NE(got[0].data.find("handle: \xe2\x98\xba"
                               "z\xc3\xa9"
                               "d\xe2\x99\xab\r\n"),
              std::string::npos);
    EXPECT_EQ(w.stop(), 0) << w.said;
    EXPECT_EQ(w.said.find("failed"), std::string::npos) << w.said;
}

// The recipe as installed: cmake --install puts it beside ulvo_inbox, where it finds it; a mail
// it could not address is refused before sendmail is run.
TEST(Watch, TheMailRecipeInstalledBesideTheCommand) {
    inboxtest::Spool spool("mail-installed");
    const std::string name = spool.store(withHandle('a', "zed"));
    const fs::path prefix = spool.root() / "prefix";
    const inboxtest::Ran installed =
        inboxtest::run({ULVO_CMAKE_COMMAND, "--install", apptest::binaryDir().string(), "--prefix",
                        prefix.string()});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const fs::path bin = prefix / ULVO_INSTALL_BINDIR;
    // Both have to be there: the recipe calls the command to get the text it mails.
    for (const char* program : {"ulvo_inbox", "ulvo_inbox_mail"})
        EXPECT_EQ(access((bin / program).c_str(), X_OK), 0) << program;
    // A sendmail that keeps its arguments and the mail.
    const fs::path kept = spool.root() / "sent";
    // The file it writes doubles as the sign that sendmail was run at all, which the cases below
    // rely on.
    const fs::path sendmail =
        script(spool.root() / "sendmail", "echo \"$*\" > \"$KEPT.args\"\ncat > \"$KEPT\"\n");
    const std::string file = (spool.dir() / name).string();
    // An address with a line break would turn its second line into a header of the mail, so it has
    // to be refused with 64, like no address.
    const struct {
        const char* name;
        std::string to;
        int status;
    } cases[] = {
        {"addressed", "staff@example.org", 0},
        {"no address", "\x01", 64},
        {"not a plain address", "staff@example.org\nBcc: all@example.org", 64},
    };
    std::string mail, args;
    for (const auto& c : cases) {
        // A mail left from the case before would look as if sendmail had been run again.
        fs::remove(kept);
        const inboxtest::Ran r = inboxtest::run({(bin / "ulvo_inbox_mail").string(), file}, {},
                                                {{"PATH", "/usr/bin:/bin"},
                                                 {"ULVO_SPOOL", spool.dir().string()},
                                                 {"ULVO_MAIL_TO", c.to},
                                                 {"ULVO_INBOX", "\x01"},
                                                 {"SENDMAIL", sendmail.string()},
                                                 {"KEPT", kept.string()}});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(fs::exists(kept), c.status == 0) << c.name;
        // Read at once, because the next pass removes the file.
        if (c.status == 0) {
            mail = apptest::slurp(kept);
            args = apptest::slurp(kept.string() + ".args");
        }
    }
    // -oi keeps a line with a single dot from ending the mail, and -- keeps an address from being
    // taken for an option.
    EXPECT_EQ(args, "-oi -- staff@example.org\n");
    const inboxtest::Ran show = spool.inbox({"show", file});
    // The recipe pipes its mail to sendmail with plain LF line ends, so the header ends at two LFs
    // here, not at the CR LF pairs seen by the sink.
    EXPECT_EQ(mail.substr(mail.find("\n\n") + 2), show.out);
}

}  // namespace
