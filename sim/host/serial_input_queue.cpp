/*
 * Hands queued bytes to the peer in portions, so that the rest can still be cleared.
 */
#include "host/serial_input_queue.h"

#include <algorithm>

#include "bench/serial_peer.h"

namespace sim::host {

void SerialInputQueue::feed(SerialPeer& peer, Picos now) {
    if (bytes_.empty()) return;
    const Picos busy_until = std::max(peer.idle_at(), now);
    if (busy_until >= now + kLineAhead) return;
    const Picos frame = 10 * peer.bit_time();  // start, 8 data bits, stop
    // The + 1 counts the partly fitting frame: an idle peer with 1 ms frames gets 20 / 1 + 1 = 21
    // bytes.
    const std::size_t room = static_cast<std::size_t>((now + kLineAhead - busy_until) / frame) + 1;
    const std::size_t n = std::min(room, bytes_.size());
    peer.send(std::string_view(bytes_).substr(0, n), now);
    bytes_.erase(0, n);
}

}  // namespace sim::host
