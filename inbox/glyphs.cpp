// Spool text to UTF-8 through the PC's glyph table (the emulated PC's own, linked in: cp437),
// JSON strings, and cutting to a width. No I/O.
#include "glyphs.h"

#include <cstdint>
#include <cstdio>

#include "cp437.h"

namespace inbox {

namespace {

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Every byte's glyph as UTF-8, made once from the PC's table: a listing shows many.
struct Glyph {
    char bytes[4];
    uint8_t length;
};
const Glyph* glyphTable() {
    static const struct Table {
        Glyph g[256];
        Table() : g() {
            for (int b = 0; b < 256; ++b) {
                if (b >= 0x20 && b < 0x7F) {
                    g[b] = {{static_cast<char>(b)}, 1};
                    continue;
                }
                g[b].length = static_cast<uint8_t>(
                    pc::encodeUtf8(pc::glyphFor(static_cast<uint8_t>(b)), g[b].bytes));
            }
        }
    } table;
    return table.g;
}

}  // namespace

void appendGlyphs(std::string& out, std::string_view cp437, bool json) {
    const Glyph* table = glyphTable();
    for (char c : cp437) {
        if (json && (c == '"' || c == '\\')) out += '\\';
        const Glyph& g = table[static_cast<uint8_t>(c)];
        out.append(g.bytes, g.length);
    }
}

std::string glyphs(std::string_view cp437) {
    std::string out;
    out.reserve(cp437.size() + cp437.size() / 2);
    appendGlyphs(out, cp437);
    return out;
}

std::string quoted(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const uint8_t b = static_cast<uint8_t>(c);
        if (b >= 0x20 && b < 0x7F) {
            out += c;
            continue;
        }
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02X", b);
        out += esc;
    }
    return out;
}

std::string jsonString(std::string_view utf8) {
    std::string out = "\"";
    for (char c : utf8) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {  // never in glyphs(); escaped should it ever be
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

size_t cellsOf(std::string_view utf8) {
    size_t n = 0;
    for (char c : utf8)
        if (!continuation(static_cast<unsigned char>(c))) ++n;
    return n;
}

std::string_view cutTo(std::string_view utf8, size_t cells) {
    size_t n = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        if (continuation(static_cast<unsigned char>(utf8[i]))) continue;
        if (n == cells) return utf8.substr(0, i);
        ++n;
    }
    return utf8;
}

}  // namespace inbox
