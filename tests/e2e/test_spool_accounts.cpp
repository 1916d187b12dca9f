// The README's spool shared by every way in, made as written with real accounts of one group:
// an application by ssh (Debian's sshd, the README's Match block) and one by the door (the board's
// socket in a DOOR32.SYS) land in one 2770 spool. Run as root only; the accounts are the test's
// own.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include "door_harness.h"
#include "ssh_harness.h"

namespace {

using namespace sshharness;
using doorharness::Board;
using doorharness::dropText;
using doorharness::Place;
using doorharness::RawCaller;

constexpr const char* kGroup = "ulvo-t-spool";    // the spool's group (README: apply)
constexpr const char* kSshUser = "ulvo-t-ssh";    // the spool's and ssh's account (apply)
constexpr const char* kDoorUser = "ulvo-t-door";  // the account the board runs doors as (bbs)
constexpr const char* kUserdel = "/usr/sbin/userdel";
constexpr const char* kGroupdel = "/usr/sbin/groupdel";

// The test's accounts and group, made with useradd/groupadd and removed again when it goes
// (leftovers of an earlier run removed first). Touches no account but its own.
class Accounts {
  public:
    Accounts() {
        remove();
        const fs::path log = homes_.path() / "useradd.log";
        fs::permissions(homes_.path(), fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
        const std::string home = homes_.path().string();
        // The spool's account with its own group, as adduser --system --group makes it; the
        // door's account with a group of its own, a member of the spool's group. No password
        // ('*': none can match), yet not locked ('!'), which sshd without PAM refuses even a key.
        if (runLogged({"/usr/sbin/groupadd", kGroup}, log) != 0 ||
            runLogged({"/usr/sbin/useradd", "-g", kGroup, "-s", "/bin/sh", "-p", "*", "-m", "-d",
                       home + "/ssh", kSshUser},
                      log) != 0 ||
            runLogged({"/usr/sbin/useradd", "-U", "-G", kGroup, "-s", "/bin/sh", "-m", "-d",
                       home + "/door", kDoorUser},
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
        for (const char* user : {kDoorUser, kSshUser})
            if (getpwnam(user)) runLogged({kUserdel, user}, log);
        if (getgrnam(kGroup)) runLogged({kGroupdel, kGroup}, log);
    }
    TempDir homes_;
    std::string error_;
};

inline std::string lineOf(const std::vector<std::string>& lines, const std::string& file) {
    for (const std::string& l : lines)
        if (l.find(" stored as " + file + " ") != std::string::npos) return l;
    return {};
}

// The README's set-up: the folder the spool's account's, in its group, 2770; the ssh account
// (umask 077) stores an artist's application, then the door's account (umask 002) a coder's. Each
// file is its maker's, in the folder's group, 0640; the log the first session's, 0660, with both
// lines and how each came.
TEST(SpoolAccounts, SshAndTheDoorAsAccountsOfTheSpoolsGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "makes accounts with useradd: needs root";
    Accounts accounts;
    ASSERT_EQ(accounts.error(), "");
    // Each looked up on its own: getpwnam's answer is overwritten by the next call.
    const passwd* pw = getpwnam(kSshUser);
    ASSERT_TRUE(pw);
    const uid_t sshUid = pw->pw_uid;
    pw = getpwnam(kDoorUser);
    ASSERT_TRUE(pw);
    const uid_t doorUid = pw->pw_uid;
    const group* grp = getgrnam(kGroup);
    ASSERT_TRUE(grp);
    const gid_t gid = grp->gr_gid;
    ASSERT_NE(sshUid, doorUid);

    // sshd and so its sessions run with the ssh account's umask.
    Serving serving;
    serving.user = kSshUser;
    const mode_t before = umask(077);
    Sshd sshd(serving);
    umask(before);
    ASSERT_SERVING(sshd);
    // The account reads its authorized keys and the screen file in the test's folder.
    fs::permissions(sshd.dir(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(sshd.dir() / "authorized_keys",  // as the README has it: root's, 0644
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read);
    const fs::path spool = sshd.spool();
    // sudo install -d -o apply -g apply -m 2770 /var/spool/ulvo_app
    ASSERT_EQ(chown(spool.c_str(), sshUid, gid), 0);
    ASSERT_EQ(chmod(spool.c_str(), 02770), 0);

    {
        PtyRun run(sshd.client({"-tt", kHost}));
        ASSERT_TRUE(waitBanner(run)) << run.errors << sshd.log();
        run.send("a" + kEnter + form('y', true) + "y");
        ASSERT_TRUE(run.waitForText("no need to upload it.", kMenuMs + kStepMs)) << sshd.log();
        auto e = run.wait(kStepMs);
        ASSERT_TRUE(e) << "ssh still runs";
        EXPECT_EQ(e->status, 0) << run.errors;
    }
    {
        const Place p("accounts");
        Board board;
        RawCaller caller(board.port(), 80, 50);
        const int fd = board.accept([&] { caller.pump(0); }, kStepMs);
        ASSERT_GE(fd, 0);
        p.writeDrop(dropText("2", std::to_string(fd)));
        // The board runs the door as its account, with that account's umask.
        RunOptions o;
        o.argv = {"/usr/bin/setpriv",
                  "--reuid",
                  kDoorUser,
                  "--regid",
                  kDoorUser,
                  "--init-groups",
                  "--",
                  "/bin/sh",
                  "-c",
                  "umask 002 && exec \"$0\" \"$@\"",
                  ULVO_APP_PATH,
                  "--door32",
                  p.drop.string(),
                  "--spool",
                  spool.string()};
        o.cwd = p.dir.string();
        o.noTty = true;
        PtyRun run(o);
        close(fd);
        ASSERT_TRUE(caller.waitFor([&] { return doorharness::menuShown(caller.term); },
                                   kBannerMs + kMenuMs))
            << run.errors;
        caller.type("b" + kEnter + form('y', true) + "y");
        ASSERT_TRUE(caller.waitForText("no need to upload it.", kMenuMs)) << run.errors;
        auto e = doorharness::waitDoor(run, caller, kStepMs);
        ASSERT_TRUE(e) << "the door still runs";
        EXPECT_EQ(e->status, 0) << run.errors;
        EXPECT_EQ(run.errors, "");
    }

    struct stat st {};
    ASSERT_EQ(stat(spool.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    ASSERT_EQ(stat((spool / "ulvo_app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_uid, sshUid) << "made by the first session";
    const std::vector<std::string> lines = sshd.logLines();
    EXPECT_EQ(lines.size(), 2u) << apptest::slurp(spool / "ulvo_app.log");
    const struct {
        const char* role;
        uid_t uid;
        std::string via;
    } made[] = {{"artist", sshUid, kViaSsh}, {"coder", doorUid, " via door 127.0.0.1"}};
    std::vector<std::string> files = sshd.stored();
    ASSERT_EQ(files.size(), 2u);
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return a.find("-artist-") != std::string::npos && b.find("-artist-") == std::string::npos;
    });
    for (size_t i = 0; i < 2; ++i) {
        const std::string& f = files[i];
        EXPECT_TRUE(spoolName(f, made[i].role)) << f;
        EXPECT_EQ(apptest::slurp(spool / f), fixture(made[i].role)) << f;
        ASSERT_EQ(stat((spool / f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
        EXPECT_EQ(st.st_gid, gid) << f;
        EXPECT_EQ(st.st_uid, made[i].uid) << f;
        EXPECT_TRUE(endsWith(lineOf(lines, f), f + made[i].via)) << lineOf(lines, f);
    }
    // ssh's session and sshd end before the accounts go (userdel refuses a running account).
}

}  // namespace
