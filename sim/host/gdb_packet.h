#pragma once
// The framing of the GDB remote serial protocol: `$payload#cs` packets with a modulo-256
// checksum, '+'/'-' acknowledgements, '}' escapes (byte ^ 0x20) for binary data, and the
// single 0x03 byte gdb sends to interrupt a running target.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace sim::host {

class GdbPacketReader {
public:
    struct Item {
        enum class Kind { Packet, Interrupt, BadChecksum } kind;
        std::string payload;  // unescaped, for Packet
    };

    // Takes bytes as they come from the connection, in any pieces.
    void feed(std::string_view bytes);
    bool has_item() const { return !items_.empty(); }
    Item take();

private:
    enum class State { Idle, Payload, Escape, Checksum1, Checksum2 };
    void finish();

    State state_ = State::Idle;
    std::string payload_;
    std::uint8_t sum_ = 0;
    int received_sum_ = 0;
    std::deque<Item> items_;
};

// `$payload#cs` with the characters the protocol reserves ($ # } *) escaped.
std::string gdb_frame(std::string_view payload);

// Hex text of bytes ("1a2b") and back; from_hex returns false on an odd length or a non-hex digit.
std::string to_hex(std::string_view bytes);
bool from_hex(std::string_view hex, std::string& out);

}  // namespace sim::host
