#pragma once
// Where a host-side server (the tcp serial bridge, the GDB stub) listens. Only loopback
// addresses are accepted: the simulator never offers the board to other machines.
#include <cstdint>
#include <string>
#include <string_view>

namespace sim::host {

struct LoopbackAddress {
    std::string host = "127.0.0.1";  // numeric: an address in 127.0.0.0/8, or ::1
    std::uint16_t port = 0;          // 0: the system picks a free port (printed when listening)
    bool ipv6 = false;

    std::string to_string() const;  // "127.0.0.1:3333", "[::1]:3333"
};

// Parses "HOST:PORT" (HOST 127.x.x.x, localhost, ::1 or [::1]) or a bare "PORT" (127.0.0.1).
// false with `error` set for a malformed text or any address that is not loopback.
bool parse_loopback_address(std::string_view text, LoopbackAddress& out, std::string& error);

}  // namespace sim::host
