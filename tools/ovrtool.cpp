// ovrtool: the screen-file maker's command line. For now one sub-command, build, which lays the
// pictures of a manifest into a screen file. It reports and exits; it never edits its sources.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "ovrlayout.h"

namespace {

const char* kUsage =
    "usage: ovrtool build MANIFEST -o OUT\n"
    "       ovrtool --help\n"
    "\n"
    "build   lays the pictures named in MANIFEST (in file order, each with the slot it fills:\n"
    "        intro, artist, coder, distro, courier) into the screen file OUT. Line ends\n"
    "        become CR LF, SAUCE records are dropped, and every picture is padded with no-op\n"
    "        reads so that it starts, plays and ends where the program reads it. A picture too\n"
    "        large for its room is refused, with how many bytes or reads it is over.\n"
    "\n"
    "The manifest format is described in screens/README.md.\n";

int buildCommand(int argc, char** argv) {
    const char* manifest = nullptr;
    const char* out = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else if (!manifest && argv[i][0] != '-') {
            manifest = argv[i];
        } else {
            std::fprintf(stderr, "ovrtool build: unexpected '%s'\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (!manifest || !out) {
        std::fprintf(stderr, "ovrtool build: needs MANIFEST and -o OUT\n%s", kUsage);
        return 2;
    }
    try {
        ovr::BuildResult r = ovr::buildFile(manifest);
        std::ofstream f(out, std::ios::binary | std::ios::trunc);
        f.write(r.bytes.data(), static_cast<std::streamsize>(r.bytes.size()));
        f.close();
        if (!f) {
            std::fprintf(stderr, "ovrtool build: cannot write %s\n", out);
            return 1;
        }
        std::printf("%-8s %8s %8s %9s %7s %9s %7s %9s\n", "picture", "start", "end", "bytes",
                    "reads", "pad-bytes", "pad", "room-left");
        for (const ovr::SlotReport& s : r.slots) {
            std::printf("%-8s %8ld %8ld %9ld %7ld %9ld %7ld %9ld\n", ovr::place(s.slot).name,
                        s.start, s.end, s.contentBytes, s.contentReads, s.padBytes, s.padReads,
                        s.roomLeft);
        }
        std::printf("%s: %zu bytes\n", out, r.bytes.size());
    } catch (const ovr::Error& e) {
        std::fprintf(stderr, "ovrtool build: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "build") == 0) return buildCommand(argc - 2, argv + 2);
    std::fputs(kUsage, stderr);
    return 2;
}
