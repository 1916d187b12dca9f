// Bytes the console sends to the terminal for a replay of ANSI art in every output profile, read
// and written as the program plays its screen file (reads of at most 99 bytes, each through
// standard output, the terminal brought up to date after each), against what `cat` would send for
// the same file (turned into UTF-8 for the UTF-8 profiles, raw for cp437) and against an update a
// line; and the time a read takes after a warm-up. Run by hand; it never writes to a terminal.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "conio.h"
#include "cp437.h"
#include "machine.h"
#include "options.h"
#include "textfile.h"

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

// The bytes of each file named, in order.
std::vector<std::string> readFiles(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::FILE* f = std::fopen(argv[i], "rb");
        if (!f) {
            std::perror(argv[i]);
            std::exit(1);
        }
        std::string all;
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            all.append(buf, n);
        std::fclose(f);
        files.push_back(std::move(all));
    }
    return files;
}

// The input as the program reads its screen file: the text-mode stream's reads of its limit
// (tfgets(line, 100, ovr): at most 99 bytes, up to a line's end, CRs dropped), each handed to
// standard output as ansiprintf("%s", line) hands it (up to a NUL).
constexpr int kProgramReadLimit = 100;

void appendProgramReads(const std::string& art, std::vector<std::string>& reads) {
    size_t at = 0;
    std::unique_ptr<pc::TextFile> f(pc::TextFile::reader([&](char* buf, size_t n) {
        const size_t len = std::min(n, art.size() - at);
        std::memcpy(buf, art.data() + at, len);
        at += len;
        return static_cast<long>(len);
    }));
    char line[kProgramReadLimit];
    while (f->gets(line, kProgramReadLimit))
        reads.emplace_back(line, std::strlen(line));
}

// How the reads reach the console: each as the program writes it (the terminal brought up to
// date after each, as the paced console does), or a whole line's reads in one write (one update
// a line: the reference for what the splitting costs).
enum class Feed { ProgramReads, WholeLines };

// One replay on a console of its own, fresh as at the program's start: what the host was sent,
// and how long the replay took.
struct Replay {
    std::string sent;
    double seconds = 0;
    size_t writes = 0;
};

Replay replay(const std::vector<std::string>& reads, Feed feed) {
    auto host = std::make_unique<terminal::ScriptedHost>();
    terminal::ScriptedHost* h = host.get();
    console::useHost(std::move(host));
    console::Console& c = console::current();
    textmode(64);
    _setcursortype(0);  // as the program hides it while it plays its pictures
    c.sync();
    h->output.clear();

    Replay r;
    std::string whole;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& read : reads) {
        whole += read;
        if (feed == Feed::WholeLines && whole.back() != '\n' && &read != &reads.back()) continue;
        c.out(whole.data(), whole.size());
        whole.clear();
        ++r.writes;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.sent = std::move(h->output);
    return r;
}

}  // namespace

// The figures of one profile.
struct Result {
    terminal::Profile profile;
    size_t cat = 0, sent = 0, perLine = 0;
    Breakdown sentBreakdown;
    double median = 0, lo = 0, hi = 0;  // microseconds per read
};

// With no arguments, replays generated art; with file arguments, replays those files. For each
// profile, a first replay warms the caches and the allocator and is not timed; the timed ones
// follow, each on a fresh console, and must send the same bytes as it. One more replay, a line
// to an update, is the reference for the reads' updates.
int main(int argc, char** argv) {
    bench::printMachine();
    // Each file is a text stream of its own, read up to its end-of-data byte (1Ah; an art file's
    // SAUCE record after it is no picture).
    const std::vector<std::string> files =
        argc > 1 ? readFiles(argc, argv) : std::vector<std::string>{makeArt(kInputBytes)};
    std::string art;
    std::vector<std::string> reads;
    for (const std::string& f : files) {
        art += f;
        appendProgramReads(f, reads);
    }
    const size_t utf8 = catBytes(art);
    std::printf("input            %zu bytes (cat of it raw, CP437), %zu as UTF-8, in %zu reads\n",
                art.size(), utf8, reads.size());
    printBreakdown(breakdown(art, false));
    std::vector<Result> results;
    for (terminal::Profile p : terminal::kProfiles) {
        console::configure(drawingIn(p));  // the renderer of the next console made
        const bool raw = p == terminal::Profile::Cp437;
        const Replay first = replay(reads, Feed::ProgramReads);
        std::vector<double> usPerRead;
        for (int i = 0; i < kTimedRuns; ++i) {
            const Replay r = replay(reads, Feed::ProgramReads);
            if (r.sent != first.sent) {
                std::fprintf(stderr, "bench_render: %s run %d sent other bytes than the first\n",
                             terminal::profileName(p), i + 1);
                return 1;
            }
            usPerRead.push_back(r.seconds * 1e6 / static_cast<double>(r.writes));
        }
        std::sort(usPerRead.begin(), usPerRead.end());
        const Replay lines = replay(reads, Feed::WholeLines);
        Result res{p,
                   raw ? art.size() : utf8,
                   first.sent.size(),
                   lines.sent.size(),
                   breakdown(first.sent, raw),
                   usPerRead[usPerRead.size() / 2],
                   usPerRead.front(),
                   usPerRead.back()};
        std::printf("\n-- profile %s (%zu reads, %zu lines)\n", terminal::profileName(p),
                    first.writes, lines.writes);
        std::printf("%-17s%zu bytes\n", raw ? "cat (raw CP437)" : "cat (as UTF-8)", res.cat);
        std::printf("console sent     %zu bytes (an update a read, as the program)\n", res.sent);
        printBreakdown(res.sentBreakdown);
        std::printf("an update a line %zu bytes: the reads' updates send %.3fx that\n", res.perLine,
                    static_cast<double>(res.sent) / static_cast<double>(res.perLine));
        printBreakdown(breakdown(lines.sent, raw));
        std::printf("ratio            %.3fx%s\n",
                    static_cast<double>(res.sent) / static_cast<double>(res.cat),
                    p == terminal::Profile::Ansi16 || raw ? " (target <= 1.0x)" : "");
        std::printf(
            "time per read    median %.2f us, %.2f-%.2f us (%d runs after one warm-up run)\n",
            res.median, res.lo, res.hi, kTimedRuns);
        results.push_back(res);
    }
    console::configure(drawingIn(terminal::Profile::Truecolor));

    std::printf(
        "\n== every profile: bytes sent against `cat` of the input (as UTF-8 for the UTF-8\n");
    std::printf("   profiles, raw for cp437) and against an update a line; colour changes\n");
    std::printf("%-10s %8s %8s %7s %8s %7s %8s %9s %7s %16s\n", "profile", "cat", "sent", "ratio",
                "by line", "reads/l", "colours", "col bytes", "a change", "us per read");
    for (const Result& r : results) {
        const Breakdown& b = r.sentBreakdown;
        std::printf("%-10s %8zu %8zu %6.3fx %8zu %6.3fx %8zu %9zu %7.1f %5.2f (%.2f-%.2f)\n",
                    terminal::profileName(r.profile), r.cat, r.sent,
                    static_cast<double>(r.sent) / static_cast<double>(r.cat), r.perLine,
                    static_cast<double>(r.sent) / static_cast<double>(r.perLine), b.sgrCount, b.sgr,
                    b.sgrCount ? static_cast<double>(b.sgr) / static_cast<double>(b.sgrCount) : 0.0,
                    r.median, r.lo, r.hi);
    }
    return 0;
}
