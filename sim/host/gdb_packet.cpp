/*
 * Turns a byte stream into packets and back. feed() runs each byte through a state machine whose
 * state lives in the reader, so a packet may be split over several calls at any byte; complete
 * packets, interrupts and checksum failures queue in order until take() hands them out.
 * gdb_frame() builds the opposite direction, and the hex helpers serve the text inside payloads.
 */
#include "host/gdb_packet.h"

namespace sim::host {

namespace {

// -1 marks a non-digit; 'b' and 'B' both give 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void GdbPacketReader::feed(std::string_view bytes) {
    for (const char c : bytes) {
        const auto u = static_cast<std::uint8_t>(c);
        switch (state_) {
            case State::Idle:
                // Between packets: acknowledgements are dropped, 0x03 is an interrupt.
                if (c == '$') {
                    payload_.clear();
                    sum_ = 0;
                    state_ = State::Payload;
                } else if (u == 0x03) {
                    items_.push_back({Item::Kind::Interrupt, {}});
                }
                break;
            case State::Payload:
                if (c == '#') {
                    state_ = State::Checksum1;
                } else if (c == '$') {  // a new packet start abandons a cut-off one
                    payload_.clear();
                    sum_ = 0;
                } else {
                    // The checksum covers the bytes as sent, so '}' and the byte after it count in
                    // their escaped form; the cast keeps it modulo 256.
                    sum_ = static_cast<std::uint8_t>(sum_ + u);
                    if (c == '}') {
                        state_ = State::Escape;
                    } else {
                        payload_.push_back(c);
                    }
                }
                break;
            case State::Escape:
                sum_ = static_cast<std::uint8_t>(sum_ + u);
                // Whatever byte comes here is data, even '#' or '$': 0x03 after '}' becomes 0x23,
                // which is '#'.
                payload_.push_back(static_cast<char>(u ^ 0x20));
                state_ = State::Payload;
                break;
            case State::Checksum1:
                received_sum_ = hex_value(c) << 4;
                // A bad digit must not match by chance: -1000 plus at most 15 stays below the
                // whole range of sum_, 0 to 255.
                if (hex_value(c) < 0) received_sum_ = -1000;
                state_ = State::Checksum2;
                break;
            case State::Checksum2:
                received_sum_ += hex_value(c) < 0 ? -1000 : hex_value(c);
                finish();
                state_ = State::Idle;
                break;
        }
    }
}

void GdbPacketReader::finish() {
    if (received_sum_ == sum_) {
        items_.push_back({Item::Kind::Packet, std::move(payload_)});
    } else {
        items_.push_back({Item::Kind::BadChecksum, {}});
    }
    payload_.clear();
}

// Call only when has_item() is true: front() of an empty deque is undefined.
GdbPacketReader::Item GdbPacketReader::take() {
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
}

// "OK" sums to 0x4f + 0x4b = 0x9a and becomes $OK#9a; an empty payload gives $#00.
std::string gdb_frame(std::string_view payload) {
    std::string out = "$";
    std::uint8_t sum = 0;
    for (const char c : payload) {
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out.push_back('}');
            out.push_back(static_cast<char>(c ^ 0x20));
            sum = static_cast<std::uint8_t>(sum + '}' + (c ^ 0x20));
        } else {
            out.push_back(c);
            sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
        }
    }
    out.push_back('#');
    out.push_back(kHex[sum >> 4]);
    out.push_back(kHex[sum & 15]);
    return out;
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto u = static_cast<std::uint8_t>(c);
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 15]);
    }
    return out;
}

// On a bad digit `out` keeps the bytes decoded before it, so use it only after true.
bool from_hex(std::string_view hex, std::string& out) {
    out.clear();
    if (hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        const int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

}  // namespace sim::host
