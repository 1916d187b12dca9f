// How fast the ANSI driver draws a quarter megabyte of ANSI art, against libvterm (parser, state
// and screen) fed the same picture in UTF-8. Run by hand; it checks no behaviour and must never be
// part of the test run.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vterm.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "ansi.h"
#include "cp437.h"
#include "screen.h"

namespace {

constexpr size_t kPictureBytes = 256 * 1024;  // a quarter megabyte of CP437 input
constexpr int kLineCols = 79;  // columns a line draws: no line reaches the wrapping column
constexpr uint64_t kSeed = 0x0A45C1A27ULL;   // any fixed value: the picture is the same every run
constexpr const char* kRate = "pictures/s";  // the counter both benchmarks share

// The shaded and solid blocks ANSI artists draw with: B0-B2 light to dark shade, DB full block,
// DC lower half, DD left half, DE right half, DF upper half.
constexpr uint8_t kBlocks[] = {0xB0, 0xB1, 0xB2, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF};

// xorshift64*: small, fast and the same on every machine.
class Rng {
  public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint32_t below(uint32_t n) {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return static_cast<uint32_t>((s_ * 0x2545F4914F6CDD1DULL) >> 32) % n;
    }

  private:
    uint64_t s_;
};

// One picture in both encodings: CP437 for our driver, UTF-8 for libvterm. Escape sequences and
// CR LF are the same bytes in both; each glyph byte becomes its code point's UTF-8.
struct Picture {
    std::string cp437;
    std::string utf8;

    void raw(std::string_view s) {
        cp437 += s;
        utf8 += s;
    }
    void glyph(uint8_t b) {
        cp437 += static_cast<char>(b);
        char u[4];
        utf8.append(u, static_cast<size_t>(pc::encodeUtf8(pc::glyphFor(b), u)));
    }
    void append(const Picture& p) {
        cp437 += p.cp437;
        utf8 += p.utf8;
    }
};

// One line of about 80 columns: colour changes every few characters, block-glyph runs, now and
// then a cursor move forward; sometimes placed with a CUP first, or after a clear.
Picture makeLine(Rng& rng) {
    Picture line;
    if (rng.below(150) == 0) line.raw("\x1b[2J\x1b[1;1H");  // the PC's ED homes; libvterm's not
    if (rng.below(10) == 0) line.raw("\x1b[" + std::to_string(1 + rng.below(pc::kRows)) + ";1H");
    int col = 0;
    while (col < kLineCols) {
        // A colour change: foreground alone, both colours, or a reset with brightness.
        std::string sgr = "\x1b[";
        switch (rng.below(4)) {
            case 0:
                sgr += "0;1;";
                [[fallthrough]];
            case 1:
                sgr += std::to_string(30 + rng.below(8)) + ";" + std::to_string(40 + rng.below(8));
                break;
            default:
                sgr += std::to_string(30 + rng.below(8));
                break;
        }
        line.raw(sgr + "m");
        if (rng.below(12) == 0) {
            int n = 1 + static_cast<int>(rng.below(8));
            if (n > kLineCols - col) n = kLineCols - col;
            line.raw("\x1b[" + std::to_string(n) + "C");  // CUF over a gap in the picture
            col += n;
            continue;
        }
        int run = 1 + static_cast<int>(rng.below(6));
        if (run > kLineCols - col) run = kLineCols - col;
        for (int i = 0; i < run; ++i) {
            uint32_t kind = rng.below(10);
            if (kind < 7) {
                line.glyph(kBlocks[rng.below(sizeof kBlocks)]);
            } else if (kind < 9) {
                line.glyph(' ');
            } else {
                line.glyph(static_cast<uint8_t>('!' + rng.below('~' - '!' + 1)));
            }
        }
        col += run;
    }
    line.raw("\r\n");
    return line;
}

Picture makePicture() {
    Picture pic;
    Rng rng(kSeed);
    for (;;) {
        Picture line = makeLine(rng);
        if (pic.cp437.size() + line.cp437.size() > kPictureBytes) break;
        pic.append(line);
    }
    // Fill to the exact size with colour resets, then CRs: both cheap and harmless to either side.
    while (pic.cp437.size() + 4 <= kPictureBytes)
        pic.raw("\x1b[0m");
    while (pic.cp437.size() < kPictureBytes)
        pic.raw("\r");
    return pic;
}

const Picture& picture() {
    static const Picture p = makePicture();
    return p;
}

void BM_AnsiDriver(benchmark::State& state) {
    const std::string& in = picture().cp437;
    pc::Screen screen;
    pc::AnsiDriver driver(screen);
    for (auto _ : state) {
        driver.write(in.data(), in.size());
        benchmark::DoNotOptimize(screen);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters[kRate] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnsiDriver)->Unit(benchmark::kMicrosecond);

VTerm* newVterm() {
    VTerm* vt = vterm_new(pc::kRows, pc::kCols);
    vterm_set_utf8(vt, 1);
    vterm_screen_reset(vterm_obtain_screen(vt), 1);
    return vt;
}

void BM_Libvterm(benchmark::State& state) {
    const std::string& in = picture().utf8;
    VTerm* vt = newVterm();
    for (auto _ : state) {
        vterm_input_write(vt, in.data(), in.size());
        benchmark::ClobberMemory();
    }
    vterm_free(vt);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters[kRate] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Libvterm)->Unit(benchmark::kMicrosecond);

// Both sides must draw the same picture for the comparison to mean anything: the glyphs of the
// final screens are compared once, before timing.
int differingCells() {
    const Picture& pic = picture();
    pc::Screen screen;
    pc::AnsiDriver driver(screen);
    driver.write(pic.cp437.data(), pic.cp437.size());
    VTerm* vt = newVterm();
    vterm_input_write(vt, pic.utf8.data(), pic.utf8.size());
    VTermScreen* vs = vterm_obtain_screen(vt);
    int differ = 0;
    for (int row = 0; row < pc::kRows; ++row) {
        for (int col = 0; col < pc::kCols; ++col) {
            VTermScreenCell cell;
            vterm_screen_get_cell(vs, VTermPos{row, col}, &cell);
            char32_t theirs = cell.chars[0] == 0 ? U' ' : cell.chars[0];
            if (theirs != pc::glyphFor(screen.at(col, row).ch)) ++differ;
        }
    }
    vterm_free(vt);
    return differ;
}

// The console reporter, keeping each benchmark's pictures per second for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
            auto it = r.counters.find(kRate);
            if (it != r.counters.end()) rates[r.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const Picture& pic = picture();
    std::printf("picture: %zu bytes CP437, %zu bytes UTF-8; cells differing at the end: %d\n",
                pic.cp437.size(), pic.utf8.size(), differingCells());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ours = reporter.rates.find("BM_AnsiDriver");
    auto theirs = reporter.rates.find("BM_Libvterm");
    if (ours != reporter.rates.end() && theirs != reporter.rates.end() && theirs->second > 0)
        std::printf("AnsiDriver / libvterm, pictures per second: %.2fx\n",
                    ours->second / theirs->second);
    benchmark::Shutdown();
    return 0;
}
