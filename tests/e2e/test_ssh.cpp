// The program served over ssh by the ssh guide's recipe: Debian's sshd on a free loopback port,
// keys made for the run, the example's Match block for the test's own user; the real ssh client on
// a pty of the harness. It stops all it starts and writes only in its temporary folder (and
// /run/sshd).
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "ssh_harness.h"

namespace {

using namespace sshharness;

// A whole application through ssh, as a caller makes it with `ssh -t`: the screen read back
// through libvterm, the spool's file byte for byte, the log's line, the caller's terminal.
TEST(Ssh, AWholeApplicationLandsInTheSpool) {
    SKIP_WITHOUT_PTY_SESSIONS();
    Sshd sshd;
    ASSERT_SERVING(sshd);
    // The caller's terminal says it draws 24-bit colour; the example's AcceptEnv lets that in.
    PtyRun run(sshd.client({"-tt", "-o", "SendEnv=COLORTERM", kHost}));
    ASSERT_TRUE(waitBanner(run)) << run.errors << sshd.log();
    const std::string keys = "a" + kEnter + form('y', true) + "y";
    run.send(keys);
    ASSERT_TRUE(run.waitForText("no need to upload it.", kMenuMs + kStepMs)) << sshd.log();
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "ssh still runs";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");

    const std::vector<std::string> files = sshd.stored();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(spoolName(files[0], "artist")) << files[0];
    EXPECT_EQ(apptest::slurp(sshd.spool() / files[0]), fixture("artist"));
    EXPECT_EQ(modeOf(sshd.spool() / files[0]), 0640u);
    ASSERT_EQ(sshd.logLines().size(), 1u);
    EXPECT_TRUE(endsWith(sshd.logLines()[0], " role artist stored as " + files[0] + kViaSsh))
        << sshd.logLines()[0];

    // The closing screen, cell for cell as the scripted console leaves it with a spool.
    const fs::path oracle = apptest::freshDir("ssh-oracle");
    apptest::Limits l;
    l.args = {"--spool", oracle.string()};
    EXPECT_EQ(differentCells(run.term, apptest::runIn(oracle, keys, l)), 0);
    EXPECT_NE(run.received.find("\x1b[38;2;"), std::string::npos) << "not drawn in 24-bit colour";
    for (const std::string& p : e2e::hostStreamProblems(run.received, terminal::Profile::Truecolor))
        ADD_FAILURE() << p;
    expectHandedBack(run, "after ssh");
}

// Eight callers at once, each with answers of their own: eight complete files under eight names,
// each byte for byte the applicant's, and eight lines in the log.
TEST(Ssh, EightApplicantsAtOnce) {
    SKIP_WITHOUT_PTY_SESSIONS();
    const Applicant applicants[] = {
        {'a', "artist", 'y', "ace", "boston", "reason one"},
        {'b', "coder", 'y', "bix", "chicago", "reason two"},
        {'c', "distro", 'y', "cyd", "denver", "reason three"},
        {'d', "courier", 'y', "dax", "el paso", "reason four"},
        {'a', "artist", 'n', "eno", "fresno", "reason five"},
        {'b', "coder", 'n', "fox", "gary", "reason six"},
        {'c', "distro", 'n', "gus", "houston", "reason seven"},
        {'d', "courier", 'n', "hal", "irvine", "reason eight"},
    };
    constexpr size_t kCount = std::size(applicants);
    Sshd sshd;
    ASSERT_SERVING(sshd);
    std::vector<std::unique_ptr<PtyRun>> runs;
    for (size_t i = 0; i < kCount; ++i)
        runs.push_back(std::make_unique<PtyRun>(sshd.client({"-tt", kHost})));
    // Every one is read from in turn, so that none waits on a full terminal.
    auto pumpAll = [&](auto done, int timeoutMs) {
        for (auto until = Clock::now() + std::chrono::milliseconds(timeoutMs); !done();) {
            if (Clock::now() >= until) return false;
            for (auto& r : runs)
                r->pump(1);
        }
        return true;
    };
    // All eight sessions are up at once before anyone types.
    std::vector<bool> banner(kCount);
    ASSERT_TRUE(pumpAll(
        [&] {
            bool all = true;
            for (size_t i = 0; i < kCount; ++i) {
                banner[i] = banner[i] || at(runs[i]->term, 0, 0, 21) == kBanner;
                all = all && banner[i];
            }
            return all;
        },
        kBannerMs * 2))
        << sshd.log();
    for (size_t i = 0; i < kCount; ++i)
        runs[i]->send(applicants[i].keys());
    std::vector<std::optional<e2e::Exit>> exits(kCount);
    ASSERT_TRUE(pumpAll(
        [&] {
            bool all = true;
            for (size_t i = 0; i < kCount; ++i) {
                if (!exits[i]) exits[i] = runs[i]->wait(0);
                all = all && exits[i];
            }
            return all;
        },
        2 * (kMenuMs + kStepMs)))
        << [&] {
               std::string still;
               for (size_t i = 0; i < kCount; ++i)
                   if (!exits[i])
                       still += applicants[i].handle + " still runs, showing:\n" +
                                screenText(runs[i]->term);
               return still;
           }();

    for (size_t i = 0; i < kCount; ++i) {
        EXPECT_TRUE(exits[i]->exited && exits[i]->status == 0) << applicants[i].handle;
        EXPECT_TRUE(runs[i]->term.contains("no need to upload it.")) << applicants[i].handle;
    }
    const std::vector<std::string> files = sshd.stored();
    ASSERT_EQ(files.size(), kCount) << "names shared, or files left over";
    std::set<std::string> found;
    for (const Applicant& a : applicants) {
        const std::string want = a.expected();
        std::string name;
        for (const std::string& f : files)
            if (apptest::slurp(sshd.spool() / f) == want) name = f;
        EXPECT_NE(name, "") << a.handle << "'s application is not in the spool, whole";
        if (name.empty()) continue;
        EXPECT_TRUE(spoolName(name, a.role)) << name;
        EXPECT_EQ(modeOf(sshd.spool() / name), 0640u) << name;
        found.insert(name);
    }
    EXPECT_EQ(found.size(), kCount);
    // One line a session, each naming a file of its own, from eight processes.
    std::set<std::string> named, pids;
    for (const std::string& line : sshd.logLines()) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m,
                                     std::regex("[0-9TZ:-]+ pid ([0-9]+) node - role [a-z]+ "
                                                "stored as (.+) via ssh 127\\.0\\.0\\.1")))
            << line;
        if (m.size() < 3) continue;
        pids.insert(m[1]);
        named.insert(m[2]);
    }
    EXPECT_EQ(named, found);
    EXPECT_EQ(pids.size(), kCount);
}

// A caller who goes, or a session ended under them: the server's program ends within seconds,
// nothing of the session is stored or left half-made, an earlier application and the log's
// earlier lines stay as they were, and the log says how it ended.
enum class Stage { InTheForm, AtTheQuestion };
enum class Ending { ClientKilled, ProgramTerminated };

struct Leaving {
    const char* name;
    char key;
    Stage stage;
    Ending ending;
    const char* logEnd;
};

const Leaving kLeavings[] = {
    {"client_killed_in_the_form", 'a', Stage::InTheForm, Ending::ClientKilled,
     " role artist hang-up"},
    {"client_killed_at_the_question", 'b', Stage::AtTheQuestion, Ending::ClientKilled,
     " role coder hang-up"},
    {"program_terminated_at_the_question", 'c', Stage::AtTheQuestion, Ending::ProgramTerminated,
     " role distro signal SIGTERM"},
};

void PrintTo(const Leaving& l, std::ostream* os) {
    *os << l.name;
}

class SshLeaving : public ::testing::TestWithParam<Leaving> {};

TEST_P(SshLeaving, LeavesTheSpoolAsItWas) {
    SKIP_WITHOUT_PTY_SESSIONS();
    const Leaving& c = GetParam();
    Sshd sshd;
    ASSERT_SERVING(sshd);
    // What earlier sessions left.
    const std::string earlier = "20240101T000000Z-coder-0badf00d.asc";
    const std::string earlierLine =
        "2024-01-01T00:00:00Z pid 1 node - role coder stored as " + earlier + "\n";
    std::ofstream(sshd.spool() / earlier, std::ios::binary) << fixture("coder");
    std::ofstream(sshd.spool() / "ulvo_app.log", std::ios::binary) << earlierLine;

    PtyRun run(sshd.client({"-tt", kHost}));
    ASSERT_TRUE(waitBanner(run)) << run.errors << sshd.log();
    run.send(std::string(1, c.key) + kEnter);
    ASSERT_TRUE(waitForm(run, c.key));
    if (c.stage == Stage::InTheForm) {
        run.send(lines({kFirst[0], kFirst[1], kFirst[2]}));
        ASSERT_TRUE(run.waitForText(kFirst[2], kStepMs));
    } else {
        run.send(form('y', true));
        ASSERT_TRUE(waitQuestion(run));
    }
    const std::vector<pid_t> served = programsServing(sshd.spool());
    ASSERT_EQ(served.size(), 1u) << "the server's program, by its command line";
    if (c.ending == Ending::ClientKilled)
        run.kill(SIGKILL);
    else
        kill(served[0], SIGTERM);
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "ssh still runs";
    if (c.ending == Ending::ClientKilled) {
        EXPECT_EQ(e->signal, SIGKILL);
    } else {
        EXPECT_TRUE(e->exited) << "ssh ends when the session does";
        expectHandedBack(run, "after the session was ended");
    }
    const auto until = Clock::now() + std::chrono::milliseconds(kGoneMs);
    while (alive(served[0]) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(served[0])) << "the server's program outlived its caller";

    EXPECT_EQ(sshd.stored(), std::vector<std::string>{earlier}) << "nothing stored, nothing left";
    EXPECT_EQ(apptest::slurp(sshd.spool() / earlier), fixture("coder"));
    const std::vector<std::string> log = sshd.logLines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0] + "\n", earlierLine);
    EXPECT_TRUE(endsWith(log[1], c.logEnd + kViaSsh)) << log[1];
}

INSTANTIATE_TEST_SUITE_P(Cases, SshLeaving, ::testing::ValuesIn(kLeavings),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller who types nothing: the block's --idle (here 3s) ends the session that long after the
// menu began to wait, said on the last row; ssh ends with the program's status.
TEST(SshIdle, ACallerWhoTypesNothingIsEndedAfterTheIdleTime) {
    SKIP_WITHOUT_PTY_SESSIONS();
    constexpr int kIdleS = 3;
    Serving serving;
    serving.idle = std::to_string(kIdleS) + "s";
    Sshd sshd(serving);
    ASSERT_SERVING(sshd);
    PtyRun run(sshd.client({"-tt", kHost}));
    ASSERT_TRUE(waitMenu(run)) << run.errors << sshd.log();
    const auto atMenu = Clock::now();  // the menu waits from a little before it is seen
    auto e = run.wait(kIdleRunMs);
    ASSERT_TRUE(e) << "not ended by --idle " << serving.idle;
    EXPECT_GT(Clock::now() - atMenu, std::chrono::seconds(kIdleS) / 2)
        << "ended long before its idle time";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 124);
    // The notice is the last text, the caller's prompt below it (the terminal scrolled a row).
    const int last = lastTextRow(run.term);
    ASSERT_GE(last, 0);
    EXPECT_NE(run.term.rowText(last).find(" no key for 3 seconds: the session ends here."),
              std::string::npos)
        << screenText(run.term);
    EXPECT_TRUE(sshd.stored().empty());
    ASSERT_EQ(sshd.logLines().size(), 1u);
    EXPECT_TRUE(endsWith(sshd.logLines()[0], " role - idle" + kViaSsh)) << sshd.logLines()[0];
    expectHandedBack(run, "after the idle end");
}

// Whatever the caller asks for, the account runs the program: a command is ignored (with a
// terminal the program runs; without one it says so and ends with 71), and every kind of
// forwarding is refused (a forwarding to the server's own port would bring its greeting back).
struct Request {
    const char* name;
    std::vector<std::string> args;  // before and after the host name; "DIR", "PORT" filled in
    int status;
    std::string errors;  // ssh's standard error holds this
};

const Request kRequests[] = {
    {"no_terminal", {"-T", kHost, "touch DIR/ran"}, 71, kNoTerminal},
    {"stdio_forwarding", {"-W", "127.0.0.1:PORT", kHost}, 255, "stdio forwarding failed"},
    {"remote_port_forwarding",
     {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:PORT", kHost},
     255,
     "remote port forwarding failed"},
    {"remote_socket_forwarding",
     {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "DIR/ran:127.0.0.1:PORT", kHost},
     255,
     "remote port forwarding failed"},
};

void PrintTo(const Request& r, std::ostream* os) {
    *os << r.name;
}

class SshRequest : public ::testing::TestWithParam<Request> {};

TEST_P(SshRequest, GetsTheProgramOrNothing) {
    const Request& c = GetParam();
    Sshd sshd;
    ASSERT_SERVING(sshd);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
        replaceAll(a, "DIR", sshd.dir().string());
        replaceAll(a, "PORT", std::to_string(sshd.port()));
    }
    PtyRun run(sshd.client(args));
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "ssh still runs";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, c.status) << run.errors;
    EXPECT_NE(run.errors.find(c.errors), std::string::npos) << run.errors;
    if (c.status == 71) {
        EXPECT_EQ(run.errors, c.errors) << "one line, and nothing else";
    }
    EXPECT_EQ(run.received.find("SSH-2.0"), std::string::npos) << "a forwarding was let through";
    EXPECT_FALSE(has(sshd.dir(), "ran")) << "the caller's command ran";
    EXPECT_TRUE(sshd.stored().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SshRequest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

// With a terminal, a caller's command and agent forwarding get the program alone: it runs with
// the command only in SSH_ORIGINAL_COMMAND and no agent socket.
TEST(Ssh, ACommandWithATerminalGetsTheProgram) {
    SKIP_WITHOUT_PTY_SESSIONS();
    Sshd sshd;
    ASSERT_SERVING(sshd);
    const std::string command = "touch " + (sshd.dir() / "ran").string();
    // The caller's own agent (with no keys), offered for forwarding.
    const fs::path agentSocket = sshd.dir() / "agent.sock";
    Child agent({kAgent, "-D", "-a", agentSocket.string()}, sshd.dir() / "agent.log");
    const auto until = Clock::now() + std::chrono::milliseconds(kListenMs);
    while (!fs::exists(agentSocket) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(agentSocket)) << apptest::slurp(sshd.dir() / "agent.log");
    PtyRun run(
        sshd.client({"-tt", "-A", "-o", "IdentityAgent=" + agentSocket.string(), kHost, command}));
    ASSERT_TRUE(waitBanner(run)) << run.errors << sshd.log();
    const std::vector<pid_t> served = programsServing(sshd.spool());
    ASSERT_EQ(served.size(), 1u);
    std::istringstream env(apptest::slurp("/proc/" + std::to_string(served[0]) + "/environ"));
    std::vector<std::string> vars;
    for (std::string v; std::getline(env, v, '\0');)
        vars.push_back(v);
    EXPECT_NE(std::find(vars.begin(), vars.end(), "SSH_ORIGINAL_COMMAND=" + command), vars.end());
    for (const std::string& v : vars)
        EXPECT_NE(v.rfind("SSH_AUTH_SOCK=", 0), 0u) << "an agent was forwarded: " << v;
    run.send("qy");
    auto e = run.wait(kMenuMs + kStepMs);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 1);
    EXPECT_FALSE(has(sshd.dir(), "ran"));
    ASSERT_EQ(sshd.logLines().size(), 1u);
    EXPECT_TRUE(endsWith(sshd.logLines()[0], " role - quit" + kViaSsh)) << sshd.logLines()[0];
}

// The ssh guide's other lines for the block (the ways the account may authenticate) are ones
// sshd takes inside it.
TEST(Ssh, TheGuidesAuthenticationLinesAreValidInTheBlock) {
    const std::vector<std::vector<std::string>> variants = {
        {"AuthenticationMethods publickey"},
        {"PasswordAuthentication yes"},
        {"PasswordAuthentication yes", "PermitEmptyPasswords yes"},
    };
    const std::string guide = apptest::slurp(apptest::sourceDir() / "docs" / "ssh.md");
    for (const auto& lines : variants) {
        for (const std::string& line : lines)
            EXPECT_NE(guide.find("`" + line + "`"), std::string::npos) << line;
        Serving serving;
        serving.moreMatchLines = lines;
        Sshd sshd(serving);
        EXPECT_EQ(sshd.error(), "") << lines.back() << "\n" << sshd.log();
    }
}

}  // namespace

namespace {

// A connection that opens no session (`ssh -N`) runs no program, so --idle never ends it: the
// example block's UnusedConnectionTimeout (30s) drops it; the test's sshd has the block with 3s.
TEST(SshUnused, AConnectionWithoutASessionIsDropped) {
    constexpr int kExampleTimeoutS = 30;  // the example's UnusedConnectionTimeout
    constexpr int kTimeoutS = 3;          // the test's
    constexpr int kWaitS = 30;            // what the test waits at most for the drop
    const std::vector<std::string> block = exampleMatchBlock();
    EXPECT_NE(std::find(block.begin(), block.end(),
                        "    UnusedConnectionTimeout " + std::to_string(kExampleTimeoutS) + "s"),
              block.end())
        << "the example's block has no UnusedConnectionTimeout 30s";
    Serving serving;
    serving.unusedConnectionTimeout = std::to_string(kTimeoutS) + "s";
    Sshd sshd(serving);
    ASSERT_SERVING(sshd);
    const fs::path log = sshd.dir() / "ssh-N.log";
    const auto connected = Clock::now();
    const pid_t ssh =
        spawnLogged({kSsh, "-F", (sshd.dir() / "ssh_config").string(), "-N", kHost}, log);
    ASSERT_GT(ssh, 0);
    int ws = 0;
    bool ended = false;
    for (auto until = connected + std::chrono::seconds(kWaitS); !ended && Clock::now() < until;) {
        ended = waitpid(ssh, &ws, WNOHANG) == ssh;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
        kill(ssh, SIGKILL);
        waitpid(ssh, &ws, 0);
    }
    ASSERT_TRUE(ended) << "ssh -N still connected after " << kWaitS << " s\n" << sshd.log();
    EXPECT_GE(Clock::now() - connected, std::chrono::seconds(kTimeoutS - 1))
        << "dropped before the timeout: not logged in?\n"
        << apptest::slurp(log) << sshd.log();
    EXPECT_NE(sshd.log().find("Accepted publickey"), std::string::npos) << sshd.log();
    EXPECT_TRUE(programsServing(sshd.spool()).empty());
    EXPECT_TRUE(sshd.stored().empty());
    EXPECT_TRUE(sshd.logLines().empty()) << "no session, no line";
}

}  // namespace

namespace {

// A caller who reads nothing, so that sshd can pass the session's output on no more: sshd stops
// reading the session's pty (here its session process is stopped at the banner, as it waits once
// such a caller's channel window and the socket's buffers are spent - a megabyte and more, which
// takes longer to fill than the introduction lasts) while the window keeps changing, each change
// a whole picture drawn again. The program's writes stall while it draws the introduction, and
// the stall bound after the pty took its last byte (here the block's --idle of 3 seconds, shorter
// than the minute; no key is awaited meanwhile, so the idle time itself never runs) and the
// hand-over later it ends as a hang-up, logged as a session by ssh, nothing stored.
TEST(SshUnread, ACallerWhoReadsNothingIsGoneWithinTheBound) {
    SKIP_WITHOUT_PTY_SESSIONS();
    constexpr int kBoundS = 3;
    Serving serving;
    serving.idle = std::to_string(kBoundS) + "s";
    Sshd sshd(serving);
    ASSERT_SERVING(sshd);
    PtyRun run(sshd.client({"-tt", kHost}));
    ASSERT_TRUE(waitBanner(run)) << run.errors << sshd.log();
    const std::vector<pid_t> served = programsServing(sshd.spool());
    ASSERT_EQ(served.size(), 1u) << "the server's program, by its command line";
    const pid_t program = served[0];
    const pid_t relay = sessionSshd(program);
    ASSERT_GT(relay, 0) << "the session's sshd, an ancestor of the program";
    // sshd applies no window changes meanwhile: the session's pty is resized from its own side.
    const int pty =
        open(("/proc/" + std::to_string(program) + "/fd/0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(pty, 0) << "the session's pty: " << strerror(errno);
    ASSERT_EQ(kill(relay, SIGSTOP), 0);

    // Resized until the program is gone (each window change also writes a byte of its own: the
    // wake-up, not output; so does the log line at the end).
    LastOutput output(program);
    for (int i = 0; i < 3000 && alive(program); ++i) {
        const winsize ws{50, static_cast<unsigned short>(i % 2 ? 100 : 80), 0, 0};
        ioctl(pty, TIOCSWINSZ, &ws);
        usleep(10 * 1000);
        output.look();
    }
    const auto took = Clock::now() - output.at();
    const bool ended = !alive(program);
    close(pty);
    kill(relay, SIGCONT);
    EXPECT_TRUE(run.wait(kStepMs)) << "ssh still runs after its session's end";
    ASSERT_TRUE(ended) << "still running after 30 s of resizes";
    expectEndedWithinBound(took, kBoundS);
    EXPECT_TRUE(sshd.stored().empty());
    ASSERT_EQ(sshd.logLines().size(), 1u);
    EXPECT_TRUE(endsWith(sshd.logLines()[0], " role - hang-up" + kViaSsh)) << sshd.logLines()[0];
}

}  // namespace
