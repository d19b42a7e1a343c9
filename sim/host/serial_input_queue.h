#pragma once
// Bytes from the host end of the serial line on their way to the bench's serial peer, bounded
// as a serial adapter's buffer is. The peer is handed only as much as the line carries in the
// next few milliseconds; the rest waits here, and once this is full the run loop stops reading
// the client, so that the client's own flow control (TCP's window, a pipe's buffer) holds the
// remainder back. A flood therefore costs a few kilobytes, and what a client left unsent when
// it disconnects is dropped (clear()) instead of delaying everyone after it.
#include <cstddef>
#include <string>
#include <string_view>

#include "soc/time.h"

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
    // Hands the peer what the line carries up to kLineAhead after `now`.
    void feed(SerialPeer& peer, Picos now);
    void clear() { bytes_.clear(); }

private:
    std::string bytes_;
};

}  // namespace sim::host
