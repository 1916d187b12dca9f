// The spool guide's spool shared by every way in, made as written with real accounts of one
// group: an application by ssh (Debian's sshd, the example's Match block), one by the door (the
// board's socket in a DOOR32.SYS) and one by a visitor of the web bridge (ulvo_web) land in one
// 2770 spool. Run as root only; the accounts are the test's own, every server on loopback.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include "door_harness.h"
#include "ssh_harness.h"
#include "web_bridge.h"

namespace {

using namespace sshharness;
using doorharness::Board;
using doorharness::dropText;
using doorharness::Place;
using doorharness::RawCaller;

// The accounts' names are this run's own (its pid), so that runs side by side never meet.
const std::string kRun = "ulvo-t" + std::to_string(getpid());
const std::string kGroupName = kRun + "-spool";  // the spool's group (the package's: ulvo-app)
const std::string kSshName = kRun + "-ssh";      // the spool's and ssh's account (apply)
const std::string kDoorName = kRun + "-door";    // the account the board runs doors as (bbs)
const std::string kWebName = kRun + "-web";      // a web account of its own, in the group
const char* const kGroup = kGroupName.c_str();
const char* const kSshUser = kSshName.c_str();
const char* const kDoorUser = kDoorName.c_str();
const char* const kWebUser = kWebName.c_str();
constexpr const char* kUserdel = "/usr/sbin/userdel";
constexpr const char* kGroupdel = "/usr/sbin/groupdel";

// The test's accounts and group, made with useradd/groupadd and removed again when it goes
// (what a killed run left removed first). Touches no account but its own and such leftovers.
class Accounts {
  public:
    Accounts() {
        removeLeftovers();
        const fs::path log = homes_.path() / "useradd.log";
        fs::permissions(homes_.path(), fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
        const std::string home = homes_.path().string();
        // The spool's account with its own group, as adduser --system --group makes it; the
        // door's and the web's accounts each with a group of its own, members of the spool's
        // group. No password ('*': none can match), yet not locked ('!'), which sshd without PAM
        // refuses even a key.
        if (runLogged({"/usr/sbin/groupadd", kGroup}, log) != 0 ||
            runLogged({"/usr/sbin/useradd", "-g", kGroup, "-s", "/bin/sh", "-p", "*", "-m", "-d",
                       home + "/ssh", kSshUser},
                      log) != 0 ||
            runLogged({"/usr/sbin/useradd", "-U", "-G", kGroup, "-s", "/bin/sh", "-m", "-d",
                       home + "/door", kDoorUser},
                      log) != 0 ||
            runLogged({"/usr/sbin/useradd", "-U", "-G", kGroup, "-s", "/bin/sh", "-m", "-d",
                       home + "/web", kWebUser},
                      log) != 0)
            error_ = apptest::slurp(log);
    }
    ~Accounts() { remove(); }
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;
    const std::string& error() const { return error_; }

  private:
    void remove() {
        const fs::path log = homes_.path() / "userdel.log";
        for (const char* user : {kWebUser, kDoorUser, kSshUser})
            if (getpwnam(user)) runLogged({kUserdel, user}, log);
        if (getgrnam(kGroup)) runLogged({kGroupdel, kGroup}, log);
    }
    // What a run that was killed left: the accounts and groups of a run whose process is gone.
    void removeLeftovers() {
        const fs::path log = homes_.path() / "userdel.log";
        const auto gone = [](const char* name) {
            unsigned long pid = 0;
            char rest[16];
            return std::sscanf(name, "ulvo-t%lu-%15s", &pid, rest) == 2 && pid > 0 &&
                   kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        };
        std::vector<std::string> users, groups;
        setpwent();
        while (const passwd* pw = getpwent())
            if (gone(pw->pw_name)) users.emplace_back(pw->pw_name);
        endpwent();
        setgrent();
        while (const group* gr = getgrent())
            if (gone(gr->gr_name)) groups.emplace_back(gr->gr_name);
        endgrent();
        for (const std::string& u : users)
            runLogged({kUserdel, u}, log);
        for (const std::string& g : groups)
            if (getgrnam(g.c_str())) runLogged({kGroupdel, g}, log);
    }
    TempDir homes_;
    std::string error_;
};

inline std::string lineOf(const std::vector<std::string>& lines, const std::string& file) {
    for (const std::string& l : lines)
        if (l.find(" stored as " + file + " ") != std::string::npos) return l;
    return {};
}

// A command as an account runs it, with that account's umask (the board, sudo -u or the unit
// start it so; here setpriv, which execs it, so that its pid is the command's).
std::vector<std::string> asAccount(const char* user, const char* umask,
                                   std::vector<std::string> command) {
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--reuid",
                                     user,
                                     "--regid",
                                     user,
                                     "--init-groups",
                                     "--",
                                     "/bin/sh",
                                     "-c",
                                     std::string("umask ") + umask + " && exec \"$0\" \"$@\""};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// The spool guide's set-up: the folder the spool's account's, in its group, 2770; the ssh account
// (umask 077) stores an artist's application, the door's account (umask 002) a coder's, and a
// visitor of ulvo_web run by the web's account (umask 022) a distro site's. Each file is its
// maker's, in the folder's group, 0640; the log the first session's, 0660, with every line and how
// each came.
TEST(SpoolAccounts, SshTheDoorAndTheWebAsAccountsOfTheSpoolsGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "makes accounts with useradd: needs root";
#ifndef ULVO_WEB_PATH
    GTEST_SKIP() << "ulvo_web is not built (no Boost.Beast)";
#else
    if (!fs::exists(apptest::sourceDir() / "web" / "node_modules" / "@xterm"))
        GTEST_SKIP() << "the page's scripts are not installed (npm ci in web/)";
    Accounts accounts;
    ASSERT_EQ(accounts.error(), "");
    // Each looked up on its own: getpwnam's answer is overwritten by the next call.
    uid_t uids[3];
    const char* users[3] = {kSshUser, kDoorUser, kWebUser};
    for (int i = 0; i < 3; ++i) {
        const passwd* pw = getpwnam(users[i]);
        ASSERT_TRUE(pw) << users[i];
        uids[i] = pw->pw_uid;
    }
    const uid_t sshUid = uids[0], doorUid = uids[1], webUid = uids[2];
    const group* grp = getgrnam(kGroup);
    ASSERT_TRUE(grp);
    const gid_t gid = grp->gr_gid;
    ASSERT_NE(sshUid, doorUid);
    ASSERT_NE(doorUid, webUid);

    // sshd and so its sessions run with the ssh account's umask.
    Serving serving;
    serving.user = kSshUser;
    const mode_t before = umask(077);
    Sshd sshd(serving);
    umask(before);
    ASSERT_SERVING(sshd);
    // The accounts read the authorized keys and the screen file in the test's folder.
    fs::permissions(sshd.dir(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(sshd.dir() / "authorized_keys",  // as the ssh guide has it: root's, 0644
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read);
    const fs::path spool = sshd.spool();
    // sudo install -d -o apply -g apply -m 2770 /var/spool/ulvo_app
    ASSERT_EQ(chown(spool.c_str(), sshUid, gid), 0);
    ASSERT_EQ(chmod(spool.c_str(), 02770), 0);

    // Each step waits for what it needs, however loaded the machine (kLoadedMs).
    {
        PtyRun run(sshd.client({"-tt", kHost}));
        ASSERT_TRUE(waitBanner(run, kLoadedMs)) << run.errors << sshd.log();
        run.send("a" + kEnter + form('y', true) + "y");
        ASSERT_TRUE(run.waitForText("no need to upload it.", kLoadedMs)) << sshd.log();
        auto e = run.wait(kLoadedMs);
        ASSERT_TRUE(e) << "ssh still runs";
        EXPECT_EQ(e->status, 0) << run.errors;
    }
    {
        const Place p("accounts");
        Board board;
        RawCaller caller(board.port(), 80, 50);
        const int fd = board.accept([&] { caller.pump(0); }, kLoadedMs);
        ASSERT_GE(fd, 0);
        p.writeDrop(dropText("2", std::to_string(fd)));
        // The board runs the door as its account, with that account's umask.
        RunOptions o;
        o.argv = asAccount(kDoorUser, "002",
                           {ULVO_APP_PATH, "--door32", p.drop.string(), "--spool", spool.string()});
        o.cwd = p.dir.string();
        o.noTty = true;
        PtyRun run(o);
        close(fd);
        ASSERT_TRUE(caller.waitFor([&] { return doorharness::menuShown(caller.term); }, kLoadedMs))
            << run.errors;
        caller.type("b" + kEnter + form('y', true) + "y");
        ASSERT_TRUE(caller.waitForText("no need to upload it.", kLoadedMs)) << run.errors;
        auto e = doorharness::waitDoor(run, caller, kLoadedMs);
        ASSERT_TRUE(e) << "the door still runs";
        EXPECT_EQ(e->status, 0) << run.errors;
        EXPECT_EQ(run.errors, "");
    }
    {
        // ulvo_web as its own account runs it, serving this build's program.
        webbridge::Bridge bridge(asAccount(kWebUser, "022",
                                           {ULVO_WEB_PATH, "--app", ULVO_APP_PATH, "--screen-file",
                                            (sshd.dir() / "ulvo_app.ovr").string()}),
                                 spool, sshd.dir() / "bridge.log");
        ASSERT_TRUE(bridge.ready()) << bridge.log();
        webbridge::Visitor visitor(bridge.port());
        ASSERT_TRUE(visitor.accepted()) << visitor.answer() << bridge.log();
        e2e::Terminal term(80, 50, e2e::Reading::Utf8);
        term.feed(visitor.received);
        visitor.onData = [&](std::string_view bytes) { term.feed(bytes); };
        ASSERT_TRUE(visitor.waitFor([&] { return doorharness::menuShown(term); }, kLoadedMs))
            << bridge.log() << screenText(term);
        visitor.type("c" + kEnter + form('y', true) + "y");
        ASSERT_TRUE(
            visitor.waitFor([&] { return term.contains("no need to upload it."); }, kLoadedMs))
            << bridge.log() << screenText(term);
        // The program ends and the bridge closes the page's WebSocket.
        EXPECT_TRUE(visitor.waitClosed(kLoadedMs)) << bridge.log();
        EXPECT_EQ(bridge.stop(), 0) << bridge.log();
    }

    struct stat st {};
    ASSERT_EQ(stat(spool.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    ASSERT_EQ(stat((spool / "ulvo_app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_uid, sshUid) << "made by the first session";
    const std::vector<std::string> lines = sshd.logLines();
    EXPECT_EQ(lines.size(), 3u) << apptest::slurp(spool / "ulvo_app.log");
    const struct {
        const char* role;
        uid_t uid;
        std::string via;
    } made[] = {{"artist", sshUid, kViaSsh},
                {"coder", doorUid, " via door 127.0.0.1"},
                {"distro", webUid, " via web 127.0.0.1"}};
    const std::vector<std::string> files = sshd.stored();
    ASSERT_EQ(files.size(), 3u);
    for (const auto& m : made) {
        SCOPED_TRACE(m.role);
        const auto f = std::find_if(files.begin(), files.end(), [&](const std::string& name) {
            return name.find(std::string("-") + m.role + "-") != std::string::npos;
        });
        ASSERT_NE(f, files.end());
        EXPECT_TRUE(spoolName(*f, m.role)) << *f;
        EXPECT_EQ(apptest::slurp(spool / *f), fixture(m.role)) << *f;
        ASSERT_EQ(stat((spool / *f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << *f;
        EXPECT_EQ(st.st_gid, gid) << *f;
        EXPECT_EQ(st.st_uid, m.uid) << *f;
        EXPECT_TRUE(endsWith(lineOf(lines, *f), *f + m.via)) << lineOf(lines, *f);
    }
    // The sessions, sshd and ulvo_web end before the accounts go (userdel refuses a running
    // account).
#endif
}

}  // namespace
