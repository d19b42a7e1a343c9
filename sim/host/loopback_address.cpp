/*
 * Turns a listen address from text into a LoopbackAddress and back. Parsing settles the unix: form
 * first, then splits host from port, checks the port, and finally accepts the host only if it is
 * numeric loopback. The output is written only once a check has passed, so a rejected text leaves
 * it as it was.
 */
#include "host/loopback_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace sim::host {

std::string LoopbackAddress::to_string() const {
    if (!unix_path.empty()) return "unix:" + unix_path;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool parse_loopback_address(std::string_view text, LoopbackAddress& out, std::string& error) {
    if (text.rfind("unix:", 0) == 0) {
        const std::string_view path = text.substr(5);
        // sun_path holds 108 bytes with the terminating zero.
        if (path.empty() || path.size() > 107) {
            error = "bad socket path in '" + std::string(text) +
                    "' (expected unix:PATH, at most 107 bytes)";
            return false;
        }
        out = LoopbackAddress{};
        out.unix_path = std::string(path);
        return true;
    }
    std::string_view host = "127.0.0.1";
    std::string_view port = text;
    // Splitting at the last colon lets an IPv6 host keep its own: "::1:3333" gives host "::1" and
    // port "3333".
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost") host = "127.0.0.1";

    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so "33x" is caught by the end check; 70000 fits an
    // unsigned and is caught by the range check, before the cast to 16 bits.
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
        error = "bad port in '" + std::string(text) + "' (expected HOST:PORT, PORT 0-65535)";
        return false;
    }

    const std::string h(host);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 24) != 127) {
            error = "refusing to listen on " + h +
                    ": only loopback addresses (127.0.0.0/8, ::1) are allowed";
            return false;
        }
        out.ipv6 = false;
    } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (std::memcmp(&v6, &in6addr_loopback, sizeof v6) != 0) {
            error = "refusing to listen on " + h +
                    ": only loopback addresses (127.0.0.0/8, ::1) are allowed";
            return false;
        }
        out.ipv6 = true;
    } else {
        error = "bad address '" + h + "' (expected a numeric loopback address or localhost)";
        return false;
    }
    out.host = h;
    out.port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace sim::host
