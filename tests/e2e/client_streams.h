// What the tests make of a stream the program sent, as some real clients read it: the stream a
// client that ignores ESC[?7l acts on, and the sequences no terminal should be made to read.
// Test code only; it knows nothing of the renderer's insides.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace e2e {

// What a client that ignores DECAWM off is sent: the stream without ESC[?7l, so its autowrap
// stays on (the ANSI-BBS reader then wraps at once after the last column, as ANSI.SYS does;
// libvterm defers the wrap to the next glyph, as a VT100 does).
inline std::string keepingAutowrap(std::string stream) {
    const std::string off = "\x1b[?7l";
    for (size_t at = stream.find(off); at != std::string::npos; at = stream.find(off, at))
        stream.erase(at, off.size());
    return stream;
}

// Sequences no terminal should be made to read: an SGR that resets and sets 24-bit or 256-colour
// colours at once (some terminals then clear in their own default background), or any control
// sequence of more than 16 parameters.
inline std::vector<std::string> sequenceProblems(const std::string& stream) {
    std::vector<std::string> problems;
    for (size_t at = stream.find("\x1b["); at != std::string::npos;
         at = stream.find("\x1b[", at + 1)) {
        size_t end = at + 2;
        while (end < stream.size() && (stream[end] < 0x40 || stream[end] > 0x7E))
            ++end;
        if (end >= stream.size()) break;
        const std::string params = stream.substr(at + 2, end - at - 2);
        const std::string seq = "CSI " + params + stream[end];
        if (std::count(params.begin(), params.end(), ';') + 1 > 16)
            problems.push_back(seq + ": more than 16 parameters");
        if (stream[end] != 'm') continue;
        std::vector<std::string> list(1);
        for (char c : params) {
            if (c == ';') {
                list.emplace_back();
            } else {
                list.back().push_back(c);
            }
        }
        bool reset = false, extended = false;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == "38" || list[i] == "48") {
                extended = true;
                i += i + 1 < list.size() && list[i + 1] == "2" ? 4 : 2;  // 2;r;g;b or 5;n
            } else if (list[i].empty() || list[i] == "0") {
                reset = true;
            }
        }
        if (reset && extended) problems.push_back(seq + ": a reset with extended colours");
    }
    return problems;
}

}  // namespace e2e
