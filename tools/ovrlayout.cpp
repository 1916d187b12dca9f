// Lays source pictures into a screen file by the program's read rule and screen table: line ends,
// read counting, no-op padding, throwaway lead-in lines and inert gaps. It draws nothing and never
// changes a picture's own bytes, except to end an unterminated last line safely.
#include "ovrlayout.h"

#include "ansi.h"
#include "ovrfile.h"
#include "screen.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <sstream>

namespace ovr {

namespace {

constexpr char kEof = '\x1a';  // the text-mode end-of-data byte; SAUCE records follow one

// A SAUCE record is the last 128 bytes of a file and starts with "SAUCE"; a comment block of
// 64-byte lines headed "COMNT" may stand before it.
constexpr size_t kSauceSize = 128;
constexpr size_t kCommentLine = 64;

// A padding line: "ESC[A" (up one) and no-ops, then CR LF. Played at the start of a line (cursor
// in column 1 of a row below the first) it leaves the cursor where it was; played anywhere it
// can never scroll. Its size runs from 5 bytes ("ESC[A" CR LF) to a full read with its CR.
constexpr int kPadMin = 5;
constexpr int kPadMax = kReadChars + 1;

// Gap lines, never played: spaces and CR LF, at most this long.
constexpr int kGapLine = 80;

// The most that the pause weights of one picture may add up to. A manifest the tools read holds
// far fewer weights than it takes to come near (each is at most 999999); the bound keeps every
// share of padding bytes (bytes times weight) inside 64 bits, whatever the caller passes.
constexpr long long kMaxPictureWeight = 1'000'000'000'000;

// Reads of one line of n characters (its "\n" counted).
long readsOf(size_t n) {
    return static_cast<long>((n + kReadChars - 1) / kReadChars);
}

struct Line {
    std::string text;      // ends in "\n"
    long long weight = 0;  // pause weight after it
    bool explicitPause = false;
    bool ground = true;  // the driver is between sequences after it
    bool wrap = true;    // line wrap after it
    long padReads = 0;
    long padBytes = 0;
};

std::string padLine(int bytes, bool wrapOn) {
    // bytes = "ESC[" zeros "A" (3 + z) + no-ops (0 or >= 4) + CR LF
    int rest = bytes - kPadMin;
    std::string s = "\x1b[";
    if (rest < 4) {
        s.append(rest, '0');
        s += "A";
    } else {
        s += "A";
        s += noops(rest, wrapOn);
    }
    s += "\n";
    return s;
}

// `count` lines totalling exactly `bytes` (kPadMin..kPadMax each).
std::string padLines(long count, long bytes, bool wrapOn) {
    std::string s;
    for (long i = 0; i < count; ++i) {
        long b = bytes / count + (i < bytes % count ? 1 : 0);
        s += padLine(static_cast<int>(b), wrapOn);
    }
    return s;
}

std::string gapLines(long bytes) {
    std::string s;
    long n = (bytes + kGapLine - 1) / kGapLine;
    for (long i = 0; i < n; ++i) {
        long b = bytes / n + (i < bytes % n ? 1 : 0);
        s.append(static_cast<size_t>(b - 2), ' ');
        s += "\n";
    }
    return s;
}

// "\n" -> CR LF for the stored file.
void store(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
}

long storedSize(std::string_view text) {
    return static_cast<long>(text.size() + std::count(text.begin(), text.end(), '\n'));
}

// Splits a weight total over points in proportion (largest remainder), exactly.
std::vector<long> share(long total, const std::vector<long long>& weights) {
    long long w = 0;
    for (long long x : weights)
        w += x;
    std::vector<long> out(weights.size(), 0);
    if (w == 0) return out;
    std::vector<std::pair<long long, size_t>> rem;
    long given = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
        long long q = static_cast<long long>(total) * weights[i];
        out[i] = static_cast<long>(q / w);
        given += out[i];
        rem.push_back({q % w, i});
    }
    std::stable_sort(rem.begin(), rem.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (size_t k = 0; given < total; ++k, ++given)
        ++out[rem[k % rem.size()].second];
    return out;
}

}  // namespace

std::string noops(int n, bool wrapOn) {
    std::string s;
    if (n <= 0) return s;
    if (n < 4) throw Error("internal: no-op run of " + std::to_string(n) + " bytes");
    int seqs = n / 4;
    int zeros = n % 4;
    for (int i = 0; i < seqs; ++i) {
        s += "\x1b[";
        if (i < zeros) s += '0';
        s += wrapOn ? "7h" : "7l";
    }
    return s;
}

std::string loadSource(std::string_view raw, const std::string& name, bool keepLoneCr) {
    std::string_view data = raw;
    size_t eof = data.find(kEof);
    if (eof != std::string_view::npos) {
        data = data.substr(0, eof);
    } else if (data.size() >= kSauceSize && data.substr(data.size() - kSauceSize, 5) == "SAUCE") {
        data = data.substr(0, data.size() - kSauceSize);
        while (data.size() >= kCommentLine + 5 &&
               data.substr(data.size() - kCommentLine - 5, 5) == "COMNT") {
            data = data.substr(0, data.size() - kCommentLine - 5);
        }
    }
    std::string out;
    out.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r') {
            if (i + 1 < data.size() && data[i + 1] == '\n') continue;
            if (keepLoneCr) {
                out += data[i];
                continue;
            }
            throw Error(name + ": a CR without LF at byte " + std::to_string(i));
        }
        out += data[i];
    }
    return out;
}

long readOne(std::string_view file, long pos, std::string* piece) {
    const long size = static_cast<long>(file.size());
    pos = std::min(pos, size);
    int chars = 0;
    while (pos < size && chars < kReadChars) {
        char c = file[static_cast<size_t>(pos)];
        if (c == kEof) break;
        ++pos;
        if (c == '\r') continue;
        ++chars;
        if (piece) *piece += c;
        if (c == '\n') break;
    }
    return pos;
}

long playReads(std::string_view file, long from, long reads) {
    long pos = from;
    for (long r = 0; r < reads; ++r)
        pos = readOne(file, pos);
    return std::min(pos, static_cast<long>(file.size()));
}

std::vector<std::string> readPieces(std::string_view file, long from, long reads) {
    std::vector<std::string> out;
    long pos = from;
    for (long r = 0; r < reads; ++r) {
        out.emplace_back();
        pos = readOne(file, pos, &out.back());
    }
    return out;
}

std::string counted(long n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

Manifest parseManifest(std::string_view text, const std::string& name) {
    Manifest m;
    std::istringstream in{std::string(text)};
    std::string raw;
    int lineNo = 0;
    auto fail = [&](const std::string& msg) {
        throw Error(name + ":" + std::to_string(lineNo) + ": " + msg);
    };
    auto number = [&](const std::string& s) {
        if (s.empty() || s.size() > 6 || !std::all_of(s.begin(), s.end(), ::isdigit))
            fail("not a weight: '" + s + "' (a whole number 0-999999)");
        return std::stoi(s);
    };
    while (std::getline(in, raw)) {
        ++lineNo;
        if (size_t h = raw.find('#'); h != std::string::npos) raw.erase(h);
        std::istringstream words(raw);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        if (w.empty()) continue;
        if (w[0] == "slot") {
            Slot s;
            if (w.size() != 2) fail("expected: slot NAME");
            if (!slotByName(w[1], &s))
                fail("no slot '" + w[1] + "' (intro, artist, coder, distro, courier)");
            if (!m.pictures.empty() && s <= m.pictures.back().slot)
                fail("slot '" + w[1] + "' out of file order or given twice");
            m.pictures.push_back({s, {}, lineNo});
        } else if (w[0] == "ans" || w[0] == "pause") {
            if (m.pictures.empty()) fail("'" + w[0] + "' before any slot");
            Item it;
            it.line = lineNo;
            if (w[0] == "ans") {
                if (w.size() != 2 && !(w.size() == 4 && w[2] == "pace"))
                    fail("expected: ans FILE [pace WEIGHT]");
                it.file = w[1];
                if (w.size() == 4) it.pace = number(w[3]);
            } else {
                if (w.size() != 2) fail("expected: pause WEIGHT");
                it.kind = Item::Pause;
                it.weight = number(w[1]);
            }
            m.pictures.back().items.push_back(it);
        } else {
            fail("unknown word '" + w[0] + "' (slot, ans, pause)");
        }
    }
    return m;
}

namespace {

// One picture proper (without lead-in and gap): its bytes from its start, and its report.
std::string layPicture(const Picture& pic, const SlotPlace& pl,
                       const std::function<std::string(const std::string&)>& readFile,
                       SlotReport& rep) {
    const std::string who = pl.name;
    std::vector<Line> lines;
    long long weights = 0;  // all of the picture's weights so far, at most kMaxPictureWeight
    auto weigh = [&](long long w, int line) {
        weights += w;
        if (weights > kMaxPictureWeight)
            throw Error(who + ": its pause weights add up to more than " +
                        std::to_string(kMaxPictureWeight) + " (manifest line " +
                        std::to_string(line) + ")");
        return w;
    };
    for (const Item& it : pic.items) {
        if (it.kind == Item::Pause) {
            if (lines.empty())
                throw Error(who + ": a pause before the first line (manifest line " +
                            std::to_string(it.line) + ")");
            lines.back().weight += weigh(it.weight, it.line);
            lines.back().explicitPause = lines.back().explicitPause || it.weight > 0;
            continue;
        }
        std::string raw;
        try {
            raw = readFile(it.file);
        } catch (const Error& e) {
            throw Error(std::string(e.what()) + " (manifest line " + std::to_string(it.line) + ")");
        }
        std::string src = loadSource(raw, it.file);
        size_t at = 0;
        while (at < src.size()) {
            size_t nl = src.find('\n', at);
            Line l;
            if (nl == std::string::npos) {
                // An unterminated last line: up one, then CR LF, so the cursor keeps its row
                // and cannot scroll.
                l.text = src.substr(at) + "\x1b[A\n";
                at = src.size();
            } else {
                l.text = src.substr(at, nl + 1 - at);
                at = nl + 1;
            }
            l.weight = weigh(it.pace, it.line);
            lines.push_back(l);
        }
    }
    if (lines.empty()) throw Error(who + ": no picture lines");

    // The console's own driver tells where sequences end and what the line wrap is after each
    // line (its scratch screen is never looked at).
    pc::Screen scratch;
    pc::AnsiDriver drv(scratch);
    for (Line& l : lines) {
        for (char c : l.text)
            drv.feed(static_cast<uint8_t>(c));
        l.ground = !drv.inSequence();
        l.wrap = drv.lineWrap();
        if (!l.ground) {
            if (l.explicitPause) throw Error(who + ": a pause inside an escape sequence");
            l.weight = 0;
        }
        rep.contentReads += readsOf(l.text.size());
        rep.contentBytes += storedSize(l.text);
    }
    if (!lines.back().ground) throw Error(who + ": the picture ends inside an escape sequence");

    long dr = pl.reads - rep.contentReads;
    if (dr < 0)
        throw Error(who + ": " + counted(-dr, "read") + " over its room of " +
                    counted(pl.reads, "read"));
    long db = kPadMin * dr;
    if (pl.exactEnd) {
        long room = pl.roomEnd - pl.start;
        db = room - rep.contentBytes;
        if (db < kPadMin * dr)
            throw Error(who + ": " + counted(kPadMin * dr - db, "byte") + " over its room of " +
                        counted(room, "byte") + " (with " + counted(kPadMin, "byte") +
                        " for each of its " + counted(dr, "padding read") + ")");
        if (db > kPadMax * dr)
            throw Error(who + ": " + counted(db - kPadMax * dr, "byte") + " short of its room of " +
                        counted(room, "byte") + " with only " + counted(dr, "read") +
                        " left to pad (" + counted(kPadMax, "byte") +
                        " a read at most): add bytes or use fewer reads");
    }

    // Lines of padding go to the pause points by weight; with no weights, after the last line.
    std::vector<long long> w;
    long long total = 0;
    for (const Line& l : lines) {
        w.push_back(l.weight);
        total += l.weight;
    }
    if (total == 0) w.back() = 1;
    std::vector<long> k = share(dr, w);
    std::vector<long> b = share(db, w);
    long diff = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        long c = std::clamp(b[i], kPadMin * k[i], kPadMax * k[i]);
        diff += b[i] - c;
        b[i] = c;
    }
    for (size_t i = 0; i < lines.size() && diff != 0; ++i) {
        long room = diff > 0 ? kPadMax * k[i] - b[i] : kPadMin * k[i] - b[i];
        long step = diff > 0 ? std::min(diff, room) : std::max(diff, room);
        b[i] += step;
        diff -= step;
    }
    if (diff != 0) throw Error("internal: padding of " + who + " does not add up");

    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        store(out, lines[i].text);
        if (k[i] > 0) store(out, padLines(k[i], b[i], lines[i].wrap));
        rep.padReads += k[i];
        rep.padBytes += b[i];
    }
    if (pl.extra > 0) {
        // Reads that one showing makes past the picture: whole no-op reads, then the line end
        // that no showing reaches.
        std::string tail;
        for (long i = 0; i < pl.extra; ++i)
            tail += noops(kReadChars, lines.back().wrap);
        tail += "\n";
        store(out, tail);
    }
    return out;
}

}  // namespace

BuildResult build(const Manifest& m,
                  const std::function<std::string(const std::string&)>& readFile) {
    BuildResult res;
    std::string& out = res.bytes;
    for (const Picture& pic : m.pictures) {
        const SlotPlace& pl = place(pic.slot);
        SlotReport rep;
        rep.slot = pic.slot;
        std::string body = layPicture(pic, pl, readFile, rep);
        long size = static_cast<long>(body.size());
        if (pl.roomEnd >= 0 && !pl.exactEnd) {
            long room = pl.roomEnd - pl.start;
            if (size > room)
                throw Error(std::string(pl.name) + ": " + counted(size - room, "byte") +
                            " over its room of " + counted(room, "byte"));
            if (size == room - 1)
                throw Error(std::string(pl.name) +
                            ": leaves 1 byte before the next picture, which no line can fill; "
                            "make it a byte longer or shorter");
        }
        long regionStart = pl.leadFrom >= 0 ? pl.leadFrom : pl.start;
        long gap = regionStart - static_cast<long>(out.size());
        if (gap < 0 || gap == 1)
            throw Error("internal: " + std::string(pl.name) + " cannot stand at its place");
        store(out, gapLines(gap));
        if (pl.leadFrom >= 0) {
            long lb = pl.start - pl.leadFrom;
            if (lb < kPadMin * pl.leadReads || lb > kPadMax * pl.leadReads)
                throw Error("internal: the throwaway reads of " + std::string(pl.name) +
                            " cannot fill their bytes");
            rep.leadFrom = pl.leadFrom;
            // Throwaway lines are followed by the picture's own reset; wrap assumed on.
            store(out, padLines(pl.leadReads, lb, true));
        }
        rep.start = static_cast<long>(out.size());
        out += body;
        rep.end = playReads(out, rep.start, pl.reads + pl.extra);
        // The room ends where the table puts the next slot's first byte; the last slot's room
        // has no end (nothing follows it), so it has no figure.
        if (pl.roomEnd >= 0) rep.roomLeft = pl.roomEnd - rep.end;
        res.slots.push_back(rep);
    }

    // Every showing must start where the table says, and throwaway reads end at the picture.
    for (const SlotReport& r : res.slots) {
        const SlotPlace& pl = place(r.slot);
        for (const Showing& s : pl.showings) {
            bool lead = s.from == pl.leadFrom;
            if (!lead && s.from != r.start)
                throw Error("internal: " + std::string(pl.name) + " " + s.what + " starts at " +
                            std::to_string(s.from) + ", the picture at " + std::to_string(r.start));
            if (lead && playReads(out, s.from, pl.leadReads) != r.start)
                throw Error("internal: the throwaway reads of " + std::string(pl.name) +
                            " miss the picture's start");
        }
        if (pl.exactEnd && playReads(out, r.start, pl.reads) != pl.roomEnd)
            throw Error("internal: " + std::string(pl.name) + " does not end at " +
                        std::to_string(pl.roomEnd));
    }
    return res;
}

BuildResult buildFile(const std::string& manifestPath) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(manifestPath).parent_path();
    Manifest m = parseManifest(readInput(manifestPath), manifestPath);
    return build(m, [&](const std::string& name) { return readInput((dir / name).string()); });
}

}  // namespace ovr
