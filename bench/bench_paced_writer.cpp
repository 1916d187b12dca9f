// The reference for the paced program in bench_app: a bare writer that sends played bytes, as
// UTF-8, to standard output at the pace of the console's standard output, and does nothing else.
// It never reads the terminal, never changes its modes, and is never part of the program.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "conio.h"
#include "played.h"

namespace {

// The console's pace (console/conio.cpp, Console::out): kPaceBytesPerSecond from conio.h, and
// these two of its own, written again here: a look at the clock every 256 played bytes, and a
// sleep once 4 ms of output time are owed.
constexpr size_t kPaceSlice = 256;
constexpr uint64_t kPaceSlackUs = 4000;
constexpr uint64_t kUsPerS = 1000000;

uint64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

// Sleeps as the console does: on a millisecond clock, in a wait with a timeout.
void sleepMs(uint64_t ms) {
    const uint64_t until = nowMs() + ms;
    for (uint64_t now = nowMs(); now < until; now = nowMs())
        poll(nullptr, 0, static_cast<int>(until - now));
}

void writeAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(1);
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_paced_writer PLAYED-BYTES-FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    std::stringstream all;
    all << in.rdbuf();
    const std::string played = all.str();

    // Each piece as the program hands it to standard output (one read of the screen file), in
    // slices as the console paces them: what it owes for the slice, and the slice as UTF-8.
    struct Slice {
        size_t played;
        std::string utf8;
    };
    std::vector<std::vector<Slice>> pieces;
    for (std::string_view piece : bench::readPieces(played)) {
        std::vector<Slice> slices;
        for (size_t at = 0; at < piece.size(); at += kPaceSlice) {
            const std::string_view s = piece.substr(at, kPaceSlice);
            slices.push_back({s.size(), bench::asUtf8(s)});
        }
        pieces.push_back(std::move(slices));
    }

    uint64_t debtUs = 0;
    for (const std::vector<Slice>& slices : pieces) {
        std::string pending;
        for (const Slice& s : slices) {
            pending += s.utf8;
            debtUs += s.played * kUsPerS / console::kPaceBytesPerSecond;
            if (debtUs >= kPaceSlackUs) {
                const uint64_t ms = debtUs / 1000;
                debtUs -= ms * 1000;
                writeAll(pending);  // the console shows what it has before it sleeps
                pending.clear();
                sleepMs(ms);
            }
        }
        if (!pending.empty()) writeAll(pending);
    }
    return 0;
}
