// The played bytes as `cat` sends them, as the program's reads cut them, and without the screen
// file's padding (see played.h). Pure functions on bytes: no console, no terminal.
#include "played.h"

#include <cstdint>

#include "cp437.h"

namespace bench {

namespace {

constexpr char kEsc = '\x1b';
constexpr size_t kReadChars = 99;  // the program reads the screen file with a limit of 100

// Lines of the played bytes: each up to and with its LF, the last one perhaps without.
template <typename F>
void eachLine(std::string_view played, F&& f) {
    size_t at = 0;
    while (at < played.size()) {
        size_t end = played.find('\n', at);
        end = end == std::string_view::npos ? played.size() : end + 1;
        f(played.substr(at, end - at));
        at = end;
    }
}

}  // namespace

std::string asUtf8(std::string_view played) {
    std::string out;
    for (size_t i = 0; i < played.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(played[i]);
        if (b == kEsc && i + 1 < played.size() && played[i + 1] == '[') {
            size_t end = i + 2;
            while (end < played.size() && !(played[end] >= 0x40 && played[end] <= 0x7e))
                ++end;
            out.append(played.substr(i, end + 1 - i));
            i = end;
        } else if (b == '\r' || b == '\n' || b == '\b' || b == '\a' || b == '\t' || b == kEsc) {
            out += static_cast<char>(b);
        } else {
            char buf[4];
            out.append(buf, static_cast<size_t>(pc::encodeUtf8(pc::glyphFor(b), buf)));
        }
    }
    return out;
}

bool isPaddingLine(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return false;
    size_t i = 0;
    while (i < line.size()) {
        if (line.substr(i, 2) != "\x1b[") return false;
        i += 2;
        while (i < line.size() && line[i] == '0')
            ++i;
        if (line.substr(i, 1) == "A") {
            i += 1;
        } else if (line.substr(i, 2) == "7h" || line.substr(i, 2) == "7l") {
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

std::string withoutPadding(std::string_view played) {
    std::string art;
    eachLine(played, [&](std::string_view line) {
        if (!isPaddingLine(line)) art.append(line);
    });
    return art;
}

std::vector<std::string_view> readPieces(std::string_view played) {
    std::vector<std::string_view> pieces;
    eachLine(played, [&](std::string_view line) {
        // A read ends after its LF; the CR before it was dropped on read and is put back by
        // standard output, so it counts in the line but not in the read's 99 characters.
        const bool crlf = line.ends_with("\r\n");
        while (line.size() - (crlf ? 1 : 0) > kReadChars) {
            pieces.push_back(line.substr(0, kReadChars));
            line.remove_prefix(kReadChars);
        }
        pieces.push_back(line);
    });
    return pieces;
}

}  // namespace bench
