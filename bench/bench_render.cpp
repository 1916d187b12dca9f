// Bytes the console sends to the terminal for a replay of ANSI art in every output profile, against
// what `cat` would send for the same file (turned into UTF-8 for the UTF-8 profiles, raw for
// cp437), and the time a line takes after a warm-up. Run by hand; it never writes to a real
// terminal.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "conio.h"
#include "cp437.h"
#include "machine.h"
#include "options.h"

namespace {

// The console's set-up for drawing in profile p (what the program's --output gives it).
console::Setup drawingIn(terminal::Profile p) {
    console::Setup s;
    s.profile = p;
    return s;
}

constexpr size_t kInputBytes = 256 * 1024;  // a quarter megabyte of art
constexpr uint32_t kSeed = 437;
constexpr int kTimedRuns = 9;  // timed replays after the warm-up; the median is reported

// Glyph families that ANSI art is made of (CP437 bytes).
const uint8_t kShades[] = {0xB0, 0xB1, 0xB2, 0xDB, 0xDC, 0xDF, 0xDD, 0xDE};
const uint8_t kBoxes[] = {0xC4, 0xB3, 0xDA, 0xBF, 0xC0, 0xD9, 0xCD, 0xBA, 0xC9, 0xBB, 0xC8, 0xBC};
const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.,:;!-_/";

// ANSI art as the editors of the time saved it: runs of shading, boxes and letters, colour
// changes written the way those editors wrote them (a reset whenever brightness or blink goes
// off, otherwise only what changed), cursor-forward for gaps, CR LF at the ends of rows.
std::string makeArt(size_t bytes) {
    std::mt19937 rng(kSeed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::string art;
    int fg = 7, bg = 0, bright = 0, blink = 0;
    while (art.size() < bytes) {
        const int width = 60 + pick(20);
        for (int col = 0; col < width;) {
            const int run = std::min(1 + pick(12), width - col);
            if (pick(10) < 7) {
                const int nfg = pick(8), nbright = pick(10) < 4, nblink = pick(50) == 0;
                const int nbg = pick(4) == 0 ? pick(8) : bg;
                std::vector<std::string> parts;
                if ((bright && !nbright) || (blink && !nblink)) {
                    parts.push_back("0");
                    if (nbright) parts.push_back("1");
                    if (nblink) parts.push_back("5");
                    parts.push_back(std::to_string(30 + nfg));
                    parts.push_back(std::to_string(40 + nbg));
                } else {
                    if (nbright && !bright) parts.push_back("1");
                    if (nblink && !blink) parts.push_back("5");
                    if (nfg != fg) parts.push_back(std::to_string(30 + nfg));
                    if (nbg != bg) parts.push_back(std::to_string(40 + nbg));
                }
                if (!parts.empty()) {
                    art += "\x1b[";
                    for (size_t i = 0; i < parts.size(); ++i)
                        art += (i ? ";" : "") + parts[i];
                    art += 'm';
                }
                fg = nfg, bg = nbg, bright = nbright, blink = nblink;
            }
            const int kind = pick(20);
            if (kind < 2) {
                art += "\x1b[" + std::to_string(run) + "C";
            } else if (kind < 5) {
                art.append(static_cast<size_t>(run), ' ');
            } else if (kind < 11) {
                const uint8_t g = kShades[pick(sizeof kShades)];
                for (int i = 0; i < run; ++i)
                    art += static_cast<char>(pick(4) ? g : kShades[pick(sizeof kShades)]);
            } else if (kind < 14) {
                for (int i = 0; i < run; ++i)
                    art += static_cast<char>(kBoxes[pick(sizeof kBoxes)]);
            } else {
                for (int i = 0; i < run; ++i)
                    art += kLetters[pick(sizeof kLetters - 1)];
            }
            col += run;
        }
        art += "\r\n";
    }
    return art;
}

// What `cat` sends for the file once it is turned into UTF-8: sequences and controls as they
// are, every other byte as the UTF-8 of its glyph.
size_t catBytes(const std::string& art) {
    size_t n = 0;
    bool inSequence = false;
    char buf[4];
    for (size_t i = 0; i < art.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(art[i]);
        if (inSequence) {
            ++n;
            if (b >= 0x40 && b <= 0x7e && art[i - 1] != '\x1b') inSequence = false;
        } else if (b == 0x1b) {
            inSequence = true;
            ++n;
        } else if (b < 0x20) {
            ++n;
        } else {
            n += static_cast<size_t>(pc::encodeUtf8(pc::glyphFor(b), buf));
        }
    }
    return n;
}

// Where the bytes of a host stream go: colour changes, cursor movement, glyphs, the rest. With
// rawGlyphs (a raw CP437 stream), every byte outside a sequence but CR and LF is a glyph.
struct Breakdown {
    size_t sgr = 0, sgrCount = 0, moves = 0, glyphs = 0, other = 0;
};

Breakdown breakdown(const std::string& s, bool rawGlyphs) {
    Breakdown b;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            size_t j = i + 2;
            while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e))
                ++j;
            const size_t len = j - i + 1;
            if (j < s.size() && s[j] == 'm') {
                b.sgr += len;
                ++b.sgrCount;
            } else if (j < s.size() && (s[j] == 'H' || s[j] == 'C')) {
                b.moves += len;
            } else {
                b.other += len;
            }
            i = j;
        } else if (s[i] == '\r' || s[i] == '\n') {
            ++b.moves;
        } else if (rawGlyphs || static_cast<uint8_t>(s[i]) >= 0x20) {
            ++b.glyphs;
        } else {
            ++b.other;
        }
    }
    return b;
}

void printBreakdown(const Breakdown& b) {
    std::printf(
        "  %zu colour changes in %zu bytes, moves and line feeds %zu, glyphs %zu, other %zu\n",
        b.sgrCount, b.sgr, b.moves, b.glyphs, b.other);
}

// The bytes of the files named, one after the other.
std::string readFiles(int argc, char** argv) {
    std::string all;
    for (int i = 1; i < argc; ++i) {
        std::FILE* f = std::fopen(argv[i], "rb");
        if (!f) {
            std::perror(argv[i]);
            std::exit(1);
        }
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            all.append(buf, n);
        std::fclose(f);
    }
    return all;
}

// One replay on a console of its own, fresh as at the program's start: what the host was sent,
// and how long the replay took.
struct Replay {
    std::string sent;
    double seconds = 0;
    size_t lines = 0;
};

Replay replay(const std::string& art) {
    auto host = std::make_unique<terminal::ScriptedHost>();
    terminal::ScriptedHost* h = host.get();
    console::useHost(std::move(host));
    console::Console& c = console::current();
    textmode(64);
    c.sync();
    h->output.clear();

    // The art goes through standard output a line at a time, as a program printing it would,
    // and the console brings the terminal up to date after each line.
    Replay r;
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < art.size();) {
        size_t end = art.find('\n', at);
        end = end == std::string::npos ? art.size() : end + 1;
        c.out(art.data() + at, end - at);
        at = end;
        ++r.lines;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.sent = std::move(h->output);
    return r;
}

}  // namespace

// The figures of one profile.
struct Result {
    terminal::Profile profile;
    size_t cat = 0, sent = 0;
    Breakdown sentBreakdown;
    double median = 0, lo = 0, hi = 0;  // microseconds per line
};

// With no arguments, replays generated art; with file arguments, replays those files. For each
// profile, a first replay warms the caches and the allocator and is not timed; the timed ones
// follow, each on a fresh console, and must send the same bytes as it.
int main(int argc, char** argv) {
    bench::printMachine();
    const std::string art = argc > 1 ? readFiles(argc, argv) : makeArt(kInputBytes);
    const size_t utf8 = catBytes(art);
    std::printf("input            %zu bytes (cat of it raw, CP437), %zu as UTF-8\n", art.size(),
                utf8);
    printBreakdown(breakdown(art, false));
    std::vector<Result> results;
    for (terminal::Profile p : terminal::kProfiles) {
        console::configure(drawingIn(p));  // the renderer of the next console made
        const bool raw = p == terminal::Profile::Cp437;
        const Replay first = replay(art);
        std::vector<double> usPerLine;
        for (int i = 0; i < kTimedRuns; ++i) {
            const Replay r = replay(art);
            if (r.sent != first.sent) {
                std::fprintf(stderr, "bench_render: %s run %d sent other bytes than the first\n",
                             terminal::profileName(p), i + 1);
                return 1;
            }
            usPerLine.push_back(r.seconds * 1e6 / static_cast<double>(r.lines));
        }
        std::sort(usPerLine.begin(), usPerLine.end());
        Result res{p,
                   raw ? art.size() : utf8,
                   first.sent.size(),
                   breakdown(first.sent, raw),
                   usPerLine[usPerLine.size() / 2],
                   usPerLine.front(),
                   usPerLine.back()};
        std::printf("\n-- profile %s (%zu lines)\n", terminal::profileName(p), first.lines);
        std::printf("%-17s%zu bytes\n", raw ? "cat (raw CP437)" : "cat (as UTF-8)", res.cat);
        std::printf("console sent     %zu bytes\n", res.sent);
        printBreakdown(res.sentBreakdown);
        std::printf("ratio            %.3fx%s\n",
                    static_cast<double>(res.sent) / static_cast<double>(res.cat),
                    p == terminal::Profile::Ansi16 || raw ? " (target <= 1.0x)" : "");
        std::printf(
            "time per line    median %.2f us, %.2f-%.2f us (%d runs after one warm-up run)\n",
            res.median, res.lo, res.hi, kTimedRuns);
        results.push_back(res);
    }
    console::configure(drawingIn(terminal::Profile::Truecolor));

    std::printf(
        "\n== every profile: bytes sent against `cat` of the input (as UTF-8 for the UTF-8\n");
    std::printf("   profiles, raw for cp437); colour changes and their bytes\n");
    std::printf("%-10s %8s %8s %7s %8s %9s %7s %16s\n", "profile", "cat", "sent", "ratio",
                "colours", "col bytes", "a change", "us per line");
    for (const Result& r : results) {
        const Breakdown& b = r.sentBreakdown;
        std::printf("%-10s %8zu %8zu %6.3fx %8zu %9zu %7.1f %5.2f (%.2f-%.2f)\n",
                    terminal::profileName(r.profile), r.cat, r.sent,
                    static_cast<double>(r.sent) / static_cast<double>(r.cat), b.sgrCount, b.sgr,
                    b.sgrCount ? static_cast<double>(b.sgr) / static_cast<double>(b.sgrCount) : 0.0,
                    r.median, r.lo, r.hi);
    }
    return 0;
}
