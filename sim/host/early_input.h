#pragma once
// The serial line before the firmware listens. On the chip, characters that reach USART1's
// receive pin before the receiver is on (clock, UE and RE, the pin routed) are lost; so they are
// here: the bench's peer keeps the line idle for such a character's frame, so no part of it
// is taken for a start bit later, and one warning says how many were lost and when.
//
// Input whose timing the user did not choose (typed, piped, from a file, from a pty or tcp
// client) is not lost: the run loop keeps it queued until receiver_on() (RunLoop's input
// gate). The timed `@T` lines are sent when they say.
#include <cstdint>

#include "base/scheduler.h"
#include "base/time.h"

namespace sim {
class Chip;
class SerialPeer;
}  // namespace sim

namespace sim::host {

class EarlyInput {
public:
    // The warning goes to the chip's diagnostics (device "USART1"), once per boot that lost
    // characters, when the receiver comes on or at flush_warning().
    EarlyInput(Chip& chip, SerialPeer& peer);
    EarlyInput(const EarlyInput&) = delete;
    EarlyInput& operator=(const EarlyInput&) = delete;

    // The firmware can receive now.
    bool receiver_on() const;

    // Reports characters lost and not yet reported (the run's end).
    void flush_warning();
    std::uint64_t lost() const { return lost_total_; }

private:
    bool frame_starts(std::uint8_t value);
    void check();  // reports a loss once the receiver is on

    Chip& chip_;
    SerialPeer& peer_;
    Event check_;
    Picos check_interval_ = 0;
    std::uint64_t lost_total_ = 0;
    std::uint64_t lost_ = 0;  // lost since the last warning
    Picos first_lost_ = 0;
    Picos last_lost_ = 0;
};

}  // namespace sim::host
