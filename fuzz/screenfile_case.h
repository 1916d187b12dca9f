// The screen file case: the data is a screen file, played the way the program plays it (reads of
// limit 100 into a 200-byte line, each written with ansiprintf) for the introduction and one
// form, on the scripted console. Invariants as for the ANSI driver. Touches only the console it
// installs itself.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ansi.h"
#include "ansi_case.h"
#include "check.h"
#include "conio.h"
#include "host.h"
#include "textfile.h"

namespace fuzzcase {

// The playback as the program does it: limit, line buffer, and the reads of the introduction
// (from the start of the file) and of the first form (on from there).
constexpr int kReadLimit = 100;
constexpr size_t kLineSize = 200;
constexpr int kIntroReads = 1681;
constexpr int kFormReads = 477;
constexpr int kShownEvery = 64;  // reads between comparisons of the terminal with the screen

// The scripted console of the process, installed once; every case starts it afresh.
inline terminal::ScriptedHost& scriptedConsole() {
    static terminal::ScriptedHost* host = [] {
        auto h = std::make_unique<terminal::ScriptedHost>();
        terminal::ScriptedHost* p = h.get();
        console::useHost(std::move(h));
        return p;
    }();
    console::Console& c = console::current();
    // Back to a fresh screen and driver: "ESC[7h" ends any sequence left open and turns the wrap
    // on; then a blank screen, and "ESC[s" saves its home as the restore slot.
    c.ansi.write("\x1b[7h", 4);
    c.screen.reset();
    c.ansi.write("\x1b[s", 3);
    c.renderer = terminal::Renderer();  // and a terminal it knows nothing of
    c.keys.keys().clear();
    host->output.clear();
    return *host;
}

inline void screenfileCase(const uint8_t* data, size_t size) {
    // Checks of the screen file's own tool go here once tools/ has its check command: every
    // input it accepts must also play without breaking the invariants below.

    const int mfd = memfd_create("fuzz_screenfile", MFD_CLOEXEC);
    FUZZ_CHECK(mfd >= 0, "memfd_create failed");
    FUZZ_CHECK(::write(mfd, data, size) == static_cast<ssize_t>(size), "setup write failed");
    const std::string path = "/proc/self/fd/" + std::to_string(mfd);

    terminal::ScriptedHost& host = scriptedConsole();
    console::Console& c = console::current();
    std::string tapped;
    c.tap = &tapped;
    const pc::Screen start = c.screen;
    const uint64_t bells0 = c.screen.bells();
    const uint64_t scrolls0 = c.screen.scrolls();

    pc::TextFile* ovr = pc::tfopen(path.c_str(), "r+");
    FUZZ_CHECK(ovr != nullptr, "open r+ failed");
    hoststream::Checker chk = makeChecker();
    char line[kLineSize] = {};
    auto play = [&](int reads) {
        for (int count = 0; count < reads; ++count) {
            pc::tfgets(line, kReadLimit, ovr);
            ansiprintf("%s", line);
            checkCursor(c.screen, "during playback");
            chk.feed(host.output);
            chk.endUpdate();
            FUZZ_CHECK(chk.ok(), "host stream: " + chk.error());
            // What the terminal shows is compared now and then and at the end of each part:
            // every read would cost the fuzzer most of its speed.
            if (count % kShownEvery == 0 || count == reads - 1)
                checkShown(chk, c.screen, "during playback");
            FUZZ_CHECK(host.output.size() <= kMaxUpdateBytes, "update too large");
            host.output.clear();
        }
    };
    pc::tfseek(ovr, 0L, SEEK_SET);
    play(kIntroReads);
    play(kFormReads);
    pc::tfclose(ovr);
    ::close(mfd);
    c.tap = nullptr;

    // The same bytes in one write to a fresh driver leave the same screen.
    pc::Screen fresh = start;
    pc::AnsiDriver drv(fresh);
    drv.write(tapped.data(), tapped.size());
    FUZZ_CHECK(fresh.cells() == c.screen.cells(), "playback and one write differ in cells");
    FUZZ_CHECK(fresh.col() == c.screen.col() && fresh.row() == c.screen.row(),
               "playback and one write differ in the cursor");
    FUZZ_CHECK(fresh.ansiAttr == c.screen.ansiAttr, "playback and one write differ in colour");
    FUZZ_CHECK(drv.lineWrap() == c.ansi.lineWrap(), "playback and one write differ in wrap");
    FUZZ_CHECK(fresh.bells() - start.bells() == c.screen.bells() - bells0 &&
                   fresh.scrolls() - start.scrolls() == c.screen.scrolls() - scrolls0,
               "playback and one write differ in bells or scrolls");
}

}  // namespace fuzzcase
