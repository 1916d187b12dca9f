// `cmake --install` of this build into a temporary prefix: the programs in bin, the screen file
// read-only in share, and the installed program run from there on a pty with --screen-file. It
// installs only into its own folder and leaves the build as it was.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app_pty.h"

namespace {

using namespace apppty;

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Install, TheProgramsAndAReadOnlyScreenFileRunFromThePrefix) {
    const fs::path runs = apptest::freshDir("install", false);
    const fs::path prefix = runs / "prefix", work = runs / "work", log = runs / "install.log";
    fs::create_directories(work);
    ASSERT_EQ(runLogged({ULVO_CMAKE_COMMAND, "--install", apptest::binaryDir().string(), "--prefix",
                         prefix.string()},
                        log),
              0)
        << apptest::slurp(log);
    const fs::path bin = prefix / ULVO_INSTALL_BINDIR;
    const fs::path screens = prefix / ULVO_INSTALL_DATADIR / "ulvo_app" / "ulvo_app.ovr";
    for (const char* program : {"ulvo_app", "ovrtool"})
        EXPECT_EQ(access((bin / program).c_str(), X_OK), 0) << program;
    EXPECT_EQ(modeOf(screens), 0444u) << "the shared screen file is installed read-only";
    const std::string committed = apptest::slurp(apptest::sourceDir() / "screens" / "ulvo_app.ovr");
    EXPECT_EQ(apptest::slurp(screens), committed);
    EXPECT_EQ(runLogged({(bin / "ovrtool").string(), "check", screens.string()}, runs / "check"), 0)
        << apptest::slurp(runs / "check");

    // The installed program, from a folder with no screen file in it, to the menu and out.
    RunOptions o;
    o.argv = {(bin / "ulvo_app").string(), "--screen-file", screens.string()};
    o.cwd = work.string();
    PtyRun run(o);
    ASSERT_TRUE(waitMenu(run)) << run.errors;
    EXPECT_EQ(differentCells(run.term, scripted("")), 0);
    run.send("qy");
    auto e = run.wait(kStepMs);
    ASSERT_TRUE(e) << "still running";
    EXPECT_TRUE(e->exited);
    EXPECT_EQ(e->status, 1);
    EXPECT_TRUE(fs::is_empty(work)) << "the program wrote into the current folder";
    EXPECT_EQ(apptest::slurp(screens), committed);
    EXPECT_EQ(modeOf(screens), 0444u);
    expectHandedBack(run);
}

}  // namespace
