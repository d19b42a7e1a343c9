#pragma once
// What a serial client's keys mean to firmware that ends its lines at LF and never echoes.
// Terminal programs differ: picocom, screen and minicom send CR for Enter and show only what
// comes back; pyserial sends what the script writes. With `map_cr` a CR, or CR LF, becomes one
// LF; with `echo` the client's characters are sent back to it (Enter as CR LF, so its screen
// moves to a new line), as its own local echo would.
#include <string>
#include <string_view>

namespace sim::host {

class LineConventions {
public:
    LineConventions(bool map_cr, bool echo) : map_cr_(map_cr), echo_(echo) {}

    bool active() const { return map_cr_ || echo_; }

    // Turns the client's bytes into the firmware's (returned), and appends to `echo` what goes
    // back to the client.
    std::string from_client(std::string_view bytes, std::string& echo);

private:
    bool map_cr_;
    bool echo_;
    bool after_cr_ = false;  // the last byte was a CR (a LF right after it belongs to it)
};

}  // namespace sim::host
