#pragma once
// Bytes from the host end of the serial line on their way to the bench's serial peer, bounded
// as a serial adapter's buffer is. The peer is handed only as much as the line carries in the
// next few milliseconds; the rest waits here. Once this is full the run loop either stops
// reading (standard input, a pty: the writer's own flow control holds the rest back) or, for a
// socket client, drops what overflows with a warning: TCP would otherwise deliver a flood the
// client sent before it left long after it left. A flood therefore costs a few kilobytes, and
// what a client left unsent when it disconnects is dropped (clear()) instead of delaying
// everyone after it.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/time.h"

namespace sim {
class SerialPeer;
}

namespace sim::host {

class SerialInputQueue {
public:
    static constexpr std::size_t kCapacity = 4096;            // bytes held here at most
    static constexpr Picos kLineAhead = 20 * kPicosPerMilli;  // line time queued in the peer

    // Whether to read the client again (a read adds at most one buffer's worth beyond this).
    bool accepting() const { return bytes_.size() < kCapacity; }
    bool empty() const { return bytes_.empty(); }
    std::size_t size() const { return bytes_.size(); }

    void add(std::string_view bytes) { bytes_.append(bytes); }
    // Drops what is beyond the capacity (the newest bytes); returns how many.
    std::size_t drop_overflow() {
        if (bytes_.size() <= kCapacity) return 0;
        const std::size_t n = bytes_.size() - kCapacity;
        bytes_.resize(kCapacity);
        return n;
    }
    // Hands the peer what the line carries up to kLineAhead after `now`.
    void feed(SerialPeer& peer, Picos now);
    void clear() { bytes_.clear(); }

private:
    std::string bytes_;
};

}  // namespace sim::host
