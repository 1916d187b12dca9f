// The web bridge's rules for what a request asks of it, each a pure function of text: which page
// origins may start a session, who the visitor is, which file or session a target names. Nothing
// here parses HTTP or WebSocket (the library does) or touches the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// An origin as browsers serialise it (RFC 6454): the scheme and the host in lower case, the port
// only where it is not the scheme's default, a trailing '/' dropped. Only http and https origins
// of a host name, an IPv4 address or a bracketed IPv6 address; nothing for anything else (a path,
// a user, "null").
std::optional<std::string> normalOrigin(std::string_view text);

// The origins of the address the bridge listens on (for a loopback address also
// http://localhost:PORT); none for an address of every interface (0.0.0.0, ::).
std::vector<std::string> ownOrigins(const std::string& bind, int port);

// Whether a request's Origin header is exactly one of the allowed (normalised) origins. The
// request's Host plays no part: a page of a name that points at us (DNS rebinding) names itself.
bool originAllowed(std::string_view header, const std::vector<std::string>& allowed);

// Whether an address literal is a loopback address (127.0.0.0/8, ::1, ::ffff:127.x.x.x).
bool loopback(const std::string& address);

// The visitor's address for the program (ULVO_WEB_VISITOR): the connection's peer; behind the
// site's proxy, when the peer is loopback or one of the trusted proxies, the last entry of the
// last X-Forwarded-For header (the one the proxy added: those before it are the visitor's own
// words), or nothing when that is no address literal.
std::string visitorAddress(const std::string& peer, const std::vector<std::string>& forwardedFor,
                           bool behindProxy, const std::vector<std::string>& proxies);

// What a request's target names: the page's file of that path (the query ignored), a visitor's
// session, or nothing we serve.
struct Target {
    enum class Kind { File, Session, Unknown };
    Kind kind = Kind::Unknown;
    std::string_view file;  // File: the name in the page's fixed list
    int rows = 50;          // Session: the screen's rows, 25 when the page asks (?rows=25)
};
Target targetOf(std::string_view target);

}  // namespace web
