// The web bridge's rules: origins, the visitor's address, targets. Pure functions of their text;
// an address is checked by the program's own rule (service::ipLiteral) before it is passed on.
#include "rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "options.h"

namespace web {

namespace {

// The cast to unsigned char matters in both this and hostChars: tolower and isalnum are undefined
// for a negative char, which a byte above 127 becomes where char is signed.
std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An allow-list, so a path ('/'), a user ('@') or a space left in the host part makes normalOrigin
// refuse the whole origin. An empty host fails too.
bool hostChars(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
}

constexpr std::string_view kSessionPath = "/session";
constexpr std::string_view kSmallQuery = "rows=25";  // the page on a phone: the 80x25 view
constexpr int kSmallRows = 25;

}  // namespace

// Cuts the text into scheme, host and port, checks each, then rebuilds it from the checked pieces.
// Under scheme HTTPS, "Example.org:0443/" loses its slash, the port becomes 443, which is the
// default and is dropped, and the host is lowered: example.org under https. Allowed origins and
// request headers both pass through here, so originAllowed can compare plain strings.
std::optional<std::string> normalOrigin(std::string_view text) {
    const size_t sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string scheme = lowerCase(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    // One slash only: with two, the other stays in the host or port and is refused there.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view defaultPort;
    if (scheme == "http")
        defaultPort = "80";
    else if (scheme == "https")
        defaultPort = "443";
    else
        return std::nullopt;
    std::string_view host = rest, port;
    // Brackets are handled first because an IPv6 address holds colons itself; only a colon after
    // ']' starts a port. The brackets stay in host but are cut off for inet_pton.
    if (!rest.empty() && rest.front() == '[') {  // [IPv6]
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, close + 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) port = after.substr(1);
        in6_addr a{};
        if (inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &a) != 1)
            return std::nullopt;
    } else {
        const size_t colon = rest.find(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
        if (!hostChars(host)) return std::nullopt;
    }
    // host and port are both empty-safe views of rest, so text beyond the host with no port can
    // only be a lone colon.
    if (rest.size() > host.size() && port.empty()) return std::nullopt;  // "host:"
    if (!port.empty()) {
        // At most five digits, so stoi below can neither throw nor overflow.
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const int n = std::stoi(std::string(port));
        if (n < 1 || n > 65535) return std::nullopt;
        // Leading zeros go, so 0080 equals the default 80. n is at least 1 here, so a digit other
        // than 0 is found.
        port = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    }
    std::string origin = scheme;  // appended piece by piece: GCC 12 warns wrongly otherwise
    origin += "://";
    origin += lowerCase(host);
    if (!port.empty() && port != defaultPort) {
        origin += ':';
        origin += port;
    }
    return origin;
}

std::vector<std::string> ownOrigins(const std::string& bind, int port) {
    in6_addr a6{};
    const bool v6 = inet_pton(AF_INET6, bind.c_str(), &a6) == 1;
    if (bind == "0.0.0.0" || (v6 && IN6_IS_ADDR_UNSPECIFIED(&a6))) return {};
    std::string host = bind;
    if (v6) host = "[" + bind + "]";
    std::vector<std::string> origins;
    for (const std::string& h : {host, std::string("localhost")}) {
        if (h == "localhost" && !loopback(bind)) continue;
        std::string o = "http://";
        o += h;
        o += ':';
        o += std::to_string(port);
        origins.push_back(normalOrigin(o).value_or(o));
    }
    return origins;
}

bool originAllowed(std::string_view header, const std::vector<std::string>& allowed) {
    const std::optional<std::string> origin = normalOrigin(header);
    return origin && std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
}

bool loopback(const std::string& address) {
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // A mapped address keeps its IPv4 octets in bytes 12 to 15; byte 12 is the first of them.
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

std::string visitorAddress(const std::string& peer, const std::vector<std::string>& forwardedFor,
                           bool behindProxy, const std::vector<std::string>& proxies) {
    const bool trusted =
        loopback(peer) || std::find(proxies.begin(), proxies.end(), peer) != proxies.end();
    // From any other peer the header is ignored, since a visitor could write it himself.
    if (!behindProxy || !trusted) return service::ipLiteral(peer);
    if (forwardedFor.empty()) return {};
    std::string_view last = forwardedFor.back();
    // With "a, b" the view starts after the comma and the trimming below leaves "b"; without a
    // comma it starts at 0.
    last = last.substr(last.rfind(',') == std::string_view::npos ? 0 : last.rfind(',') + 1);
    const size_t from = last.find_first_not_of(" \t");
    if (from == std::string_view::npos) return {};
    last = last.substr(from, last.find_last_not_of(" \t") - from + 1);
    return service::ipLiteral(last);
}

// The file is a view into the target's own text, so the result must not outlive that text.
Target targetOf(std::string_view target) {
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
    Target t;
    if (path == kSessionPath) {
        t.kind = Target::Kind::Session;
        // The query must match exactly: rows=30, or rows=25 with more after it, leaves 50 rows.
        if (query == kSmallQuery) t.rows = kSmallRows;
    } else if (path == "/") {
        t.kind = Target::Kind::File;
        t.file = "index.html";
    } else if (path.size() > 1 && path.front() == '/') {
        t.kind = Target::Kind::File;
        // Nothing is resolved here: dots and further slashes stay in the name, which Page::find
        // only compares with its list.
        t.file = path.substr(1);
    }
    return t;
}

}  // namespace web
