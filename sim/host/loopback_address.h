#pragma once
// Where a host-side server (the tcp serial bridge, the GDB stub) listens. Only loopback
// addresses are accepted: the simulator never offers the board to other machines. A loopback
// port is open to every user of this machine; a Unix socket ("unix:PATH") is created readable
// and writable by its owner only, for shared hosts.
#include <cstdint>
#include <string>
#include <string_view>

namespace sim::host {

struct LoopbackAddress {
    std::string host = "127.0.0.1";  // numeric: an address in 127.0.0.0/8, or ::1
    std::uint16_t port = 0;          // 0: the system picks a free port (printed when listening)
    bool ipv6 = false;
    std::string unix_path;  // not empty: a Unix socket at this path instead of host and port

    std::string to_string() const;  // "127.0.0.1:3333", "[::1]:3333", "unix:/tmp/x.sock"
};

// Parses "HOST:PORT" (HOST 127.x.x.x, localhost, ::1 or [::1]), a bare "PORT" (127.0.0.1) or
// "unix:PATH".
// false with `error` set for a malformed text or any address that is not loopback.
bool parse_loopback_address(std::string_view text, LoopbackAddress& out, std::string& error);

}  // namespace sim::host
