// Cases that need permission bits to hold (a read-only file or folder): root passes them by, and
// CI runs the tests as root, so there the case is run again as an unprivileged user, in a child
// of its own with a scratch folder that user owns. Test code only; the test process itself
// never changes its user, only the child it starts does.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "child.h"
#include "test_paths.h"

namespace unprivileged {

// The user the cases run as: the system's account that owns nothing.
constexpr const char* kUser = "nobody";
constexpr int kUnreachable = 125;  // the child's status when the user cannot run the test program

enum class Outcome {
    RunHere,   // not root: the case runs here as it is
    Reported,  // root: it ran as kUser and its result was reported here
    Skipped,   // root: it ran as kUser and skipped there (the reason was printed)
    NoUser,    // root, and no unprivileged user to run it as
};

// As root, runs the current test again as kUser (this same test binary, filtered to the one
// case) and reports its failures as this case's; otherwise lets it run here.
inline Outcome rerun() {
    if (geteuid() != 0) return Outcome::RunHere;
    const passwd* pw = getpwnam(kUser);
    if (pw == nullptr || pw->pw_uid == 0) return Outcome::NoUser;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;

    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::string folderName = name;
    for (char& c : folderName)
        if (c == '/') c = '-';
    // A scratch folder of the user's own, for the files the case makes (ULVO_SCRATCH_DIR).
    namespace fs = std::filesystem;
    const fs::path scratch = testpaths::binaryDir() / "unprivileged" / folderName;
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch, ec);
    fs::permissions(scratch.parent_path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    if (ec || chown(scratch.c_str(), uid, gid) != 0) {
        ADD_FAILURE() << "cannot make the scratch folder " << scratch << " for " << kUser;
        return Outcome::Reported;
    }
    char exe[PATH_MAX] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) {
        ADD_FAILURE() << "cannot find this test program";
        return Outcome::Reported;
    }
    const std::string filter = "--gtest_filter=" + name;

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return Outcome::Reported;
    }
    child::Options o;
    o.argv = {exe, filter, "--gtest_color=no"};
    o.cwd = scratch.string();
    o.out = child::Stream::descriptor(out[1]);
    o.err = child::Stream::asOutput();
    o.set = {"ULVO_SCRATCH_DIR=" + scratch.string()};
    o.unset = {"GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE",
               "GTEST_FILTER"};
    o.user = child::User{uid, gid, {}};
    o.beforeExec = [&exe] {
        if (access(exe, X_OK) != 0) _exit(kUnreachable);
    };
    const pid_t pid = child::start(o);
    close(out[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        said.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    const int status = pid > 0 ? child::wait(pid) : -1;
    if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == kUnreachable) {
        ADD_FAILURE() << kUser << " cannot run " << exe
                      << ": a folder on its way is closed to other users (build in a folder that "
                         "others may enter)";
        return Outcome::Reported;
    }
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "as " << kUser << " (status " << status << "):\n" << said;
        return Outcome::Reported;
    }
    if (said.find("[  SKIPPED ] " + name) != std::string::npos) {
        std::cout << "as " << kUser << ":\n" << said;
        return Outcome::Skipped;
    }
    if (said.find("[       OK ] " + name) == std::string::npos)
        ADD_FAILURE() << "did not run as " << kUser << ":\n" << said;
    return Outcome::Reported;
}

}  // namespace unprivileged

// The first statement of a case that needs permission bits to hold: as root, the case runs
// again as an unprivileged user and ends here with that run's result.
#define ULVO_RUN_UNPRIVILEGED()                                                                \
    switch (::unprivileged::rerun()) {                                                         \
        case ::unprivileged::Outcome::RunHere:                                                 \
            break;                                                                             \
        case ::unprivileged::Outcome::Reported:                                                \
            return;                                                                            \
        case ::unprivileged::Outcome::Skipped:                                                 \
            GTEST_SKIP() << "skipped as " << ::unprivileged::kUser;                            \
        case ::unprivileged::Outcome::NoUser:                                                  \
            GTEST_SKIP() << "run as root, and no user " << ::unprivileged::kUser << " to run " \
                         << "as: root passes permission bits by";                              \
    }
