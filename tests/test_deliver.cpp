// Delivering a finished file: it appears whole under its name or not at all, whatever stood at
// that name or beside it, and nothing the delivery did not make is opened, emptied or removed.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "deliver.h"
#include "options.h"
#include "sessionlog.h"
#include "test_paths.h"
#include "unprivileged.h"

// A file system without hard links, as vfat and exFAT are: while noHardLinks is set, link() fails
// with EPERM and open() with O_TMPFILE with EOPNOTSUPP, in this test program only (these stand
// before the C library's and pass every other call on to it).
namespace {
bool noHardLinks = false;
}  // namespace

extern "C" int link(const char* from, const char* to) {
    if (noHardLinks) {
        errno = EPERM;
        return -1;
    }
    using Link = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Link>(dlsym(RTLD_NEXT, "link"));
    return real(from, to);
}

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (noHardLinks && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    using Open = int (*)(const char*, int, ...);
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
    return real(path, flags, mode);
}

namespace {

namespace fs = std::filesystem;
using pc::tfputs;
using service::tfcreate;
using service::tfdeliver;
using testpaths::slurp;

const std::string kVictim = "not yours\n";

class Deliver : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = testpaths::scratchDir() / "deliver" /
               testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(dir_ / "victim", std::ios::binary) << kVictim;
    }
    void TearDown() override {
        fs::permissions(dir_, fs::perms::owner_all);
        fs::remove_all(dir_);
    }
    std::string name() const { return (dir_ / "app.asc").string(); }
    // Every entry of the folder but the victim, by name.
    std::vector<std::string> entries() const {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != "victim") v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }
    fs::path dir_;
};

// Writes "one\ntwo\n" through a delivery; the result of tfdeliver, errno after it.
std::pair<int, int> deliver(const std::string& name) {
    pc::TextFile* f = tfcreate(name.c_str());
    if (f == nullptr) return {-2, errno};
    tfputs("one\ntwo\n", f);
    errno = 0;
    const int r = tfdeliver(f);
    return {r, errno};
}

TEST_F(Deliver, TheFileAppearsWholeAndNothingElseIsLeft) {
    const mode_t old = umask(022);
    EXPECT_EQ(deliver(name()).first, 0);
    umask(old);
    EXPECT_EQ(slurp(name()), "one\r\ntwo\r\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"app.asc"});
    struct stat st {};
    ASSERT_EQ(stat(name().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "made as a plain \"w\" stream would be";
}

// Whatever stands at the name or at the old fixed temporary name: the new file replaces the
// name itself (a link is replaced, never followed), and nothing else is touched.
TEST_F(Deliver, PlantedNamesAreNeverWrittenThrough) {
    struct Case {
        const char* what;
        void (*plant)(const fs::path& dir);
        const char* planted;  // the entry that must still be there, as it was
    };
    const Case cases[] = {
        {"a link at the name",
         [](const fs::path& d) { fs::create_symlink("victim", d / "app.asc"); }, nullptr},
        {"a hard link at the name",
         [](const fs::path& d) { fs::create_hard_link(d / "victim", d / "app.asc"); }, nullptr},
        {"a link at a temporary-looking name",
         [](const fs::path& d) { fs::create_symlink("victim", d / "app.tmp"); }, "app.tmp"},
        {"a hard link at a temporary-looking name",
         [](const fs::path& d) { fs::create_hard_link(d / "victim", d / ".app.asc.tmp"); },
         ".app.asc.tmp"},
        {"an empty folder at a temporary-looking name",
         [](const fs::path& d) { fs::create_directory(d / "app.tmp"); }, "app.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != "victim") fs::remove_all(e.path());
        c.plant(dir_);
        EXPECT_EQ(deliver(name()).first, 0);
        EXPECT_EQ(slurp(dir_ / "victim"), kVictim);
        EXPECT_EQ(slurp(name()), "one\r\ntwo\r\n");
        EXPECT_FALSE(fs::is_symlink(name()));
        std::vector<std::string> want = {"app.asc"};
        if (c.planted) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / c.planted)));
            want.push_back(c.planted);
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(entries(), want);
    }
}

TEST_F(Deliver, AFailureLeavesWhatWasThereAndNoTemporary) {
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& dir);
        int error;
    };
    const Case cases[] = {
        {"a folder at the name", [](const fs::path& d) { fs::create_directory(d / "app.asc"); },
         EISDIR},
        {"a folder with something in it at the name",
         [](const fs::path& d) {
             fs::create_directory(d / "app.asc");
             std::ofstream(d / "app.asc" / "inside") << "x";
         },
         EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare(dir_);
        auto [r, err] = deliver(name());
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(entries(), std::vector<std::string>{"app.asc"}) << "no temporary left";
        EXPECT_TRUE(fs::is_directory(name()));
        fs::remove_all(name());
    }
}

TEST_F(Deliver, AWriteOverTheFileSizeLimitFailsWithItsReason) {
    // In a child: the limit and the ignored SIGXFSZ stay there.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &lim);
        auto [r, err] = deliver(name());
        _exit(r == -1 && err == EFBIG ? 0 : 1);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "not told as EFBIG";
    EXPECT_TRUE(entries().empty()) << "a temporary was left";
}

TEST_F(Deliver, TheFolderMustBeThere) {
    EXPECT_EQ(tfcreate((dir_ / "missing" / "app.asc").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Deliver, TheFolderMustBeWritable) {
    ULVO_RUN_UNPRIVILEGED();  // root writes into read-only folders
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(tfcreate(name().c_str()), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(entries().empty());
}

// The spool: every application under a name of its own (time in UTC, the role, a random part),
// linked in whole, mode 0640, whatever else the folder holds; other files go where they are named.
class Spool : public Deliver {
  protected:
    void SetUp() override {
        Deliver::SetUp();
        service::sessionReset();  // each case a session of its own
        service::settings().spool = dir_.string();
        service::sessionrole("coder");
    }
    void TearDown() override {
        service::settings().spool.clear();
        service::sessionrole("");
        Deliver::TearDown();
    }
};

TEST_F(Spool, EachApplicationUnderANameOfItsOwn) {
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(deliver("ulvo_app.asc").first, 0);
        ASSERT_TRUE(service::spooled());
    }
    for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string n = e.path().filename().string();
        if (n == "victim" || n == "ulvo_app.log") continue;
        names.push_back(n);
        EXPECT_EQ(slurp(e.path()), "one\r\ntwo\r\n") << n;
        struct stat st {};
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << n;
        // 20261224T134002Z-coder-9f3a2c1b.asc
        EXPECT_TRUE(std::regex_match(n, std::regex("[0-9]{8}T[0-9]{6}Z-coder-[0-9a-f]{8}\\.asc")))
            << n;
    }
    EXPECT_EQ(names.size(), 20u) << "twenty applications, twenty files";
    EXPECT_FALSE(fs::exists("ulvo_app.asc")) << "nothing in the current folder";
}

// A stored application is logged as soon as it has its name, whatever ends the session after;
// the spool's files are the folder group's (the log writable by it) whatever the umask.
TEST_F(Spool, TheStoredLineIsLoggedAtOnceAndTheGroupMayReadIt) {
    for (const mode_t mask : {022, 077, 002}) {
        SCOPED_TRACE(mask);
        for (const auto& e : fs::directory_iterator(dir_))
            fs::remove_all(e.path());
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {  // a session of its own: nothing logged yet
            umask(mask);
            if (deliver("ulvo_app.asc").first != 0) _exit(2);
            service::sessionEnd(service::Ending::HangUp, SIGHUP);  // the caller dropped at once
            _exit(0);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
        std::vector<std::string> apps;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().extension() == ".asc") apps.push_back(e.path().filename().string());
        ASSERT_EQ(apps.size(), 1u);
        const std::string log = slurp(dir_ / "ulvo_app.log");
        EXPECT_TRUE(std::regex_match(
            log, std::regex(".* role coder stored as " + apps[0] + " via terminal\n")))
            << log;
        struct stat folder {
        }, app{}, logst{};
        ASSERT_EQ(stat(dir_.c_str(), &folder), 0);
        ASSERT_EQ(stat((dir_ / apps[0]).c_str(), &app), 0);
        ASSERT_EQ(stat((dir_ / "ulvo_app.log").c_str(), &logst), 0);
        EXPECT_EQ(app.st_mode & 0777, 0640u);
        EXPECT_EQ(logst.st_mode & 0777, 0660u);
        EXPECT_EQ(app.st_gid, folder.st_gid);
        EXPECT_EQ(logst.st_gid, folder.st_gid);
    }
}

// Without hard links (and so without unnamed files), on a file system that renames without
// replacing: the spool is taken at the start, and every application is moved to a name of its
// own from its hidden temporary, whole, none replacing another, nothing left beside them.
TEST_F(Spool, WithoutHardLinksEachApplicationIsMovedToItsName) {
    noHardLinks = true;
    EXPECT_EQ(service::checkDelivery(), "");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(deliver("ulvo_app.asc").first, 0);
    noHardLinks = false;
    std::vector<std::string> apps;
    for (const std::string& n : entries()) {
        EXPECT_NE(n[0], '.') << "a temporary was left: " << n;
        if (n == "ulvo_app.log") continue;
        apps.push_back(n);
        EXPECT_EQ(slurp(dir_ / n), "one\r\ntwo\r\n") << n;
    }
    EXPECT_EQ(apps.size(), 5u);
    EXPECT_EQ(slurp(dir_ / "victim"), kVictim);
}

// A spool on a file system without hard links (vfat, here Debian's fusefat): an application is
// either delivered there by a rename that never replaces, or the spool is refused at the start,
// saying what it lacks; never a spool where every application fails after the form.
TEST_F(Spool, WithoutHardLinksDeliversByAMoveOrIsRefusedAtTheStart) {
    const char* fusefat = "/usr/bin/fusefat";
    const char* mkfs = "/usr/sbin/mkfs.vfat";
    if (access(fusefat, X_OK) != 0 || access(mkfs, X_OK) != 0 || access("/dev/fuse", R_OK) != 0)
        GTEST_SKIP() << "no fusefat, mkfs.vfat or /dev/fuse here";
    const fs::path image = dir_ / "vfat.img", mount = dir_ / "vfat";
    fs::create_directory(mount);
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, 4 << 20);
    auto run = [](const std::string& command) { return std::system(command.c_str()); };
    ASSERT_EQ(run(std::string(mkfs) + " '" + image.string() + "' >/dev/null"), 0);
    if (run(std::string(fusefat) + " -o rw+ '" + image.string() + "' '" + mount.string() +
            "' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "fusefat cannot mount here";
    struct Unmount {  // whatever the case's outcome, before the folder is removed
        std::string command;
        ~Unmount() { EXPECT_EQ(std::system(command.c_str()), 0) << command; }
    } unmount{"/usr/bin/fusermount -u '" + mount.string() + "'"};
    service::settings().spool = mount.string();
    EXPECT_NE(link((mount / "none").c_str(), (mount / "none2").c_str()), 0);
    const std::string refused = service::checkDelivery();
    if (refused.empty()) {
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(deliver("ulvo_app.asc").first, 0);
        int apps = 0;
        for (const auto& e : fs::directory_iterator(mount)) {
            EXPECT_NE(e.path().filename().string()[0], '.') << "a temporary was left";
            if (e.path().extension() == ".asc") {
                ++apps;
                EXPECT_EQ(slurp(e.path()), "one\r\ntwo\r\n");
            }
        }
        EXPECT_EQ(apps, 3);
    } else {
        EXPECT_EQ(refused, "--spool " + mount.string() +
                               ": its file system has neither hard links nor a rename that never "
                               "replaces, so no application could be named there");
        for (const auto& e : fs::directory_iterator(mount))
            ADD_FAILURE() << "the start's trial left " << e.path();
    }
    service::settings().spool = dir_.string();
}

TEST_F(Spool, AnotherNameIsNotTheSpools) {
    ASSERT_EQ(deliver(name()).first, 0);  // not "ulvo_app.asc": written where it is named
    EXPECT_EQ(slurp(name()), "one\r\ntwo\r\n");
}

TEST_F(Spool, AFailureLeavesTheSpoolAsItWas) {
    ULVO_RUN_UNPRIVILEGED();  // root writes into read-only folders
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(deliver("ulvo_app.asc").first, -2);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(service::spooled());
}

TEST_F(Deliver, OneFileAtATime) {
    pc::TextFile* f = tfcreate(name().c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tfcreate((dir_ / "other.asc").c_str()), nullptr);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(tfdeliver(nullptr), -1);
    EXPECT_EQ(tfdeliver(f), 0);
    EXPECT_EQ(slurp(name()), "");
}

}  // namespace
